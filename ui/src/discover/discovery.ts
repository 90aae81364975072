// Discovery client and library recommendations.
import type { AppState } from '../shell/appState';
import { untrackedListing, type CatalogListing } from '../catalog/catalogClient';
import { listingBestVersion } from '../library/packageModel';
import { fnv1a32, deriveTaxonomy, matchPairingRules } from './taxonomy';
import { discoveryPath, fetchWithTimeout, serviceEndpoints } from '../base/webService';

// --- Web API bodies ----------------------------------------------------------------------

export interface LibraryCoOccurrence {
  sharedLibraries: number;
  sourceLibraries: number;
  associationScore?: number;
}

export interface DiscoveryReason {
  basis: string;
  explanation?: string;
  libraryCoOccurrence?: LibraryCoOccurrence;
}

export interface DiscoveryCandidate {
  plugin: CatalogListing;
  score: number;
  reasons: DiscoveryReason[];
}

export interface DiscoveryPage {
  schemaVersion: number;
  pluginId: string;
  revision: string;
  candidates: DiscoveryCandidate[];
  nextOffset: number | null;
}

export interface PopularPlugin {
  pluginId: string;
  libraryCount?: number;
  verifiedManagerInstalls?: number;
}

export interface DiscoveryPairing {
  plugin: CatalogListing;
  strength: number;
  durableStrength: number | null;
}

export const discoveryLimits = {
  candidatesPerAnswer: 12,
  cacheEntries: 16,
  inFlight: 5,
  freshMs: 60_000,
  timeoutMs: serviceEndpoints.discovery.timeoutMs,
  minSharedLibraries: 5,
  missingAssociationOffset: 52,
  associationCap: 56,
} as const;

export const libraryLimits = { anchors: 4, recommendations: 20, minFitScore: 18, feedStep: 18 } as const;

export function popularityCount(entry: PopularPlugin): number {
  const libraries = typeof entry.libraryCount === 'number' ? entry.libraryCount : 0;
  if (libraries > 0) return libraries;
  return typeof entry.verifiedManagerInstalls === 'number' ? entry.verifiedManagerInstalls : 0;
}

const wholeDaysSinceEpoch = (nowMs: number) => Math.floor(nowMs / 86_400_000);

export function makeLibraryFeedSeed(nowMs: number = Date.now()): string {
  return `library-${wholeDaysSinceEpoch(nowMs)}`;
}

// One seed for the page's life: the shuffled pool keeps its order within a day.
export const libraryFeedSeed = makeLibraryFeedSeed();

// --- Pairing strengths -------------------------------------------------------------------

const isWhole = (value: unknown): value is number => typeof value === 'number' && Number.isInteger(value);
const isPublic = (listing: CatalogListing | undefined | null): boolean => !!listing && listing.visibility === 'public';

export interface CandidateStrength {
  pairing: DiscoveryPairing | null;
  // The candidate as kept for card reasons, with only its non-aggregate reasons; null when it has none.
  kept: DiscoveryCandidate | null;
}

export function candidateStrength(candidate: DiscoveryCandidate): CandidateStrength {
  const reasons = Array.isArray(candidate.reasons) ? candidate.reasons : [];
  const nonAggregate = reasons.filter((reason) => reason.basis !== 'aggregate-library-cooccurrence');
  const bases = new Set(nonAggregate.map((reason) => reason.basis));
  let durable: number | null = null;
  if (bases.has('editorial-related') || bases.has('editorial-alternative')) durable = 85;
  else if (bases.has('approved-collection-cooccurrence') || bases.has('approved-collection-alternative')) durable = 55;
  else if (bases.has('taxonomy')) durable = 0;

  const coOccurrence = reasons.find((reason) => {
    const stats = reason.libraryCoOccurrence;
    return (
      reason.basis === 'aggregate-library-cooccurrence' &&
      !!stats &&
      isWhole(stats.sharedLibraries) &&
      isWhole(stats.sourceLibraries) &&
      stats.sharedLibraries >= discoveryLimits.minSharedLibraries &&
      stats.sharedLibraries <= stats.sourceLibraries
    );
  })?.libraryCoOccurrence;

  let association: number | null = null;
  if (coOccurrence && typeof coOccurrence.associationScore === 'number') association = coOccurrence.associationScore;
  else if (coOccurrence && nonAggregate.length === 0 && typeof candidate.score === 'number')
    association = candidate.score - discoveryLimits.missingAssociationOffset;

  const coStrength =
    association !== null && Number.isFinite(association) && association > 0
      ? 60 + 2 * Math.min(discoveryLimits.associationCap, association)
      : 0;
  const strength = Math.max(durable ?? 0, coStrength);
  return {
    pairing: strength > 0 || durable !== null ? { plugin: candidate.plugin, strength, durableStrength: durable } : null,
    kept: nonAggregate.length > 0 ? { ...candidate, reasons: nonAggregate } : null,
  };
}

// --- Client ------------------------------------------------------------------------------

interface DiscoveryEntry {
  result: DiscoveryPage;
  pairings: DiscoveryPairing[];
  etag: string;
  freshUntil: number;
  pagesLoaded: 1 | 2;
}

interface InFlight {
  controller: AbortController;
  promise: Promise<DiscoveryPage | null>;
}

export interface DiscoveryClient {
  read(id: string): DiscoveryPage | null;
  readLibrary(id: string): { plugin: CatalogListing; strength: number }[];
  prefetch(id: string): Promise<DiscoveryPage | null>;
  loadMore(id: string): Promise<DiscoveryPage | null>;
  cancel(): void;
  // Store order, oldest first; for tests of eviction.
  cachedIds(): string[];
}

export interface DiscoveryClientOptions {
  now?: () => number;
  request?: (path: string, timeoutMs: number, init: RequestInit) => Promise<Response>;
}

export function createDiscoveryClient(options: DiscoveryClientOptions = {}): DiscoveryClient {
  const now = options.now ?? (() => Date.now());
  const request = options.request ?? fetchWithTimeout;
  // A Map iterates in insertion order; deleting before setting makes a store the newest.
  const cache = new Map<string, DiscoveryEntry>();
  const inFlight = new Map<string, InFlight>();

  const store = (id: string, entry: DiscoveryEntry) => {
    cache.delete(id);
    cache.set(id, entry);
    while (cache.size > discoveryLimits.cacheEntries) cache.delete(cache.keys().next().value as string);
  };

  const freshEntry = (id: string) => {
    const entry = cache.get(id);
    return entry && entry.freshUntil > now() ? entry : null;
  };

  const run = async (id: string, more: boolean, controller: AbortController): Promise<DiscoveryPage | null> => {
    const stored = cache.get(id);
    let path = discoveryPath(id);
    if (more && stored) path += `?offset=${stored.result.nextOffset}&revision=${encodeURIComponent(stored.result.revision)}`;
    const headers: Record<string, string> = {};
    if (!more && stored?.etag) headers['if-none-match'] = stored.etag;
    const response = await request(path, discoveryLimits.timeoutMs, { cache: 'no-store', headers, signal: controller.signal });
    const current = cache.get(id);
    if (response.status === 304) {
      if (!current) return null;
      current.freshUntil = now() + discoveryLimits.freshMs;
      return current.result;
    }
    if (more && response.status === 409) {
      if (current) current.result = { ...current.result, nextOffset: null };
      return current?.result ?? null;
    }
    if (response.status === 404 || response.status === 410) {
      cache.delete(id);
      return null;
    }
    if (!response.ok) return current?.result ?? null;
    const body = (await response.json()) as Partial<DiscoveryPage> | null;
    if (
      !body ||
      body.schemaVersion !== 1 ||
      body.pluginId !== id ||
      typeof body.revision !== 'string' ||
      !Array.isArray(body.candidates) ||
      (more && (!current || body.revision !== current.result.revision))
    )
      return null;

    const base = more && current ? current : null;
    const candidates = base ? [...base.result.candidates] : [];
    const pairings = base ? [...base.pairings] : [];
    const seen = new Set<string>([id, ...candidates.map((c) => c.plugin.id), ...pairings.map((p) => p.plugin.id)]);
    for (const candidate of body.candidates.slice(0, discoveryLimits.candidatesPerAnswer)) {
      const plugin = candidate?.plugin;
      if (!plugin || typeof plugin.id !== 'string' || plugin.id === '' || !isPublic(plugin) || seen.has(plugin.id)) continue;
      if (!Array.isArray(candidate.reasons)) continue;
      const resolved = untrackedListing(plugin);
      const { pairing, kept } = candidateStrength(candidate);
      if (pairing) pairings.push({ ...pairing, plugin: resolved });
      if (kept) candidates.push({ ...kept, plugin: resolved });
      seen.add(plugin.id);
    }
    const nextOffset = !more && isWhole(body.nextOffset) && body.nextOffset > 0 ? body.nextOffset : null;
    const result: DiscoveryPage = { schemaVersion: 1, pluginId: id, revision: body.revision, candidates, nextOffset };
    store(id, {
      result,
      pairings,
      etag: more && base ? base.etag : (response.headers.get('etag') ?? ''),
      freshUntil: more && base ? base.freshUntil : now() + discoveryLimits.freshMs,
      pagesLoaded: more ? 2 : 1,
    });
    return result;
  };

  const start = (id: string, more: boolean): Promise<DiscoveryPage | null> => {
    if (!id) return Promise.resolve(null);
    const running = inFlight.get(id);
    if (running) return running.promise;
    const fresh = freshEntry(id);
    if (!more && fresh) return Promise.resolve(fresh.result);
    if (more && !(fresh && fresh.result.nextOffset !== null && fresh.pagesLoaded === 1))
      return Promise.resolve(fresh?.result ?? null);
    if (inFlight.size >= discoveryLimits.inFlight) {
      const [oldestId, oldest] = inFlight.entries().next().value as [string, InFlight];
      oldest.controller.abort();
      inFlight.delete(oldestId);
    }
    const controller = new AbortController();
    const record: InFlight = { controller, promise: Promise.resolve(null) };
    record.promise = run(id, more, controller)
      .catch(() => null)
      .finally(() => {
        if (inFlight.get(id) === record) inFlight.delete(id);
      });
    inFlight.set(id, record);
    return record.promise;
  };

  return {
    read: (id) => freshEntry(id)?.result ?? null,
    readLibrary: (id) => {
      const entry = cache.get(id);
      if (!entry) return [];
      const fresh = entry.freshUntil > now();
      return entry.pairings.flatMap((pairing) => {
        const strength = fresh ? pairing.strength : pairing.durableStrength;
        return strength === null ? [] : [{ plugin: pairing.plugin, strength }];
      });
    },
    prefetch: (id) => start(id, false),
    loadMore: (id) => start(id, true),
    cancel: () => {
      for (const running of inFlight.values()) running.controller.abort();
      inFlight.clear();
    },
    cachedIds: () => [...cache.keys()],
  };
}

// --- Library side ------------------------------------------------------------------------

// One-click means the version the queue would install: the best one for the current format
// priority, which is not always the first one listed.
export function isOneClickEligible(listing: CatalogListing, priority: readonly unknown[]): boolean {
  if (listing.visibility !== 'public') return false;
  const version = listingBestVersion(listing, priority);
  if (!version) return false;
  return (
    version.installSupport === 'automatic' &&
    version.hasDownload === true &&
    version.packageHealth?.automaticInstallAllowed !== false
  );
}

export interface CollectedCandidate {
  plugin: CatalogListing;
  evidence: Map<string, DiscoveryCandidate>;
}

export function collectDiscoveryCandidates(
  anchorIds: readonly string[],
  read: (id: string) => DiscoveryPage | null,
  excluded: ReadonlySet<string>,
  eligible: (listing: CatalogListing) => boolean,
  limit: number,
): CollectedCandidate[] {
  const anchors = [...new Set(anchorIds)].slice(0, libraryLimits.anchors);
  const anchorSet = new Set(anchors);
  const found = new Map<string, CollectedCandidate & { rank: number; order: number }>();
  anchors.forEach((anchorId, a) => {
    read(anchorId)?.candidates.forEach((candidate, p) => {
      const plugin = candidate.plugin;
      if (anchorSet.has(plugin.id) || excluded.has(plugin.id) || !isPublic(plugin) || !eligible(plugin)) return;
      const rank = p + 2 * a;
      const known = found.get(plugin.id);
      if (known) {
        known.rank = Math.min(known.rank, rank);
        known.evidence.set(anchorId, candidate);
      } else {
        found.set(plugin.id, { plugin, evidence: new Map([[anchorId, candidate]]), rank, order: found.size });
      }
    });
  });
  return [...found.values()]
    .sort((x, y) => x.rank - y.rank || x.order - y.order)
    .slice(0, limit)
    .map(({ plugin, evidence }) => ({ plugin, evidence }));
}

const codeUnitCompare = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

export function chooseLibraryAnchors(
  installedIds: readonly string[],
  lookup: (id: string) => CatalogListing | undefined,
): CatalogListing[] {
  const listings = [...new Set(installedIds)]
    .sort(codeUnitCompare)
    .map(lookup)
    .filter((listing): listing is CatalogListing => isPublic(listing));
  const keyed = listings.map((listing) => {
    const taxonomy = deriveTaxonomy(listing);
    return { listing, role: taxonomy.productRole, roleFamily: `${taxonomy.productRole}:${taxonomy.taxonomyFamilies[0]}` };
  });
  const chosen: CatalogListing[] = [];
  const add = (listing: CatalogListing) => {
    if (!chosen.includes(listing)) chosen.push(listing);
  };
  const firstOfEach = (key: (entry: (typeof keyed)[number]) => string) => {
    const seen = new Set<string>();
    for (const entry of keyed) {
      if (seen.has(key(entry))) continue;
      seen.add(key(entry));
      add(entry.listing);
    }
  };
  firstOfEach((entry) => entry.role);
  firstOfEach((entry) => entry.roleFamily);
  keyed.forEach((entry) => add(entry.listing));
  return chosen.slice(0, libraryLimits.anchors);
}

export function scoreLibraryRecommendations(
  anchors: readonly CatalogListing[],
  catalog: readonly CatalogListing[],
  readPairings: (id: string) => { plugin: CatalogListing; strength: number }[],
  eligible: (listing: CatalogListing) => boolean,
  excluded: ReadonlySet<string>,
): CatalogListing[] {
  const used = anchors.slice(0, libraryLimits.anchors).map((anchor) => ({
    anchor,
    taxonomy: deriveTaxonomy(anchor),
    related: new Set(anchor.relatedPluginIds ?? []),
    pairings: new Map(readPairings(anchor.id).map((pairing) => [pairing.plugin.id, pairing.strength])),
  }));
  if (used.length === 0) return [];
  const anchorIds = new Set(used.map((entry) => entry.anchor.id));
  const candidates = new Map<string, CatalogListing>();
  for (const entry of used) for (const pairing of readPairings(entry.anchor.id)) candidates.set(pairing.plugin.id, pairing.plugin);
  for (const listing of catalog) candidates.set(listing.id, listing);

  const scored: { listing: CatalogListing; score: number }[] = [];
  for (const listing of candidates.values()) {
    if (anchorIds.has(listing.id) || excluded.has(listing.id) || !isPublic(listing) || !eligible(listing)) continue;
    const target = deriveTaxonomy(listing);
    const perAnchor = used
      .map(({ anchor, taxonomy, related, pairings }) => {
        const pairing = pairings.get(listing.id) ?? 0;
        const relation = related.has(listing.id) ? 85 : (listing.relatedPluginIds ?? []).includes(anchor.id) ? 75 : 0;
        const fit = matchPairingRules(taxonomy, target)[0]?.score ?? 0;
        return Math.max(pairing, relation, fit >= libraryLimits.minFitScore ? fit : 0);
      })
      .sort((a, b) => b - a);
    const base = perAnchor[0]!;
    if (base === 0) continue;
    const others = perAnchor.slice(1).reduce((sum, value) => sum + value, 0);
    scored.push({ listing, score: base + Math.min(6, 0.06 * others) });
  }
  return scored
    .sort((a, b) => b.score - a.score || a.listing.id.localeCompare(b.listing.id))
    .slice(0, libraryLimits.recommendations)
    .map((entry) => entry.listing);
}

const reviewedAfterEpoch = (listing: CatalogListing) => {
  if (typeof listing.lastReviewedAt !== 'string') return false;
  const time = Date.parse(listing.lastReviewedAt);
  return Number.isFinite(time) && time > 0;
};

export function fillLibraryFeed(
  current: CatalogListing[],
  preferred: readonly CatalogListing[],
  pool: readonly CatalogListing[],
  excluded: ReadonlySet<string>,
  eligible: (listing: CatalogListing) => boolean,
  seed: string,
  limit: number,
): CatalogListing[] {
  const taken = new Set(current.map((listing) => listing.id));
  const added: CatalogListing[] = [];
  const consider = (listing: CatalogListing) => {
    if (added.length >= limit || taken.has(listing.id) || excluded.has(listing.id) || !isPublic(listing) || !eligible(listing))
      return;
    taken.add(listing.id);
    added.push(listing);
  };
  preferred.forEach(consider);
  if (added.length < limit) seededOrder(pool.filter(reviewedAfterEpoch), seed, (listing) => listing.id).forEach(consider);
  return added.length === 0 ? current : [...current, ...added];
}

export function seededOrderKey(seed: string, key: string): number {
  let h = fnv1a32(`${seed.length}:${seed}${key}`);
  h ^= h >>> 16;
  h = Math.imul(h, 2146121005);
  h ^= h >>> 15;
  h = Math.imul(h, 2221713035);
  h ^= h >>> 16;
  return h >>> 0;
}

export function seededOrder<T>(items: readonly T[], seed: string, key: (item: T) => string): T[] {
  return items
    .map((item) => ({ item, key: key(item), order: seededOrderKey(seed, key(item)) }))
    .sort((a, b) => a.order - b.order || codeUnitCompare(a.key, b.key))
    .map((entry) => entry.item);
}

// --- Page state --------------------------------------------------------------------------

export interface DiscoveryState {
  popular: PopularPlugin[];
  popularRequested: boolean;
  revision: number;
  prefetchingAnchors: string[];
  recommendations: CatalogListing[];
}

export function createDiscoveryState(): DiscoveryState {
  return { popular: [], popularRequested: false, revision: 0, prefetchingAnchors: [], recommendations: [] };
}

// The cache and requests stay out of reactive state: only the revision counter tells views to recompute.
export const discoveryClient: DiscoveryClient = createDiscoveryClient();

export async function prefetchAnchor(
  app: AppState,
  id: string,
  installedOrQueuedIds: ReadonlySet<string>,
  client: DiscoveryClient = discoveryClient,
): Promise<void> {
  const state = app.discovery;
  if (state.prefetchingAnchors.includes(id) || client.read(id)) return;
  state.prefetchingAnchors.push(id);
  try {
    const result = await client.prefetch(id);
    if (result && result.nextOffset !== null) {
      const priority = app.packageModel.formatPriority;
      const open = result.candidates.filter((c) => isOneClickEligible(c.plugin, priority) && !installedOrQueuedIds.has(c.plugin.id));
      if (open.length < 4) await client.loadMore(id);
    }
  } finally {
    state.prefetchingAnchors = state.prefetchingAnchors.filter((other) => other !== id);
    state.revision += 1;
  }
}

// Asked once per page load, after the main catalog's first page has appeared.
export async function fetchPopular(app: AppState): Promise<void> {
  if (app.discovery.popularRequested) return;
  app.discovery.popularRequested = true;
  try {
    const response = await fetchWithTimeout(serviceEndpoints.popular.path, serviceEndpoints.popular.timeoutMs);
    if (!response.ok) return;
    const body = (await response.json()) as { plugins?: unknown } | null;
    if (!body || !Array.isArray(body.plugins)) return;
    app.discovery.popular = (body.plugins as PopularPlugin[])
      .filter((entry) => entry && typeof entry.pluginId === 'string')
      .slice(0, 24);
  } catch {
    // Popularity is a nicety: without it the shelf is simply left out.
  }
}

// Aborts every discovery request in flight.
export function cancelDiscovery(_app: AppState): void {
  discoveryClient.cancel();
}

export { wholeDaysSinceEpoch };
