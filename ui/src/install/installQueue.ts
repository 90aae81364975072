// The install queue: plug-ins the user asked to install, kept in local storage, prepared and
// installed one at a time by a single runner while the user keeps browsing.
import type { AppState } from '../shell/appState';
import { catalogListings, type CatalogListing } from '../catalog/catalogClient';
import { errorText } from './elevatedClientState';
import type { DestinationProfile } from '../base/hostRecords';
import type { InstallationPlan } from './installPipeline';
import type { StagedPackage } from '../library/libraryScan';
import {
  ARCHIVE_LAYOUT_REVISION,
  normalizeFormat,
  queueDestinationFormat,
  listingBestVersion,
  versionHasDownload,
  type ArchiveExtraction,
  type ArchiveInspection,
  type InstallExecution,
  type InstallationVerification,
  type ManifestVersion,
  type PageFormat,
} from '../library/packageModel';
import { asFolderFormat, chooseAndConnectFolder, connectedFoldersOf } from '../library/pluginFolders';
import { showView } from '../base/navigation';
import { readStored, storageKeys, writeStored } from '../base/storageKeys';
import { catalogDownloadsBlocked, passesVersionGate, passesVersionGateOnceChecked } from '../updates/versionPolicy';
import { randomUuid, withResolvedImage } from '../base/webService';
import { nameInText } from '../base/displayText';
import { lazyPart } from '../base/lazyPart';
import { firstInstallKnown, installWorkMayStart, takesFirstInstallRoad, whenStartup } from '../base/startupState';

// The pipeline and the library scan load with the queue's first run, not with the page's start.
const pipeline = lazyPart(() => import('./installPipeline'));
const libraryScan = lazyPart(() => import('../library/libraryScan'));

export type InstallState =
  | 'queued'
  | 'downloading'
  | 'checking'
  | 'extracting'
  | 'resolving-destination'
  | 'needs-folder'
  | 'ready'
  | 'installing'
  | 'verifying'
  | 'installed'
  | 'failed'
  | 'developer-download'
  | 'cancelled';

export type CohortSource = 'install-all' | 'multi-select' | 'comparison' | 'collection';

export interface InstallCohort {
  id: string;
  source: CohortSource;
  sourceId?: string;
}

export interface InstallQueueItem {
  id: string;
  plugin: CatalogListing;
  version: ManifestVersion;
  state: InstallState;
  message: string;
  destinationFormat?: PageFormat;
  createdAt: number;
  updatedAt: number;
  installCohort?: InstallCohort;
  campaignId?: string;
  firstInstallFlow?: boolean;
  downloaded?: StagedPackage;
  inspection?: ArchiveInspection;
  extracted?: ArchiveExtraction;
  destination?: DestinationProfile;
  plan?: InstallationPlan;
  archiveLayoutRevision?: number;
  attemptCount?: number;
  retryAfter?: number;
  awaitingApproval?: boolean;
  execution?: InstallExecution;
  verification?: InstallationVerification;
  // Queued by a link, which any web page can open: prepared like any item, installed only
  // after the user confirms in the window.
  awaitingConfirmation?: LinkHoldSource;
}

export type LinkHoldSource = 'setup' | 'comparison';

// A stored item keeps its hold whatever the value says: only a confirmation lifts it.
export function awaitsConfirmation(item: InstallQueueItem): boolean {
  return item.awaitingConfirmation !== undefined && item.awaitingConfirmation !== null;
}

export interface InstallQueueState {
  items: InstallQueueItem[];
  runnerRunning: boolean;
  // The runner was asked for before the start-up loads it needs: it starts once they are in.
  runnerWaiting: boolean;
  installAllRunning: boolean;
  // The queue item whose folder picker is open, and each prompt's last error.
  folderPromptItemId: string | null;
  folderPromptErrors: Record<string, string>;
}

export function createInstallQueueState(): InstallQueueState {
  return {
    items: [],
    runnerRunning: false,
    runnerWaiting: false,
    installAllRunning: false,
    folderPromptItemId: null,
    folderPromptErrors: {},
  };
}

export const queueTexts = {
  waitingToPrepare: 'Waiting to prepare the reviewed package.',
  guidedDownload: 'Downloading the reviewed installer package. Kestrelbloom will not launch it.',
  developerDownload: 'Download this plugin from the developer.',
  recheckingFormat: 'Rechecking package format before installing.',
  preparationPaused: 'Preparation paused when Kestrelbloom closed. Ready to continue.',
  interrupted: 'Installation was interrupted. Review My plugins before retrying.',
  readyToTryAgain: 'Ready to try again.',
  folderSaved: 'Folder saved. Preparing installation…',
  keptChanging: 'The reviewed package kept changing while Kestrelbloom prepared it. Try again in a moment.',
  linkAsked: 'A link opened outside Kestrelbloom asked to install this plugin. Nothing is installed until you confirm.',
} as const;

const preparingStates: readonly InstallState[] = ['downloading', 'checking', 'extracting', 'resolving-destination'];
const activeStates: readonly InstallState[] = ['queued', ...preparingStates, 'installing', 'verifying'];

// ---- Storage ----

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function isStoredItem(value: unknown): value is InstallQueueItem {
  if (!isRecord(value)) return false;
  const plugin = value.plugin;
  return (
    typeof value.id === 'string' &&
    isRecord(plugin) &&
    typeof plugin.id === 'string' &&
    typeof plugin.name === 'string' &&
    typeof value.state === 'string' &&
    typeof value.createdAt === 'number' &&
    typeof value.updatedAt === 'number'
  );
}

// The stored queue with the repairs a restart needs; pure, so the rules are easy to check.
export function parseStoredQueue(stored: string | null, now: number, layoutRevision: number): InstallQueueItem[] {
  if (stored === null || stored === '') return [];
  let value: unknown;
  try {
    value = JSON.parse(stored);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  return value.filter(isStoredItem).map((stored) => {
    const item: InstallQueueItem = { ...stored, version: isRecord(stored.version) ? stored.version : {} };
    if (typeof item.message !== 'string') item.message = '';
    if ((item.state === 'needs-folder' || item.state === 'ready') && item.archiveLayoutRevision !== layoutRevision) {
      item.state = 'queued';
      item.message = queueTexts.recheckingFormat;
      delete item.downloaded;
      delete item.inspection;
      delete item.extracted;
      delete item.destination;
      delete item.plan;
      item.updatedAt = now;
    } else if (preparingStates.includes(item.state)) {
      item.state = 'queued';
      item.message = queueTexts.preparationPaused;
      item.updatedAt = now;
    } else if (item.state === 'installing' || item.state === 'verifying') {
      item.state = 'failed';
      item.message = queueTexts.interrupted;
      item.updatedAt = now;
    }
    item.plugin = withResolvedImage(item.plugin);
    return item;
  });
}

export function restoreInstallQueue(app: AppState): void {
  app.installQueue.items = parseStoredQueue(readStored(storageKeys.installQueue), Date.now(), ARCHIVE_LAYOUT_REVISION);
}

export function saveInstallQueue(app: AppState): void {
  writeStored(storageKeys.installQueue, JSON.stringify(app.installQueue.items));
}


// ---- Item changes ----

export function setItemState(app: AppState, item: InstallQueueItem, state: InstallState, message: string): void {
  item.state = state;
  item.message = message;
  item.updatedAt = Date.now();
  saveInstallQueue(app);
}

// The item is still in the queue, in one of the states the next step expects. A step that waited may find it
// removed, or moved on by another part of the page: then it does nothing more with it.
export function stillQueuedAs(app: AppState, item: InstallQueueItem, ...states: InstallState[]): boolean {
  const held = app.installQueue.items.find((entry) => entry.id === item.id);
  return held !== undefined && states.includes(held.state);
}

export function resetItemPreparation(item: InstallQueueItem): void {
  item.awaitingApproval = undefined;
  item.archiveLayoutRevision = undefined;
  item.downloaded = undefined;
  item.inspection = undefined;
  item.extracted = undefined;
  item.plan = undefined;
  item.execution = undefined;
  item.verification = undefined;
  item.destination = undefined;
}

export function queueItemForPlugin(app: AppState, pluginId: string): InstallQueueItem | null {
  return app.installQueue.items.find((item) => item.plugin.id === pluginId && item.state !== 'cancelled') ?? null;
}

export function isInterruptedFailure(item: Pick<InstallQueueItem, 'state' | 'message'>): boolean {
  return item.state === 'failed' && item.message.toLowerCase().includes('interrupted');
}

// ---- Derived lists ----

export function readyItems(app: AppState): InstallQueueItem[] {
  return app.installQueue.items.filter((item) => item.state === 'ready');
}

export function activeItems(app: AppState): InstallQueueItem[] {
  return app.installQueue.items.filter((item) => activeStates.includes(item.state));
}

export function folderItems(app: AppState): InstallQueueItem[] {
  return app.installQueue.items.filter((item) => item.state === 'needs-folder');
}

export function attentionItems(app: AppState): InstallQueueItem[] {
  return app.installQueue.items.filter((item) => item.state === 'developer-download' || item.state === 'failed');
}

export function recentlyInstalled(app: AppState): InstallQueueItem[] {
  return app.installQueue.items.filter((item) => item.state === 'installed').sort((a, b) => b.updatedAt - a.updatedAt);
}

export function installedPluginIds(app: AppState): string[] {
  const scanned = app.libraryScan.inventory
    .map((entry) => entry.catalog_id)
    .filter((id): id is string => typeof id === 'string' && id !== '');
  const installed = app.installQueue.items.filter((item) => item.state === 'installed').map((item) => item.plugin.id);
  return [...new Set([...scanned, ...installed])];
}

// Discover leaves these out of its suggestions.
export function installedOrQueuedPluginIds(app: AppState): Set<string> {
  const ids = new Set(installedPluginIds(app));
  for (const item of app.installQueue.items) if (item.state !== 'cancelled') ids.add(item.plugin.id);
  return ids;
}

export function firstInstallExperience(app: AppState): boolean {
  return (
    readStored(storageKeys.firstVerifiedPlugin) === null &&
    !app.installQueue.items.some((item) => item.state === 'installed') &&
    !app.packageBackups.installHistory.some((record) => record.status === 'completed')
  );
}

// ---- Labels ----

function bestVersion(app: AppState, listing: CatalogListing): ManifestVersion | null {
  return listingBestVersion(listing, app.packageModel.formatPriority);
}

function guidedAndVerified(version: ManifestVersion | null): boolean {
  return version?.installSupport === 'guided' && version.packageHealth?.status === 'verified';
}

export function installStateLabel(app: AppState, listing: CatalogListing, installed?: boolean): string {
  if (installed ?? installedPluginIds(app).includes(listing.id)) return 'Installed';
  const item = queueItemForPlugin(app, listing.id);
  if (!item) {
    const best = bestVersion(app, listing);
    if (guidedAndVerified(best) && best && versionHasDownload(best)) return 'Get installer';
    if (best?.packageHealth?.automaticInstallAllowed === false) {
      const status = best.packageHealth.status;
      return status === 'unavailable' ? 'Unavailable' : status === 'quarantined' ? 'Paused for review' : 'Review pending';
    }
    return 'Install plugin';
  }
  switch (item.state) {
    case 'ready':
      return 'Ready';
    case 'installed':
      return 'Installed';
    case 'needs-folder':
      return 'Choose folder';
    case 'developer-download':
      return item.downloaded ? 'Installer ready' : 'Developer download';
    case 'failed':
      return isInterruptedFailure(item) ? 'Review My plugins' : 'Retry';
    case 'queued':
      return 'Queued';
    case 'downloading':
      return 'Downloading...';
    case 'checking':
      return 'Checking...';
    case 'installing':
      return 'Installing...';
    case 'verifying':
      return 'Verifying...';
    default:
      return 'Preparing…';
  }
}

export function isInstallActionDisabled(app: AppState, listing: CatalogListing): boolean {
  if (installedPluginIds(app).includes(listing.id)) return true;
  const item = queueItemForPlugin(app, listing.id);
  if (!item) {
    const best = bestVersion(app, listing);
    return best?.packageHealth?.automaticInstallAllowed === false && !guidedAndVerified(best);
  }
  return !['failed', 'needs-folder', 'developer-download', 'cancelled'].includes(item.state);
}

// ---- Enqueue ----

function freshestListing(app: AppState, listing: CatalogListing): CatalogListing {
  return (
    catalogListings(app).find((known) => known.id === listing.id) ??
    (app.installPage.listing?.id === listing.id ? app.installPage.listing : null) ??
    listing
  );
}

function leaveSelection(app: AppState, pluginId: string): void {
  const view = app.discoverView;
  if (!view.selectedIds.includes(pluginId)) return;
  view.selectedIds = view.selectedIds.filter((id) => id !== pluginId);
  const { [pluginId]: _dropped, ...rest } = view.selectedListings;
  view.selectedListings = rest;
}

function newItemId(pluginId: string, now: number, items: readonly InstallQueueItem[]): string {
  let at = now;
  while (items.some((item) => item.id === `${pluginId}-${at}`)) at += 1;
  return `${pluginId}-${at}`;
}

// `hold` names the link that asks for the plug-in: a link is nobody's click on a promotion, and
// its item waits for the user's confirmation from the moment it is first stored.
export function enqueuePlugin(
  app: AppState,
  listing: CatalogListing,
  autoStart = true,
  cohort?: InstallCohort,
  hold?: LinkHoldSource,
): InstallQueueItem | null {
  if (!passesVersionGate(app, 'catalog-downloads')) return null;
  const known = freshestListing(app, listing);
  // A name that is not text would make the stored item unreadable at the next start.
  const fresh = typeof known.name === 'string' ? known : { ...known, name: '' };
  if (isInstallActionDisabled(app, fresh)) return null;
  leaveSelection(app, fresh.id);

  const existing = queueItemForPlugin(app, fresh.id);
  if (existing) {
    if (existing.state === 'failed') {
      if (isInterruptedFailure(existing)) showView(app, 'library');
      else retryQueueItem(app, existing);
    } else if (existing.state === 'needs-folder') {
      void chooseFolderForItem(app, existing);
    } else if (existing.state === 'developer-download') {
      showView(app, 'downloads');
    }
    return existing;
  }

  const formats = Array.isArray(fresh.formats) ? fresh.formats : [];
  const version = bestVersion(app, fresh);
  if (!version) return null;
  const hasDownload = versionHasDownload(version);
  const automatic = version.installSupport === 'automatic' && hasDownload;
  const guided = guidedAndVerified(version) && hasDownload;
  const now = Date.now();
  const campaignId = hold ? null : app.wiring.shownPlacementAttribution(app, fresh.id);
  const mayLeadFirstInstall = automatic && autoStart && !cohort && !hold && app.shell.view === 'discover';
  const road = mayLeadFirstInstall ? firstInstallRoad(app) : false;
  const firstInstallFlow = road === true;
  const added: InstallQueueItem = {
    id: newItemId(fresh.id, now, app.installQueue.items),
    plugin: fresh,
    version,
    state: automatic || guided ? 'queued' : 'developer-download',
    message: automatic ? queueTexts.waitingToPrepare : guided ? queueTexts.guidedDownload : queueTexts.developerDownload,
    createdAt: now,
    updatedAt: now,
  };
  const destinationFormat = queueDestinationFormat(version, formats, app.packageModel.formatPriority);
  if (destinationFormat) added.destinationFormat = destinationFormat;
  if (cohort) added.installCohort = cohort;
  if (campaignId) added.campaignId = campaignId;
  if (firstInstallFlow) added.firstInstallFlow = true;
  if (hold) added.awaitingConfirmation = hold;
  app.installQueue.items.push(added);
  // The reactive copy, so later changes show.
  const item = app.installQueue.items[app.installQueue.items.length - 1] as InstallQueueItem;
  saveInstallQueue(app);

  if (campaignId) void app.wiring.recordPromotionEvent({ attributionId: campaignId, type: 'click' }).catch(() => undefined);
  if (firstInstallFlow) leadFirstInstall(app, item);
  // Clicked before the folders and the history are known: queued now, its road decided once they are.
  else if (road === null) void decideFirstInstallLater(app, item);
  if (item.state === 'queued' && autoStart) void runInstallQueue(app);
  return item;
}

function firstInstallRoad(app: AppState): boolean | null {
  return takesFirstInstallRoad(app.startup, {
    noConnectedFolder: connectedFoldersOf(app).length === 0,
    firstInstallExperience: firstInstallExperience(app),
  });
}

function leadFirstInstall(app: AppState, item: InstallQueueItem): void {
  void app.wiring.prefetchAnchor(app, item.plugin.id, installedOrQueuedPluginIds(app)).catch(() => undefined);
  openInstallPageForItem(app, item);
}

async function decideFirstInstallLater(app: AppState, item: InstallQueueItem): Promise<void> {
  await whenStartup(app.startup, firstInstallKnown);
  // The user who moved on meanwhile is not pulled back to the item.
  if (!stillQueuedAs(app, item, 'queued') || app.shell.view !== 'discover' || firstInstallRoad(app) !== true) return;
  item.firstInstallFlow = true;
  saveInstallQueue(app);
  leadFirstInstall(app, item);
}

// ---- The runner ----

function folderWorkRunning(app: AppState): boolean {
  return app.folderChange.folderChangeApplying || app.pluginFolders.folderOperationBusy;
}

function pageInstallRunning(app: AppState): boolean {
  return app.installPage.installRunning;
}

export function queueRunnerBlocked(app: AppState): boolean {
  return app.installQueue.runnerRunning || app.installQueue.installAllRunning || folderWorkRunning(app) || pageInstallRunning(app);
}

function shownItem(app: AppState): InstallQueueItem | null {
  const id = app.installPage.shownQueueItemId;
  return id === null ? null : (app.installQueue.items.find((item) => item.id === id) ?? null);
}

function itemToPrepare(app: AppState): InstallQueueItem | null {
  const shown = shownItem(app);
  if (shown?.state === 'queued') return shown;
  if (shown?.state === 'ready') return null;
  return app.installQueue.items.find((item) => item.state === 'queued') ?? null;
}

function itemToInstall(app: AppState): InstallQueueItem | null {
  const shown = shownItem(app);
  if (shown?.state === 'ready' && !awaitsConfirmation(shown)) return shown;
  return app.installQueue.items.find((item) => item.state === 'ready' && !awaitsConfirmation(item)) ?? null;
}

// Each pick of an item moves it on, or puts it back for a reason that has changed since (a package
// re-reviewed between preparation and install, a folder moved). An item picked this often in one run
// keeps being sent back: it waits for the user, and the runner goes on with every other item.
export const passesPerItem = 6;

// Asked for before the saved folders, the history and the first policy check are in: it starts
// once they are (the folders loaded, since every plan is made against them).
function runOnceLoaded(app: AppState): Promise<void> {
  if (app.installQueue.runnerWaiting) return Promise.resolve();
  app.installQueue.runnerWaiting = true;
  return whenStartup(app.startup, installWorkMayStart).then(() => {
    app.installQueue.runnerWaiting = false;
    return runInstallQueue(app);
  });
}

export function runInstallQueue(app: AppState): Promise<void> {
  const queue = app.installQueue;
  if (!installWorkMayStart(app.startup)) return runOnceLoaded(app);
  if (queueRunnerBlocked(app)) return Promise.resolve();
  queue.runnerRunning = true;
  return (async () => {
    let installed = false;
    let ranToItsEnd = false;
    const passes = new Map<string, number>();
    const setAsideWhenCircling = (item: InstallQueueItem) => {
      const count = (passes.get(item.id) ?? 0) + 1;
      passes.set(item.id, count);
      if (count <= passesPerItem) return false;
      setItemState(app, item, 'failed', queueTexts.keptChanging);
      return true;
    };
    // After a failed administrator install the ready items wait for Try install; queued ones are still prepared.
    let installsStopped = false;
    try {
      for (;;) {
        saveInstallQueue(app);
        const preparing = itemToPrepare(app);
        if (preparing) {
          if (!setAsideWhenCircling(preparing)) await (await pipeline()).prepareQueueItem(app, preparing);
          continue;
        }
        const installing = installsStopped ? null : itemToInstall(app);
        if (!installing) break;
        if (setAsideWhenCircling(installing)) continue;
        const goOn = await (await pipeline()).installQueueItem(app, installing);
        if (installing.state === 'installed') installed = true;
        if (!goOn) installsStopped = true;
      }
      ranToItsEnd = true;
    } catch (error) {
      app.shell.pageError = errorText(error);
    } finally {
      try {
        if (installed) await (await libraryScan()).refreshLibraryAndHistory(app);
      } finally {
        queue.runnerRunning = false;
      }
    }
    // An item queued while the run was ending was turned away by the running flag: it is prepared now.
    if (ranToItsEnd && itemToPrepare(app)) await runInstallQueue(app);
  })();
}

// ---- User actions ----

export function retryQueueItem(app: AppState, item: InstallQueueItem): void {
  const now = Date.now();
  if (typeof item.retryAfter === 'number' && item.retryAfter > now) {
    setItemState(app, item, item.state, retryWaitMessage(item.retryAfter - now));
    return;
  }
  if (!item.awaitingApproval) {
    item.downloaded = undefined;
    item.inspection = undefined;
    item.extracted = undefined;
    item.plan = undefined;
    item.destination = undefined;
  }
  if (item.firstInstallFlow && firstInstallExperience(app) && app.shell.view === 'discover') openInstallPageForItem(app, item);
  const keepsPlan = item.awaitingApproval === true && !!item.plan && !!item.destination;
  setItemState(app, item, keepsPlan ? 'ready' : 'queued', queueTexts.readyToTryAgain);
  void runInstallQueue(app);
}

export function retryWaitMessage(remainingMs: number): string {
  return `Please wait ${Math.ceil(remainingMs / 1000)}s before trying this download again.`;
}

export function removeQueueItem(app: AppState, item: InstallQueueItem): void {
  if (item.state === 'installing' || item.state === 'verifying') return;
  app.installQueue.items = app.installQueue.items.filter((entry) => entry.id !== item.id);
  saveInstallQueue(app);
}

export function clearFinishedItems(app: AppState): void {
  app.installQueue.items = app.installQueue.items.filter((item) => item.state !== 'installed' && item.state !== 'cancelled');
  saveInstallQueue(app);
}

export async function installReadyItems(app: AppState): Promise<void> {
  await whenStartup(app.startup, installWorkMayStart);
  if (!(await passesVersionGateOnceChecked(app, 'all-installs'))) return;
  const queue = app.installQueue;
  if (queue.runnerRunning || queue.installAllRunning || folderWorkRunning(app)) return;
  const ready = readyItems(app).filter((item) => !awaitsConfirmation(item));
  // Items a link queued are installed through their confirmation, which this asks for again.
  if (ready.length < readyItems(app).length) app.linkRouter.confirmationPostponed = false;
  if (ready.length === 0) return;
  if (ready.length > 1) {
    const cohort: InstallCohort = { id: randomUuid(), source: 'install-all' };
    for (const item of ready) item.installCohort = { ...cohort };
    saveInstallQueue(app);
  }
  queue.installAllRunning = true;
  let installed = false;
  let stoppedEarly = false;
  try {
    for (const item of ready) {
      // The list was taken at the start: an item removed or changed since is left alone.
      if (!stillQueuedAs(app, item, 'ready')) continue;
      const goOn = await (await pipeline()).installQueueItem(app, item);
      if (item.state === 'installed') installed = true;
      if (!goOn) {
        stoppedEarly = true;
        break;
      }
    }
  } catch (error) {
    stoppedEarly = true;
    app.shell.pageError = errorText(error);
  } finally {
    try {
      if (installed) await (await libraryScan()).refreshLibraryAndHistory(app);
    } finally {
      queue.installAllRunning = false;
    }
  }
  if (!stoppedEarly) void runInstallQueue(app);
}

function itemFolderFormat(item: InstallQueueItem): PageFormat | null {
  return normalizeFormat(item.destinationFormat) ?? normalizeFormat(item.plugin.formats?.[0]);
}

function startLibraryRefresh(app: AppState): void {
  void libraryScan()
    .then((scan) => scan.refreshLibrary(app, { switchView: false }))
    .catch((error: unknown) => {
      app.shell.pageError = errorText(error);
    });
}

export async function chooseFolderForItem(app: AppState, item: InstallQueueItem): Promise<void> {
  const queue = app.installQueue;
  const format = itemFolderFormat(item);
  const folderFormat = format ? asFolderFormat(format) : null;
  if (!format || !folderFormat || queue.folderPromptItemId !== null || app.pluginFolders.folderPickerBusy) return;
  queue.folderPromptItemId = item.id;
  queue.folderPromptErrors = { ...queue.folderPromptErrors, [item.id]: '' };
  try {
    const hadFolder = connectedFoldersOf(app).length > 0;
    const firstInstall = item.firstInstallFlow === true && firstInstallExperience(app);
    const viewBefore = app.shell.view;
    const profile = await chooseAndConnectFolder(app, folderFormat);
    if (!profile) return;
    const sameView = app.shell.view === viewBefore && (viewBefore === 'discover' || viewBefore === 'downloads');
    if ((!hadFolder || firstInstall) && sameView) openInstallPageForItem(app, item);
    else if (app.shell.view === 'install' && app.installPage.shownQueueItemId === item.id) awaitedLibraryRefresh(app);
    else startLibraryRefresh(app);
    for (const waiting of folderItems(app)) {
      if (itemFolderFormat(waiting) !== format) continue;
      waiting.destination = { ...profile };
      setItemState(app, waiting, 'queued', queueTexts.folderSaved);
    }
    void runInstallQueue(app);
  } catch (error) {
    queue.folderPromptErrors = { ...queue.folderPromptErrors, [item.id]: errorText(error) };
  } finally {
    queue.folderPromptItemId = null;
  }
}

// The refresh the install page waits for after a first install.
function awaitedLibraryRefresh(app: AppState): void {
  void app.wiring.startAwaitedLibraryRefresh(app).catch((error: unknown) => {
    app.shell.pageError = errorText(error);
  });
}

export function openInstallPageForItem(app: AppState, item: InstallQueueItem): void {
  const page = app.installPage;
  // A post-install library view gives way to the item.
  page.libraryViewGeneration += 1;
  page.libraryView = null;
  page.shownQueueItemId = item.id;
  showView(app, 'install');
  awaitedLibraryRefresh(app);
}

// ---- Folder prompts ----

export function folderPromptItems(app: AppState): InstallQueueItem[] {
  const waiting = folderItems(app);
  if (app.shell.view === 'downloads') return waiting;
  // Discover's banner asks only for a folder the user is known not to have.
  if (app.shell.view !== 'discover' || app.startup.folders !== 'loaded') return [];
  const connected = connectedFoldersOf(app);
  const firstRun = firstInstallExperience(app);
  const first = waiting.find(
    (item) =>
      !connected.some((profile) => normalizeFormat(profile.format) === itemFolderFormat(item)) ||
      (firstRun && item.firstInstallFlow === true),
  );
  return first ? [first] : [];
}

export interface FolderPromptView {
  item: InstallQueueItem;
  format: string;
  title: string;
  description: string;
  // Said when a link from outside the window asked for the plug-in, not the user.
  linkNote: string;
  buttonLabel: string;
  busy: boolean;
  selectDisabled: boolean;
  error: string;
}

export function folderPromptView(app: AppState, item: InstallQueueItem): FolderPromptView {
  const format = itemFolderFormat(item) ?? 'plugin';
  const busy = app.installQueue.folderPromptItemId === item.id;
  return {
    item,
    format,
    title: `Choose a ${format} folder to install ${nameInText(item.plugin.name, item.plugin.id)}`,
    description: `Select the ${format} folder your DAW scans. Kestrelbloom will remember it for future installs.`,
    linkNote: awaitsConfirmation(item) ? queueTexts.linkAsked : '',
    buttonLabel: busy ? 'Opening folder picker…' : `Select ${format} folder`,
    busy,
    selectDisabled: app.installQueue.folderPromptItemId !== null || app.pluginFolders.folderPickerBusy || catalogDownloadsBlocked(app),
    error: app.installQueue.folderPromptErrors[item.id] ?? '',
  };
}


// ---- The activity strip ----

export type ActivityTone = 'active' | 'success' | 'ready' | 'attention';
export type ActivityAction = 'View downloads' | 'Try install' | 'Choose folder' | 'Review';

export interface QueueActivity {
  tone: ActivityTone;
  message: string;
  action: ActivityAction;
}

function countText(count: number, one: string, many: string): string {
  return count === 1 ? one.replace('{n}', '1') : many.replace('{n}', String(count));
}

export function queueActivity(app: AppState): QueueActivity | null {
  if (app.shell.view === 'discover' && folderPromptItems(app).length > 0) return null;
  if (app.shell.view === 'install' && (app.installPage.shownQueueItemId !== null || app.installPage.libraryView !== null)) return null;
  const status = app.installPage.installStatus;
  if (app.installPage.installRunning && status) return { tone: 'active', message: status.message, action: 'View downloads' };
  if (status?.state === 'installed' && status.pluginId === app.discoverShelves.focusPluginId) {
    return { tone: 'success', message: status.message, action: 'View downloads' };
  }
  const busy = app.installQueue.items.find((item) => item.state === 'installing' || item.state === 'verifying');
  if (busy) return { tone: 'active', message: busy.message, action: 'View downloads' };
  const ready = readyItems(app).length;
  if (ready > 0) {
    return { tone: 'ready', message: countText(ready, '{n} plugin ready to continue', '{n} plugins ready to continue'), action: 'Try install' };
  }
  const active = activeItems(app).length;
  if (active > 0) return { tone: 'active', message: countText(active, 'Preparing {n} plugin…', 'Preparing {n} plugins…'), action: 'View downloads' };
  const waiting = folderItems(app)[0];
  if (waiting && folderPromptItems(app).length === 0 && app.shell.view !== 'install') {
    return { tone: 'ready', message: `Choose a plugin folder to install ${nameInText(waiting.plugin.name, waiting.plugin.id)}`, action: 'Choose folder' };
  }
  const attention = attentionItems(app).length;
  if (attention > 0) {
    return { tone: 'attention', message: countText(attention, '1 plugin needs attention', '{n} plugins need attention'), action: 'Review' };
  }
  if (status) return { tone: status.state === 'installed' ? 'success' : 'attention', message: status.message, action: 'View downloads' };
  return null;
}

export function queueActivityVisible(app: AppState): boolean {
  return queueActivity(app) !== null;
}

export function runQueueActivityAction(app: AppState): void {
  const activity = queueActivity(app);
  const waiting = folderItems(app)[0];
  if (activity?.action === 'Choose folder' && waiting) {
    void chooseFolderForItem(app, waiting);
  } else if (activity?.tone === 'ready') {
    if (readyItems(app).some(awaitsConfirmation)) app.linkRouter.confirmationPostponed = false;
    void runInstallQueue(app);
  } else {
    showView(app, 'downloads');
  }
}
