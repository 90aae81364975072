// Share My Setup and comparison batches. Minimal so far: the list the start-up rebuilds.
import type { AppState } from './appState';

export interface SharedPlugin {
  id: string;
  name: string;
}

export interface ShareSetupState {
  sharedPluginList: SharedPlugin[];
}

export function createShareSetupState(): ShareSetupState {
  return { sharedPluginList: [] };
}

export function rebuildSharedPluginList(_app: AppState): void {}

// A comparison link's value: the page's slug, its version and the selection mask, joined by "~".
export interface ComparisonIntent {
  slug: string;
  version: string;
  selection: string;
}

const invalidIntentText = 'This comparison batch intent is invalid.';
const comparisonSlugPattern = /^[a-z0-9][a-z0-9-]{0,119}$/;
const comparisonVersionPattern = /^[0-9a-f]{64}$/;
const selectionPattern = /^(?:[0-9a-f]{2}){1,7}$/;

export function parseComparisonIntent(value: string): ComparisonIntent {
  const [slug, version, selection, ...rest] = value.split('~');
  if (slug === undefined || version === undefined || selection === undefined || rest.length > 0) {
    throw new Error(invalidIntentText);
  }
  if (!comparisonSlugPattern.test(slug) || !comparisonVersionPattern.test(version) || !selectionPattern.test(selection)) {
    throw new Error(invalidIntentText);
  }
  return { slug, version, selection };
}

// Queues the selected plug-ins of a comparison page; throws with the reason on failure.
// Minimal so far: only the intent is checked; loading the page and queueing are still to come.
export async function importComparisonSelection(_app: AppState, value: string, _generation: number): Promise<void> {
  parseComparisonIntent(value);
}

// Loads a shared setup by its slug. Minimal so far.
export async function importSharedCollection(_app: AppState, _slug: string): Promise<void> {}

// Queues the plug-ins of the loaded shared setup. Minimal so far.
export async function queueSharedCollection(_app: AppState): Promise<void> {}
