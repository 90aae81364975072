// Settings and maintenance: the figures of the program's private storage, the confirmed
// clean-ups, and the privacy-safe diagnostics export.
import type { AppState } from '../shell/appState';
import { failureText, invokeHost, saveDialog } from '../base/bridge';
import type { MaintenanceStatus, SupportDiagnostics } from '../base/hostRecords';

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

// Bytes, kilobytes or megabytes with one decimal; there is no larger unit.
export function formatByteSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1_048_576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

export interface MaintenanceFigure {
  value: string;
  label: string;
}

export function maintenanceFigures(status: MaintenanceStatus | null): MaintenanceFigure[] {
  return [
    { value: formatByteSize(status?.staging_bytes ?? 0), label: 'Private staging' },
    { value: String(status?.staging_files ?? 0), label: 'Staged files' },
    { value: formatByteSize(status?.backup_bytes ?? 0), label: 'Restorable backups' },
    { value: String(status?.backup_transactions ?? 0), label: 'Backup transactions' },
  ];
}

export function lastReportLine(diagnostics: SupportDiagnostics): string {
  return (
    `Last report: Kestrelbloom ${diagnostics.app_version} · ${diagnostics.inventory_count} inventory records · ` +
    `${diagnostics.history_count} history records.`
  );
}

// "Installed version …" with the update state after it.
export function managerUpdateLine(app: AppState): string {
  const state = app.versionPolicy;
  let status = 'Up to date';
  if (state.versionPolicy?.updateAvailable) status = `Version ${state.versionPolicy.latestVersion} is available`;
  else if (state.policyChecking) status = 'Checking for updates…';
  return `Installed version ${state.managerVersion} · ${status}`;
}

// The update error of the last check, else its status text; empty when neither.
export function lastCheckLine(app: AppState): string {
  const text = app.versionPolicy.updateError || app.versionPolicy.updateStatus;
  return text ? `Last check: ${text}` : '';
}

// A failure is the caller's: the start-up catches its own, "Refresh" keeps the old figures.
export async function refreshMaintenanceStatus(app: AppState): Promise<void> {
  app.settings.maintenanceStatus = await invokeHost<MaintenanceStatus>('maintenance_status');
}

export function refreshMaintenanceQuietly(app: AppState): void {
  void refreshMaintenanceStatus(app).catch(() => undefined);
}

export async function runStagingCleanup(app: AppState): Promise<void> {
  try {
    const removed = await invokeHost<number>('clean_staging', { confirmed: app.settings.confirmStagingCleanup });
    app.settings.settingsMessage = `Removed ${formatByteSize(removed)} of private staging files.`;
    app.settings.confirmStagingCleanup = false;
    refreshMaintenanceQuietly(app);
  } catch (error) {
    app.settings.settingsMessage = failureText(error);
  }
}

export async function runBackupPrune(app: AppState): Promise<void> {
  try {
    const removed = await invokeHost<number>('prune_undone_backups', { confirmed: app.settings.confirmBackupPrune });
    app.settings.settingsMessage = `Removed ${formatByteSize(removed)} of backups from transactions already undone.`;
    app.settings.confirmBackupPrune = false;
    refreshMaintenanceQuietly(app);
  } catch (error) {
    app.settings.settingsMessage = failureText(error);
  }
}

export const diagnosticsSaveOptions = {
  title: 'Save Kestrelbloom support diagnostics',
  defaultPath: 'kestrelbloom-diagnostics.json',
  filters: [{ name: 'JSON', extensions: ['json'] }],
};

export async function runDiagnosticsExport(app: AppState): Promise<void> {
  try {
    app.settings.lastDiagnostics = await invokeHost<SupportDiagnostics>('support_diagnostics');
    const destination = await saveDialog(diagnosticsSaveOptions);
    if (destination === null) return;
    await invokeHost<void>('export_support_diagnostics', { destination });
    app.settings.settingsMessage = 'Privacy-safe diagnostics exported.';
  } catch (error) {
    app.settings.settingsMessage = failureText(error);
  }
}

export const interruptedInstallAlert =
  'An installation was interrupted. Do not retry blindly. Review My plugins and the chosen destination first; export diagnostics if you need help.';
