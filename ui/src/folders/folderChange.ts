// Folder change: pointing a connected format at a new folder, with or without the files of the
// managed installs. The host previews and saves a plan; the dialog chooses how to apply it.
import type { AppState } from '../shell/appState';
import { invokeHost, openDialog } from '../base/bridge';
import { fetchCatalogManifest } from '../catalog/catalogClient';
import { errorText, findProtectedPaths, runElevatedRemoval } from '../install/elevatedClient';
import type { DestinationProfile, InstallationRecord } from '../base/hostRecords';
import { rereadChoiceFolders } from '../install/installPage';
import { runInstallQueue } from '../install/installQueue';
import { refreshLibrary } from '../library/libraryScan';
import { ensureRestorePin, libraryWorkRunning, managedRecordsOf, reloadInstallHistory } from '../myPlugins/packageBackups';
import type { CatalogManifest } from '../library/packageModel';
import { folderChoiceInfo, normalizeProfiles, pathCompareKey } from '../library/pluginFolders';

export { createFolderChangeState, type FolderChangeState } from './folderChangeState';

export type FolderChangeMode = 'move-managed' | 'future-only';

export interface FolderChangePlugin {
  plugin_id: string;
  name: string;
  file_count: number;
}

export interface FolderChangePlan {
  plan_id: string;
  profile_id: string;
  source_path: string;
  destination_path: string;
  format: string;
  plugins: FolderChangePlugin[];
  needs_backup_plugins: string[];
  file_count: number;
  total_bytes: number;
  retained_file_count: number;
  can_move: boolean;
  blockers: string[];
  warnings: string[];
  // The digest of the saved plan, which a request to the administrator helper names it by.
  plan_sha256?: string;
}

export interface FolderChangeResult {
  profiles: DestinationProfile[];
  moved_files: number;
  retained_source_files: number;
  source_retained: boolean;
  warnings: string[];
}

export const folderChangeTexts = {
  reviewing: 'Reviewing recorded installs in the selected folder…',
  elevationRequired: 'ELEVATION_REQUIRED: This folder change needs Windows administrator permission.',
  applyFailureSuffix:
    ' Review the folders before trying again. Cancel and choose Change folder again if the preview is out of date.',
  prepareFailureSuffix: ' Existing files were not moved.',
  otherPlugin: 'The restore package did not match the managed plugin.',
  historyChanged: 'The installation history changed. Cancel and review the folder change again.',
  saved: 'New install folder saved. ',
  doneByWindows:
    'Windows completed the requested move. Any files remaining in the original location were left there; keep that location in your DAW’s search paths if you still use them. ',
  leftBehind:
    'Files left in the original location were not moved; keep that location in your DAW’s search paths if you still use them. ',
  rescan: ' Update your DAW’s plugin folders and rescan.',
  futureOnly:
    'New install folder saved. Existing plugin files were left untouched. Keep the old location in your DAW’s search paths if you still use those plugins. You can switch back from Previous locations.',
  finishing: 'Finishing the interrupted folder move with Windows administrator permission…',
  finished:
    'The interrupted folder move was completed with Windows administrator permission. Review your saved folders, then update your DAW’s plugin folders and rescan.',
} as const;

export const dialogTexts = {
  closeDaw: 'Close your DAW before moving plugins. You may need to update its plugin search folders and rescan afterward.',
  futureOnlyDetail:
    'Leave every installed file where it is and disconnect the old folder. You can switch back later from Previous locations.',
  noMovable: 'No movable Kestrelbloom installs were found here. Changing the saved folder leaves all existing files untouched.',
  prepareLead:
    'To bring these installs safely, first save their reviewed restore packages on this device. This downloads private backup ZIPs and checks that your installed files still match. It does not move or delete installed files.',
  retained:
    'Other files will remain in the original folder. That location stays saved but disconnected. Keep it in your DAW’s search paths if you still use the plugins left there.',
  confirmMove: 'I reviewed these plugins and folders and want Kestrelbloom to move the listed files.',
  confirmFutureOnly: 'Use this new folder and leave my existing files untouched.',
} as const;

export function initialMode(plan: Pick<FolderChangePlan, 'can_move' | 'file_count'>): FolderChangeMode {
  return plan.can_move && plan.file_count > 0 ? 'move-managed' : 'future-only';
}

export function moveOptionDetail(plan: Pick<FolderChangePlan, 'plugins' | 'file_count'>): string {
  const count = plan.plugins.length;
  return `Move ${count} plugin${count === 1 ? '' : 's'} · ${plan.file_count} recorded files, including supporting files. Other plugins stay in their current location.`;
}

export function primaryLabel(mode: FolderChangeMode, busy: boolean, busyLabel: string): string {
  if (busy) return busyLabel || 'Changing folder…';
  return mode === 'move-managed' ? 'Move plugins and change folder' : 'Change folder only';
}

export function folderChangeDialogOpen(app: AppState): boolean {
  return app.folderChange.folderChangePlan !== null;
}

export function pickerTitle(format: string): string {
  return `Choose the new ${format.toUpperCase()} folder`;
}

// The notice My folders shows after an applied change.
export function appliedNotice(mode: FolderChangeMode, result: FolderChangeResult, doneByWindows: boolean): string {
  if (mode === 'future-only') return folderChangeTexts.futureOnly;
  const moved = doneByWindows
    ? folderChangeTexts.doneByWindows
    : `${result.moved_files} recorded files were brought to the new folder. ` +
      (result.source_retained ? folderChangeTexts.leftBehind : '');
  return folderChangeTexts.saved + moved + result.warnings.join(' ') + folderChangeTexts.rescan;
}

// The completed installs of one plug-in recorded in the plan's old folder or below it.
export function recordsInFolder(history: readonly InstallationRecord[], pluginId: string, folder: string): InstallationRecord[] {
  const root = pathCompareKey(folder);
  return history.filter((record) => {
    if (record.status !== 'completed' || record.plugin_id !== pluginId) return false;
    const key = pathCompareKey(record.destination_root);
    return key === root || key.startsWith(`${root}\\`);
  });
}

function releaseFolderOperation(app: AppState): void {
  if (app.folderChange.folderChangePlan !== null) return;
  app.pluginFolders.folderOperationBusy = false;
  // The install page shows (and would install into) the folders as they are now.
  void rereadChoiceFolders(app).catch(() => false);
  void runInstallQueue(app);
}

async function pickNewFolder(title: string, defaultPath: string | null): Promise<string | null> {
  try {
    return await openDialog(defaultPath ? { directory: true, multiple: false, title, defaultPath } : { directory: true, multiple: false, title });
  } catch (error) {
    if (!defaultPath) throw error;
    return openDialog({ directory: true, multiple: false, title });
  }
}

async function previewChange(app: AppState, profileId: string, newPath: string): Promise<void> {
  app.folderChange.folderChangePlan = await invokeHost<FolderChangePlan>('preview_folder_change', { profileId, newPath });
}

// Choosing another place for a connected folder: the preview and its dialog. The new path is
// asked for with the folder picker when not given.
export async function startFolderChange(app: AppState, profile: DestinationProfile, newPath?: string): Promise<void> {
  const folders = app.pluginFolders;
  const change = app.folderChange;
  if (libraryWorkRunning(app) || (folders.folderPickerBusy && !newPath) || !app.termsGate.connectedLibraryActive) return;
  folders.folderOperationBusy = true;
  folders.folderPickerBusy = true;
  folders.folderNotice = '';
  folders.foldersError = '';
  try {
    let chosen = newPath ?? null;
    if (!chosen) {
      const info = folderChoiceInfo(profile.format, folders.folderSuggestions, []);
      chosen = await pickNewFolder(pickerTitle(profile.format), info.defaultPath);
    }
    if (chosen) {
      change.folderChangeError = '';
      change.folderBusyLabel = folderChangeTexts.reviewing;
      await previewChange(app, profile.id, chosen);
    }
  } catch (error) {
    folders.foldersError = errorText(error);
  } finally {
    folders.folderPickerBusy = false;
    change.folderBusyLabel = '';
    releaseFolderOperation(app);
  }
}

export function cancelFolderChange(app: AppState): void {
  if (app.folderChange.folderChangeApplying) return;
  app.folderChange.folderChangePlan = null;
  releaseFolderOperation(app);
}

async function reloadProfiles(app: AppState): Promise<void> {
  try {
    const list = await invokeHost<DestinationProfile[]>('load_destination_profiles');
    app.pluginFolders.destinationProfiles = normalizeProfiles(list, app.pluginFolders);
  } catch {
    // The list shown stays.
  }
}

async function applyThroughHelper(app: AppState, plan: FolderChangePlan): Promise<FolderChangeResult> {
  await runElevatedRemoval(app, { kind: 'folderChange', planId: plan.plan_id, planSha256: plan.plan_sha256 });
  const profiles = await invokeHost<DestinationProfile[]>('load_destination_profiles');
  return { profiles, moved_files: 0, retained_source_files: 0, source_retained: false, warnings: [] };
}

export async function confirmFolderChange(app: AppState, mode: FolderChangeMode): Promise<void> {
  const change = app.folderChange;
  const plan = change.folderChangePlan;
  if (!plan || change.folderChangeApplying) return;
  change.folderChangeApplying = true;
  change.folderChangeError = '';
  try {
    let result: FolderChangeResult;
    let doneByWindows = false;
    try {
      if (mode === 'move-managed' && (await findProtectedPaths([plan.source_path, plan.destination_path])).some(Boolean)) {
        throw folderChangeTexts.elevationRequired;
      }
      result = await invokeHost<FolderChangeResult>('apply_folder_change', { planId: plan.plan_id, mode, confirmed: true });
    } catch (error) {
      if (mode === 'future-only' || !errorMessage(error).includes('ELEVATION_REQUIRED')) throw error;
      result = await applyThroughHelper(app, plan);
      doneByWindows = true;
    }
    app.pluginFolders.destinationProfiles = normalizeProfiles(result.profiles, app.pluginFolders);
    await reloadInstallHistory(app);
    change.folderChangePlan = null;
    app.pluginFolders.folderNotice = appliedNotice(mode, result, doneByWindows);
    await refreshLibrary(app, { switchView: false, force: true });
  } catch (error) {
    change.folderChangeError = errorText(error) + folderChangeTexts.applyFailureSuffix;
    await reloadProfiles(app);
    await reloadInstallHistory(app);
  } finally {
    change.folderChangeApplying = false;
    releaseFolderOperation(app);
  }
}

function errorMessage(error: unknown): string {
  if (typeof error === 'string') return error;
  return error instanceof Error ? error.message : String(error);
}

// The plan id of a move in protected folders that was interrupted and that only the
// administrator helper may finish, as the host names it when it refuses to load the folders.
export function interruptedMovePlanId(text: string): string | null {
  const found = /The folder move ([0-9a-f]{32}) from .* was interrupted, and only Windows administrator permission can finish or undo it\./s.exec(
    text,
  );
  return found ? (found[1] as string) : null;
}

// Until such a move is finished, the folders and the history cannot be loaded: the helper, which
// has the rights, recovers it: it applies the saved plan again or rolls the move back.
export async function finishInterruptedMove(app: AppState, planId: string): Promise<void> {
  const folders = app.pluginFolders;
  if (libraryWorkRunning(app)) return;
  folders.folderOperationBusy = true;
  folders.foldersError = '';
  folders.folderNotice = '';
  app.folderChange.folderBusyLabel = folderChangeTexts.finishing;
  let failure = '';
  try {
    await runElevatedRemoval(app, { kind: 'folderChange', planId });
  } catch (error) {
    failure = errorText(error);
  }
  try {
    const profiles = await invokeHost<DestinationProfile[]>('load_destination_profiles');
    const history = await invokeHost<InstallationRecord[]>('load_install_history');
    folders.destinationProfiles = normalizeProfiles(profiles, folders);
    app.packageBackups.installHistory = history;
    if (interruptedMovePlanId(app.shell.pageError) === planId) app.shell.pageError = '';
    // A refused or rolled-back request still reloads, so the page shows where the plugins are,
    // but the move was not completed: its sentence is what the user reads.
    if (failure) folders.foldersError = failure;
    else folders.folderNotice = folderChangeTexts.finished;
    await refreshLibrary(app, { switchView: false, force: true });
  } catch (error) {
    folders.foldersError = failure || errorText(error);
  } finally {
    app.folderChange.folderBusyLabel = '';
    releaseFolderOperation(app);
  }
}

// Saves the restore packages the plan asks for, then previews the same change again.
export async function prepareRestorePackages(app: AppState): Promise<void> {
  const change = app.folderChange;
  const plan = change.folderChangePlan;
  if (!plan || change.folderChangeApplying) return;
  change.folderChangeApplying = true;
  change.folderChangeError = '';
  try {
    for (const pluginId of plan.needs_backup_plugins) {
      const name = plan.plugins.find((plugin) => plugin.plugin_id === pluginId)?.name ?? 'managed plugin';
      change.folderBusyLabel = `Preparing restore package for ${name}…`;
      const manifest = (await fetchCatalogManifest(app, pluginId)) as unknown as CatalogManifest;
      if (manifest.pluginId !== pluginId) throw new Error(folderChangeTexts.otherPlugin);
      const records = recordsInFolder(app.packageBackups.installHistory, pluginId, plan.source_path);
      if (records.length === 0) throw new Error(folderChangeTexts.historyChanged);
      const recordEntries = records.flatMap((record) =>
        record.copied.map((file) => ({ path: `${record.destination_root}/${file}`, format: 'Unknown' as const, architecture: 'Unknown' as const })),
      );
      const scanned = app.libraryScan.inventory.filter((entry) => entry.catalog_id === pluginId);
      for (const record of managedRecordsOf({ catalogId: pluginId, entries: recordEntries, transactions: records })) {
        await ensureRestorePin(app, pluginId, manifest, scanned, record);
      }
    }
    await previewChange(app, plan.profile_id, plan.destination_path);
  } catch (error) {
    change.folderChangeError = errorText(error) + folderChangeTexts.prepareFailureSuffix;
  } finally {
    change.folderChangeApplying = false;
    change.folderBusyLabel = '';
  }
}
