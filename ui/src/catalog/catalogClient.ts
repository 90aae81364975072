// The reader of the reviewed catalog: searchable pages kept in local storage and revalidated
// with entity tags, lookups by id, the recognition index for the host's matching, package
// manifests, and the catalog list that matching receives after a scan.
import { markRaw } from 'vue';
import type { AppState } from '../shell/appState';
import { whenIdle } from '../base/afterPaint';
import {
  catalogCacheKey,
  catalogCachePrefix,
  readStored,
  removeStored,
  storageKeys,
  storedKeysWithPrefix,
  writeStored,
} from '../base/storageKeys';
import {
  fetchWithTimeout,
  fetchWithVersionHeader,
  manifestPath,
  runWithCatalogRetry,
  serviceEndpoints,
  serviceUrl,
  withResolvedImage,
} from '../base/webService';

// --- Web API bodies ----------------------------------------------------------------------

export interface CatalogCategory {
  name: string;
  oneClick: boolean;
}

export interface CatalogVersionSummary {
  hasDownload?: boolean;
  [key: string]: unknown;
}

// Keys beyond `id` and `name` are typed optional: pages written elsewhere (queue items of older
// versions, fixtures) may carry partial listings.
export interface CatalogListing {
  id: string;
  name: string;
  slug?: string;
  developer?: string;
  description?: string;
  formats?: string[];
  categories?: string[];
  tags?: string[];
  image?: { url: string; alt?: string } | null;
  officialSourceUrl?: string;
  architecture?: string[];
  visibility?: string;
  priceStatus?: string;
  lastReviewedAt?: string;
  relatedPluginIds?: string[];
  taxonomyFamilies?: string[];
  taxonomyAttributes?: string[];
  taxonomyCapabilities?: string[];
  productRole?: string;
  bestFor?: string[];
  limitations?: string[];
  versions?: CatalogVersionSummary[];
  [key: string]: unknown;
}

export interface CatalogPage {
  plugins: CatalogListing[];
  categories: CatalogCategory[];
  nextOffset: number | null;
  total: number;
  revision: string;
}

export interface IndexFingerprint {
  sha256: string;
}

export interface IndexReleaseFingerprint {
  format?: string;
  architecture?: string;
  sha256: string;
}

export interface IndexRelease {
  releaseId: string;
  version: string;
  fingerprints: IndexReleaseFingerprint[];
  [key: string]: unknown;
}

export interface InventoryIndexEntry {
  id: string;
  name: string;
  formats: string[];
  fingerprints: IndexFingerprint[];
  aliases: string[];
  releases?: IndexRelease[];
}

export interface CatalogManifest {
  pluginId: string;
  slug: string;
  name: string;
  formats: string[];
  versions: unknown[];
  officialSourceUrl: string;
  [key: string]: unknown;
}

export interface CatalogQuery {
  q: string;
  category: string;
  oneClick: boolean;
  shuffleSeed?: string;
}

// --- Local storage cache -----------------------------------------------------------------

export interface CatalogCacheEntry<T = unknown> {
  etag: string;
  data: T;
}

export interface CatalogCacheIndexEntry {
  key: string;
  size: number;
}

export const cacheLimits = {
  indexEntries: 24,
  indexCharacters: 900_000,
  indexedEntryCharacters: 160_000,
  unindexedEntryCharacters: 1_000_000,
} as const;

// The storage the cache works on; the page's local storage through storageKeys.ts.
export interface CacheStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
  keysWithPrefix(prefix: string): string[];
}

// Writes that fail throw, so a store that cannot finish is abandoned where it stands.
export const pageCacheStorage: CacheStorage = {
  getItem: readStored,
  setItem(key, value) {
    if (!writeStored(key, value)) throw new Error('Storage refused the catalog answer.');
  },
  removeItem: removeStored,
  keysWithPrefix: storedKeysWithPrefix,
};

function isCacheEntry(value: unknown): value is CatalogCacheEntry {
  return typeof value === 'object' && value !== null && typeof (value as { etag?: unknown }).etag === 'string' && 'data' in value;
}

export function readCatalogEntry<T>(key: string, storage: CacheStorage = pageCacheStorage): CatalogCacheEntry<T> | null {
  try {
    const text = storage.getItem(key);
    if (text === null) return null;
    const parsed: unknown = JSON.parse(text);
    return isCacheEntry(parsed) ? (parsed as CatalogCacheEntry<T>) : null;
  } catch {
    return null;
  }
}

// Missing reads as empty; anything unreadable throws, which abandons the store.
function readCacheIndex(storage: CacheStorage): CatalogCacheIndexEntry[] {
  const text = storage.getItem(storageKeys.catalogCacheIndex);
  if (text === null) return [];
  const parsed: unknown = JSON.parse(text);
  if (!Array.isArray(parsed)) throw new Error('The catalog cache index is not a list.');
  return parsed.map((item: unknown) => {
    const entry = item as Partial<CatalogCacheIndexEntry> | null;
    if (!entry || typeof entry.key !== 'string' || typeof entry.size !== 'number') {
      throw new Error('The catalog cache index holds an unreadable entry.');
    }
    return { key: entry.key, size: entry.size };
  });
}

// Stores one answer. Indexed answers share 24 places and 900,000 characters, oldest out
// first; the home page and the recognition index live outside the index. Answers whether
// the entry was stored; a storage failure never reaches the caller.
export function storeCatalogEntry(
  key: string,
  entry: CatalogCacheEntry,
  indexed: boolean,
  storage: CacheStorage = pageCacheStorage,
): boolean {
  try {
    const text = JSON.stringify(entry);
    const limit = indexed ? cacheLimits.indexedEntryCharacters : cacheLimits.unindexedEntryCharacters;
    if (text.length > limit) return false;
    if (indexed) {
      const index = readCacheIndex(storage).filter((item) => item.key !== key);
      let total = index.reduce((sum, item) => sum + item.size, 0) + text.length;
      while (index.length > 0 && (index.length >= cacheLimits.indexEntries || total > cacheLimits.indexCharacters)) {
        const oldest = index.shift() as CatalogCacheIndexEntry;
        storage.removeItem(oldest.key);
        total -= oldest.size;
      }
      index.push({ key, size: text.length });
      storage.setItem(storageKeys.catalogCacheIndex, JSON.stringify(index));
    }
    storage.setItem(key, text);
    return true;
  } catch {
    return false;
  }
}

// The shuffled feed's first page carries a seed that changes daily; its older copies go when
// a newer one is stored, so they do not pile up outside the index.
export function retireShuffledFirstPages(keptKey: string, storage: CacheStorage = pageCacheStorage): void {
  const kept = shuffledFirstPageFamily(keptKey);
  if (kept === null) return;
  for (const key of storage.keysWithPrefix(catalogCachePrefix)) {
    if (key !== keptKey && shuffledFirstPageFamily(key) === kept) storage.removeItem(key);
  }
}

function shuffledFirstPageFamily(key: string): string | null {
  if (!key.startsWith(catalogCachePrefix) || key === storageKeys.catalogCacheIndex) return null;
  try {
    const url = new URL(key.slice(catalogCachePrefix.length));
    if (!url.searchParams.has('shuffle') || url.searchParams.has('offset')) return null;
    url.searchParams.delete('shuffle');
    return url.toString();
  } catch {
    return null;
  }
}

// --- Requests ------------------------------------------------------------------------------

export const pageSize = 24;
export const searchTextLimit = 120;
export const lookupLimit = 24;
export const pageTimeoutMs = serviceEndpoints.catalogPage.timeoutMs;
export const lookupTimeoutMs = serviceEndpoints.catalogLookup.timeoutMs;
export const indexTimeoutMs = serviceEndpoints.inventoryIndex.timeoutMs;

export function normalizeSearchText(text: string): string {
  return text.trim().toLowerCase().slice(0, searchTextLimit);
}

// The home page (first page, no search, every category) is kept outside the index.
export function isHomeQuery(query: CatalogQuery, offset: number): boolean {
  return offset === 0 && normalizeSearchText(query.q) === '' && isAllCategories(query.category);
}

function isAllCategories(category: string): boolean {
  return category === '' || category === 'All';
}

// Path and query of a page request, keys in their fixed order.
export function catalogPagePath(query: CatalogQuery, offset: number): string {
  const params = new URLSearchParams();
  params.set('limit', String(pageSize));
  params.set('oneClick', query.oneClick ? 'true' : 'false');
  const q = normalizeSearchText(query.q);
  if (q !== '') params.set('q', q);
  if (!isAllCategories(query.category)) params.set('category', query.category);
  if (query.shuffleSeed) params.set('shuffle', query.shuffleSeed);
  if (offset !== 0) params.set('offset', String(offset));
  return `${serviceEndpoints.catalogPage.path}?${params.toString()}`;
}

export function catalogLookupPath(ids: readonly string[]): string {
  return `${serviceEndpoints.catalogLookup.path}?ids=${encodeURIComponent(ids.slice(0, lookupLimit).join(','))}`;
}

export class CatalogStatusError extends Error {
  constructor(readonly status: number) {
    super(`Catalog server returned ${status}.`);
    this.name = 'CatalogStatusError';
  }
}

export interface ConditionalAnswer<T> {
  entry: CatalogCacheEntry<T>;
  unchanged: boolean;
}

// A request that a stored entity tag makes conditional: 304 gives the stored entry back.
export async function conditionalFetch<T>(
  path: string,
  stored: CatalogCacheEntry<T> | null,
  timeoutMs: number,
  signal?: AbortSignal,
): Promise<ConditionalAnswer<T>> {
  const headers = new Headers();
  if (stored && stored.etag !== '') headers.set('if-none-match', stored.etag);
  const response = await fetchWithTimeout(path, timeoutMs, { cache: 'no-store', headers, signal });
  if (response.status === 304 && stored) return { entry: stored, unchanged: true };
  if (!response.ok) throw new CatalogStatusError(response.status);
  const data = (await response.json()) as T;
  return { entry: { etag: response.headers.get('etag') ?? '', data }, unchanged: false };
}

function webViewOnline(): boolean {
  return typeof navigator === 'undefined' ? true : navigator.onLine;
}

// --- One client ---------------------------------------------------------------------------

// Bookkeeping that views never show; kept out of the page's reactivity.
interface ClientInternals {
  query: CatalogQuery;
  firstPage: CatalogPage | null;
  inFlight: AbortController | null;
  pendingSearch: ReturnType<typeof setTimeout> | null;
  lastWasFirstPage: boolean;
  // The path of a stored first page shown before its search started; that search keeps it.
  storedShown: string | null;
}

export interface CatalogClientState {
  pages: CatalogListing[][];
  categories: CatalogCategory[];
  nextOffset: number | null;
  total: number;
  loading: boolean;
  loadingMore: boolean;
  error: string;
  internals: ClientInternals;
}

export function createCatalogClientState(): CatalogClientState {
  return {
    pages: [],
    categories: [],
    nextOffset: null,
    total: 0,
    loading: false,
    loadingMore: false,
    error: '',
    internals: markRaw({
      query: { q: '', category: 'All', oneClick: true },
      firstPage: null,
      inFlight: null,
      pendingSearch: null,
      lastWasFirstPage: true,
      storedShown: null,
    }),
  };
}

export const catalogErrorOnline = 'Could not reach the catalog. Try again.';
export const catalogErrorOffline = 'Reconnect to load more catalog results.';

export function clientListings(client: CatalogClientState): CatalogListing[] {
  return client.pages.flat();
}

export function cancelClient(client: CatalogClientState): void {
  const internals = client.internals;
  if (internals.pendingSearch !== null) clearTimeout(internals.pendingSearch);
  internals.pendingSearch = null;
  const inFlight = internals.inFlight;
  internals.inFlight = null;
  inFlight?.abort();
}

// Shows the stored first page of a query before its search starts, so that a start draws the
// cards it had last time in its first frame. Answers whether a page was stored.
export function showStoredFirstPage(client: CatalogClientState, query: CatalogQuery): boolean {
  const normalized = { ...query, q: normalizeSearchText(query.q) };
  const path = catalogPagePath(normalized, 0);
  const stored = readCatalogEntry<CatalogPage>(catalogCacheKey(serviceUrl(path)));
  if (!stored) return false;
  client.internals.query = normalized;
  client.internals.storedShown = path;
  showFirstPage(client, stored.data);
  return true;
}

export function searchClient(client: CatalogClientState, query: CatalogQuery, delayMs = 0): void {
  cancelClient(client);
  const internals = client.internals;
  internals.query = { ...query, q: normalizeSearchText(query.q) };
  // The search of a stored page already shown keeps it: the same cards, not drawn again.
  const keep = delayMs === 0 && internals.storedShown === catalogPagePath(internals.query, 0);
  internals.storedShown = null;
  if (!keep) {
    internals.firstPage = null;
    client.pages = [];
    client.nextOffset = null;
    client.total = 0;
    client.loading = true;
  }
  client.error = '';
  client.loadingMore = false;
  if (delayMs > 0) {
    internals.pendingSearch = setTimeout(() => {
      internals.pendingSearch = null;
      void loadPage(client, 0);
    }, delayMs);
  } else {
    void loadPage(client, 0);
  }
}

export function loadMoreClient(client: CatalogClientState): void {
  if (client.internals.inFlight !== null || client.nextOffset === null) return;
  void loadPage(client, client.nextOffset);
}

export function retryClient(client: CatalogClientState): void {
  const internals = client.internals;
  if (internals.inFlight !== null) return;
  if (internals.lastWasFirstPage || client.nextOffset === null) void loadPage(client, 0);
  else void loadPage(client, client.nextOffset);
}

// Listings are replaced, never changed in place, so the page state holds them untracked: a
// thousand results read by every card would otherwise each become a proxy with its reads tracked.
export function untrackedListing<T extends CatalogListing>(listing: T): T {
  return markRaw(withResolvedImage(listing));
}

function untrackedPage(page: CatalogPage): CatalogListing[] {
  return markRaw((page.plugins ?? []).map(untrackedListing));
}

function showFirstPage(client: CatalogClientState, page: CatalogPage): void {
  client.internals.firstPage = page;
  client.pages = [untrackedPage(page)];
  client.categories = page.categories ?? [];
  client.nextOffset = page.nextOffset ?? null;
  client.total = page.total ?? 0;
  client.loading = false;
}

function appendPage(client: CatalogClientState, page: CatalogPage): void {
  client.pages = [...client.pages, untrackedPage(page)];
  client.nextOffset = page.nextOffset ?? null;
}

async function loadPage(client: CatalogClientState, offset: number): Promise<void> {
  const internals = client.internals;
  const query = internals.query;
  const path = catalogPagePath(query, offset);
  const key = catalogCacheKey(serviceUrl(path));
  const stored = readCatalogEntry<CatalogPage>(key);
  const firstPage = offset === 0;
  if (firstPage && stored && internals.firstPage === null) showFirstPage(client, stored.data);

  client.loadingMore = true;
  client.error = '';
  internals.lastWasFirstPage = firstPage;
  const controller = new AbortController();
  internals.inFlight = controller;
  let restart = false;
  try {
    if (!webViewOnline()) throw new Error(catalogErrorOffline);
    const answer = await conditionalFetch<CatalogPage>(path, stored, pageTimeoutMs, controller.signal);
    if (internals.inFlight !== controller) return;
    if (!answer.unchanged) {
      const home = isHomeQuery(query, offset);
      // A later page arrives while the user scrolls: its store waits for an idle moment, so the
      // frame that draws it does not also write storage.
      if (firstPage) {
        if (storeCatalogEntry(key, answer.entry, !home) && home) retireShuffledFirstPages(key);
      } else {
        const entry = answer.entry;
        whenIdle(() => storeCatalogEntry(key, entry, true));
      }
    }
    const page = answer.entry.data;
    if (firstPage) {
      if (!answer.unchanged || internals.firstPage === null) showFirstPage(client, page);
    } else if (page.revision !== internals.firstPage?.revision) {
      // Pages of two catalog revisions never mix: the first page comes again.
      restart = true;
    } else {
      appendPage(client, page);
    }
  } catch {
    if (internals.inFlight !== controller) return;
    if (!firstPage && stored && internals.firstPage && stored.data.revision === internals.firstPage.revision) {
      appendPage(client, stored.data);
    } else {
      client.error = webViewOnline() ? catalogErrorOnline : catalogErrorOffline;
    }
  } finally {
    if (internals.inFlight === controller) {
      internals.inFlight = null;
      client.loading = false;
      client.loadingMore = false;
    }
  }
  if (restart) void loadPage(client, 0);
}

// --- The page's catalog ------------------------------------------------------------------

export interface CatalogState {
  // Search results and the first unfiltered page.
  main: CatalogClientState;
  // The shuffled pool that fills "For your library".
  feed: CatalogClientState;
  // The recognition index the last scan fetched; matching prefers it.
  recognitionIndex: InventoryIndexEntry[];
}

export function createCatalogState(): CatalogState {
  return { main: createCatalogClientState(), feed: createCatalogClientState(), recognitionIndex: [] };
}

export function search(app: AppState, query: CatalogQuery, delayMs = 0): void {
  searchClient(app.catalog.main, query, delayMs);
}

export function loadMore(app: AppState): void {
  loadMoreClient(app.catalog.main);
}

export function retry(app: AppState): void {
  retryClient(app.catalog.main);
}

export function cancel(app: AppState): void {
  cancelClient(app.catalog.main);
  cancelClient(app.catalog.feed);
}

// The catalog has nothing to show yet, or its last request failed.
export function catalogNeedsRetry(app: AppState): boolean {
  return app.catalog.main.pages.length === 0 || app.catalog.main.error !== '';
}

export function catalogListings(app: AppState): CatalogListing[] {
  return clientListings(app.catalog.main);
}

// Listings for up to 24 ids. A failure rejects; callers ignore it.
export async function lookup(ids: readonly string[]): Promise<CatalogListing[]> {
  if (ids.length === 0 || !webViewOnline()) return [];
  const response = await fetchWithTimeout(catalogLookupPath(ids), lookupTimeoutMs);
  if (!response.ok) return [];
  const body = (await response.json()) as { plugins?: CatalogListing[] };
  return (body.plugins ?? []).map(untrackedListing);
}

// The recognition index, or null; never rejects.
export async function getRecognitionIndex(): Promise<InventoryIndexEntry[] | null> {
  const path = serviceEndpoints.inventoryIndex.path;
  const key = catalogCacheKey(serviceUrl(path));
  const stored = readCatalogEntry<InventoryIndexEntry[]>(key);
  if (!webViewOnline()) return stored?.data ?? null;
  try {
    const answer = await conditionalFetch<InventoryIndexEntry[]>(path, stored, indexTimeoutMs);
    if (!answer.unchanged) storeCatalogEntry(key, answer.entry, false);
    return answer.entry.data;
  } catch {
    return stored?.data ?? null;
  }
}

export const manifestMessages = {
  unavailable: 'This package is currently unavailable for installation.',
  updateFirst: 'Update Kestrelbloom before installing this package.',
  notFound: 'The catalog listing could not be found.',
  other: 'Kestrelbloom could not confirm that the reviewed package is still available.',
} as const;

// The message of a manifest answer that is not retried.
export function manifestFailureMessage(status: number, bodyText: string): string {
  switch (status) {
    case 410:
      try {
        const body: unknown = JSON.parse(bodyText);
        const message = (body as { statusMessage?: unknown } | null)?.statusMessage;
        if (typeof message === 'string' && message !== '') return message;
      } catch {
        // Not JSON: the fixed text.
      }
      return manifestMessages.unavailable;
    case 426:
      return manifestMessages.updateFirst;
    case 404:
      return manifestMessages.notFound;
    default:
      return manifestMessages.other;
  }
}

// The manifest of a slug (or a plug-in id), confirmed through the retry policy.
export function fetchCatalogManifest(app: AppState, slugOrId: string): Promise<CatalogManifest> {
  return runWithCatalogRetry<CatalogManifest>(
    (signal) => fetchWithVersionHeader(app, manifestPath(slugOrId), { cache: 'no-store', signal }),
    async (response) => manifestFailureMessage(response.status, await response.text().catch(() => '')),
  );
}

// --- Matching --------------------------------------------------------------------------

export interface CatalogPluginFingerprint {
  sha256: string;
  format: string;
  architecture: string;
}

export interface CatalogPluginRelease {
  releaseId: string;
  version: string;
  fingerprints: CatalogPluginFingerprint[];
  [key: string]: unknown;
}

// The host's `CatalogPlugin` record, as `match_catalog` reads it.
export interface CatalogPlugin {
  id: string;
  name: string;
  formats: string[];
  fingerprints: string[];
  aliases: string[];
  releases: CatalogPluginRelease[];
  official_source_url?: string;
  install_support?: string;
}

const hostFormats: Record<string, string> = { VST2: 'Vst2', VST3: 'Vst3', CLAP: 'Clap' };
const hostArchitectures: Record<string, string> = { x64: 'X64', x86: 'X86', arm64: 'Arm64' };

export function hostFormat(format: string): string {
  return hostFormats[format] ?? format;
}

export function hostArchitecture(architecture: string | undefined): string {
  return (architecture !== undefined && hostArchitectures[architecture]) || 'Unknown';
}

// Three fixed entries that the browser tests' fixture plug-ins are recognised by. Only test
// builds send them: in the program, a real plug-in named like one would get its fixture id.
export const fixtureCatalogPlugins: readonly CatalogPlugin[] = [
  {
    id: 'fixture-synth',
    name: 'Synth',
    formats: ['Vst3'],
    fingerprints: [],
    aliases: [],
    releases: [],
    official_source_url: 'https://fixtures.example.test/synth',
    install_support: 'automatic',
  },
  {
    id: 'fixture-effect',
    name: 'OldEffect',
    formats: ['Vst2'],
    fingerprints: [],
    aliases: ['Old Effect'],
    releases: [],
    official_source_url: 'https://fixtures.example.test/old-effect',
    install_support: 'guided',
  },
  {
    id: 'fixture-modern',
    name: 'Modern',
    formats: ['Clap'],
    fingerprints: [],
    aliases: [],
    releases: [],
    official_source_url: 'https://fixtures.example.test/modern',
    install_support: 'link-only',
  },
];

function toCatalogPlugin(entry: InventoryIndexEntry): CatalogPlugin {
  return {
    id: entry.id,
    name: entry.name,
    formats: (entry.formats ?? []).map(hostFormat),
    fingerprints: (entry.fingerprints ?? []).map((fingerprint) => fingerprint.sha256),
    aliases: entry.aliases ?? [],
    releases: (entry.releases ?? []).map((release) => ({
      ...release,
      fingerprints: (release.fingerprints ?? []).map((fingerprint) => ({
        ...fingerprint,
        format: hostFormat(fingerprint.format ?? ''),
        architecture: hostArchitecture(fingerprint.architecture),
      })),
    })),
  };
}

// What `match_catalog` receives: the recognition index when it has entries, else the known
// listings under their slugs; the fixture entries first in test builds.
export function buildMatchingCatalog(
  recognitionIndex: readonly InventoryIndexEntry[],
  homeListings: readonly CatalogListing[],
  includeFixtures: boolean = __TEST_BUILD__,
): CatalogPlugin[] {
  const source: InventoryIndexEntry[] =
    recognitionIndex.length > 0
      ? [...recognitionIndex]
      : homeListings.map((listing) => ({
          id: listing.id,
          name: listing.name,
          formats: listing.formats ?? [],
          fingerprints: [],
          aliases: listing.slug ? [listing.slug] : [],
        }));
  const converted = source.map(toCatalogPlugin);
  if (!includeFixtures) return converted;
  const fixtureIds = new Set(fixtureCatalogPlugins.map((plugin) => plugin.id));
  return [...fixtureCatalogPlugins.map((plugin) => ({ ...plugin })), ...converted.filter((plugin) => !fixtureIds.has(plugin.id))];
}

export function matchingCatalogFor(app: AppState): CatalogPlugin[] {
  return buildMatchingCatalog(app.catalog.recognitionIndex, catalogListings(app));
}
