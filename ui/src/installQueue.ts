// Install queue. Minimal so far: the queue state and the entry points the shell calls.
import type { AppState } from './appState';
import type { CatalogListing } from './catalogClient';
import { isOneClickEligible } from './discovery';

export interface InstallQueueItem {
  id: string;
  state: string;
  [key: string]: unknown;
}

export interface InstallQueueState {
  items: InstallQueueItem[];
  runnerRunning: boolean;
}

export function createInstallQueueState(): InstallQueueState {
  return { items: [], runnerRunning: false };
}

export function restoreInstallQueue(_app: AppState): void {}

export function runInstallQueue(_app: AppState): void {}

// The activity strip is showing across the top of the main column.
export function queueActivityVisible(_app: AppState): boolean {
  return false;
}

// The label a card's install button shows for the plug-in's queue state.
export function installStateLabel(app: AppState, listing: CatalogListing, installed: boolean): string {
  if (installed) return 'Installed';
  const item = app.installQueue.items.find((entry) => entry.pluginId === listing.id && entry.state !== 'cancelled');
  if (!item) return isOneClickEligible(listing) ? 'Install plugin' : 'Get installer';
  return item.state === 'installed' ? 'Installed' : 'Queued';
}

// Queues one plug-in for installation. The queue's own work (manifest, staging) is not here yet.
export interface InstallCohort {
  id: string;
  source: string;
}

export interface EnqueueOptions {
  cohort?: InstallCohort;
  start?: boolean;
}

export function enqueuePlugin(app: AppState, listing: CatalogListing, options: EnqueueOptions = {}): void {
  if (app.installQueue.items.some((entry) => entry.pluginId === listing.id && entry.state !== 'cancelled')) return;
  app.installQueue.items.push({
    id: crypto.randomUUID(),
    pluginId: listing.id,
    name: listing.name,
    state: 'queued',
    ...(options.cohort ? { cohort: options.cohort } : {}),
  });
  if (options.start !== false) runInstallQueue(app);
}

// Items ready for a "Try install"; with `start`, the queue runner takes them.
export function installReadyCount(app: AppState, start = false): number {
  const ready = app.installQueue.items.filter((item) => item.state === 'ready').length;
  if (start && ready > 0) runInstallQueue(app);
  return ready;
}
