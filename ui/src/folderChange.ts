// Folder change flow. Minimal so far: whether a plan is shown over the view.
import type { AppState } from './appState';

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
