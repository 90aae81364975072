// Catalog client and response cache. Minimal so far: the listing type, the state and the
// entry points the shell calls.
import type { AppState } from './appState';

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
