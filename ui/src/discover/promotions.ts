// Promotions: placements on the Discover shelves, the badge's impression rule and the
// persistent queue of promotion events.
import type { AppState } from '../shell/appState';
import { untrackedListing, type CatalogListing } from '../catalog/catalogClient';
import { readStored, removeStored, storageKeys, writeStored } from '../base/storageKeys';
import { fetchWithTimeout, pageSessionId, postJsonWithTimeout, serviceEndpoints } from '../base/webService';

export type PlacementKind = 'featured' | 'ad';

export interface PromotionPlacement {
  placement: string;
  attributionId: string;
  kind: string;
  plugin: CatalogListing;
}

export interface PromotionEvent {
  attributionId: string;
  type: 'impression' | 'click';
}

export const promotionLimits = {
  queueSize: 1_000,
  recordSettleMs: 1_500,
  postTimeoutMs: serviceEndpoints.promotionEvents.timeoutMs,
  placementTimeoutMs: serviceEndpoints.placements.timeoutMs,
  refreshMs: 60_000,
  impressionMs: 1_000,
  perShelf: 2,
  excludedIdsSent: 500,
} as const;

// --- Placements --------------------------------------------------------------------------

// `eligible` is the page's one-click test, which depends on its format priority.
export function isPromotionEligible(listing: CatalogListing, eligible: (l: CatalogListing) => boolean): boolean {
  return (listing.priceStatus === 'free' || listing.priceStatus === 'freemium') && listing.visibility === 'public' && eligible(listing);
}

export function choosePlacements(
  placements: readonly PromotionPlacement[],
  excluded: ReadonlySet<string>,
  eligible: (listing: CatalogListing) => boolean,
): PromotionPlacement[] {
  const kept: PromotionPlacement[] = [];
  for (const placement of placements) {
    if (kept.length >= promotionLimits.perShelf) break;
    if (placement.kind !== 'featured' && placement.kind !== 'ad') continue;
    if (kept.some((k) => k.kind === placement.kind || k.plugin.id === placement.plugin.id)) continue;
    if (excluded.has(placement.plugin.id) || !eligible(placement.plugin)) continue;
    kept.push(placement);
  }
  return kept;
}

const distinctWithout = (cards: readonly CatalogListing[], dropped: ReadonlySet<string>) => {
  const seen = new Set(dropped);
  return cards.filter((card) => {
    if (seen.has(card.id)) return false;
    seen.add(card.id);
    return true;
  });
};

// The anchor stays outside: callers pass the companions only.
export function insertRecommendationPlacements(cards: readonly CatalogListing[], placements: readonly PromotionPlacement[]): CatalogListing[] {
  const placed = new Set(placements.map((p) => p.plugin.id));
  const result = distinctWithout(cards, placed).slice(0, 7);
  if (placements[0]) result.splice(0, 0, placements[0].plugin);
  if (placements[1]) result.splice(Math.min(3, result.length), 0, placements[1].plugin);
  return result.slice(0, 7);
}

export function insertFeedPlacements(
  cards: readonly CatalogListing[],
  placements: readonly PromotionPlacement[],
  otherShelfIds: ReadonlySet<string> = new Set(),
): CatalogListing[] {
  const dropped = new Set([...placements.map((p) => p.plugin.id), ...otherShelfIds]);
  const organic = distinctWithout(cards, dropped);
  const output: CatalogListing[] = [];
  let inserted = 0;
  for (const card of organic) {
    output.push(card);
    if (output.length % 8 === 7 && inserted < Math.min(promotionLimits.perShelf, placements.length)) {
      output.push(placements[inserted]!.plugin);
      inserted += 1;
    }
  }
  return output;
}

// --- Event queue -------------------------------------------------------------------------

export interface QueueStorage {
  read(): string | null;
  write(value: string): void;
  remove(): void;
}

export const pageQueueStorage: QueueStorage = {
  read: () => readStored(storageKeys.pendingPromotionEvents),
  write: (value) => void writeStored(storageKeys.pendingPromotionEvents, value),
  remove: () => removeStored(storageKeys.pendingPromotionEvents),
};

export function parsePromotionQueue(raw: string | null): PromotionEvent[] {
  if (raw === null) return [];
  let value: unknown;
  try {
    value = JSON.parse(raw);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  return value
    .filter(
      (event): event is PromotionEvent =>
        !!event &&
        typeof event === 'object' &&
        typeof (event as PromotionEvent).attributionId === 'string' &&
        ((event as PromotionEvent).type === 'impression' || (event as PromotionEvent).type === 'click'),
    )
    .map((event) => ({ attributionId: event.attributionId, type: event.type }))
    .slice(0, promotionLimits.queueSize);
}

const eventKey = (event: PromotionEvent) => `${event.attributionId}:${event.type}`;

// Answers that say the service will never take the event: posting it again cannot help.
const droppingStatuses = new Set([400, 404, 409, 410]);

export interface PromotionTracker {
  record(event: PromotionEvent): Promise<boolean>;
  flush(): Promise<boolean>;
  pending(): PromotionEvent[];
}

export interface PromotionTrackerOptions {
  storage?: QueueStorage;
  post?: (event: PromotionEvent) => Promise<Response>;
}

export function createPromotionTracker(options: PromotionTrackerOptions = {}): PromotionTracker {
  const storage = options.storage ?? pageQueueStorage;
  const post =
    options.post ?? ((event: PromotionEvent) => postJsonWithTimeout(serviceEndpoints.promotionEvents.path, event, promotionLimits.postTimeoutMs));
  const sent = new Set<string>();
  // After the first write the copy in memory is the queue; storage failures then cost nothing.
  let own: PromotionEvent[] | null = null;
  let running: Promise<boolean> | null = null;

  const queue = (): PromotionEvent[] => own ?? parsePromotionQueue(safeRead(storage));
  const save = (events: PromotionEvent[]) => {
    own = events;
    try {
      if (events.length === 0) storage.remove();
      else storage.write(JSON.stringify(events));
    } catch {
      // The copy in memory still drives this page load.
    }
  };

  const runFlush = async (): Promise<boolean> => {
    for (;;) {
      const events = queue();
      const first = events[0];
      if (!first) return true;
      let status: number;
      try {
        status = (await post(first)).status;
      } catch {
        return false;
      }
      if (!(status >= 200 && status < 300) && !droppingStatuses.has(status)) return false;
      sent.add(eventKey(first));
      save(queue().filter((event) => eventKey(event) !== eventKey(first)));
    }
  };

  const flush = () => {
    if (!running) {
      running = runFlush()
        .catch(() => false)
        .finally(() => {
          running = null;
        });
    }
    return running;
  };

  return {
    record(event) {
      const events = queue();
      if (!sent.has(eventKey(event)) && !events.some((queued) => eventKey(queued) === eventKey(event))) {
        save([...events, { attributionId: event.attributionId, type: event.type }].slice(-promotionLimits.queueSize));
      }
      const flushing = flush();
      return new Promise<boolean>((resolve) => {
        const timer = setTimeout(() => resolve(false), promotionLimits.recordSettleMs);
        void flushing.then((result) => {
          clearTimeout(timer);
          resolve(result);
        });
      });
    },
    flush,
    pending: () => queue(),
  };
}

function safeRead(storage: QueueStorage): string | null {
  try {
    return storage.read();
  } catch {
    return null;
  }
}

// One tracker per page.
export const promotionTracker: PromotionTracker = createPromotionTracker();

// --- Page state --------------------------------------------------------------------------

export interface PromotionsState {
  recommendationPlacements: PromotionPlacement[];
  feedPlacements: PromotionPlacement[];
  refreshCounter: number;
  // The anchor part of the last placement request; a change empties both lists at once.
  requestAnchor: string | null;
  requestKey: string | null;
  // Shelf id + ":" + plug-in id → the placement a Discover card shows now; only these count.
  cardPlacements: Record<string, PromotionPlacement>;
}

export function createPromotionsState(): PromotionsState {
  return { recommendationPlacements: [], feedPlacements: [], refreshCounter: 0, requestAnchor: null, requestKey: null, cardPlacements: {} };
}

// The attribution id of the placement a Discover card holds for the plug-in right now, if any.
export function shownPlacementAttribution(app: AppState, pluginId: string): string | null {
  return Object.values(app.promotions.cardPlacements).find((placement) => placement.plugin.id === pluginId)?.attributionId ?? null;
}

// Answers true when the queue of promotion events was emptied.
export async function flushPromotionEvents(_app: AppState): Promise<boolean> {
  return promotionTracker.flush();
}

export function advancePromotionRefresh(app: AppState): void {
  app.promotions.refreshCounter += 1;
}

export function recordPromotionEvent(event: PromotionEvent): Promise<boolean> {
  return promotionTracker.record(event);
}

export function clearPlacements(app: AppState): void {
  if (app.promotions.recommendationPlacements.length > 0) app.promotions.recommendationPlacements = [];
  if (app.promotions.feedPlacements.length > 0) app.promotions.feedPlacements = [];
  if (Object.keys(app.promotions.cardPlacements).length > 0) app.promotions.cardPlacements = {};
  app.promotions.requestAnchor = null;
  app.promotions.requestKey = null;
}

async function requestPlacements(kind: string, anchorId: string | null, excludedIds: readonly string[]): Promise<PromotionPlacement[]> {
  const query = new URLSearchParams({
    placement: kind,
    sessionId: pageSessionId,
    excludedIds: excludedIds.slice(0, promotionLimits.excludedIdsSent).join(','),
  });
  if (anchorId !== null) query.set('anchorPluginId', anchorId);
  try {
    const response = await fetchWithTimeout(`${serviceEndpoints.placements.path}?${query}`, promotionLimits.placementTimeoutMs);
    if (!response.ok) return [];
    const body = (await response.json()) as { placements?: unknown } | null;
    const list = body && Array.isArray(body.placements) ? (body.placements as PromotionPlacement[]) : [];
    return list
      .filter((p) => p && p.placement === kind && typeof p.attributionId === 'string' && typeof p.plugin?.id === 'string' && p.plugin.id !== '')
      .map((p) => ({ ...p, plugin: untrackedListing(p.plugin) }));
  } catch {
    return [];
  }
}

// Called whenever the anchor, the refresh counter, the home or the online state changes.
export async function refreshPlacements(
  app: AppState,
  anchorId: string | null,
  homeShown: boolean,
  online: boolean,
  installedOrQueuedIds: readonly string[],
): Promise<void> {
  const state = app.promotions;
  if (!homeShown || !online) {
    clearPlacements(app);
    return;
  }
  const anchorPart = anchorId ?? 'general';
  const key = `${anchorPart}:${state.refreshCounter}`;
  if (key === state.requestKey) return;
  if (anchorPart !== state.requestAnchor) {
    state.recommendationPlacements = [];
    state.feedPlacements = [];
  }
  state.requestAnchor = anchorPart;
  state.requestKey = key;
  const [recommendation, feed] = await Promise.all([
    anchorId === null ? Promise.resolve([]) : requestPlacements('manager-recommendation', anchorId, installedOrQueuedIds),
    requestPlacements('manager-feed', anchorId, installedOrQueuedIds),
  ]);
  if (state.requestKey !== key) return;
  state.recommendationPlacements = recommendation;
  state.feedPlacements = feed;
}

export function placementKey(shelfId: string, pluginId: string): string {
  return `${shelfId}:${pluginId}`;
}
