// The library: scans of the connected folders, catalog matching, and the rows of My plugins.
import type { AppState } from '../shell/appState';
import { failureText, invokeHost, openDialog } from '../base/bridge';
import { catalogListings, getRecognitionIndex, matchingCatalogFor } from '../catalog/catalogClient';
import type { InstallationRecord, LibraryIssue, PluginEntry } from '../base/hostRecords';
import { sendLibrarySnapshot } from './librarySync';
import { connectedFoldersOf, folderDisplayName, pathCompareKey, reloadProfilesAfterFailure } from './pluginFolders';
import { showView } from '../base/navigation';
import { openUpdateDialog, updateRequired } from '../updates/versionPolicy';

export type { InstallationRecord, LibraryIssue, PluginEntry };
export {
  connectedFoldersKey,
  createLibraryScanState,
  watchLibraryGeneration,
  type LibraryScanState,
  type RefreshBookkeeping,
} from './libraryScanState';

// The few listing fields a library row shows.
export interface RowListing {
  id: string;
  name?: string | null;
  developer?: string | null;
  image?: { url?: string | null; alt?: string | null } | null;
  tags?: string[] | null;
  officialSourceUrl?: string | null;
}

export type RowFormat = 'VST2' | 'VST3' | 'CLAP' | 'Other';
export type RowStatus = 'attention' | 'installed' | 'unknown';
export type LibraryFilter = 'all' | 'attention' | 'unknown' | 'format';

export interface LibraryRow {
  key: string;
  catalogId: string | null;
  name: string;
  developer: string | null;
  image: { url: string; alt: string } | null;
  tags: string[];
  entries: PluginEntry[];
  findings: LibraryIssue[];
  transactions: InstallationRecord[];
  formats: RowFormat[];
  status: RowStatus;
  officialSourceUrl: string | null;
}

function hasText(value: string | null | undefined): value is string {
  return typeof value === 'string' && value !== '';
}

// Several folders can hold the same path in other letter cases: one entry each, at its first place, with its last scan.
export function dedupeEntriesByPath(entries: readonly PluginEntry[]): PluginEntry[] {
  const slots = new Map<string, number>();
  const result: PluginEntry[] = [];
  for (const entry of entries) {
    const key = entry.path.toLowerCase();
    const slot = slots.get(key);
    if (slot === undefined) {
      slots.set(key, result.length);
      result.push(entry);
    } else {
      result[slot] = entry;
    }
  }
  return result;
}

// Without a recognition index, unchanged files (same path, same digest) keep what an earlier match found.
export function keepEarlierIdentifications(matched: readonly PluginEntry[], previous: readonly PluginEntry[]): PluginEntry[] {
  const earlier = new Map<string, PluginEntry>();
  for (const entry of previous) {
    if (hasText(entry.catalog_id) && hasText(entry.sha256)) earlier.set(entry.path.toLowerCase(), entry);
  }
  return matched.map((entry) => {
    if (hasText(entry.catalog_id)) return entry;
    const known = earlier.get(entry.path.toLowerCase());
    if (!known || known.sha256 !== entry.sha256) return entry;
    return { ...entry, catalog_id: known.catalog_id, catalog_name: known.catalog_name, match_method: known.match_method };
  });
}

export function distinctPaths(folders: readonly { path: string }[]): string[] {
  return [...new Set(folders.map((folder) => folder.path))];
}

export function samePaths(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((path, index) => path === b[index]);
}

export function scanStartStatus(paths: readonly string[]): string {
  return paths.length === 1 ? `Scanning ${folderDisplayName(paths[0] as string)}…` : `Scanning ${paths.length} connected folders…`;
}

export function rowFormat(format: string): RowFormat {
  return format === 'Vst2' ? 'VST2' : format === 'Vst3' ? 'VST3' : format === 'Clap' ? 'CLAP' : 'Other';
}

export function recordsForEntries(
  history: readonly InstallationRecord[],
  catalogId: string | null,
  entries: readonly PluginEntry[],
): InstallationRecord[] {
  const keys = new Set(entries.map((entry) => pathCompareKey(entry.path)));
  return history.filter(
    (record) =>
      (catalogId !== null && record.plugin_id === catalogId) ||
      record.copied.some((file) => keys.has(pathCompareKey(`${record.destination_root}\\${file}`))),
  );
}

export function libraryRows(
  inventory: readonly PluginEntry[],
  issues: readonly LibraryIssue[],
  history: readonly InstallationRecord[],
  listingFor: (catalogId: string) => RowListing | null | undefined,
): LibraryRow[] {
  const groups = new Map<string, PluginEntry[]>();
  for (const entry of inventory) {
    const key = hasText(entry.catalog_id) ? `catalog:${entry.catalog_id}` : `unknown:${entry.display_name.trim().toLowerCase()}`;
    const group = groups.get(key);
    if (group) group.push(entry);
    else groups.set(key, [entry]);
  }
  const rows: LibraryRow[] = [];
  for (const [key, entries] of groups) {
    const first = entries[0] as PluginEntry;
    const catalogId = hasText(first.catalog_id) ? first.catalog_id : null;
    const listing = catalogId ? (listingFor(catalogId) ?? null) : null;
    const keys = new Set(entries.map((entry) => pathCompareKey(entry.path)));
    const findings = issues.filter((issue) => issue.paths.some((path) => keys.has(pathCompareKey(path))));
    const formats = [...new Set(entries.map((entry) => rowFormat(entry.format)))];
    const status: RowStatus = findings.some((finding) => finding.severity === 'warning')
      ? 'attention'
      : catalogId
        ? 'installed'
        : 'unknown';
    rows.push({
      key,
      catalogId,
      name: hasText(first.catalog_name) ? first.catalog_name : hasText(listing?.name) ? listing.name : first.display_name,
      developer: hasText(listing?.developer) ? listing.developer : null,
      image: listing?.image && hasText(listing.image.url) ? { url: listing.image.url, alt: listing.image.alt ?? '' } : null,
      tags: Array.isArray(listing?.tags) ? listing.tags.filter((tag) => typeof tag === 'string') : [],
      entries,
      findings,
      transactions: recordsForEntries(history, catalogId, entries),
      formats,
      status,
      officialSourceUrl: hasText(listing?.officialSourceUrl) ? listing.officialSourceUrl : null,
    });
  }
  return rows;
}

export interface LibraryView {
  filter: LibraryFilter;
  formatFilter: string;
  search: string;
  descending: boolean;
}

export function visibleLibraryRows(rows: readonly LibraryRow[], view: LibraryView): LibraryRow[] {
  const search = view.search.trim().toLowerCase();
  const shown = rows.filter((row) => {
    if (view.filter === 'attention' && row.status !== 'attention') return false;
    if (view.filter === 'unknown' && row.status !== 'unknown') return false;
    if (view.filter === 'format' && view.formatFilter !== 'All' && !row.formats.includes(view.formatFilter as RowFormat)) return false;
    if (search === '') return true;
    const text = [row.name, row.developer ?? '', row.formats.join(' '), row.tags.join(' ')].join(' ').toLowerCase();
    return text.includes(search);
  });
  shown.sort((a, b) => a.name.localeCompare(b.name));
  if (view.descending) shown.reverse();
  return shown;
}

export function libraryFormatOptions(rows: readonly LibraryRow[]): string[] {
  return ['All', ...new Set(rows.flatMap((row) => row.formats))];
}

export function versionSummary(entries: readonly PluginEntry[]): string {
  const versions = [
    ...new Set(
      entries
        .filter((entry) => hasText(entry.release_id) && hasText(entry.installed_version))
        .map((entry) => entry.installed_version as string),
    ),
  ];
  if (versions.length === 0) return 'Version not identified';
  const unidentified = entries.some((entry) => !hasText(entry.release_id) || !hasText(entry.installed_version));
  return `${versions.length === 1 ? 'Version' : 'Versions'} ${versions.join(', ')}${unidentified ? ' · other version not identified' : ''}`;
}

export function plural(count: number, word: string): string {
  return `${count} ${word}${count === 1 ? '' : 's'}`;
}

export function activityLine(record: InstallationRecord): string {
  const when = new Date(record.created_at * 1000).toLocaleString();
  return `${when} · ${record.status} · ${plural(record.copied.length, 'recorded file')}`;
}

export function architectureText(architecture: string): string {
  return architecture === 'Unknown' ? 'Architecture not determined' : architecture;
}

export function rowInitials(name: string): string {
  return name.slice(0, 2).toUpperCase();
}

// ---- State and workflows ----

export interface StagedPackage {
  source_url: string;
  staged_path: string;
  file_name: string;
  size: number;
  sha256: string;
}

export interface RefreshLibraryOptions {
  switchView?: boolean;
  force?: boolean;
  waitForResults?: boolean;
}

export function libraryBusy(app: AppState): boolean {
  return (
    app.pluginFolders.folderOperationBusy ||
    app.libraryScan.scanRunning ||
    app.elevated.elevatedOperationRunning ||
    app.installQueue.runnerRunning ||
    app.installQueue.installAllRunning ||
    app.installPage.installRunning
  );
}

export async function diagnoseLibrary(app: AppState): Promise<void> {
  app.libraryScan.libraryIssues = await invokeHost<LibraryIssue[]>('diagnose_inventory', {
    entries: app.libraryScan.inventory,
    profiles: app.pluginFolders.destinationProfiles,
  });
}

function libraryStillConnected(app: AppState): boolean {
  return app.termsGate.connectedLibraryActive && !app.librarySync.libraryResetRunning;
}

export async function refreshLibrary(app: AppState, options: RefreshLibraryOptions = {}): Promise<boolean> {
  const switchView = options.switchView ?? true;
  const force = options.force ?? false;
  const waitForResults = options.waitForResults ?? false;
  const book = app.libraryScan.refresh;
  if (app.librarySync.libraryResetRunning) return false;
  if (recordsLoadFailed(app) && !(await reloadFailedRecords(app))) return false;
  const paths = distinctPaths(connectedFoldersOf(app));

  if (paths.length === 0) {
    if (book.running) {
      book.rerunRequested = true;
      await book.running;
    }
    if (connectedFoldersOf(app).length === 0 && libraryStillConnected(app)) {
      app.libraryScan.inventory = [];
      app.libraryScan.libraryIssues = [];
      await invokeHost<null>('persist_inventory', { entries: [] });
      if (connectedFoldersOf(app).length === 0 && !app.librarySync.libraryResetRunning) {
        await sendLibrarySnapshot(app);
        if (switchView) showView(app, 'folders');
      }
    }
    return false;
  }

  if (book.running) {
    if (force || !samePaths(paths, book.scannedPaths)) book.rerunRequested = true;
    if (waitForResults && !book.rerunRequested && book.results) return book.results;
    await book.running;
    return book.results ? book.results : false;
  }

  book.running = runRefresh(app, paths, switchView);
  if (waitForResults && book.results) return book.results;
  await book.running;
  return book.results ? book.results : false;
}

async function runRefresh(app: AppState, paths: string[], switchView: boolean): Promise<void> {
  const book = app.libraryScan.refresh;
  try {
    book.scannedPaths = paths;
    await scanFolders(app, paths, switchView);
    while (book.rerunRequested) {
      book.rerunRequested = false;
      const next = distinctPaths(connectedFoldersOf(app));
      book.scannedPaths = next;
      if (next.length > 0 && libraryStillConnected(app)) await scanFolders(app, next, false);
    }
  } finally {
    book.running = null;
  }
}

export async function scanFolders(app: AppState, paths: readonly string[], showLibrary: boolean): Promise<void> {
  const state = app.libraryScan;
  if (paths.length === 0) {
    app.shell.pageError = 'Choose at least one folder to scan.';
    return;
  }
  const generation = state.libraryGeneration;
  const stillCurrent = () => libraryStillConnected(app) && state.libraryGeneration === generation;
  let settleResults: (ready: boolean) => void = () => undefined;
  state.refresh.results = new Promise<boolean>((resolve) => {
    settleResults = resolve;
  });
  let snapshot: Promise<void> | null = null;

  state.scanRunning = true;
  state.scanStatus = scanStartStatus(paths);
  app.shell.pageError = '';
  try {
    const index = getRecognitionIndex();
    const found: PluginEntry[] = [];
    for (const [position, path] of paths.entries()) {
      if (!stillCurrent()) return;
      if (paths.length > 1) state.scanStatus = `Scanning folder ${position + 1} of ${paths.length}…`;
      found.push(...(await invokeHost<PluginEntry[]>('scan_folder', { path })));
    }
    state.scanStatus = 'Matching scanned plugins…';
    const entries = dedupeEntriesByPath(found);
    const fetched = await index;
    if (!stillCurrent()) return;
    const gotIndex = Array.isArray(fetched);
    if (gotIndex) {
      state.recognitionIndex = fetched;
      app.catalog.recognitionIndex = fetched;
    }
    const matched = await invokeHost<PluginEntry[]>('match_catalog', { entries, catalog: matchingCatalogFor(app) });
    if (!stillCurrent()) return;
    const indexed = gotIndex || state.recognitionIndex.length > 0;
    state.inventory = indexed ? matched : keepEarlierIdentifications(matched, state.inventory);
    await invokeHost<null>('persist_inventory', { entries: state.inventory });
    if (!stillCurrent()) return;
    app.wiring.rebuildSharedPluginList(app);
    settleResults(true);
    // Without an index the matches are partial: no snapshot then, so the service never hears of a shrunken library.
    if (indexed) snapshot = sendLibrarySnapshot(app, true).catch(() => undefined);
    await diagnoseLibrary(app);
    if (showLibrary) showView(app, 'library');
  } catch (error) {
    app.shell.pageError = failureText(error);
  } finally {
    settleResults(false);
    state.scanRunning = false;
    state.scanStatus = '';
  }
  if (snapshot) await snapshot;
}

// After an install: refresh without waiting, and reload the history the rows relate to.
export async function refreshLibraryAndHistory(app: AppState): Promise<void> {
  void refreshLibrary(app, { switchView: false, force: true }).catch((error: unknown) => {
    app.shell.pageError = failureText(error);
  });
  try {
    app.packageBackups.installHistory = await invokeHost<InstallationRecord[]>('load_install_history');
    app.packageBackups.historyLoadFailed = false;
  } catch (error) {
    app.shell.pageError = failureText(error);
  }
}

function recordsLoadFailed(app: AppState): boolean {
  return app.packageBackups.historyLoadFailed || app.pluginFolders.profilesLoadFailure !== '';
}

// Records whose last load failed are loaded again; false while the saved folders still cannot be read, since a
// refresh without them would take the user's folders for removed ones.
async function reloadFailedRecords(app: AppState): Promise<boolean> {
  if (app.packageBackups.historyLoadFailed) {
    try {
      app.packageBackups.installHistory = await invokeHost<InstallationRecord[]>('load_install_history');
      app.packageBackups.historyLoadFailed = false;
    } catch (error) {
      app.shell.pageError = failureText(error);
    }
  }
  return reloadProfilesAfterFailure(app);
}

export interface LocalZipTarget {
  stagedPackage: StagedPackage | null;
  archivePath: string;
  error: string;
}

// "Browse…" on the blank install page: the install page passes the part of its state a picked ZIP fills.
export async function pickLocalZip(app: AppState, target: LocalZipTarget): Promise<void> {
  const policy = app.versionPolicy.versionPolicy;
  if (updateRequired(app) && policy?.blockScope === 'all-installs') {
    openUpdateDialog(app);
    return;
  }
  try {
    const path = await openDialog({
      multiple: false,
      directory: false,
      title: 'Choose a plugin ZIP',
      filters: [{ name: 'ZIP archives', extensions: ['zip'] }],
    });
    if (!path) return;
    const staged = await invokeHost<StagedPackage>('stage_selected_archive', { path });
    target.stagedPackage = staged;
    target.archivePath = staged.staged_path;
    target.error = '';
  } catch (error) {
    target.error = failureText(error);
  }
}

// Listings the page already holds, for the rows' names, developers and images.
export function knownListing(app: AppState, catalogId: string): RowListing | null {
  if (app.installPage.listing?.id === catalogId) return app.installPage.listing as RowListing;
  return (catalogListings(app).find((listing) => listing.id === catalogId) as RowListing | undefined) ?? null;
}

export function libraryRowsOf(app: AppState): LibraryRow[] {
  return libraryRows(app.libraryScan.inventory, app.libraryScan.libraryIssues, app.packageBackups.installHistory, (id) =>
    knownListing(app, id),
  );
}

export function clearLibraryFilters(app: AppState): void {
  app.libraryScan.librarySearch = '';
  app.libraryScan.libraryFilter = 'all';
  app.libraryScan.libraryFormatFilter = 'All';
}

export function toggleRowDetails(app: AppState, key: string): void {
  app.libraryScan.expandedRowKey = app.libraryScan.expandedRowKey === key ? null : key;
}
