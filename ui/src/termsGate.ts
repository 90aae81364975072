// Terms and first-run gates. Minimal so far: the first-run flags the shell reads; the terms
// dialog's workflow follows.
import type { AppState } from './appState';
import { toRaw } from 'vue';
import { invokeHost } from './bridge';
import { readStored, storageKeys, storedValues, writeStored } from './storageKeys';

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

// The gate waiting for the dialog's answer, per page.
const pendingGates = new WeakMap<object, (agreed: boolean) => void>();

// Before the program touches a plug-in folder: an active library, the page's earlier acceptance
// or the installer's record lets the user through; otherwise the dialog asks.
export async function ensureTermsAccepted(app: AppState): Promise<boolean> {
  if (app.termsGate.connectedLibraryActive) return true;
  if (readStored(storageKeys.desktopTerms) === storedValues.accepted) return true;
  // Asked every time: the installer may have recorded acceptance since.
  const installerAccepted = await invokeHost<boolean>('accepted_installer_terms').catch(() => false);
  if (installerAccepted === true) return true;
  return new Promise<boolean>((resolve) => {
    pendingGates.get(toRaw(app.termsGate))?.(false);
    pendingGates.set(toRaw(app.termsGate), resolve);
    app.termsGate.termsDialogAsking = true;
    app.termsGate.termsDialogOpen = true;
  });
}

// Settings' "Terms of Use": the text only, nothing to agree to.
export function showTermsDialog(app: AppState): void {
  app.termsGate.termsDialogAsking = false;
  app.termsGate.termsDialogOpen = true;
}

export function closeTermsDialog(app: AppState, agreed = false): void {
  if (agreed && app.termsGate.termsDialogAsking) writeStored(storageKeys.desktopTerms, storedValues.accepted);
  app.termsGate.termsDialogOpen = false;
  const key = toRaw(app.termsGate);
  const resolve = pendingGates.get(key);
  pendingGates.delete(key);
  resolve?.(agreed);
  app.termsGate.termsDialogAsking = false;
}
