// Share My Setup's state and the list of recognised plug-ins it would share, which the start-up
// rebuilds after its first loads; the view's workflows load with the view or a link.
import type { AppState } from '../shell/appState';
import type { PluginEntry } from '../base/hostRecords';
import type { InstallCohort } from '../install/installQueue';
import type { SharedCollection } from './shareSetup';

export interface SharedPlugin {
  pluginId: string;
  name: string;
}

export interface ShareSetupState {
  sharedPluginList: SharedPlugin[];
  notice: string;
  createdLink: string;
  pastedLink: string;
  loadedCollection: SharedCollection | null;
  collectionCohort: InstallCohort | null;
  // A request of this view is under way; its buttons wait for it.
  requestRunning: boolean;
}

export function createShareSetupState(): ShareSetupState {
  return {
    sharedPluginList: [],
    notice: '',
    createdLink: '',
    pastedLink: '',
    loadedCollection: null,
    collectionCohort: null,
    requestRunning: false,
  };
}

export function sharedPluginsOf(inventory: readonly PluginEntry[]): SharedPlugin[] {
  const byId = new Map<string, SharedPlugin>();
  for (const entry of inventory) {
    const id = entry.catalog_id;
    if (typeof id !== 'string' || id === '' || byId.has(id)) continue;
    byId.set(id, { pluginId: id, name: entry.catalog_name || entry.display_name });
  }
  return [...byId.values()].sort((a, b) => a.name.localeCompare(b.name));
}

export function rebuildSharedPluginList(app: AppState): void {
  app.shareSetup.sharedPluginList = sharedPluginsOf(app.libraryScan.inventory);
}
