// Install page and Downloads view. Minimal so far: the page's heading and the hooks the shell
// calls.
import type { AppState } from './appState';
import type { CatalogListing } from './catalogClient';

export interface InstallPageState {
  listing: CatalogListing | null;
  generation: number;
}

export function createInstallPageState(): InstallPageState {
  return { listing: null, generation: 0 };
}

// Leaving the install view forgets its queue item and connection state.
export function leaveInstallPage(app: AppState): void {
  app.installPage.generation += 1;
}

export function clearInstallNoticeTimer(_app: AppState): void {}
