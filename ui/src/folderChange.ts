// Folder change flow. Minimal so far: whether a plan is shown over the view.
import type { AppState } from './appState';
import type { DestinationProfile } from './hostRecords';

export interface FolderChangeState {
  plan: Record<string, unknown> | null;
  folderChangeApplying: boolean;
  folderChangeError: string;
}

export function createFolderChangeState(): FolderChangeState {
  return { plan: null, folderChangeApplying: false, folderChangeError: '' };
}

export function folderChangeDialogOpen(app: AppState): boolean {
  return app.folderChange.plan !== null;
}

// Choosing another place for a connected folder: the preview and its dialog. The new path is
// asked for with the folder picker when not given.
export async function startFolderChange(_app: AppState, _profile: DestinationProfile, _newPath?: string): Promise<void> {}
