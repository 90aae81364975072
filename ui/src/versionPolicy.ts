// Version policy and self-update. Minimal so far: the state and the entry points the shell
// calls; the policy request, the gate and the update dialog follow.
import type { AppState } from './appState';

export interface VersionPolicy {
  updateAvailable?: boolean;
  requirement?: string;
  latestVersion?: string;
  blockScope?: 'all-installs' | 'catalog-downloads';
  requiredAfter?: string;
  manualDownloadUrl?: string;
  [key: string]: unknown;
}

export interface VersionPolicyState {
  managerVersion: string;
  versionPolicy: VersionPolicy | null;
  policyChecking: boolean;
  updateDialogOpen: boolean;
  updateDismissed: boolean;
  updateInstalling: boolean;
  updateProgress: number;
  updateStatus: string;
  updateError: string;
}

export const initialManagerVersion = '0.1.0';

export function createVersionPolicyState(): VersionPolicyState {
  return {
    managerVersion: initialManagerVersion,
    versionPolicy: null,
    policyChecking: false,
    updateDialogOpen: false,
    updateDismissed: false,
    updateInstalling: false,
    updateProgress: 0,
    updateStatus: '',
    updateError: '',
  };
}

export function updateRequired(app: AppState): boolean {
  return app.versionPolicy.versionPolicy?.requirement === 'required';
}

export async function checkVersionPolicy(_app: AppState, _manual = false): Promise<void> {}

export function openUpdateDialog(app: AppState): void {
  app.versionPolicy.updateDismissed = false;
  app.versionPolicy.updateDialogOpen = true;
}

export function dismissUpdateDialog(app: AppState): void {
  if (!updateRequired(app)) app.versionPolicy.updateDismissed = true;
  app.versionPolicy.updateDialogOpen = false;
}
