// The package backups' state: made with the root state at the start, while backups and removal
// load with My plugins or their first use.
import type { InstallationRecord, PackageBackupSummary } from '../base/hostRecords';

export interface PackageBackupsState {
  installHistory: InstallationRecord[];
  backupInventory: PackageBackupSummary[];
  backupBusyPlugins: string[];
  backupStatus: Record<string, string>;
  // Numbers the inventory requests; only the newest answer is kept.
  inventoryRequest: number;
  // The last history load failed: `installHistory` is not the host's, and the next refresh loads it again.
  historyLoadFailed: boolean;
}

export function createPackageBackupsState(): PackageBackupsState {
  return {
    installHistory: [],
    backupInventory: [],
    backupBusyPlugins: [],
    backupStatus: {},
    inventoryRequest: 0,
    historyLoadFailed: false,
  };
}
