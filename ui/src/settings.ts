// Settings and maintenance. Minimal so far: the state the start-up fills.
import type { MaintenanceStatus, SupportDiagnostics } from './hostRecords';

export interface SettingsState {
  maintenanceStatus: MaintenanceStatus | null;
  settingsMessage: string;
  lastDiagnostics: SupportDiagnostics | null;
  confirmStagingCleanup: boolean;
  confirmBackupPrune: boolean;
  confirmDisconnect: boolean;
  confirmReset: boolean;
  libraryMessage: string;
}

export function createSettingsState(): SettingsState {
  return {
    maintenanceStatus: null,
    settingsMessage: '',
    lastDiagnostics: null,
    confirmStagingCleanup: false,
    confirmBackupPrune: false,
    confirmDisconnect: false,
    confirmReset: false,
    libraryMessage: '',
  };
}
