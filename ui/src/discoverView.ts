// Discover view state and actions. Minimal so far: the query the first catalog search uses.
import type { AppState } from './appState';
import { search, type CatalogQuery } from './catalogClient';

export interface DiscoverViewState {
  searchText: string;
  category: string;
  oneClickOnly: boolean;
  selectedIds: string[];
  quickViewId: string | null;
  homeScrollTop: number;
}

export function createDiscoverViewState(): DiscoverViewState {
  return { searchText: '', category: 'All', oneClickOnly: true, selectedIds: [], quickViewId: null, homeScrollTop: 0 };
}

export function currentCatalogQuery(app: AppState): CatalogQuery {
  return { q: app.discoverView.searchText, category: app.discoverView.category, oneClick: app.discoverView.oneClickOnly };
}

// Typing waits 140 ms after the last key before asking; clearing the box asks at once.
export const searchDelayMs = 140;

export function changeSearchText(app: AppState, text: string): void {
  if (text === app.discoverView.searchText) return;
  app.discoverView.searchText = text;
  search(app, currentCatalogQuery(app), text === '' ? 0 : searchDelayMs);
}
