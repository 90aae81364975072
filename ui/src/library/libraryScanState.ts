// The library's state and the watch that moves its generation when the connected folders change:
// both belong to the start, while the scans and the rows load with their first use.
import { markRaw, watch, type WatchStopHandle } from 'vue';
import type { AppState } from '../shell/appState';
import type { InventoryIndexEntry } from '../catalog/catalogClient';
import type { LibraryIssue, PluginEntry } from '../base/hostRecords';
import { connectedFoldersOf, pathCompareKey } from './pluginFolders';
import type { LibraryFilter } from './libraryScan';

export function connectedFoldersKey(folders: readonly { path: string }[]): string {
  return JSON.stringify(folders.map((folder) => pathCompareKey(folder.path)).sort());
}

// Bookkeeping of the running refresh; kept out of the reactive state (promises are not shown).
export interface RefreshBookkeeping {
  running: Promise<void> | null;
  scannedPaths: string[];
  rerunRequested: boolean;
  // Resolves true when the newest scan's matching results are ready, false when it ended without them.
  results: Promise<boolean> | null;
}

export interface LibraryScanState {
  inventory: PluginEntry[];
  libraryIssues: LibraryIssue[];
  scanRunning: boolean;
  scanStatus: string;
  recognitionIndex: InventoryIndexEntry[];
  libraryGeneration: number;
  scanViewFormat: 'Vst2' | 'Vst3' | 'Clap';
  libraryFilter: LibraryFilter;
  libraryFormatFilter: string;
  librarySearch: string;
  librarySortDescending: boolean;
  expandedRowKey: string | null;
  refresh: RefreshBookkeeping;
}

export function createLibraryScanState(): LibraryScanState {
  return {
    inventory: [],
    libraryIssues: [],
    scanRunning: false,
    scanStatus: '',
    recognitionIndex: [],
    libraryGeneration: 0,
    scanViewFormat: 'Vst3',
    libraryFilter: 'all',
    libraryFormatFilter: 'All',
    librarySearch: '',
    librarySortDescending: false,
    expandedRowKey: null,
    refresh: markRaw({ running: null, scannedPaths: [], rerunRequested: false, results: null }),
  };
}

// The generation moves the moment the set of connected folders changes, so a scan of the old set stops
// before its next step and the running refresh makes one more pass.
export function watchLibraryGeneration(app: AppState): WatchStopHandle {
  return watch(
    () => connectedFoldersKey(connectedFoldersOf(app)),
    () => {
      app.libraryScan.libraryGeneration += 1;
      if (app.libraryScan.refresh.running) app.libraryScan.refresh.rerunRequested = true;
    },
    { flush: 'sync' },
  );
}
