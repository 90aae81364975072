// Plug-in folders. Minimal so far: the folders the start-up loads.
import type { DestinationProfile, PluginFolderSuggestion } from './hostRecords';

export interface PluginFoldersState {
  destinationProfiles: DestinationProfile[];
  folderSuggestions: PluginFolderSuggestion[];
  folderOperationBusy: boolean;
  foldersError: string;
}

export function createPluginFoldersState(): PluginFoldersState {
  return { destinationProfiles: [], folderSuggestions: [], folderOperationBusy: false, foldersError: '' };
}

// The list the page keeps of what the host loaded.
export function normalizeProfiles(profiles: DestinationProfile[]): DestinationProfile[] {
  return profiles;
}
