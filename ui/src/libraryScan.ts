// Library scanning and My plugins. Minimal so far: the inventory and the refresh entry points.
import type { AppState } from './appState';
import type { LibraryIssue, PluginEntry } from './hostRecords';

export interface LibraryScanState {
  inventory: PluginEntry[];
  libraryIssues: LibraryIssue[];
  scanRunning: boolean;
}

export function createLibraryScanState(): LibraryScanState {
  return { inventory: [], libraryIssues: [], scanRunning: false };
}

export interface RefreshLibraryOptions {
  switchView?: boolean;
  force?: boolean;
  waitForResults?: boolean;
}

// Answers whether the newest scan's matching results became ready.
export async function refreshLibrary(_app: AppState, _options: RefreshLibraryOptions = {}): Promise<boolean> {
  return false;
}

export async function diagnoseLibrary(_app: AppState): Promise<void> {}
