// Package model: formats, priority, versions and archive evidence. Minimal so far: the format
// priority the start-up reads.
import type { AppState } from './appState';
import { readStored, storageKeys } from './storageKeys';

export type PageFormat = 'VST3' | 'CLAP' | 'VST2';

export const defaultFormatPriority: readonly PageFormat[] = ['VST3', 'CLAP', 'VST2'];

export interface PackageModelState {
  formatPriority: PageFormat[];
}

export function createPackageModelState(): PackageModelState {
  return { formatPriority: [...defaultFormatPriority] };
}

// Reads the stored priority; answers whether one was stored.
export function loadFormatPriority(_app: AppState): boolean {
  return readStored(storageKeys.formatPriority) !== null;
}

// Without a stored priority: weigh the library's formats once profiles and inventory are known.
export function decideFormatPriorityFromLibrary(_app: AppState): void {}
