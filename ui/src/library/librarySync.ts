// The anonymous connected library: its id, shared with the host, and the reports to the web service.
import type { AppState } from '../shell/appState';
import { failureText, invokeHost } from '../base/bridge';
import type { DestinationProfile } from '../base/hostRecords';
import { resetFormatPriority } from './packageModel';
import { connectedFoldersOf, FOLDERS_NOT_LOADED, normalizeProfiles, saveProfiles } from './pluginFolders';
import { showView } from '../base/navigation';
import { readStored, removeStored, storageKeys, storedValues, writeStored } from '../base/storageKeys';
import { libraryDeletionPath, randomUuid, readWholeAnswer, serviceEndpoints, serviceUrl } from '../base/webService';

export { createLibrarySyncState, type LibrarySyncState, type SyncBookkeeping } from './librarySyncState';

export const LIBRARY_ID_PATTERN = /^[A-Za-z0-9-]{16,80}$/;

// Reports wait in storage while the service is away; an unbounded queue would grow for ever.
export const MAX_QUEUED_REPORTS = 1000;

export interface LibrarySyncSnapshot {
  schemaVersion: 1;
  generatedAt: string;
  anonymousLibraryId: string;
  connected: boolean;
  recognizedPlugins: { pluginId: string }[];
}

export interface InstallEvent {
  schemaVersion: 1;
  anonymousLibraryId: string;
  eventId: string;
  pluginId: string;
  occurredAt: string;
  campaignId?: string;
  installCohort?: unknown;
}

export interface CampaignNotice {
  campaignId: string;
  pluginId: string;
  anonymousLibraryId: string;
  eventId: string;
}

export interface PackageHealthOutcome {
  schemaVersion: 1;
  anonymousLibraryId: string;
  eventId: string;
  pluginId: string;
  version: string;
  packageId?: string;
  outcome: string;
  occurredAt: string;
}

// Queued reports as read back from storage: objects that carry at least their event id.
export type QueuedReport = { eventId: string } & Record<string, unknown>;

export function isLibraryId(value: unknown): value is string {
  return typeof value === 'string' && LIBRARY_ID_PATTERN.test(value);
}

// generatedAt grows strictly from one snapshot to the next, even when the clock goes back.
export function nextSnapshotTime(nowMs: number, storedText: string | null): number {
  const stored = storedText !== null && /^\d+$/.test(storedText.trim()) ? Number(storedText.trim()) : 0;
  return Math.max(nowMs, (Number.isSafeInteger(stored) ? stored : 0) + 1);
}

export function recognizedPluginIds(inventory: readonly { catalog_id?: string | null }[]): string[] {
  const ids = new Set<string>();
  for (const entry of inventory) {
    if (typeof entry.catalog_id === 'string' && entry.catalog_id !== '') ids.add(entry.catalog_id);
  }
  // Character-code order, not the locale's: the service compares snapshots byte for byte.
  return [...ids].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

export function buildSnapshot(
  libraryId: string,
  timeMs: number,
  connected: boolean,
  inventory: readonly { catalog_id?: string | null }[],
): LibrarySyncSnapshot {
  return {
    schemaVersion: 1,
    generatedAt: new Date(timeMs).toISOString(),
    anonymousLibraryId: libraryId,
    connected,
    recognizedPlugins: connected ? recognizedPluginIds(inventory).map((pluginId) => ({ pluginId })) : [],
  };
}

export function buildInstallEvent(
  libraryId: string,
  pluginId: string,
  eventId: string,
  occurredAt: Date,
  campaignId?: string | null,
  cohort?: unknown,
): InstallEvent {
  const event: InstallEvent = {
    schemaVersion: 1,
    anonymousLibraryId: libraryId,
    eventId,
    pluginId,
    occurredAt: occurredAt.toISOString(),
  };
  if (campaignId) event.campaignId = campaignId;
  if (cohort !== undefined && cohort !== null) event.installCohort = cohort;
  return event;
}

export function buildPackageOutcome(
  libraryId: string,
  eventId: string,
  pluginId: string,
  version: { version?: string | null; packageId?: string | null },
  outcome: string,
  occurredAt: Date,
): PackageHealthOutcome {
  return {
    schemaVersion: 1,
    anonymousLibraryId: libraryId,
    eventId,
    pluginId,
    version: version.version ?? '',
    ...(typeof version.packageId === 'string' ? { packageId: version.packageId } : {}),
    outcome,
    occurredAt: occurredAt.toISOString(),
  };
}

export function parseReportQueue(text: string | null): QueuedReport[] {
  if (text === null) return [];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  return value.filter(
    (item): item is QueuedReport =>
      item !== null && typeof item === 'object' && !Array.isArray(item) && typeof (item as { eventId?: unknown }).eventId === 'string',
  );
}

export function withInstallEvent(queue: readonly QueuedReport[], event: QueuedReport): QueuedReport[] {
  if (queue.some((item) => item.eventId === event.eventId)) return [...queue];
  return [...queue, event].slice(-MAX_QUEUED_REPORTS);
}

export function withPackageOutcome(queue: readonly QueuedReport[], outcome: QueuedReport): QueuedReport[] {
  const outcomeCode = typeof outcome.outcome === 'string' ? outcome.outcome : '';
  // A Windows Security block is the most urgent news about a package: it goes out first.
  if (outcomeCode.startsWith('windows-security-')) return [outcome, ...queue].slice(0, MAX_QUEUED_REPORTS);
  return [...queue, outcome].slice(-MAX_QUEUED_REPORTS);
}

export function withoutReport(queue: readonly QueuedReport[], eventId: string): QueuedReport[] {
  return queue.filter((item) => item.eventId !== eventId);
}

export type DeliveryVerdict = 'delivered' | 'rejected' | 'retry';

// A 4xx other than 408 and 429 will never be accepted; keeping such an event would block every later snapshot.
export function installEventVerdict(status: number): DeliveryVerdict {
  if (status >= 200 && status < 300) return 'delivered';
  if (status >= 400 && status < 500 && status !== 408 && status !== 429) return 'rejected';
  return 'retry';
}

export function packageOutcomeVerdict(status: number): DeliveryVerdict {
  if (status >= 200 && status < 300) return 'delivered';
  return status === 400 ? 'rejected' : 'retry';
}

// Accepts a JSON array, a single JSON value or a bare id text.
export function parsePendingDeletions(text: string | null): string[] {
  if (text === null) return [];
  let values: unknown[];
  try {
    const value: unknown = JSON.parse(text);
    // An all-digit id parses as a number: the raw text still names it.
    values = Array.isArray(value) ? value : [value, text.trim()];
  } catch {
    values = [text];
  }
  return [...new Set(values.filter(isLibraryId))];
}

export function withPendingDeletion(list: readonly string[], id: string): string[] {
  return list.includes(id) ? [...list] : [...list, id];
}

export function syncedMessage(count: number, connected: boolean): string {
  if (!connected) return 'No folders connected. Remote library presence has been cleared.';
  return `Synced ${count} recognized plugin${count === 1 ? '' : 's'} across one connected library`;
}

// ---- State ----

export const identityNotReadyMessage =
  'The anonymous library identity is not ready. Reconnect after local settings are available.';
export const libraryDisconnectedMessage = 'The library is disconnected.';
const libraryRequestTimeoutMs = 15_000;

function ignore(): void {}

function reportsPaused(app: AppState): boolean {
  return !app.termsGate.connectedLibraryActive || app.librarySync.libraryResetRunning;
}

// ---- Identity ----

// Resolves once the id is known; the host's stored id wins over the page's copy.
export async function libraryIdentityReady(app: AppState): Promise<void> {
  const store = app.librarySync.work.identity;
  if (store.id !== null) return;
  if (!store.pending) {
    const load = (async () => {
      const stored = readStored(storageKeys.connectedLibraryId);
      const candidate = isLibraryId(stored) ? stored : randomUuid();
      const id = await invokeHost<unknown>('load_connected_library_identity', { candidate });
      if (!isLibraryId(id)) throw new Error('The saved anonymous library identity is invalid.');
      writeStored(storageKeys.connectedLibraryId, id);
      store.id = id;
      return id;
    })();
    store.pending = load;
    // Settled either way, it is no longer pending: a failed load is tried afresh next time.
    load.then(
      () => {
        if (store.pending === load) store.pending = null;
      },
      () => {
        if (store.pending === load) store.pending = null;
      },
    );
  }
  await store.pending;
}

export function libraryIdentity(app: AppState): string {
  const id = app.librarySync.work.identity.id;
  if (id === null) throw new Error(identityNotReadyMessage);
  return id;
}

export async function eraseLibraryIdentity(app: AppState): Promise<void> {
  const store = app.librarySync.work.identity;
  if (store.pending) await store.pending.catch(ignore);
  await invokeHost<null>('erase_connected_library_identity', { confirmed: true });
  store.id = null;
}

// The first connected folder joins the connected library.
export function activateConnectedLibrary(app: AppState): void {
  writeStored(storageKeys.connectedLibraryAgreement, storedValues.accepted);
  app.termsGate.connectedLibraryActive = true;
}

// ---- Requests ----

function timedFetch(app: AppState, path: string, init: RequestInit): Promise<Response> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), libraryRequestTimeoutMs);
  // The abort covers the answer's body too, so a stalled body cannot hold the snapshot chain.
  const request = fetch(serviceUrl(path), { ...init, signal: controller.signal })
    .then(readWholeAnswer)
    .finally(() => clearTimeout(timer));
  const inFlight = app.librarySync.work.inFlight;
  const settled = request.then(ignore, ignore);
  inFlight.add(settled);
  void settled.then(() => inFlight.delete(settled));
  return request;
}

export function librarySyncFetch(app: AppState, path: string, init: RequestInit): Promise<Response> {
  if (reportsPaused(app)) return Promise.reject(new Error(libraryDisconnectedMessage));
  return timedFetch(app, path, init);
}

function postJson(app: AppState, path: string, body: unknown): Promise<Response> {
  return librarySyncFetch(app, path, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
}

function discardBody(response: Response): void {
  response.body?.cancel().catch(ignore);
}

// ---- Snapshots ----

export function sendLibrarySnapshot(app: AppState, duringScan = false): Promise<void> {
  const work = app.librarySync.work;
  const generation = app.libraryScan.libraryGeneration;
  const id = reportsPaused(app) ? null : work.identity.id;
  const task = work.snapshotChain.then(() => runSnapshot(app, duringScan, generation, id)).catch(ignore);
  work.snapshotChain = task;
  return task;
}

async function runSnapshot(app: AppState, duringScan: boolean, generation: number, id: string | null): Promise<void> {
  const settings = app.settings;
  const stillWanted = () =>
    id !== null &&
    !reportsPaused(app) &&
    app.libraryScan.libraryGeneration === generation &&
    app.librarySync.work.identity.id === id;
  const scanInTheWay = () => app.libraryScan.scanRunning && !duringScan;
  if (!stillWanted() || id === null) return;
  // Without the saved folders the snapshot would tell the service the library has none.
  if (app.pluginFolders.profilesLoadFailure !== '') {
    settings.libraryMessage = FOLDERS_NOT_LOADED;
    return;
  }
  if (scanInTheWay()) {
    settings.libraryMessage = 'Waiting for the current folder scan before synchronizing the library.';
    return;
  }
  if (!(await flushInstallEvents(app))) {
    settings.libraryMessage =
      'Install attribution is waiting to sync; the library snapshot is paused to protect recommendation quality.';
    return;
  }
  if (!stillWanted() || scanInTheWay()) return;
  const connected = connectedFoldersOf(app).length > 0;
  try {
    const time = nextSnapshotTime(Date.now(), readStored(storageKeys.librarySnapshotTime));
    writeStored(storageKeys.librarySnapshotTime, String(time));
    const snapshot = buildSnapshot(id, time, connected, app.libraryScan.inventory);
    const response = await postJson(app, serviceEndpoints.librarySync.path, snapshot);
    if (!response.ok) throw new Error(`Library sync returned ${response.status}.`);
    const answer: unknown = await response.json().catch(() => null);
    if (answer !== null && typeof answer === 'object' && (answer as { stale?: unknown }).stale === true) {
      settings.libraryMessage = 'A newer library snapshot is already recorded. Refresh the library to send the current folders.';
      return;
    }
    if (app.libraryScan.libraryGeneration === generation) {
      settings.libraryMessage = syncedMessage(snapshot.recognizedPlugins.length, connected);
    }
  } catch {
    settings.libraryMessage = 'Library saved locally; aggregate sync will retry next time.';
  }
}

// ---- Install events ----

function storeInstallEvents(queue: readonly QueuedReport[]): void {
  if (queue.length === 0) removeStored(storageKeys.pendingInstallEvents);
  else writeStored(storageKeys.pendingInstallEvents, JSON.stringify(queue));
}

// Answers whether the queue emptied.
export async function queueInstallEvent(
  app: AppState,
  pluginId: string,
  eventId: string | null | undefined,
  campaignId?: string | null,
  cohort?: unknown,
): Promise<boolean> {
  if (!eventId || reportsPaused(app)) return false;
  const id = app.librarySync.work.identity.id;
  if (id === null) return false;
  const event = buildInstallEvent(id, pluginId, eventId, new Date(), campaignId, cohort);
  const queue = parseReportQueue(readStored(storageKeys.pendingInstallEvents));
  storeInstallEvents(withInstallEvent(queue, event as unknown as QueuedReport));
  return flushInstallEvents(app);
}

// One flush at a time; answers whether every queued event was delivered (or refused for good).
export function flushInstallEvents(app: AppState): Promise<boolean> {
  const work = app.librarySync.work;
  if (work.installFlush) return work.installFlush;
  const flush = (async () => {
    for (;;) {
      const first = parseReportQueue(readStored(storageKeys.pendingInstallEvents))[0];
      if (!first) return true;
      if (typeof first.campaignId === 'string' && first.campaignId.startsWith('promotion-')) {
        void app.wiring.flushPromotionEvents(app).catch(ignore);
      }
      let status: number;
      try {
        const response = await postJson(app, serviceEndpoints.installEvent.path, first);
        status = response.status;
        discardBody(response);
      } catch {
        return false;
      }
      if (installEventVerdict(status) === 'retry') return false;
      storeInstallEvents(withoutReport(parseReportQueue(readStored(storageKeys.pendingInstallEvents)), first.eventId));
    }
  })();
  work.installFlush = flush;
  void flush.finally(() => {
    if (work.installFlush === flush) work.installFlush = null;
  });
  return flush;
}

// ---- Campaign notices ----

function sendCampaignNotice(app: AppState, path: string, pluginId: string, campaignId: string | null | undefined): void {
  if (!campaignId || reportsPaused(app)) return;
  const id = app.librarySync.work.identity.id;
  if (id === null) return;
  const notice: CampaignNotice = { campaignId, pluginId, anonymousLibraryId: id, eventId: randomUuid() };
  void postJson(app, path, notice).then(discardBody, ignore);
}

export function reportSponsoredOpen(app: AppState, pluginId: string, campaignId: string | null | undefined): void {
  sendCampaignNotice(app, serviceEndpoints.sponsoredOpen.path, pluginId, campaignId);
}

export function reportInstallFailure(app: AppState, pluginId: string, campaignId: string | null | undefined): void {
  sendCampaignNotice(app, serviceEndpoints.installFailure.path, pluginId, campaignId);
}

// ---- Package-health outcomes ----

export function queuePackageOutcome(
  app: AppState,
  pluginId: string,
  version: { version?: string | null; packageId?: string | null },
  outcome: string,
): void {
  if (typeof version.version !== 'string' || version.version === '' || reportsPaused(app)) return;
  const id = app.librarySync.work.identity.id;
  if (id === null) return;
  const record = buildPackageOutcome(id, randomUuid(), pluginId, version, outcome, new Date());
  const queue = parseReportQueue(readStored(storageKeys.pendingPackageEvents));
  writeStored(storageKeys.pendingPackageEvents, JSON.stringify(withPackageOutcome(queue, record as unknown as QueuedReport)));
  void flushPackageOutcomes(app);
}

export function flushPackageOutcomes(app: AppState): Promise<void> {
  const work = app.librarySync.work;
  if (!app.termsGate.connectedLibraryActive) return Promise.resolve();
  if (work.outcomeFlush) return work.outcomeFlush;
  const flush = (async () => {
    while (!reportsPaused(app)) {
      const first = parseReportQueue(readStored(storageKeys.pendingPackageEvents))[0];
      if (!first) return;
      let status: number;
      try {
        const response = await postJson(app, serviceEndpoints.packageOutcome.path, first);
        status = response.status;
        discardBody(response);
      } catch {
        return;
      }
      if (packageOutcomeVerdict(status) === 'retry') return;
      const rest = withoutReport(parseReportQueue(readStored(storageKeys.pendingPackageEvents)), first.eventId);
      writeStored(storageKeys.pendingPackageEvents, JSON.stringify(rest));
    }
  })();
  work.outcomeFlush = flush;
  void flush.finally(() => {
    if (work.outcomeFlush === flush) work.outcomeFlush = null;
  });
  return flush;
}

// ---- Deletion of the remote record ----

// Works while the library is inactive: that is when it is needed.
export async function deleteLibraryRecord(app: AppState, id: string): Promise<boolean> {
  try {
    const response = await timedFetch(app, libraryDeletionPath(id), { method: 'DELETE' });
    discardBody(response);
    return response.ok;
  } catch {
    return false;
  }
}

function storePendingDeletions(list: readonly string[]): void {
  if (list.length === 0) removeStored(storageKeys.pendingLibraryDeletion);
  else writeStored(storageKeys.pendingLibraryDeletion, JSON.stringify(list));
}

export function queueLibraryDeletion(id: string): void {
  storePendingDeletions(withPendingDeletion(parsePendingDeletions(readStored(storageKeys.pendingLibraryDeletion)), id));
}

export async function retryLibraryDeletions(app: AppState): Promise<void> {
  for (const id of parsePendingDeletions(readStored(storageKeys.pendingLibraryDeletion))) {
    if (!(await deleteLibraryRecord(app, id))) continue;
    storePendingDeletions(parsePendingDeletions(readStored(storageKeys.pendingLibraryDeletion)).filter((item) => item !== id));
  }
}

// ---- Leaving the connected library ----

async function settleInFlight(app: AppState): Promise<void> {
  await Promise.allSettled([...app.librarySync.work.inFlight]);
}

export async function settleLibraryWork(app: AppState): Promise<void> {
  const work = app.librarySync.work;
  const refresh = app.libraryScan.refresh.running;
  if (refresh) await refresh.catch(ignore);
  // A snapshot may queue another behind it while we wait: wait until the chain stands still.
  for (let chain = work.snapshotChain; ; chain = work.snapshotChain) {
    await chain.catch(ignore);
    if (chain === work.snapshotChain) break;
  }
  await Promise.allSettled([work.installFlush ?? Promise.resolve(), work.outcomeFlush ?? Promise.resolve()]);
  await settleInFlight(app);
}

function forgetLibraryKeys(app: AppState): void {
  removeStored(storageKeys.connectedLibraryAgreement);
  removeStored(storageKeys.connectedLibraryId);
  removeStored(storageKeys.librarySnapshotTime);
  app.termsGate.connectedLibraryActive = false;
}

function libraryWorkBlocked(app: AppState): boolean {
  return app.librarySync.libraryResetRunning || app.pluginFolders.folderPickerBusy;
}

// "Disconnect and delete data": folders stay saved (disabled), the inventory stays, no file is touched.
export async function disconnectLibrary(app: AppState): Promise<void> {
  if (!app.settings.confirmDisconnect || libraryWorkBlocked(app)) return;
  const folders = app.pluginFolders;
  app.librarySync.libraryResetRunning = true;
  const kept: DestinationProfile[] = folders.destinationProfiles.map((profile) => ({ ...profile }));
  const storedId = readStored(storageKeys.connectedLibraryId);
  let hostHoldsDisabledList = false;
  try {
    folders.destinationProfiles = kept.map((profile) => ({ ...profile, enabled: false }));
    await saveProfiles(app);
    hostHoldsDisabledList = true;
    await settleLibraryWork(app);
    await eraseLibraryIdentity(app);
    forgetLibraryKeys(app);
    removeStored(storageKeys.pendingInstallEvents);
    removeStored(storageKeys.pendingPackageEvents);
    await settleInFlight(app);
    const deleted = storedId === null || (await deleteLibraryRecord(app, storedId));
    if (!deleted) queueLibraryDeletion(storedId);
    // Only recognised plug-ins of a connected library may be shared.
    app.shareSetup.sharedPluginList = [];
    app.settings.libraryMessage = deleted
      ? 'Connected library disconnected and anonymous record deleted.'
      : 'Library disconnected. Deletion will retry when the service is reachable.';
    app.settings.confirmDisconnect = false;
  } catch (error) {
    app.settings.libraryMessage = failureText(error);
    if (app.termsGate.connectedLibraryActive) await restoreProfilesAfterFailedDisconnect(app, kept, hostHoldsDisabledList);
  } finally {
    app.librarySync.libraryResetRunning = false;
  }
}

// Once the host saved the disabled list, putting the old list back in memory would show folders the host no longer
// connects: the host's own list is read again instead.
async function restoreProfilesAfterFailedDisconnect(
  app: AppState,
  kept: DestinationProfile[],
  hostHoldsDisabledList: boolean,
): Promise<void> {
  if (!hostHoldsDisabledList) {
    app.pluginFolders.destinationProfiles = kept;
    return;
  }
  try {
    const loaded = await invokeHost<DestinationProfile[]>('load_destination_profiles');
    app.pluginFolders.destinationProfiles = normalizeProfiles(loaded, app.pluginFolders);
  } catch {
    // The disabled list in memory is what the host last saved.
  }
}

export const firstRunResetMessage = 'First-run setup reset. Choose a folder to connect your library again.';

// "Reset setup and data": the installation history, package backups and installed files are kept.
export async function resetFirstRun(app: AppState): Promise<void> {
  if (!app.settings.confirmReset || libraryWorkBlocked(app)) return;
  app.librarySync.libraryResetRunning = true;
  try {
    await settleLibraryWork(app);
    const storedId = readStored(storageKeys.connectedLibraryId);
    await eraseLibraryIdentity(app);
    forgetLibraryKeys(app);
    if (storedId !== null && !(await deleteLibraryRecord(app, storedId))) queueLibraryDeletion(storedId);

    app.pluginFolders.destinationProfiles = [];
    // The reset replaces whatever the host holds, so a failed load no longer stands in its way.
    app.pluginFolders.profilesLoadFailure = '';
    app.libraryScan.inventory = [];
    app.libraryScan.libraryIssues = [];
    app.installQueue.items = [];
    app.shareSetup.sharedPluginList = [];
    app.installPage.listing = null;
    app.discoverView.selectedIds = [];
    app.discoverView.quickViewId = null;

    await saveProfiles(app);
    await invokeHost<null>('persist_inventory', { entries: [] });
    await invokeHost<number>('clean_staging', { confirmed: true }).catch(ignore);

    writeStored(storageKeys.installQueue, '[]');
    forgetLibraryKeys(app);
    removeStored(storageKeys.pendingInstallEvents);
    removeStored(storageKeys.pendingPackageEvents);
    removeStored(storageKeys.pendingElevatedInstall);
    resetFormatPriority(app);
    app.settings.libraryMessage = '';
    app.settings.confirmReset = false;
    showView(app, 'scan');
    app.settings.settingsMessage = firstRunResetMessage;
  } catch (error) {
    // A reset that stops part-way must say so: the user would otherwise believe the setup was cleared.
    app.settings.settingsMessage = `First-run setup reset did not finish: ${failureText(error)}`;
  } finally {
    app.librarySync.libraryResetRunning = false;
  }
}
