// The user's plug-in folders: one connected folder per format, kept by the host in destinations.json.
import type { AppState } from '../shell/appState';
import { failureText, invokeHost, openDialog } from '../base/bridge';
import type { DestinationProfile, PluginFolderSuggestion } from '../base/hostRecords';
import { normalizeFormat } from './packageModel';
import { showView } from '../base/navigation';
import { ensureTermsAccepted } from '../terms/termsGate';
import { lazyPart } from '../base/lazyPart';
import { folderEditState, setStartupPart } from '../base/startupState';

// The folder list and its pure rules are needed from the start; the scan and the connected
// library they start load with their first use.
const libraryScan = lazyPart(() => import('./libraryScan'));
const librarySync = lazyPart(() => import('./librarySync'));

export type { DestinationProfile, PluginFolderSuggestion };

export type FolderFormat = 'Vst2' | 'Vst3' | 'Clap';
type ProfileFormat = DestinationProfile['format'];

export interface FolderChoiceInfo {
  format: string;
  path: string;
  defaultPath: string | null;
  title: string;
  description: string;
  saved: boolean;
}

export interface PluginFoldersState {
  destinationProfiles: DestinationProfile[];
  folderSuggestions: PluginFolderSuggestion[];
  foldersViewFormat: string;
  folderNotice: string;
  foldersError: string;
  folderOperationBusy: boolean;
  folderPickerBusy: boolean;
  // The sentence of a failed load of the saved folders; empty once a load succeeded (or before the first).
  // While it is set the list in memory is not the user's, so nothing may be saved or reported from it.
  profilesLoadFailure: string;
}

export function createPluginFoldersState(): PluginFoldersState {
  return {
    destinationProfiles: [],
    folderSuggestions: [],
    foldersViewFormat: 'Vst3',
    folderNotice: '',
    foldersError: '',
    folderOperationBusy: false,
    folderPickerBusy: false,
    profilesLoadFailure: '',
  };
}

export const FOLDERS_NOT_LOADED =
  'Your saved plugin folders could not be loaded, so they cannot be changed yet. Refresh the library to load them again.';

export const FOLDERS_LOADING = 'Your saved plugin folders are still loading. Try again in a moment.';

export const EXTRA_FOLDERS_NOTICE =
  'One connected folder is used per plugin format. Previous extra locations are saved below and their files are untouched. Keep any locations you still use in your DAW’s plugin search paths.';

export function pathCompareKey(path: string): string {
  return path.replace(/\//g, '\\').replace(/\\+/g, '\\').replace(/\\$/, '').toLowerCase();
}

export function folderDisplayName(path: string): string {
  const stripped = path.trim().replace(/[\\/]+$/, '');
  const segments = stripped.split(/[\\/]/).filter((segment) => segment !== '');
  const last = segments[segments.length - 1];
  if (last !== undefined) return last;
  return stripped === '' ? 'Plugin folder' : stripped;
}

// "Vst3", "VST3" and " vst3 " are one format; "Custom" and unknown formats all share "no format".
function sameNormalizedFormat(a: string, b: string): boolean {
  return normalizeFormat(a) === normalizeFormat(b);
}

function hostFormatOf(format: string): ProfileFormat {
  const normalized = normalizeFormat(format);
  return normalized === 'VST3' ? 'Vst3' : normalized === 'CLAP' ? 'Clap' : normalized === 'VST2' ? 'Vst2' : (format as ProfileFormat);
}

export function oneConnectedFolderPerFormat(list: readonly DestinationProfile[]): DestinationProfile[] {
  const profiles = list.map((profile) => ({ ...profile, format: hostFormatOf(profile.format) }));
  for (const format of ['Vst2', 'Vst3', 'Clap']) {
    const ofFormat = profiles.filter((profile) => profile.format === format);
    const keeper =
      ofFormat.find((profile) => profile.enabled && profile.preferred_install) ??
      ofFormat.find((profile) => profile.enabled) ??
      ofFormat.find((profile) => profile.preferred_install) ??
      ofFormat[0];
    for (const profile of ofFormat) {
      if (profile === keeper) {
        profile.preferred_install = true;
      } else {
        profile.enabled = false;
        profile.preferred_install = false;
      }
    }
  }
  return profiles;
}

// Every list from the host passes through here; the notice goes to the folders state when one is given.
export function normalizeProfiles(
  list: readonly DestinationProfile[],
  folders?: Pick<PluginFoldersState, 'folderNotice'>,
): DestinationProfile[] {
  const renamed = list.map((profile) => ({
    ...profile,
    name: folderDisplayName(profile.path),
    preferred_install: profile.preferred_install === true,
  }));
  const profiles = oneConnectedFolderPerFormat(renamed);
  const disconnected = list.some(
    (original) => original.enabled && profiles.find((profile) => profile.id === original.id)?.enabled !== true,
  );
  if (disconnected && folders) folders.folderNotice = EXTRA_FOLDERS_NOTICE;
  return profiles;
}

export function connectedFolders(profiles: readonly DestinationProfile[], libraryActive: boolean): DestinationProfile[] {
  return libraryActive ? profiles.filter((profile) => profile.enabled) : [];
}

export function savedFolderCards(profiles: readonly DestinationProfile[]): DestinationProfile[] {
  return profiles.filter((profile) => profile.preferred_install || (profile.format === 'Custom' && profile.enabled));
}

export function previousLocations(profiles: readonly DestinationProfile[]): DestinationProfile[] {
  const cards = new Set(savedFolderCards(profiles));
  return profiles.filter((profile) => !cards.has(profile));
}

// Finds the preferred folder of a format even while it is disconnected.
export function connectedFolderFor(profiles: readonly DestinationProfile[], format: string): DestinationProfile | null {
  const wanted = format.toLowerCase();
  return savedFolderCards(profiles).find((profile) => profile.format.toLowerCase() === wanted) ?? null;
}

export function folderChoiceInfo(
  format: string,
  suggestions: readonly PluginFolderSuggestion[],
  profiles: readonly DestinationProfile[],
): FolderChoiceInfo {
  const upper = format.trim().toUpperCase();
  const candidates = profiles.filter(
    (profile) => profile.enabled && profile.format.trim().toUpperCase() === upper && profile.path.trim() !== '',
  );
  const connected = candidates.find((profile) => profile.preferred_install) ?? candidates[0] ?? null;
  const suggestion = suggestions.find((item) => item.format.trim().toUpperCase() === upper) ?? null;
  const path = connected?.path ?? suggestion?.path ?? '';
  return {
    format,
    path,
    defaultPath: path === '' ? null : path,
    title: connected ? `Your connected ${upper} folder` : (suggestion?.title ?? `Choose your ${upper} folder`),
    description: connected
      ? 'This is a folder you already connected. Choose it again, or choose a different location used by your DAW.'
      : (suggestion?.description ??
        'If you already have plugins, choose the folder your DAW uses to find them. Selecting a folder does not move any files.'),
    saved: connected !== null,
  };
}

export function formatLabel(format: string): string {
  const upper = format.toUpperCase();
  return upper === 'VST2' || upper === 'VST3' || upper === 'CLAP' ? upper : format;
}

export function folderPickerTitle(format: string): string {
  return `Select your ${formatLabel(format)} plugin folder`;
}

export function makePreferredFolder(profiles: readonly DestinationProfile[], profileId: string): DestinationProfile[] {
  const chosen = profiles.find((profile) => profile.id === profileId);
  if (!chosen) return profiles.map((profile) => ({ ...profile }));
  return profiles.map((profile) =>
    sameNormalizedFormat(profile.format, chosen.format) ? { ...profile, preferred_install: profile.id === profileId } : { ...profile },
  );
}

// The list a connection saves: while the library is inactive, connecting the first folder disconnects every other one.
export function profilesWithConnectedFolder(
  profiles: readonly DestinationProfile[],
  libraryActive: boolean,
  path: string,
  format: FolderFormat,
  makePreferred: boolean,
  nowMs: number,
): { profiles: DestinationProfile[]; profile: DestinationProfile } {
  let working = profiles.map((profile) => ({ ...profile, enabled: libraryActive && profile.enabled }));
  const key = pathCompareKey(path);
  let target = working.find((profile) => profile.format === format && pathCompareKey(profile.path) === key);
  if (!target) {
    target = {
      id: `${format.toLowerCase()}-${nowMs}`,
      name: folderDisplayName(path),
      format,
      path,
      enabled: true,
      preferred_install: !working.some((profile) => sameNormalizedFormat(profile.format, format) && profile.preferred_install),
    };
    working.push(target);
  }
  target.enabled = true;
  const hasEnabledPreferred = working.some((profile) => profile.format === format && profile.enabled && profile.preferred_install);
  if (makePreferred || !hasEnabledPreferred) working = makePreferredFolder(working, target.id);
  const profile = working.find((item) => item.id === target.id) as DestinationProfile;
  return { profiles: working, profile };
}

export function profilesWithToggledFolder(profiles: readonly DestinationProfile[], profileId: string): DestinationProfile[] {
  const current = profiles.find((profile) => profile.id === profileId);
  if (!current) return profiles.map((profile) => ({ ...profile }));
  const working = current.enabled ? profiles.map((profile) => ({ ...profile })) : makePreferredFolder(profiles, profileId);
  return working.map((profile) => (profile.id === profileId ? { ...profile, enabled: !current.enabled } : profile));
}

export function profilesWithoutFolder(profiles: readonly DestinationProfile[], profileId: string): DestinationProfile[] {
  const removed = profiles.find((profile) => profile.id === profileId);
  const rest = profiles.filter((profile) => profile.id !== profileId).map((profile) => ({ ...profile }));
  if (removed?.preferred_install) {
    const next = rest.find((profile) => sameNormalizedFormat(profile.format, removed.format));
    if (next) next.preferred_install = true;
  }
  return rest;
}

// Another enabled folder of the profile's format, whose replacement is a folder change rather than a toggle.
export function otherEnabledFolderOfFormat(profiles: readonly DestinationProfile[], profile: DestinationProfile): DestinationProfile | null {
  const format = profile.format.toLowerCase();
  return profiles.find((item) => item.id !== profile.id && item.enabled && item.format.toLowerCase() === format) ?? null;
}

// ---- Workflows ----

export function connectedFoldersOf(app: AppState): DestinationProfile[] {
  return connectedFolders(app.pluginFolders.destinationProfiles, app.termsGate.connectedLibraryActive);
}

// A list the host gave: it replaces the one in memory and lifts a failed load's refusal.
export function acceptLoadedProfiles(app: AppState, list: DestinationProfile[]): void {
  app.pluginFolders.destinationProfiles = normalizeProfiles(list, app.pluginFolders);
  app.pluginFolders.profilesLoadFailure = '';
  setStartupPart(app.startup, 'folders', 'loaded');
}

// A load that failed: the sentence stays for the refusals, and nothing waits for this list any longer.
export function rejectLoadedProfiles(app: AppState, error: unknown): void {
  app.pluginFolders.profilesLoadFailure = failureText(error) || FOLDERS_NOT_LOADED;
  if (app.startup.folders !== 'loaded') setStartupPart(app.startup, 'folders', 'failed');
}

// Loads the saved folders again after a failed load; false (with the sentence shown) while they still fail.
export async function reloadProfilesAfterFailure(app: AppState): Promise<boolean> {
  if (app.pluginFolders.profilesLoadFailure === '') return true;
  try {
    acceptLoadedProfiles(app, await invokeHost<DestinationProfile[]>('load_destination_profiles'));
    return true;
  } catch (error) {
    app.pluginFolders.profilesLoadFailure = failureText(error);
    app.shell.pageError = failureText(error);
    return false;
  }
}

// A list built before the saved folders loaded, or on a failed load, would drop every saved folder the
// host holds: refused until a load succeeded.
export function refuseEditsOfUnloadedFolders(app: AppState): void {
  if (app.pluginFolders.profilesLoadFailure !== '') throw new Error(FOLDERS_NOT_LOADED);
  if (folderEditState(app.startup) === 'loading') throw new Error(FOLDERS_LOADING);
}

export async function saveProfiles(app: AppState): Promise<void> {
  refuseEditsOfUnloadedFolders(app);
  await invokeHost<null>('save_destination_profiles', { profiles: app.pluginFolders.destinationProfiles });
}

function cloneProfiles(profiles: readonly DestinationProfile[]): DestinationProfile[] {
  return profiles.map((profile) => ({ ...profile }));
}

async function pickFolder(title: string, defaultPath: string | null): Promise<string | null> {
  try {
    return await openDialog(defaultPath ? { directory: true, multiple: false, title, defaultPath } : { directory: true, multiple: false, title });
  } catch (error) {
    // A default path the system no longer knows makes some pickers fail: ask once more without it.
    if (!defaultPath) throw error;
    return openDialog({ directory: true, multiple: false, title });
  }
}

// The connected profile, or null when nothing was connected (busy, terms refused, cancelled, or a folder change began).
export async function chooseAndConnectFolder(
  app: AppState,
  format: FolderFormat,
  makePreferred = false,
  startPath?: string | null,
): Promise<DestinationProfile | null> {
  const folders = app.pluginFolders;
  if (folders.folderPickerBusy || app.librarySync.libraryResetRunning) return null;
  refuseEditsOfUnloadedFolders(app);
  folders.folderPickerBusy = true;
  try {
    if (!(await ensureTermsAccepted(app))) return null;
    const defaultPath = startPath || folderChoiceInfo(format, folders.folderSuggestions, folders.destinationProfiles).defaultPath;
    const chosen = await pickFolder(folderPickerTitle(format), defaultPath);
    if (!chosen || app.librarySync.libraryResetRunning) return null;
    const current = connectedFolderFor(folders.destinationProfiles, format);
    if (app.termsGate.connectedLibraryActive && current && pathCompareKey(current.path) !== pathCompareKey(chosen)) {
      await app.wiring.startFolderChange(app, current, chosen);
      return null;
    }
    return await connectFolder(app, chosen, format, makePreferred);
  } finally {
    folders.folderPickerBusy = false;
  }
}

export async function connectFolder(
  app: AppState,
  path: string,
  format: FolderFormat,
  makePreferred: boolean,
): Promise<DestinationProfile> {
  const sync = await librarySync();
  await sync.libraryIdentityReady(app);
  const folders = app.pluginFolders;
  const kept = cloneProfiles(folders.destinationProfiles);
  const wasActive = app.termsGate.connectedLibraryActive;
  const next = profilesWithConnectedFolder(kept, wasActive, path, format, makePreferred, Date.now());
  folders.destinationProfiles = next.profiles;
  try {
    await saveProfiles(app);
  } catch (error) {
    folders.destinationProfiles = kept;
    throw error;
  }
  if (!wasActive) sync.activateConnectedLibrary(app);
  return next.profile;
}

function showFolderFailure(app: AppState, error: unknown): void {
  if (app.shell.view === 'folders') app.pluginFolders.foldersError = failureText(error);
  else app.shell.pageError = failureText(error);
}

// The primary button of the scan view and My folders, and "Connect" on a saved folder of an inactive library.
export async function selectFolderForFormat(app: AppState, format: FolderFormat, startPath?: string | null): Promise<void> {
  app.pluginFolders.foldersError = '';
  try {
    const current = connectedFolderFor(app.pluginFolders.destinationProfiles, format);
    if (app.termsGate.connectedLibraryActive && !startPath && current) {
      await app.wiring.startFolderChange(app, current);
      return;
    }
    const connected = await chooseAndConnectFolder(app, format, false, startPath);
    if (!connected) return;
    showView(app, 'library');
    void libraryScan()
      .then((scan) => scan.refreshLibrary(app, { switchView: false }))
      .catch((error: unknown) => {
        app.shell.pageError = failureText(error);
      });
  } catch (error) {
    showFolderFailure(app, error);
  }
}

export function asFolderFormat(format: string): FolderFormat | null {
  const normalized = normalizeFormat(format);
  return normalized === 'VST3' ? 'Vst3' : normalized === 'CLAP' ? 'Clap' : normalized === 'VST2' ? 'Vst2' : null;
}

async function saveEditAndRefresh(app: AppState, edited: DestinationProfile[]): Promise<void> {
  const folders = app.pluginFolders;
  const kept = cloneProfiles(folders.destinationProfiles);
  folders.destinationProfiles = edited;
  try {
    await saveProfiles(app);
  } catch (error) {
    folders.destinationProfiles = kept;
    folders.foldersError = failureText(error);
    return;
  }
  try {
    await (await libraryScan()).refreshLibrary(app, { force: true, switchView: false });
  } catch (error) {
    app.shell.pageError = failureText(error);
  }
}

// "Connect", "Disconnect", "Reconnect" on a card; "Use this folder" on a previous location.
export async function toggleFolderConnection(app: AppState, profile: DestinationProfile): Promise<void> {
  app.pluginFolders.foldersError = '';
  const format = asFolderFormat(profile.format);
  if (!app.termsGate.connectedLibraryActive) {
    if (format) await selectFolderForFormat(app, format, profile.path);
    return;
  }
  const profiles = app.pluginFolders.destinationProfiles;
  const other = otherEnabledFolderOfFormat(profiles, profile);
  if (!profile.enabled && other) {
    try {
      await app.wiring.startFolderChange(app, other, profile.path);
    } catch (error) {
      app.pluginFolders.foldersError = failureText(error);
    }
    return;
  }
  await saveEditAndRefresh(app, profilesWithToggledFolder(profiles, profile.id));
}

// Forgets a saved location; files on disk are never touched.
export async function forgetFolder(app: AppState, profile: DestinationProfile): Promise<void> {
  app.pluginFolders.foldersError = '';
  await saveEditAndRefresh(app, profilesWithoutFolder(app.pluginFolders.destinationProfiles, profile.id));
}
