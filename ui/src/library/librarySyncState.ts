// The connected library's state: made with the root state at the start, while its reports and its
// identity's workflows load after the first view.
import { markRaw } from 'vue';

export interface IdentityStore {
  id: string | null;
  pending: Promise<string> | null;
}

// Work in flight, kept out of the reactive state.
export interface SyncBookkeeping {
  identity: IdentityStore;
  inFlight: Set<Promise<unknown>>;
  snapshotChain: Promise<void>;
  installFlush: Promise<boolean> | null;
  outcomeFlush: Promise<void> | null;
}

export interface LibrarySyncState {
  libraryResetRunning: boolean;
  work: SyncBookkeeping;
}

export function createLibrarySyncState(): LibrarySyncState {
  return {
    libraryResetRunning: false,
    work: markRaw({
      identity: { id: null, pending: null },
      inFlight: new Set(),
      snapshotChain: Promise.resolve(),
      installFlush: null,
      outcomeFlush: null,
    }),
  };
}
