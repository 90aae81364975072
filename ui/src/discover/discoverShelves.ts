// Discover shelves: what goes on each shelf, in what order, with which reason, chip and
// install label. The visit state (frozen shelves, the library list) lives in the page state;
// everything else is derived from it and the page's listings.
import { toRaw } from 'vue';
import type { AppState } from '../shell/appState';
import { clientListings, lookup, searchClient, loadMoreClient, showStoredFirstPage, type CatalogListing } from '../catalog/catalogClient';
import { afterFirstPaint } from '../base/afterPaint';
import {
  chooseLibraryAnchors,
  collectDiscoveryCandidates,
  discoveryClient,
  fillLibraryFeed,
  isOneClickEligible,
  libraryFeedSeed,
  libraryLimits,
  popularityCount,
  prefetchAnchor,
  scoreLibraryRecommendations,
  wholeDaysSinceEpoch,
  type CollectedCandidate,
  type PopularPlugin,
} from './discovery';
import { installedOrQueuedPluginIds as installedOrQueuedIds, installStateLabel, installedPluginIds } from '../install/installQueue';
import { listingBestVersion } from '../library/packageModel';
import { choosePlacements, clearPlacements, insertFeedPlacements, insertRecommendationPlacements, isPromotionEligible, placementKey, type PromotionPlacement } from './promotions';
import {
  chooseReason,
  deriveTaxonomy,
  fnv1a32,
  matchPairingRules,
  primaryFamily,
  shortenCardText,
  standaloneReasons,
  workflowFitReasons,
  type PluginTaxonomy,
  type ReasonCandidate,
} from './taxonomy';

export type ShelfId = 'complete' | 'popular' | 'gems' | 'library' | 'results';

export interface DiscoverSection {
  id: ShelfId;
  eyebrow: string;
  title: string;
  description: string;
  plugins: CatalogListing[];
  sourcePluginId?: string;
  sourceName?: string;
}

export type ChipTone = 'rank' | 'community' | 'discovery';

export interface SocialProofChip {
  label: string;
  tone: ChipTone;
}

// --- Small pure rules --------------------------------------------------------------------

export function chipCount(eligible: number): number {
  if (eligible <= 1) return eligible;
  return Math.min(eligible - 1, Math.max(1, Math.round(0.4 * eligible)));
}

export function chipPriority(label: string): number {
  if (label === 'Best match') return 100;
  if (label === '#2 match') return 95;
  if (label.startsWith('#')) return 90;
  if (label === 'Popular') return 85;
  if (label === 'Hidden gem') return 80;
  return 50;
}

export function gemsScore(fitScore: number, relatedCount: number, popularity: number): number {
  return (fitScore + 2 * relatedCount) / Math.log2(2 + popularity);
}

export function familyPlural(family: string): string {
  const capital = family.charAt(0).toUpperCase() + family.slice(1);
  return capital.endsWith('s') ? capital : `${capital}s`;
}

export function capitalInitials(text: string): string {
  return text.replace(/(^|\s)(\S)/g, (_m, space: string, letter: string) => space + letter.toUpperCase());
}

export function countText(count: number): string {
  return `${count} ${count === 1 ? 'pick' : 'picks'}`;
}

export function completeTitle(count: number, anchorName: string): string {
  return `${count} ${count === 1 ? 'Plugin' : 'Best Plugins'} to Use with ${anchorName}`;
}

export function resultsTitle(searchText: string, category: string): string {
  const text = searchText.trim();
  return text !== '' ? `Results for “${text}”` : capitalInitials(category);
}

export function resultsEyebrow(total: number): string {
  return `${total} ${total === 1 ? 'match' : 'matches'}`;
}

const cardHash = (shelfId: string, anchorId: string | null, pluginId: string) => fnv1a32(`${shelfId}:${anchorId ?? 'catalog'}:${pluginId}`);

// What a listing's card works out from the listing alone, kept with the listing (listings are
// replaced, never changed in place): a thousand results are laid out again whenever a page arrives.
interface CardMemo {
  hashes: Map<string, number>;
  text: string | null;
  shortText: string;
  // The card last worked out per shelf: kept while it shows the same, so an arriving page of
  // results leaves the cards already drawn as they are.
  views: Map<string, CardView>;
}
const cardMemos = new WeakMap<object, CardMemo>();

function cardMemo(listing: CatalogListing): CardMemo {
  const raw = toRaw(listing);
  let memo = cardMemos.get(raw);
  if (!memo) {
    memo = { hashes: new Map(), text: null, shortText: '', views: new Map() };
    cardMemos.set(raw, memo);
  }
  return memo;
}

function listingCardHash(shelfId: string, anchorId: string | null, listing: CatalogListing): number {
  const hashes = cardMemo(listing).hashes;
  const key = `${shelfId}:${anchorId ?? 'catalog'}`;
  let hash = hashes.get(key);
  if (hash === undefined) {
    hash = cardHash(shelfId, anchorId, listing.id);
    hashes.set(key, hash);
  }
  return hash;
}

function shortCardText(listing: CatalogListing, text: string): string {
  const memo = cardMemo(listing);
  if (memo.text !== text) {
    memo.text = text;
    memo.shortText = shortenCardText(text);
  }
  return memo.shortText;
}

export function fallbackChip(shelfId: string, hash: number): SocialProofChip {
  if (shelfId === 'popular') return { label: 'Community pick', tone: 'community' };
  if (shelfId === 'gems') return { label: 'Worth a look', tone: 'discovery' };
  if (shelfId === 'complete') return { label: 'Recommended fit', tone: 'rank' };
  return hash % 2 === 1 ? { label: 'Reviewed pick', tone: 'discovery' } : { label: 'Worth a look', tone: 'discovery' };
}

export function installedLookupIds(installedIds: readonly string[]): string[] {
  return [...new Set(installedIds)]
    .map((id) => ({ id, hash: fnv1a32(id) }))
    .sort((a, b) => a.hash - b.hash || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0))
    .slice(0, 24)
    .map((entry) => entry.id);
}

export type DownloadStyle = 'featured-download' | 'standard-download';

export function cardInstallLabel(
  stateLabel: string,
  shelfId: string,
  promoted: boolean,
  hasChip: boolean,
  oneClickEligible: boolean,
  pluginId: string,
): string {
  if (stateLabel !== 'Install plugin') return stateLabel;
  if (promoted || hasChip || (shelfId === 'results' && oneClickEligible && fnv1a32(pluginId) % 3 === 0)) return 'Download It Free';
  return 'Download Plugin';
}

export function downloadStyle(label: string): DownloadStyle {
  return label === 'Download It Free' ? 'featured-download' : 'standard-download';
}

interface VersionLike {
  installSupport?: unknown;
  hasDownload?: unknown;
  packageHealth?: { status?: unknown; automaticInstallAllowed?: unknown } | null;
}

export function installSupportLabel(version: VersionLike | null | undefined): string {
  if (version?.installSupport === 'guided')
    return version.packageHealth?.status === 'verified' ? 'Reviewed guided installer' : 'Installer review pending';
  if (version?.packageHealth && version.packageHealth.automaticInstallAllowed === false)
    return version.packageHealth.status === 'unavailable' ? 'Download temporarily unavailable' : 'Package review required';
  if (version?.installSupport === 'automatic' && version.hasDownload === true) return 'One-click install';
  return 'Guided developer download';
}

// The quick view's install text, from the version the queue would install.
export function listingInstallSupport(app: AppState, listing: CatalogListing): string {
  return installSupportLabel(listingBestVersion(listing, app.packageModel.formatPriority));
}

// --- Companions --------------------------------------------------------------------------

export interface ScoredListing {
  listing: CatalogListing;
  score: number;
  families: readonly string[];
  slots: readonly string[];
}

export function companionJitter(seed: string, pluginId: string, nowMs: number): number {
  return (fnv1a32(`${seed}:${pluginId}:${wholeDaysSinceEpoch(nowMs)}`) % 7) * 0.8;
}

export function pickDiverseCompanions(scored: readonly ScoredListing[], seed: string, nowMs: number = Date.now()): CatalogListing[] {
  const remaining = [...scored];
  const picked: CatalogListing[] = [];
  const families = new Map<string, number>();
  const slots = new Map<string, number>();
  const developers = new Set<string>();
  while (remaining.length > 0 && picked.length < 7) {
    let bestIndex = -1;
    let bestScore = -Infinity;
    remaining.forEach((entry, index) => {
      const developer = (entry.listing.developer ?? '').toLowerCase();
      const score =
        entry.score +
        companionJitter(seed, entry.listing.id, nowMs) -
        8 * entry.families.reduce((n, f) => n + (families.get(f) ?? 0), 0) -
        14 * entry.slots.reduce((n, s) => n + (slots.get(s) ?? 0), 0) -
        (developers.has(developer) ? 7 : 0);
      const better =
        score > bestScore || (score === bestScore && entry.listing.name.localeCompare(remaining[bestIndex]!.listing.name) < 0);
      if (bestIndex < 0 || better) {
        bestIndex = index;
        bestScore = score;
      }
    });
    const [chosen] = remaining.splice(bestIndex, 1);
    picked.push(chosen!.listing);
    chosen!.families.forEach((f) => families.set(f, (families.get(f) ?? 0) + 1));
    chosen!.slots.forEach((s) => slots.set(s, (slots.get(s) ?? 0) + 1));
    developers.add((chosen!.listing.developer ?? '').toLowerCase());
  }
  return picked;
}

// --- Page inputs -------------------------------------------------------------------------

// Installed plug-ins and those with a queue item belong to the install queue.
export { installedPluginIds, installedOrQueuedPluginIds as installedOrQueuedIds } from '../install/installQueue';

// One-click eligibility under the page's current format priority.
export function oneClickTest(app: AppState): (listing: CatalogListing) => boolean {
  const priority = app.packageModel.formatPriority;
  return (listing) => isOneClickEligible(listing, priority);
}

export function isHomeMode(app: AppState): boolean {
  return app.shell.view === 'discover' && app.discoverView.searchText.trim() === '' && app.discoverView.category === 'All';
}

const distinctById = (lists: readonly (readonly CatalogListing[])[]): CatalogListing[] => {
  const byId = new Map<string, CatalogListing>();
  for (const list of lists) for (const listing of list) if (!byId.has(listing.id)) byId.set(listing.id, listing);
  return [...byId.values()];
};

export function homeListings(app: AppState): CatalogListing[] {
  return distinctById([app.discoverShelves.anchorLookups, app.catalog.main.pages[0] ?? []]);
}

export function knownListings(app: AppState): Map<string, CatalogListing> {
  const s = app.discoverShelves;
  const lists = [
    s.libraryList,
    discoveryCandidates(app).map((c) => c.plugin),
    s.lookedUpInstalled,
    s.anchorLookups,
    clientListings(app.catalog.main),
    app.promotions.recommendationPlacements.map((p) => p.plugin),
    app.promotions.feedPlacements.map((p) => p.plugin),
  ];
  return new Map(distinctById(lists).map((listing) => [listing.id, listing]));
}

export function anchorIds(app: AppState): string[] {
  const chosen = app.discoverShelves.chosenAnchorId;
  return [...new Set([...(chosen ? [chosen] : []), ...installedPluginIds(app)])].slice(0, libraryLimits.anchors);
}

export function currentAnchor(app: AppState): CatalogListing | null {
  const installed = new Set(installedPluginIds(app));
  // Without installed plug-ins there is no anchor, and the known listings need not be gathered.
  if (installed.size === 0) return null;
  const known = knownListings(app);
  const usable = (id: string | null) => (id && installed.has(id) ? (known.get(id) ?? null) : null);
  const chosen = usable(app.discoverShelves.chosenAnchorId);
  if (chosen) return chosen;
  for (const id of anchorIds(app)) {
    const listing = usable(id);
    if (listing) return listing;
  }
  return null;
}

export function discoveryCandidates(app: AppState): CollectedCandidate[] {
  void app.discovery.revision; // recompute when discovery answers arrive
  return collectDiscoveryCandidates(anchorIds(app), discoveryClient.read, installedOrQueuedIds(app), oneClickTest(app), 16);
}

export function libraryAnchors(app: AppState): CatalogListing[] {
  const known = knownListings(app);
  const installed = new Map(app.discoverShelves.lookedUpInstalled.map((l) => [l.id, l]));
  return chooseLibraryAnchors(installedPluginIds(app), (id) => known.get(id) ?? installed.get(id));
}

const taxonomyCache = new WeakMap<CatalogListing, PluginTaxonomy>();
// Listings are replaced, never changed in place, so one taxonomy serves a listing for good; it is
// worked out on the plain object, without the page state's tracking on every read.
function taxonomyOf(listing: CatalogListing): PluginTaxonomy {
  const raw = toRaw(listing);
  let taxonomy = taxonomyCache.get(raw);
  if (!taxonomy) {
    taxonomy = deriveTaxonomy(raw);
    taxonomyCache.set(raw, taxonomy);
  }
  return taxonomy;
}

export interface FitEntry {
  score: number;
  slots: string[];
}

export function fitMap(app: AppState): Map<string, FitEntry> {
  const home = homeListings(app);
  const homeIds = new Set(home.map((l) => l.id));
  const anchors = anchorIds(app)
    .filter((id) => homeIds.has(id))
    .map((id) => home.find((l) => l.id === id)!);
  const excluded = installedOrQueuedIds(app);
  const map = new Map<string, FitEntry>();
  for (const listing of home) {
    if (excluded.has(listing.id)) continue;
    let best: FitEntry | null = null;
    for (const anchor of anchors) {
      const fits = matchPairingRules(taxonomyOf(anchor), taxonomyOf(listing));
      const score = (fits[0]?.score ?? 0) + ((anchor.relatedPluginIds ?? []).includes(listing.id) ? 18 : 0);
      if (score > 0 && (!best || score > best.score)) best = { score, slots: fits.map((f) => f.slot) };
    }
    if (best) map.set(listing.id, best);
  }
  return map;
}

// --- State -------------------------------------------------------------------------------

export interface DiscoverShelvesState {
  anchorIds: string[];
  focusPluginId: string | null;
  chosenAnchorId: string | null;
  pendingAnchorId: string | null;
  lookedUpInstalled: CatalogListing[];
  anchorLookups: CatalogListing[];
  lookingUp: boolean;
  feedStarted: boolean;
  // One visit of Discover.
  frozenComplete: DiscoverSection | null;
  frozenShelves: DiscoverSection[];
  preferred: CatalogListing[] | null;
  libraryList: CatalogListing[];
  mayExtend: boolean;
}

export function createDiscoverShelvesState(): DiscoverShelvesState {
  return {
    anchorIds: [],
    focusPluginId: null,
    chosenAnchorId: null,
    pendingAnchorId: null,
    lookedUpInstalled: [],
    anchorLookups: [],
    lookingUp: false,
    feedStarted: false,
    frozenComplete: null,
    frozenShelves: [],
    preferred: null,
    libraryList: [],
    mayExtend: true,
  };
}

// Leaving Discover forgets what only that visit needed.
export function clearDiscoverTransientState(app: AppState): void {
  const s = app.discoverShelves;
  s.frozenComplete = null;
  s.frozenShelves = [];
  s.preferred = null;
  s.libraryList = [];
  s.mayExtend = true;
  app.discoverView.homeScrollTop = 0;
  // The view's own watcher goes with the view, before it could see the home being left.
  clearPlacements(app);
}

// Coming back to Discover: a plug-in installed meanwhile becomes the anchor, else the next one.
export function restoreDiscoverFocus(app: AppState): void {
  const s = app.discoverShelves;
  if (s.pendingAnchorId !== null) {
    s.chosenAnchorId = s.pendingAnchorId;
    s.pendingAnchorId = null;
    return;
  }
  // The anchor ids put the chosen anchor first, so "the one after" it would always be the
  // second; the library anchors keep one order, and the rotation walks through all of them.
  const usable = libraryAnchors(app).map((l) => l.id);
  if (usable.length < 2) return;
  const at = s.chosenAnchorId === null ? -1 : usable.indexOf(s.chosenAnchorId);
  s.chosenAnchorId = at < 0 ? usable[0]! : usable[(at + 1) % usable.length]!;
}

// --- Lookups and prefetches --------------------------------------------------------------

// The library anchors feed "For your library", the current anchor "Complete your setup".
export function anchorsToPrefetch(app: AppState): string[] {
  const anchor = currentAnchor(app);
  return [...new Set([...libraryAnchors(app).map((l) => l.id), ...(anchor ? [anchor.id] : [])])];
}

function prefetchAnchors(app: AppState): void {
  const excluded = installedOrQueuedIds(app);
  for (const id of anchorsToPrefetch(app)) void prefetchAnchor(app, id, excluded);
}

export async function refreshDiscoverInputs(app: AppState): Promise<void> {
  if (!app.shell.online) return;
  const s = app.discoverShelves;
  const known = knownListings(app);
  const missing = installedLookupIds(installedPluginIds(app)).filter((id) => !known.has(id) && !s.lookedUpInstalled.some((l) => l.id === id));
  const anchorListing = currentAnchor(app);
  prefetchAnchors(app);
  const anchorLookupIds = [
    ...new Set([...anchorIds(app), ...(anchorListing?.relatedPluginIds ?? []).slice(0, 6), ...app.discovery.popular.slice(0, 8).map((p) => p.pluginId)]),
  ].slice(0, 18);
  if (missing.length > 0) {
    s.lookingUp = true;
    try {
      const found = await lookup(missing);
      s.lookedUpInstalled = distinctById([s.lookedUpInstalled, found]);
    } catch {
      // The shelves are built from whatever is known.
    } finally {
      s.lookingUp = false;
    }
  }
  if (anchorLookupIds.length > 0) {
    try {
      s.anchorLookups = await lookup(anchorLookupIds);
    } catch {
      // As above.
    }
  }
  // Anchors whose listings only the lookups made known.
  if (app.shell.online) prefetchAnchors(app);
}

export function startFeedPool(app: AppState): void {
  const s = app.discoverShelves;
  if (s.feedStarted || !app.shell.inDesktopWindow) return;
  s.feedStarted = true;
  const feed = app.catalog.feed;
  const query = { q: '', category: 'All', oneClick: true, shuffleSeed: libraryFeedSeed };
  // A stored pool fills the shelf at once; its revalidation waits until that frame is painted,
  // so its answer never holds the frame up.
  if (showStoredFirstPage(feed, query)) afterFirstPaint(() => searchClient(feed, query));
  else searchClient(feed, query);
}

// --- Shelves -----------------------------------------------------------------------------

export interface BuiltShelves {
  sections: DiscoverSection[];
  // shelf id + ":" + plug-in id → placement shown on that card
  placements: Map<string, PromotionPlacement>;
  evidence: Map<string, CollectedCandidate>;
  anchor: CatalogListing | null;
}

const shelfExcluded = (app: AppState, shelves: readonly DiscoverSection[]) => {
  const ids = installedOrQueuedIds(app);
  for (const shelf of shelves) if (shelf.id !== 'library' && shelf.id !== 'results') shelf.plugins.forEach((p) => ids.add(p.id));
  return ids;
};

function buildComplete(app: AppState, anchor: CatalogListing, candidates: CollectedCandidate[], used: Set<string>): DiscoverSection | null {
  const excluded = installedOrQueuedIds(app);
  const discoveryPicks = candidates.filter((c) => c.evidence.has(anchor.id)).map((c) => c.plugin);
  const anchorTaxonomy = taxonomyOf(anchor);
  const eligible = oneClickTest(app);
  const scored: ScoredListing[] = [];
  for (const listing of homeListings(app)) {
    if (excluded.has(listing.id) || used.has(listing.id) || !eligible(listing)) continue;
    const fits = matchPairingRules(anchorTaxonomy, taxonomyOf(listing));
    const relation = (anchor.relatedPluginIds ?? []).includes(listing.id) ? 30 : (listing.relatedPluginIds ?? []).includes(anchor.id) ? 15 : 0;
    const score = fits.reduce((sum, fit) => sum + fit.score, 0) + relation;
    if (score > 0) scored.push({ listing, score, families: taxonomyOf(listing).taxonomyFamilies, slots: fits.map((f) => f.slot) });
  }
  scored.sort((a, b) => b.score - a.score || a.listing.name.localeCompare(b.listing.name));
  const cards = distinctById([discoveryPicks, pickDiverseCompanions(scored, anchor.id)])
    .filter((l) => l.id !== anchor.id && !excluded.has(l.id))
    .slice(0, 7);
  if (cards.length === 0) return null;
  return {
    id: 'complete',
    eyebrow: 'Complete your setup',
    title: completeTitle(cards.length, anchor.name),
    description: `Reviewed plugins that fit alongside ${anchor.name}.`,
    plugins: [anchor, ...cards],
    sourcePluginId: anchor.id,
    sourceName: anchor.name,
  };
}

export function buildShelves(app: AppState): BuiltShelves {
  const s = app.discoverShelves;
  const placements = new Map<string, PromotionPlacement>();
  const candidates = discoveryCandidates(app);
  const evidence = new Map(candidates.map((c) => [c.plugin.id, c]));
  const anchor = currentAnchor(app);
  if (!isHomeMode(app)) {
    const main = app.catalog.main;
    const sections: DiscoverSection[] =
      main.total > 0
        ? [
            {
              id: 'results',
              eyebrow: resultsEyebrow(main.total),
              title: resultsTitle(app.discoverView.searchText, app.discoverView.category),
              description: 'Every reviewed plugin that matches your filters.',
              plugins: clientListings(main),
            },
          ]
        : [];
    return { sections, placements, evidence, anchor };
  }

  const onLibrary = new Set(s.libraryList.map((l) => l.id));
  const onFrozen = new Set(s.frozenShelves.flatMap((shelf) => shelf.plugins.map((p) => p.id)));
  if (!s.frozenComplete && anchor && !onLibrary.has(anchor.id) && !onFrozen.has(anchor.id)) {
    s.frozenComplete = buildComplete(app, anchor, candidates, new Set([...onLibrary, ...onFrozen]));
  }
  const complete = s.frozenComplete;
  const used = new Set([...onLibrary, ...(complete?.plugins.map((p) => p.id) ?? []), ...onFrozen]);
  const excluded = installedOrQueuedIds(app);
  const oneClick = app.discoverView.oneClickOnly;
  const eligible = oneClickTest(app);
  const promotable = (l: CatalogListing) => isPromotionEligible(l, eligible);
  const home = homeListings(app).filter((l) => !excluded.has(l.id) && (!oneClick || eligible(l)));
  const homeById = new Map(home.map((l) => [l.id, l]));
  const popularity = new Map(app.discovery.popular.map((p) => [p.pluginId, popularityCount(p)]));

  const other: DiscoverSection[] = [];
  const shelfFor = (id: 'popular' | 'gems', make: () => DiscoverSection) => {
    const frozen = s.frozenShelves.find((shelf) => shelf.id === id);
    if (frozen) {
      other.push(frozen);
      return;
    }
    const shelf = make();
    const cards = shelf.plugins.filter((p) => !used.has(p.id)).slice(0, 4);
    cards.forEach((p) => used.add(p.id));
    if (cards.length === 0) return;
    const built = { ...shelf, plugins: cards };
    s.frozenShelves = [...s.frozenShelves, built];
    other.push(built);
  };
  shelfFor('popular', () => ({
    id: 'popular',
    eyebrow: 'Community favorites',
    title: 'Popular with producers',
    description: 'Based on connected plugin libraries and verified Kestrelbloom installs.',
    plugins: app.discovery.popular.map((p) => homeById.get(p.pluginId)).filter((l): l is CatalogListing => !!l),
  }));
  const fits = fitMap(app);
  shelfFor('gems', () => ({
    id: 'gems',
    eyebrow: 'Beyond the obvious',
    title: 'Worth discovering',
    description: 'More sounds and effects to explore.',
    plugins: home
      .map((l) => ({ l, score: gemsScore(fits.get(l.id)?.score ?? 0, (l.relatedPluginIds ?? []).length, popularity.get(l.id) ?? 0) }))
      .filter((e) => e.score > 0)
      .sort((a, b) => b.score - a.score || a.l.name.localeCompare(b.l.name))
      .map((e) => e.l),
  }));

  const sections: DiscoverSection[] = [];
  if (complete) {
    const completeExcluded = new Set([...excluded, ...other.flatMap((shelf) => shelf.plugins.map((p) => p.id)), complete.sourcePluginId!]);
    const chosen = choosePlacements(app.promotions.recommendationPlacements, completeExcluded, promotable);
    const companions = complete.plugins.slice(1).filter((p) => !excluded.has(p.id));
    const withPlacements = insertRecommendationPlacements(companions, chosen);
    for (const placement of chosen) if (withPlacements.some((p) => p.id === placement.plugin.id)) placements.set(placementKey('complete', placement.plugin.id), placement);
    // The title counts the cards shown, placements included.
    sections.push({
      ...complete,
      title: completeTitle(withPlacements.length, complete.sourceName ?? complete.plugins[0]!.name),
      plugins: [complete.plugins[0]!, ...withPlacements],
    });
  }
  sections.push(...other);
  const feedExcluded = shelfExcluded(app, sections);
  const feedChosen = choosePlacements(app.promotions.feedPlacements, feedExcluded, promotable);
  const libraryCards = insertFeedPlacements(
    s.libraryList.filter((l) => !excluded.has(l.id)),
    feedChosen,
    new Set([...feedExcluded].filter((id) => !excluded.has(id))),
  );
  for (const placement of feedChosen) if (libraryCards.some((p) => p.id === placement.plugin.id)) placements.set(placementKey('library', placement.plugin.id), placement);
  sections.push({
    id: 'library',
    eyebrow: 'Based on your setup',
    title: 'For your library',
    description: 'Plugins that fit your setup and more reviewed one-click installs.',
    plugins: libraryCards,
  });
  return { sections, placements, evidence, anchor };
}

// Extends "For your library" when its inputs change or the user asks for more.
export function extendLibraryFeed(app: AppState, sections: readonly DiscoverSection[]): void {
  const s = app.discoverShelves;
  if (!isHomeMode(app) || !s.mayExtend || !s.feedStarted) return;
  const main = app.catalog.main;
  const feed = app.catalog.feed;
  const excluded = shelfExcluded(app, sections);
  if (s.preferred === null) {
    const home = homeListings(app);
    if (main.loading && main.pages.length === 0 && home.length === 0) return;
    if (feed.loading && feed.pages.length === 0) return;
    const anchors = libraryAnchors(app);
    if (s.lookingUp && anchors.length === 0) return;
    s.preferred = scoreLibraryRecommendations(anchors, home, discoveryClient.readLibrary, oneClickTest(app), excluded);
  }
  const grown = fillLibraryFeed(s.libraryList, s.preferred, clientListings(feed), excluded, oneClickTest(app), libraryFeedSeed, libraryLimits.feedStep);
  if (grown !== s.libraryList) {
    s.libraryList = grown;
    s.mayExtend = false;
  } else if (feed.error === '' && feed.nextOffset !== null && !feed.loadingMore) {
    loadMoreClient(feed);
  }
}

export function loadMoreLibrary(app: AppState, sections: readonly DiscoverSection[]): void {
  app.discoverShelves.mayExtend = true;
  extendLibraryFeed(app, sections);
}

export function libraryCanShowMore(app: AppState, sections: readonly DiscoverSection[]): boolean {
  const s = app.discoverShelves;
  const feed = app.catalog.feed;
  if (feed.loading || feed.loadingMore || feed.nextOffset !== null || feed.error !== '') return true;
  const excluded = shelfExcluded(app, sections);
  const onList = new Set(s.libraryList.map((l) => l.id));
  const eligible = oneClickTest(app);
  const open = (l: CatalogListing) => !excluded.has(l.id) && !onList.has(l.id) && eligible(l);
  return (s.preferred ?? []).some(open) || clientListings(feed).some((l) => typeof l.lastReviewedAt === 'string' && Date.parse(l.lastReviewedAt) > 0 && open(l));
}

// --- Cards -------------------------------------------------------------------------------

export interface CardView {
  listing: CatalogListing;
  reason: string;
  chip: SocialProofChip | null;
  placement: PromotionPlacement | null;
  installLabel: string;
  isAnchor: boolean;
}

export function cardReasonCandidates(
  shelf: DiscoverSection,
  listing: CatalogListing,
  placement: PromotionPlacement | null,
  evidence: CollectedCandidate | undefined,
  anchor: CatalogListing | null,
): ReasonCandidate[] {
  const description = typeof listing.description === 'string' ? listing.description : '';
  if (shelf.id === 'complete' && listing.id === shelf.sourcePluginId)
    return [{ intent: 'workflow', basis: 'editorial', text: 'Installed in your setup.', templateKey: 'anchor:installed', confidence: 200 }];
  if (placement) return [{ intent: 'discovery', basis: 'editorial', text: description, templateKey: 'promotion:description', confidence: 200 }];
  if (shelf.id === 'popular' || shelf.id === 'gems' || shelf.id === 'results')
    return [{ intent: 'discovery', basis: 'editorial', text: description, templateKey: 'catalog:description', confidence: 200 }];
  const candidates: ReasonCandidate[] = [];
  const found = shelf.id === 'complete' ? evidence?.evidence.get(shelf.sourcePluginId ?? '') : evidence?.evidence.values().next().value;
  for (const reason of found?.reasons ?? []) {
    if (typeof reason.explanation === 'string' && reason.explanation !== '' && reason.basis !== 'taxonomy')
      candidates.push({ intent: 'complement', basis: 'editorial', text: reason.explanation, templateKey: reason.basis, confidence: 105 });
  }
  if (shelf.id === 'complete' && anchor) {
    const related = (anchor.relatedPluginIds ?? []).includes(listing.id) || (listing.relatedPluginIds ?? []).includes(anchor.id);
    const fits = workflowFitReasons(anchor.name, taxonomyOf(anchor), taxonomyOf(listing));
    candidates.push(...(related ? fits.map((r) => ({ ...r, basis: 'editorial', confidence: r.confidence + 8 })) : fits));
    if (related && fits.length === 0)
      candidates.push({
        intent: 'complement',
        basis: 'editorial',
        text: `Reviewed as a useful companion for ${anchor.name}.`,
        templateKey: 'editorial:companion',
        confidence: 76,
      });
  }
  candidates.push(...standaloneReasons(listing, taxonomyOf(listing)));
  return candidates;
}

function evidenceChip(
  app: AppState,
  shelf: DiscoverSection,
  listing: CatalogListing,
  organicIndex: number,
): SocialProofChip | null {
  // "For your library" and the results rank nothing: their cards get fallback chips only.
  if (shelf.id === 'results' || shelf.id === 'library') return null;
  if (shelf.id === 'complete') {
    if (organicIndex === 1) return { label: 'Best match', tone: 'rank' };
    if (organicIndex === 2) return { label: '#2 match', tone: 'rank' };
    return null;
  }
  const popular = app.discovery.popular;
  const first = organicIndex === 1;
  if (shelf.id === 'popular' && first && popular.some((p) => p.pluginId === listing.id)) return { label: 'Popular', tone: 'community' };
  const rank = categoryRank(app, listing, popular);
  if (rank) return rank;
  if (shelf.id === 'gems' && first) return { label: 'Hidden gem', tone: 'discovery' };
  return null;
}

function categoryRank(app: AppState, listing: CatalogListing, popular: readonly PopularPlugin[]): SocialProofChip | null {
  const home = homeListings(app);
  if (home.length < app.catalog.main.total || app.discoverView.oneClickOnly) return null;
  const family = primaryFamily(listing)[0]!;
  if (family !== 'synthesizer' && family !== 'sampler' && family !== 'reverb') return null;
  const known = knownListings(app);
  const same = popular.map((p) => known.get(p.pluginId)).filter((l): l is CatalogListing => !!l && primaryFamily(l)[0] === family);
  const r = same.findIndex((l) => l.id === listing.id) + 1;
  if (r < 1 || r > 3 || same.length < 3) return null;
  return { label: `#${r} in ${familyPlural(family)}`, tone: 'rank' };
}

export function assignSocialProofChips(
  shelf: DiscoverSection,
  cards: readonly { listing: CatalogListing; promoted: boolean; stateLabel: string; evidenceChip: SocialProofChip | null }[],
): Map<string, SocialProofChip> {
  const anchorId = shelf.sourcePluginId ?? null;
  const eligible = cards
    .map((card, position) => ({ ...card, position }))
    .filter((card) => card.listing.id !== anchorId && !card.promoted && card.stateLabel === 'Install plugin');
  const total = chipCount(eligible.length);
  const chips = new Map<string, SocialProofChip>();
  eligible
    .filter((card) => card.evidenceChip)
    .sort((a, b) => chipPriority(b.evidenceChip!.label) - chipPriority(a.evidenceChip!.label) || a.position - b.position)
    .slice(0, total)
    .forEach((card) => chips.set(card.listing.id, card.evidenceChip!));
  eligible
    .filter((card) => !chips.has(card.listing.id))
    .map((card) => ({ card, hash: listingCardHash(shelf.id, anchorId, card.listing) }))
    .sort((a, b) => a.hash - b.hash)
    .slice(0, Math.max(0, total - chips.size))
    .forEach(({ card, hash }) => chips.set(card.listing.id, fallbackChip(shelf.id, hash)));
  return chips;
}

export function shelfCards(app: AppState, built: BuiltShelves, shelf: DiscoverSection): CardView[] {
  const anchorId = shelf.sourcePluginId ?? null;
  const installed = new Set(installedPluginIds(app));
  let organic = 0;
  const base = shelf.plugins.map((listing) => {
    const placement = built.placements.get(placementKey(shelf.id, listing.id)) ?? null;
    const isAnchor = listing.id === anchorId;
    if (!isAnchor && !placement) organic += 1;
    const stateLabel = installStateLabel(app, listing, installed.has(listing.id));
    return {
      listing,
      placement,
      isAnchor,
      promoted: placement !== null,
      stateLabel,
      evidenceChip: isAnchor || placement ? null : evidenceChip(app, shelf, listing, organic),
    };
  });
  const chips = assignSocialProofChips(shelf, base);
  const eligible = oneClickTest(app);
  const usedIntents = new Set<string>();
  const usedKeys = new Set<string>();
  const usedTexts = new Set<string>();
  return base.map((card) => {
    const candidates = cardReasonCandidates(shelf, card.listing, card.placement, built.evidence.get(card.listing.id), built.anchor);
    const chosen = chooseReason(candidates, `${shelf.id}:${anchorId ?? 'catalog'}:${card.listing.id}`, usedIntents, usedKeys, usedTexts);
    if (chosen) {
      usedIntents.add(chosen.intent);
      usedKeys.add(chosen.templateKey);
      usedTexts.add(chosen.text);
    }
    const chip = chips.get(card.listing.id) ?? null;
    const view: CardView = {
      listing: card.listing,
      reason: shortCardText(card.listing, chosen ? chosen.text : (card.listing.description ?? '')),
      chip,
      placement: card.placement,
      installLabel: cardInstallLabel(card.stateLabel, shelf.id, card.promoted, chip !== null, eligible(card.listing), card.listing.id),
      isAnchor: card.isAnchor,
    };
    return keptCardView(shelf.id, anchorId, view);
  });
}

function sameCardView(a: CardView, b: CardView): boolean {
  return (
    a.listing === b.listing &&
    a.reason === b.reason &&
    a.chip?.label === b.chip?.label &&
    a.chip?.tone === b.chip?.tone &&
    a.placement === b.placement &&
    a.installLabel === b.installLabel &&
    a.isAnchor === b.isAnchor
  );
}

function keptCardView(shelfId: string, anchorId: string | null, view: CardView): CardView {
  const views = cardMemo(view.listing).views;
  const key = `${shelfId}:${anchorId ?? 'catalog'}`;
  const kept = views.get(key);
  if (kept && sameCardView(kept, view)) return kept;
  views.set(key, view);
  return view;
}

export function shelfCount(app: AppState, shelf: DiscoverSection): number {
  if (shelf.id === 'results') return app.catalog.main.total;
  if (shelf.id === 'complete') return shelf.plugins.length - 1;
  return shelf.plugins.length;
}
