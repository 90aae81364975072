// Package backups and managed removal. Minimal so far: the history and backup inventory the
// start-up loads.
import type { AppState } from './appState';
import type { InstallationRecord, PackageBackupSummary } from './hostRecords';

export interface PackageBackupsState {
  installHistory: InstallationRecord[];
  backupInventory: PackageBackupSummary[];
}

export function createPackageBackupsState(): PackageBackupsState {
  return { installHistory: [], backupInventory: [] };
}

// Swallows its own failure.
export async function refreshBackupInventory(_app: AppState): Promise<void> {}
