// The anonymous connected library: its id, shared with the host, and the reports to the web service.

export const LIBRARY_ID_PATTERN = /^[A-Za-z0-9-]{16,80}$/;

// Reports wait in storage while the service is away; an unbounded queue would grow for ever.
export const MAX_QUEUED_REPORTS = 1000;

export interface LibrarySyncSnapshot {
  schemaVersion: 1;
  generatedAt: string;
  anonymousLibraryId: string;
  connected: boolean;
  recognizedPlugins: { pluginId: string }[];
}

export interface InstallEvent {
  schemaVersion: 1;
  anonymousLibraryId: string;
  eventId: string;
  pluginId: string;
  occurredAt: string;
  campaignId?: string;
  installCohort?: unknown;
}

export interface CampaignNotice {
  campaignId: string;
  pluginId: string;
  anonymousLibraryId: string;
  eventId: string;
}

export interface PackageHealthOutcome {
  schemaVersion: 1;
  anonymousLibraryId: string;
  eventId: string;
  pluginId: string;
  version: string;
  packageId?: string;
  outcome: string;
  occurredAt: string;
}

// Queued reports as read back from storage: objects that carry at least their event id.
export type QueuedReport = { eventId: string } & Record<string, unknown>;

export function isLibraryId(value: unknown): value is string {
  return typeof value === 'string' && LIBRARY_ID_PATTERN.test(value);
}

// generatedAt grows strictly from one snapshot to the next, even when the clock goes back.
export function nextSnapshotTime(nowMs: number, storedText: string | null): number {
  const stored = storedText !== null && /^\d+$/.test(storedText.trim()) ? Number(storedText.trim()) : 0;
  return Math.max(nowMs, (Number.isSafeInteger(stored) ? stored : 0) + 1);
}

export function recognizedPluginIds(inventory: readonly { catalog_id?: string | null }[]): string[] {
  const ids = new Set<string>();
  for (const entry of inventory) {
    if (typeof entry.catalog_id === 'string' && entry.catalog_id !== '') ids.add(entry.catalog_id);
  }
  // Character-code order, not the locale's: the service compares snapshots byte for byte.
  return [...ids].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

export function buildSnapshot(
  libraryId: string,
  timeMs: number,
  connected: boolean,
  inventory: readonly { catalog_id?: string | null }[],
): LibrarySyncSnapshot {
  return {
    schemaVersion: 1,
    generatedAt: new Date(timeMs).toISOString(),
    anonymousLibraryId: libraryId,
    connected,
    recognizedPlugins: connected ? recognizedPluginIds(inventory).map((pluginId) => ({ pluginId })) : [],
  };
}

export function buildInstallEvent(
  libraryId: string,
  pluginId: string,
  eventId: string,
  occurredAt: Date,
  campaignId?: string | null,
  cohort?: unknown,
): InstallEvent {
  const event: InstallEvent = {
    schemaVersion: 1,
    anonymousLibraryId: libraryId,
    eventId,
    pluginId,
    occurredAt: occurredAt.toISOString(),
  };
  if (campaignId) event.campaignId = campaignId;
  if (cohort !== undefined && cohort !== null) event.installCohort = cohort;
  return event;
}

export function buildPackageOutcome(
  libraryId: string,
  eventId: string,
  pluginId: string,
  version: { version?: string | null; packageId?: string | null },
  outcome: string,
  occurredAt: Date,
): PackageHealthOutcome {
  return {
    schemaVersion: 1,
    anonymousLibraryId: libraryId,
    eventId,
    pluginId,
    version: version.version ?? '',
    ...(typeof version.packageId === 'string' ? { packageId: version.packageId } : {}),
    outcome,
    occurredAt: occurredAt.toISOString(),
  };
}

export function parseReportQueue(text: string | null): QueuedReport[] {
  if (text === null) return [];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  return value.filter(
    (item): item is QueuedReport =>
      item !== null && typeof item === 'object' && !Array.isArray(item) && typeof (item as { eventId?: unknown }).eventId === 'string',
  );
}

export function withInstallEvent(queue: readonly QueuedReport[], event: QueuedReport): QueuedReport[] {
  if (queue.some((item) => item.eventId === event.eventId)) return [...queue];
  return [...queue, event].slice(-MAX_QUEUED_REPORTS);
}

export function withPackageOutcome(queue: readonly QueuedReport[], outcome: QueuedReport): QueuedReport[] {
  const outcomeCode = typeof outcome.outcome === 'string' ? outcome.outcome : '';
  // A Windows Security block is the most urgent news about a package: it goes out first.
  if (outcomeCode.startsWith('windows-security-')) return [outcome, ...queue].slice(0, MAX_QUEUED_REPORTS);
  return [...queue, outcome].slice(-MAX_QUEUED_REPORTS);
}

export function withoutReport(queue: readonly QueuedReport[], eventId: string): QueuedReport[] {
  return queue.filter((item) => item.eventId !== eventId);
}

export type DeliveryVerdict = 'delivered' | 'rejected' | 'retry';

// A 4xx other than 408 and 429 will never be accepted; keeping such an event would block every later snapshot.
export function installEventVerdict(status: number): DeliveryVerdict {
  if (status >= 200 && status < 300) return 'delivered';
  if (status >= 400 && status < 500 && status !== 408 && status !== 429) return 'rejected';
  return 'retry';
}

export function packageOutcomeVerdict(status: number): DeliveryVerdict {
  if (status >= 200 && status < 300) return 'delivered';
  return status === 400 ? 'rejected' : 'retry';
}

// Accepts a JSON array, a single JSON value or a bare id text.
export function parsePendingDeletions(text: string | null): string[] {
  if (text === null) return [];
  let values: unknown[];
  try {
    const value: unknown = JSON.parse(text);
    // An all-digit id parses as a number: the raw text still names it.
    values = Array.isArray(value) ? value : [value, text.trim()];
  } catch {
    values = [text];
  }
  return [...new Set(values.filter(isLibraryId))];
}

export function withPendingDeletion(list: readonly string[], id: string): string[] {
  return list.includes(id) ? [...list] : [...list, id];
}

export function syncedMessage(count: number, connected: boolean): string {
  if (!connected) return 'No folders connected. Remote library presence has been cleared.';
  return `Synced ${count} recognized plugin${count === 1 ? '' : 's'} across one connected library`;
}
