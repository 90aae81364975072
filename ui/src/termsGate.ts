// Terms and first-run gates. Minimal so far: the first-run flags the shell reads; the terms
// dialog's workflow follows.
import type { AppState } from './appState';
import { readStored, storageKeys } from './storageKeys';

export interface TermsGateState {
  firstDiscoverMode: boolean;
  verifiedPluginSeen: boolean;
  connectedLibraryActive: boolean;
  termsDialogOpen: boolean;
  termsDialogAsking: boolean;
}

export function createTermsGateState(): TermsGateState {
  const present = (key: string) => readStored(key) !== null;
  return {
    firstDiscoverMode:
      !present(storageKeys.firstDiscoverShown) &&
      !present(storageKeys.firstVerifiedPlugin) &&
      !present(storageKeys.connectedLibraryAgreement),
    verifiedPluginSeen: present(storageKeys.firstVerifiedPlugin),
    connectedLibraryActive: false,
    termsDialogOpen: false,
    termsDialogAsking: false,
  };
}

// Leaving Discover ends the first-run mode for the rest of the page's life.
export function endFirstDiscoverMode(app: AppState): void {
  app.termsGate.firstDiscoverMode = false;
}

export async function ensureTermsAccepted(_app: AppState): Promise<boolean> {
  return false;
}

export function closeTermsDialog(app: AppState, _agreed = false): void {
  app.termsGate.termsDialogOpen = false;
  app.termsGate.termsDialogAsking = false;
}
