// Discover view state and actions: search and filters, the chip strip's drag, quick view and
// multi-select.
import type { AppState } from '../shell/appState';
import { search, type CatalogListing, type CatalogQuery } from '../catalog/catalogClient';
import { randomUuid } from '../base/webService';
import { enqueuePlugin, isInstallActionDisabled, runInstallQueue, type InstallCohort } from '../install/installQueue';
import { knownListings } from './discoverShelves';

export interface ChipDrag {
  pointerId: number | null;
  startX: number;
  startScroll: number;
  dragging: boolean;
}

export interface DiscoverViewState {
  searchText: string;
  category: string;
  oneClickOnly: boolean;
  selectedIds: string[];
  selectedListings: Record<string, CatalogListing>;
  quickViewId: string | null;
  homeScrollTop: number;
  chipDrag: ChipDrag;
}

export function createDiscoverViewState(): DiscoverViewState {
  return {
    searchText: '',
    category: 'All',
    oneClickOnly: true,
    selectedIds: [],
    selectedListings: {},
    quickViewId: null,
    homeScrollTop: 0,
    chipDrag: { pointerId: null, startX: 0, startScroll: 0, dragging: false },
  };
}

export function currentCatalogQuery(app: AppState): CatalogQuery {
  return { q: app.discoverView.searchText, category: app.discoverView.category, oneClick: app.discoverView.oneClickOnly };
}

// Typing waits 140 ms after the last key before asking; clearing the box asks at once.
export const searchDelayMs = 140;
export const dragThresholdPx = 10;

// What the view does with its scrolling content after a change of the query.
export type ScrollAction = 'none' | 'top' | 'restore';

export interface ScrollContent {
  scrollTop: number;
}

const isHomeQuery = (text: string, category: string) => text.trim() === '' && category === 'All';

function applyQuery(
  app: AppState,
  previous: { text: string; category: string },
  content: ScrollContent | null,
): ScrollAction {
  const v = app.discoverView;
  const wasHome = isHomeQuery(previous.text, previous.category);
  const nowHome = isHomeQuery(v.searchText, v.category);
  if (wasHome && !nowHome && content) v.homeScrollTop = content.scrollTop;
  // Every key waits, blanks too, so a word typed letter by letter asks once; emptying the box asks at once.
  const delay = v.searchText !== previous.text && v.searchText !== '' ? searchDelayMs : 0;
  search(app, currentCatalogQuery(app), delay);
  if (!nowHome) return 'top';
  return wasHome ? 'none' : 'restore';
}

export function changeSearchText(app: AppState, text: string, content: ScrollContent | null = null): ScrollAction {
  const v = app.discoverView;
  if (text === v.searchText) return 'none';
  const previous = { text: v.searchText, category: v.category };
  v.searchText = text;
  return applyQuery(app, previous, content);
}

export function chooseCategory(app: AppState, name: string, oneClickOf: (name: string) => boolean, content: ScrollContent | null = null): ScrollAction {
  const v = app.discoverView;
  const previous = { text: v.searchText, category: v.category };
  v.category = name;
  if (name !== 'All' && v.oneClickOnly && !oneClickOf(name)) v.oneClickOnly = false;
  return applyQuery(app, previous, content);
}

export function changeOneClickFilter(app: AppState, on: boolean, content: ScrollContent | null = null): ScrollAction {
  const v = app.discoverView;
  if (on === v.oneClickOnly) return 'none';
  v.oneClickOnly = on;
  return applyQuery(app, { text: v.searchText, category: v.category }, content);
}

// --- Chip strip drag ---------------------------------------------------------------------

export function chipPointerDown(drag: ChipDrag, pointerId: number, button: number, x: number, scrollLeft: number): void {
  if (button !== 0) return;
  drag.pointerId = pointerId;
  drag.startX = x;
  drag.startScroll = scrollLeft;
  drag.dragging = false;
}

// Answers the new scroll offset while dragging, else null. `startedDragging` tells the caller to capture.
export function chipPointerMove(drag: ChipDrag, pointerId: number, x: number): { scrollLeft: number; startedDragging: boolean } | null {
  if (drag.pointerId !== pointerId) return null;
  const moved = x - drag.startX;
  let startedDragging = false;
  if (!drag.dragging) {
    if (Math.abs(moved) < dragThresholdPx) return null;
    drag.dragging = true;
    startedDragging = true;
  }
  return { scrollLeft: drag.startScroll - moved, startedDragging };
}

export function chipPointerEnd(drag: ChipDrag, pointerId: number): boolean {
  if (drag.pointerId !== pointerId) return false;
  drag.pointerId = null;
  return true;
}

// The click that ends a drag only clears the flag; any other click chooses the chip.
export function chipClickChooses(drag: ChipDrag): boolean {
  if (drag.dragging) {
    drag.dragging = false;
    return false;
  }
  return true;
}

// --- Quick view and selection ------------------------------------------------------------

export function openQuickView(app: AppState, pluginId: string): void {
  app.discoverView.quickViewId = pluginId;
}

export function closeQuickView(app: AppState): void {
  app.discoverView.quickViewId = null;
}

export function toggleSelection(app: AppState, listing: CatalogListing): void {
  const v = app.discoverView;
  if (v.selectedIds.includes(listing.id)) {
    v.selectedIds = v.selectedIds.filter((id) => id !== listing.id);
    const { [listing.id]: _dropped, ...rest } = v.selectedListings;
    v.selectedListings = rest;
  } else {
    v.selectedIds = [...v.selectedIds, listing.id];
    v.selectedListings = { ...v.selectedListings, [listing.id]: listing };
  }
}

export { isInstallActionDisabled };

export function selectedListings(app: AppState): CatalogListing[] {
  // Nothing selected needs no look through every known listing (a thousand results, say).
  if (app.discoverView.selectedIds.length === 0) return [];
  const known = knownListings(app);
  return app.discoverView.selectedIds
    .map((id) => known.get(id) ?? app.discoverView.selectedListings[id])
    .filter((listing): listing is CatalogListing => !!listing && !isInstallActionDisabled(app, listing));
}

// Answers the id of the card that should take the focus.
export function clearSelection(app: AppState): string | null {
  const last = app.discoverView.selectedIds.at(-1) ?? null;
  app.discoverView.selectedIds = [];
  app.discoverView.selectedListings = {};
  return last;
}

export function queueListing(app: AppState, listing: CatalogListing): void {
  if (isInstallActionDisabled(app, listing)) return;
  enqueuePlugin(app, listing);
}

// Answers the id of the card that should take the focus.
export function installSelected(app: AppState): string | null {
  const listings = selectedListings(app);
  if (listings.length === 0) return null;
  if (listings.length === 1) {
    enqueuePlugin(app, listings[0]!);
    return listings[0]!.id;
  }
  const cohort: InstallCohort = { id: randomUuid(), source: 'multi-select' };
  for (const listing of listings) enqueuePlugin(app, listing, false, { ...cohort });
  clearSelection(app);
  if (app.installQueue.items.some((item) => item.state === 'queued')) void runInstallQueue(app);
  return listings[0]!.id;
}
