// Share My Setup and comparison batches. Minimal so far: the list the start-up rebuilds.
import type { AppState } from './appState';

export interface SharedPlugin {
  id: string;
  name: string;
}

export interface ShareSetupState {
  sharedPluginList: SharedPlugin[];
}

export function createShareSetupState(): ShareSetupState {
  return { sharedPluginList: [] };
}

export function rebuildSharedPluginList(_app: AppState): void {}
