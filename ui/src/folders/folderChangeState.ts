// The folder change's state: made with the root state at the start, while the change and its
// dialog load with their first use.
import type { FolderChangePlan } from './folderChange';

export interface FolderChangeState {
  folderChangePlan: FolderChangePlan | null;
  folderChangeApplying: boolean;
  folderChangeError: string;
  folderBusyLabel: string;
}

export function createFolderChangeState(): FolderChangeState {
  return { folderChangePlan: null, folderChangeApplying: false, folderChangeError: '', folderBusyLabel: '' };
}
