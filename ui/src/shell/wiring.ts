// The calls that run upward. A concern that must make something happen in a concern above it
// calls `app.wiring.<name>(...)`; the name is answered here, once, by the module that owns the
// work, so a reader follows the call from this table to its body in one hop.
import type { AppState } from './appState';
import type { CatalogListing } from '../catalog/catalogClient';
import type { DestinationProfile } from '../base/hostRecords';
import { failureText } from '../base/bridge';
import { checkConnectionAgain } from './shell';
import { routeDeepLink, takeLinkGeneration } from './linkRouter';
import { rebuildSharedPluginList } from '../sharing/shareSetupState';
import { knownListings } from '../discover/discoverShelves';
import { closeQuickView, currentCatalogQuery } from '../discover/discoverView';
import { prefetchAnchor } from '../discover/discovery';
import { flushPromotionEvents, recordPromotionEvent, shownPlacementAttribution } from '../discover/promotions';
import { recheckAndOfferUpdate } from '../updates/versionPolicy';
import { lazyPart } from '../base/lazyPart';

// The folder change and the install page load with their first use, not with the start: these
// answers fetch them first.
const folderChange = lazyPart(() => import('../folders/folderChange'));
const installPage = lazyPart(() => import('../install/installPage'));

async function startFolderChange(app: AppState, profile: DestinationProfile, newPath?: string): Promise<void> {
  return (await folderChange()).startFolderChange(app, profile, newPath);
}

async function finishInstall(app: AppState, listing: CatalogListing, onInstallPage: boolean): Promise<void> {
  return (await installPage()).finishInstall(app, listing, onInstallPage);
}

function showInstalledNotice(app: AppState, listing: CatalogListing): void {
  installPage().then(
    (page) => page.showInstalledNotice(app, listing),
    (error: unknown) => {
      app.shell.pageError = failureText(error);
    },
  );
}

async function startAwaitedLibraryRefresh(app: AppState, rescan = false): Promise<boolean> {
  return (await installPage()).startAwaitedLibraryRefresh(app, rescan);
}

export const pageWiring = {
  // Asked by the web-service requests: the service refused this manager's version.
  recheckAndOfferUpdate,
  // Asked by the library: a connected folder gets a new place; a new scan changes what a shared
  // setup lists; an install event from a promoted card goes after the promotion events waiting.
  startFolderChange,
  rebuildSharedPluginList,
  flushPromotionEvents,
  // Asked by the install pipeline and queue, below the install page in their folder: an install
  // finished, and the library refresh that the page awaits after a first install is started.
  finishInstall,
  showInstalledNotice,
  startAwaitedLibraryRefresh,
  // Asked by the install queue and the install page: what Discover knows and shows.
  prefetchAnchor,
  knownListings,
  shownPlacementAttribution,
  recordPromotionEvent,
  closeQuickView,
  currentCatalogQuery,
  // Asked by the install page: a page opened by hand makes any link still loading stale.
  takeLinkGeneration,
  // Asked by My plugins: a saved backup is installed through the same road as a plugin link.
  routeDeepLink,
  // Asked by Discover's offline notice.
  checkConnectionAgain,
};

export type PageWiring = typeof pageWiring;
