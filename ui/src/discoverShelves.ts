// Discover shelves. Minimal so far: the hooks the shell calls when the view changes.
import type { AppState } from './appState';

export interface DiscoverShelvesState {
  anchorIds: string[];
  focusPluginId: string | null;
}

export function createDiscoverShelvesState(): DiscoverShelvesState {
  return { anchorIds: [], focusPluginId: null };
}

// Leaving Discover forgets what only that visit needed.
export function clearDiscoverTransientState(_app: AppState): void {}

// Coming back to Discover: focus the plug-in it should show, or move to the next anchor.
export function restoreDiscoverFocus(_app: AppState): void {}
