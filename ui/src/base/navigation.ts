// Which view the page shows. The shell watches the view and does what leaving one and
// entering another takes, so any concern may ask for a view without knowing the others.
import type { AppState } from '../shell/appState';

export type ViewKey = 'discover' | 'library' | 'scan' | 'folders' | 'downloads' | 'install' | 'setups' | 'settings';

export const viewKeys: readonly ViewKey[] = [
  'discover',
  'library',
  'scan',
  'folders',
  'downloads',
  'install',
  'setups',
  'settings',
];

export function viewHeading(app: AppState, view: ViewKey = app.shell.view): string {
  switch (view) {
    case 'discover':
      return app.termsGate.firstDiscoverMode ? 'Find your plugin' : 'Discover free plugins';
    case 'library':
      return 'My plugins';
    case 'scan':
      return 'Add a plugin folder';
    case 'folders':
      return 'My folders';
    case 'downloads':
      return 'Downloads';
    case 'install':
      return app.installPage.listing?.name || 'Install a plugin';
    case 'setups':
      return 'Share My Setup';
    case 'settings':
      return 'Settings';
  }
}

export function showView(app: AppState, view: ViewKey): void {
  app.shell.view = view;
}
