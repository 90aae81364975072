// Discovery client and library recommendations. Minimal so far.
import type { AppState } from './appState';
import type { CatalogListing } from './catalogClient';

export interface DiscoveryState {
  popular: CatalogListing[];
  recommendations: CatalogListing[];
}

export function createDiscoveryState(): DiscoveryState {
  return { popular: [], recommendations: [] };
}

// Aborts every discovery request in flight.
export function cancelDiscovery(_app: AppState): void {}
