// Discover view state and actions. Minimal so far: the query the first catalog search uses.
import type { AppState } from './appState';
import type { CatalogQuery } from './catalogClient';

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
