// Catalog client and response cache. Minimal so far: the listing type, the state and the
// entry points the shell calls.
import type { AppState } from './appState';
import { catalogCacheKey, readStored, writeStored } from './storageKeys';
import { serviceUrl } from './webService';

export interface CatalogListing {
  id: string;
  name: string;
  slug?: string;
  image?: { url: string; [key: string]: unknown } | null;
  [key: string]: unknown;
}

export interface CatalogQuery {
  q: string;
  category: string;
  oneClick: boolean;
}

export interface CatalogState {
  listings: CatalogListing[];
  pageCount: number;
  loading: boolean;
  lastRequestFailed: boolean;
  error: string;
}

export function createCatalogState(): CatalogState {
  return { listings: [], pageCount: 0, loading: false, lastRequestFailed: false, error: '' };
}

export function search(_app: AppState, _query: CatalogQuery, _delayMs = 0): void {}

export function retry(_app: AppState): void {}

export function cancel(_app: AppState): void {}

// The catalog has nothing to show yet, or its last request failed.
export function catalogNeedsRetry(app: AppState): boolean {
  return app.catalog.pageCount === 0 || app.catalog.lastRequestFailed;
}

// ---- Recognition index and the catalog handed to the host's matching ----

export interface InventoryIndexEntry {
  id: string;
  name: string;
  formats: string[];
  fingerprints: { sha256: string }[];
  aliases: string[];
  releases?: {
    releaseId: string;
    version: string;
    fingerprints?: { format: string; architecture?: string; sha256: string }[];
    [key: string]: unknown;
  }[];
}

interface CatalogCacheEntry<T> {
  etag: string;
  data: T;
}

export const recognitionIndexPath = '/api/catalog/inventory-index';
const recognitionIndexTimeoutMs = 5_000;
// Answers kept outside the cache index are at most this long.
const unindexedEntryLimit = 1_000_000;

function readCacheEntry<T>(key: string): CatalogCacheEntry<T> | null {
  const text = readStored(key);
  if (text === null) return null;
  try {
    const entry = JSON.parse(text) as CatalogCacheEntry<T>;
    return entry && typeof entry === 'object' && 'data' in entry ? entry : null;
  } catch {
    return null;
  }
}

function storeUnindexedEntry<T>(key: string, entry: CatalogCacheEntry<T>): void {
  const text = JSON.stringify(entry);
  if (text.length <= unindexedEntryLimit) writeStored(key, text);
}

function browserOnline(): boolean {
  return typeof navigator === 'undefined' ? true : navigator.onLine;
}

// Never rejects: a failure falls back on the stored copy, or nothing.
export async function getRecognitionIndex(_app: AppState): Promise<InventoryIndexEntry[] | null> {
  const url = serviceUrl(recognitionIndexPath);
  const key = catalogCacheKey(url);
  const stored = readCacheEntry<InventoryIndexEntry[]>(key);
  if (!browserOnline()) return stored?.data ?? null;
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), recognitionIndexTimeoutMs);
  try {
    const headers: Record<string, string> = {};
    if (stored && stored.etag !== '') headers['if-none-match'] = stored.etag;
    const response = await fetch(url, { cache: 'no-store', headers, signal: controller.signal });
    if (response.status === 304 && stored) return stored.data;
    if (!response.ok) throw new Error(`Catalog server returned ${response.status}.`);
    const fresh: CatalogCacheEntry<InventoryIndexEntry[]> = {
      etag: response.headers.get('etag') ?? '',
      data: (await response.json()) as InventoryIndexEntry[],
    };
    storeUnindexedEntry(key, fresh);
    return fresh.data;
  } catch {
    return stored?.data ?? null;
  } finally {
    clearTimeout(timer);
  }
}

// The shape match_catalog reads.
export interface MatchingCatalogPlugin {
  id: string;
  name: string;
  formats: string[];
  aliases: string[];
  fingerprints?: string[];
  releases?: Record<string, unknown>[];
  official_source_url?: string;
  install_support?: string;
}

// Always sent, so local plug-ins with these names and formats are known even without a fingerprint.
const fixedMatchingEntries: readonly MatchingCatalogPlugin[] = [
  { id: 'fixture-synth', name: 'Synth', formats: ['Vst3'], aliases: [], install_support: 'automatic', official_source_url: 'https://fixtures.example.test/synth' },
  { id: 'fixture-effect', name: 'OldEffect', formats: ['Vst2'], aliases: ['Old Effect'], install_support: 'guided', official_source_url: 'https://fixtures.example.test/old-effect' },
  { id: 'fixture-modern', name: 'Modern', formats: ['Clap'], aliases: [], install_support: 'link-only', official_source_url: 'https://fixtures.example.test/modern' },
];

function hostFormatText(format: unknown): string {
  return format === 'VST2' ? 'Vst2' : format === 'VST3' ? 'Vst3' : format === 'CLAP' ? 'Clap' : String(format);
}

function hostArchitectureText(architecture: unknown): string {
  return architecture === 'x64' ? 'X64' : architecture === 'x86' ? 'X86' : architecture === 'arm64' ? 'Arm64' : 'Unknown';
}

function textsOf(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string') : [];
}

function matchingEntryOf(entry: InventoryIndexEntry): MatchingCatalogPlugin {
  const plugin: MatchingCatalogPlugin = {
    id: entry.id,
    name: entry.name,
    formats: (Array.isArray(entry.formats) ? entry.formats : []).map(hostFormatText),
    aliases: textsOf(entry.aliases),
    fingerprints: (Array.isArray(entry.fingerprints) ? entry.fingerprints : [])
      .map((fingerprint) => fingerprint?.sha256)
      .filter((sha): sha is string => typeof sha === 'string'),
  };
  if (Array.isArray(entry.releases)) {
    plugin.releases = entry.releases.map((release) => ({
      ...release,
      fingerprints: (Array.isArray(release.fingerprints) ? release.fingerprints : []).map((fingerprint) => ({
        ...fingerprint,
        format: hostFormatText(fingerprint.format),
        architecture: hostArchitectureText(fingerprint.architecture),
      })),
    }));
  }
  return plugin;
}

export function buildMatchingCatalog(app: AppState): MatchingCatalogPlugin[] {
  const index = app.libraryScan.recognitionIndex;
  const source: InventoryIndexEntry[] =
    index.length > 0
      ? index
      : app.catalog.listings.map((listing) => ({
          id: listing.id,
          name: listing.name,
          formats: textsOf(listing.formats),
          fingerprints: [],
          aliases: typeof listing.slug === 'string' ? [listing.slug] : [],
        }));
  const fixedIds = new Set(fixedMatchingEntries.map((entry) => entry.id));
  return [
    ...fixedMatchingEntries.map((entry) => ({ ...entry, aliases: [...entry.aliases], formats: [...entry.formats] })),
    ...source.filter((entry) => !fixedIds.has(entry.id)).map(matchingEntryOf),
  ];
}
