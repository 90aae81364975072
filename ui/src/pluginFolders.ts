// The user's plug-in folders: one connected folder per format, kept by the host in destinations.json.
import { normalizeFormat } from './packageModel';

export interface DestinationProfile {
  id: string;
  name: string;
  format: string;
  path: string;
  enabled: boolean;
  preferred_install: boolean;
}

export interface PluginFolderSuggestion {
  format: string;
  path: string;
  title: string;
  description: string;
}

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
  };
}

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

function hostFormatOf(format: string): string {
  const normalized = normalizeFormat(format);
  return normalized === 'VST3' ? 'Vst3' : normalized === 'CLAP' ? 'Clap' : normalized === 'VST2' ? 'Vst2' : format;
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
  format: string,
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
