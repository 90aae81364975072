// Install queue. Minimal so far: the queue state and the entry points the shell calls.
import type { AppState } from './appState';

export interface InstallQueueItem {
  id: string;
  state: string;
  [key: string]: unknown;
}

export interface InstallQueueState {
  items: InstallQueueItem[];
  runnerRunning: boolean;
}

export function createInstallQueueState(): InstallQueueState {
  return { items: [], runnerRunning: false };
}

export function restoreInstallQueue(_app: AppState): void {}

export function runInstallQueue(_app: AppState): void {}

// The activity strip is showing across the top of the main column.
export function queueActivityVisible(_app: AppState): boolean {
  return false;
}
