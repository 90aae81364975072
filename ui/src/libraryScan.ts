// The library: scans of the connected folders, catalog matching, and the rows of My plugins.
import { pathCompareKey, folderDisplayName } from './pluginFolders';

export interface PluginEntry {
  path: string;
  format: string;
  architecture: string;
  file_size: number;
  sha256: string;
  display_name: string;
  status: string;
  catalog_id?: string | null;
  catalog_name?: string | null;
  match_method?: string | null;
  installed_version?: string | null;
  release_id?: string | null;
  module_sha256?: string | null;
}

export interface LibraryIssue {
  code: string;
  severity: string;
  title: string;
  detail: string;
  paths: string[];
}

export interface InstallationRecord {
  transaction_id: string;
  plugin_id?: string | null;
  plugin_name?: string | null;
  created_at: number;
  destination_root: string;
  copied: string[];
  skipped: string[];
  backed_up: string[];
  conflict_policy: string;
  status: string;
}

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

export function connectedFoldersKey(folders: readonly { path: string }[]): string {
  return JSON.stringify(folders.map((folder) => pathCompareKey(folder.path)).sort());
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
