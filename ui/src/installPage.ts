// Install page and Downloads view. Minimal so far: the page's heading and the hooks the shell
// calls.
import type { AppState } from './appState';
import type { CatalogListing } from './catalogClient';

// The install page's own install and the success notice after any install.
export interface PageInstallStatus {
  pluginId: string;
  pluginName: string;
  state: 'installing' | 'installed' | 'failed';
  message: string;
}

export interface InstallPageState {
  listing: CatalogListing | null;
  generation: number;
  installStatus: PageInstallStatus | null;
  // Id of the install queue item the page shows, or null.
  shownQueueItemId: string | null;
}

export function createInstallPageState(): InstallPageState {
  return { listing: null, generation: 0, installStatus: null, shownQueueItemId: null };
}

// What a plug-in link asks of the install page.
export interface PluginLinkRequest {
  slug: string;
  campaign: string | null;
  packageId: string | null;
  fromBackup: boolean;
  // False once a newer link or a blank install page took over: drop every later result.
  isCurrent: () => boolean;
}

// Opens the install page for a plug-in link; the router has shown the install view and owns
// the failure text. Minimal so far: the page forgets what it showed and waits for the
// application version and the first loads; loading the manifest and choosing the version are
// still to come.
export async function openPluginFromLink(app: AppState, request: PluginLinkRequest): Promise<void> {
  app.installPage.listing = null;
  await app.shell.versionQuestionSettled;
  if (!request.isCurrent()) return;
  await app.shell.firstLoadsSettled;
}

// Leaving the install view forgets its queue item and connection state.
export function leaveInstallPage(app: AppState): void {
  app.installPage.generation += 1;
}

export function clearInstallNoticeTimer(_app: AppState): void {}

// Forgets everything the page prepared. Minimal so far.
export function resetInstallPage(app: AppState): void {
  app.installPage.generation += 1;
}

// The install page for a ZIP the user picks. Minimal so far.
export function openBlankInstallPage(app: AppState): void {
  app.installPage.shownQueueItemId = null;
  resetInstallPage(app);
  app.shell.view = 'install';
}

// The success notice after any install. Minimal so far.
export function showInstalledNotice(app: AppState, listing: CatalogListing): void {
  app.installPage.installStatus = {
    pluginId: listing.id,
    pluginName: listing.name,
    state: 'installed',
    message: `${listing.name} installed successfully.`,
  };
}

// The steps after a verified install. Minimal so far: the success notice.
export async function finishInstall(app: AppState, listing: CatalogListing, _onInstallPage: boolean): Promise<void> {
  showInstalledNotice(app, listing);
}
