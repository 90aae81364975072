// Library identity and sync reporting. Minimal so far: the entry points the shell calls.
import type { AppState } from './appState';

export interface LibrarySyncState {
  libraryResetRunning: boolean;
}

export function createLibrarySyncState(): LibrarySyncState {
  return { libraryResetRunning: false };
}

// Resolves once the anonymous library id is known.
export async function libraryIdentityReady(_app: AppState): Promise<void> {}

export async function flushPackageOutcomes(_app: AppState): Promise<void> {}

export async function retryLibraryDeletions(_app: AppState): Promise<void> {}
