// The page shell: its state, the views, the start-up sequence, online, offline and visibility
// handling, and teardown.
import type { AppState } from './appState';
import {
  appVersion,
  currentLinks,
  failureText,
  inDesktopWindow,
  invokeHost,
  onNewLinks,
  type Unlisten,
} from '../base/bridge';
import * as catalogClient from '../catalog/catalogClient';
import { cancelDiscovery } from '../discover/discovery';
import { clearDiscoverTransientState, restoreDiscoverFocus } from '../discover/discoverShelves';
import { currentCatalogQuery } from '../discover/discoverView';
import type {
  DestinationProfile,
  InstallationRecord,
  MaintenanceStatus,
  PluginEntry,
  PluginFolderSuggestion,
} from '../base/hostRecords';
import { clearInstallNoticeTimer, leaveInstallPage } from '../install/installPageState';
import { migrateSecurityBlocks } from '../install/installPipelineState';
import { restoreInstallQueue, runInstallQueue } from '../install/installQueue';
import { routeDeepLink, subscribeToDeepLinks } from './linkRouter';
import { decideFormatPriorityFromLibrary, loadFormatPriority } from '../library/packageModel';
import { acceptLoadedProfiles, rejectLoadedProfiles } from '../library/pluginFolders';
import { lazyPart, PartNotLoadedError } from '../base/lazyPart';
import { setStartupPart } from '../base/startupState';
import { advancePromotionRefresh, flushPromotionEvents } from '../discover/promotions';
import { rebuildSharedPluginList } from '../sharing/shareSetupState';
import { readStored, storageKeys, storedValues, writeStored } from '../base/storageKeys';
import { endFirstDiscoverMode } from '../terms/termsGate';
import { checkVersionPolicy } from '../updates/versionPolicy';
import type { ViewKey } from '../base/navigation';

// The workflows the start-up runs after the first view: their code loads then, not with the page.
// Each step waits only for the part it needs, so a part that does not come holds up its own steps
// and no others.
const libraryScan = lazyPart(() => import('../library/libraryScan'));
const librarySync = lazyPart(() => import('../library/librarySync'));
const packageBackups = lazyPart(() => import('../myPlugins/packageBackups'));
const elevatedClient = lazyPart(() => import('../install/elevatedClient'));

// Start-up steps that wait for a part of the page's code; those whose part did not come are left
// for "Try again".
export type PartStep = 'identity' | 'backups' | 'announce' | 'library';

export const partsMissingText = 'Part of Kestrelbloom did not load, so your library is not fully set up yet.';

export interface NavigationItem {
  view: ViewKey;
  label: string;
}

// The sidebar's buttons, in order. The scan and install views are entered from other views.
export const navigationItems: readonly NavigationItem[] = [
  { view: 'discover', label: 'Discover' },
  { view: 'library', label: 'My plugins' },
  { view: 'downloads', label: 'Downloads' },
  { view: 'folders', label: 'My folders' },
  { view: 'setups', label: 'Share My Setup' },
  { view: 'settings', label: 'Settings' },
];

export interface ShellState {
  view: ViewKey;
  inDesktopWindow: boolean;
  online: boolean;
  pageError: string;
  linkError: string;
  // The link router acts on a link only after both have settled.
  versionQuestionSettled: Promise<void>;
  firstLoadsSettled: Promise<void>;
  // Start-up steps whose code did not load; "Try again" runs them.
  stepsLeft: PartStep[];
  retryingSteps: boolean;
}

function browserOnline(): boolean {
  return typeof navigator === 'undefined' ? true : navigator.onLine;
}

export function createShellState(): ShellState {
  return {
    view: 'discover',
    inDesktopWindow: inDesktopWindow(),
    online: browserOnline(),
    pageError: '',
    linkError: '',
    versionQuestionSettled: Promise.resolve(),
    firstLoadsSettled: Promise.resolve(),
    stepsLeft: [],
    retryingSteps: false,
  };
}

export const visibilityTickMs = 60_000;
export const versionPolicyIntervalMs = 900_000;
export const packageOutcomeFlushMs = 60_000;

export const identityFailurePrefix = 'Anonymous library settings could not be loaded: ';

// What a running page holds on to so that teardown can let go of it.
export interface ShellSession {
  stopped: boolean;
  intervals: ReturnType<typeof setInterval>[];
  removeListeners: (() => void)[];
  unlistenLinks: Unlisten | undefined;
  // Settles when the start-up sequence has run to its end (or stopped at teardown).
  done: Promise<void>;
}

function ignore(): void {}

// Background work fails silently; its own module keeps what must be retried.
function inBackground(work: () => Promise<unknown> | unknown): void {
  try {
    void Promise.resolve(work()).catch(ignore);
  } catch {
    // Same as a rejection.
  }
}

// Started at once; its failure is its own business.
function settleQuietly(work: () => Promise<unknown>): Promise<unknown> {
  try {
    return work().catch(ignore);
  } catch {
    return Promise.resolve();
  }
}

// A start-up step that fails leaves its text in pageError and the start-up goes on.
function step(app: AppState, work: () => void): void {
  try {
    work();
  } catch (error) {
    app.shell.pageError = failureText(error);
  }
}

export function visibilityTick(app: AppState): void {
  if (typeof document !== 'undefined' && document.visibilityState !== 'visible') return;
  advancePromotionRefresh(app);
  inBackground(() => flushPromotionEvents(app));
}

export function handleOffline(app: AppState): void {
  app.shell.online = false;
}

export function handleOnline(app: AppState): void {
  app.shell.online = true;
  inBackground(() => flushPromotionEvents(app));
  step(app, () => {
    if (catalogClient.catalogNeedsRetry(app)) catalogClient.retry(app);
  });
  if (app.termsGate.connectedLibraryActive) {
    void libraryScan()
      .then((scan) => scan.refreshLibrary(app, { switchView: false, force: true }))
      .catch((error: unknown) => {
        app.shell.pageError = failureText(error);
      });
    inBackground(async () => (await librarySync()).flushPackageOutcomes(app));
  }
  inBackground(() => checkVersionPolicy(app));
}

// "Check again" on the offline banner.
export function checkConnectionAgain(app: AppState): void {
  app.shell.online = browserOnline();
  step(app, () => catalogClient.retry(app));
}

export function handleViewChange(app: AppState, from: ViewKey, to: ViewKey): void {
  if (from === to) return;
  if (from === 'discover') {
    endFirstDiscoverMode(app);
    step(app, () => clearDiscoverTransientState(app));
  }
  if (from === 'install') step(app, () => leaveInstallPage(app));
  if (to === 'discover') step(app, () => restoreDiscoverFocus(app));
}

// What the start-up reads from storage that shapes the first view: done before the view renders,
// so its first frame holds the cached cards; the rest of the start-up follows that frame.
export interface FirstView {
  priorityStored: boolean;
}

// Steps 3, 5 (the stored first page only; its request waits), 8 and 9 of the start-up, in their
// order. Outside the desktop window nothing runs.
export function prepareFirstView(app: AppState): FirstView | null {
  if (!app.shell.inDesktopWindow) return null;
  step(app, () => migrateSecurityBlocks(app));
  step(app, () => catalogClient.showStoredFirstPage(app.catalog.main, currentCatalogQuery(app)));
  const view: FirstView = { priorityStored: true };
  step(app, () => {
    view.priorityStored = loadFormatPriority(app);
  });
  step(app, () => restoreInstallQueue(app));
  return view;
}

// Runs the start-up once the root is mounted (the steps `prepareFirstView` took are not taken
// again). Outside the desktop window nothing runs.
export function startPage(app: AppState, prepared: FirstView | null = null): ShellSession {
  const session: ShellSession = {
    stopped: false,
    intervals: [],
    removeListeners: [],
    unlistenLinks: undefined,
    done: Promise.resolve(),
  };
  if (!app.shell.inDesktopWindow) return session;
  session.done = runStartUp(app, session, prepared).catch((error: unknown) => {
    app.shell.pageError = failureText(error);
  });
  return session;
}

function listen(session: ShellSession, target: EventTarget, event: string, handler: () => void): void {
  target.addEventListener(event, handler);
  session.removeListeners.push(() => target.removeEventListener(event, handler));
}

// A step whose part did not load waits in `stepsLeft`; any other failure leaves its text in pageError.
async function partStep(app: AppState, name: PartStep, run: () => Promise<void>): Promise<void> {
  try {
    await run();
    app.shell.stepsLeft = app.shell.stepsLeft.filter((left) => left !== name);
  } catch (error) {
    if (error instanceof PartNotLoadedError) {
      if (!app.shell.stepsLeft.includes(name)) app.shell.stepsLeft = [...app.shell.stepsLeft, name];
    } else {
      app.shell.pageError = failureText(error);
    }
  }
}

// 10, 11 and 12: the library identity (the connected library needs it and the user's agreement),
// then the reports left from an earlier run.
async function identityStep(app: AppState, session: ShellSession): Promise<void> {
  const sync = await librarySync();
  if (session.stopped) return;
  let identityReady = false;
  try {
    await sync.libraryIdentityReady(app);
    identityReady = true;
  } catch (error) {
    app.shell.pageError = identityFailurePrefix + failureText(error);
  }
  if (session.stopped) return;
  app.termsGate.connectedLibraryActive =
    identityReady && readStored(storageKeys.connectedLibraryAgreement) === storedValues.accepted;
  inBackground(() => sync.flushPackageOutcomes(app));
  inBackground(() => sync.retryLibraryDeletions(app));
}

// The last step of 20: the library, refreshed or diagnosed.
async function libraryStep(app: AppState): Promise<void> {
  const scan = await libraryScan();
  if (app.termsGate.connectedLibraryActive) await scan.refreshLibrary(app, { switchView: false });
  else if (app.libraryScan.inventory.length > 0) await scan.diagnoseLibrary(app);
}

const partSteps: Record<PartStep, (app: AppState, session: ShellSession) => Promise<void>> = {
  identity: identityStep,
  backups: async (app) => (await packageBackups()).refreshBackupInventory(app),
  announce: async (app) => (await elevatedClient()).announcePendingElevatedInstall(app),
  library: libraryStep,
};

// "Try again" on the start-up's notice: the steps left run in their order.
export async function retryStartUpSteps(app: AppState, session: ShellSession): Promise<void> {
  if (app.shell.retryingSteps) return;
  app.shell.retryingSteps = true;
  try {
    for (const name of ['identity', 'backups', 'announce', 'library'] as const) {
      if (!app.shell.stepsLeft.includes(name)) continue;
      await partStep(app, name, () => partSteps[name](app, session));
      // The library ran without its identity: it is refreshed again as the connected library it now may be.
      if (name === 'identity' && !app.shell.stepsLeft.includes('identity') && !app.shell.stepsLeft.includes('library'))
        app.shell.stepsLeft = [...app.shell.stepsLeft, 'library'];
    }
  } finally {
    app.shell.retryingSteps = false;
  }
}

async function runStartUp(app: AppState, session: ShellSession, prepared: FirstView | null): Promise<void> {
  // Fetched from the start; each step below waits for its own part.
  for (const load of [libraryScan, librarySync, packageBackups, elevatedClient]) load().catch(ignore);

  // 1. Promotion events left from an earlier run.
  inBackground(() => flushPromotionEvents(app));

  // 2. The visibility tick.
  const tick = () => visibilityTick(app);
  session.intervals.push(setInterval(tick, visibilityTickMs));
  listen(session, document, 'visibilitychange', tick);

  // 3. Security-block memory of earlier versions, before anything reads it.
  if (!prepared) step(app, () => migrateSecurityBlocks(app));

  // 4. Connectivity.
  listen(session, window, 'offline', () => handleOffline(app));
  listen(session, window, 'online', () => handleOnline(app));

  // 5. The first catalog search.
  step(app, () => catalogClient.search(app, currentCatalogQuery(app)));

  // 6. The application version, then the version policy for it.
  const versionQuestion = appVersion().then(
    (version) => {
      if (typeof version === 'string' && version !== '') app.versionPolicy.managerVersion = version;
    },
    ignore,
  );
  app.shell.versionQuestionSettled = versionQuestion;
  void versionQuestion.then(() => checkVersionPolicy(app)).catch(ignore);

  // 7. Timers.
  session.intervals.push(setInterval(() => inBackground(() => checkVersionPolicy(app)), versionPolicyIntervalMs));
  session.intervals.push(setInterval(() => inBackground(async () => (await librarySync()).flushPackageOutcomes(app)), packageOutcomeFlushMs));

  // 8. A stored format priority; without one it is derived from the library below.
  let priorityStored = prepared?.priorityStored ?? true;
  if (!prepared)
    step(app, () => {
      priorityStored = loadFormatPriority(app);
    });

  // 9. The install queue of the last run.
  if (!prepared) step(app, () => restoreInstallQueue(app));

  // 10, 11, 12.
  await partStep(app, 'identity', () => identityStep(app, session));
  if (session.stopped) return;

  // 13. The first loads, together.
  // A failed load is no empty list: it is remembered, so nothing is saved or reported from the empty one.
  const profiles = invokeHost<DestinationProfile[]>('load_destination_profiles').then(
    (list) => acceptLoadedProfiles(app, list),
    (error: unknown) => {
      rejectLoadedProfiles(app, error);
      throw error;
    },
  );
  const inventory = invokeHost<PluginEntry[]>('load_inventory').then((list) => {
    app.libraryScan.inventory = list;
  });
  const backups = settleQuietly(() => partStep(app, 'backups', () => partSteps.backups(app, session)));
  const suggestions = invokeHost<PluginFolderSuggestion[]>('plugin_folder_suggestions').then((list) => {
    app.pluginFolders.folderSuggestions = list;
  });
  const firstLoads = Promise.allSettled([profiles, inventory, suggestions, backups]).then((outcomes) => {
    const failure = outcomes.find((outcome) => outcome.status === 'rejected');
    if (failure) app.shell.pageError = failureText(failure.reason);
    if (!priorityStored) step(app, () => decideFormatPriorityFromLibrary(app));
    step(app, () => rebuildSharedPluginList(app));
  });
  app.shell.firstLoadsSettled = firstLoads;

  // 14. Links: the router waits for the version question and the first loads on its own.
  const subscription = subscribeToDeepLinks(
    onNewLinks,
    currentLinks,
    (link) => routeDeepLink(app, link),
    (error) => {
      app.shell.linkError = failureText(error);
    },
  ).catch(() => undefined);

  // 15.
  await firstLoads;
  const unlisten = await subscription;
  if (session.stopped) {
    if (unlisten) await unlisten().catch(ignore);
    return;
  }
  session.unlistenLinks = unlisten;

  // 16.
  if (app.termsGate.firstDiscoverMode && app.shell.view === 'discover') {
    writeStored(storageKeys.firstDiscoverShown, storedValues.shown);
  }

  // 17.
  await partStep(app, 'announce', () => partSteps.announce(app, session));

  // 18, 19. The queue runner needs the application version and the first loads; it also waits on
  // its own for the history and the first policy check.
  await versionQuestion;
  if (session.stopped) return;
  step(app, () => runInstallQueue(app));

  // 20. History and maintenance figures, then the library.
  const history = invokeHost<InstallationRecord[]>('load_install_history').then(
    (list) => {
      app.packageBackups.installHistory = list;
      setStartupPart(app.startup, 'history', 'loaded');
    },
    (error: unknown) => {
      app.packageBackups.historyLoadFailed = true;
      setStartupPart(app.startup, 'history', 'failed');
      throw error;
    },
  );
  const maintenance = invokeHost<MaintenanceStatus>('maintenance_status').then((status) => {
    app.settings.maintenanceStatus = status;
  });
  const lastLoads = await Promise.allSettled([history, maintenance]);
  if (session.stopped) return;
  const lastFailure = lastLoads.find((outcome) => outcome.status === 'rejected');
  if (lastFailure) app.shell.pageError = failureText(lastFailure.reason);
  await partStep(app, 'library', () => libraryStep(app));
}

// When the root is unmounted.
export function stopPage(app: AppState, session: ShellSession): void {
  session.stopped = true;
  for (const interval of session.intervals) clearInterval(interval);
  session.intervals = [];
  for (const remove of session.removeListeners) remove();
  session.removeListeners = [];
  step(app, () => catalogClient.cancel(app));
  step(app, () => cancelDiscovery(app));
  const unlisten = session.unlistenLinks;
  session.unlistenLinks = undefined;
  if (unlisten) void unlisten().catch(ignore);
  step(app, () => clearInstallNoticeTimer(app));
}
