// The page's side of the administrator helper: which folders are protected, the install
// operations sent to the helper, and the wait for its result.
import type { AppState } from '../shell/appState';
import { invokeHost } from '../base/bridge';
import type { InstallationPlan } from './installPipeline';
import type { InstallExecution, InstallationVerification, ManifestVersion } from '../library/packageModel';
import { normalizeFormat, type PageFormat } from '../library/packageModel';
import { readStored, removeStored, storageKeys } from '../base/storageKeys';

export { createElevatedClientState, errorText, type ElevatedClientState } from './elevatedClientState';

export interface HelperInstallTarget {
  format: PageFormat;
  sourceRoot: string;
  destinationRoot: string;
  relativeFiles: string[];
}

export interface HelperInstallOperation {
  operationId: string;
  pluginId: string;
  pluginName: string;
  conflictPolicy: 'skip' | 'backup';
  targets: HelperInstallTarget[];
}

export interface HelperInstallResultItem {
  operationId: string;
  pluginId: string;
  format: string;
  execution: InstallExecution;
  verification: InstallationVerification;
}

export interface ElevatedHelperResult {
  schemaVersion?: number;
  requestId: string;
  status: string;
  items: HelperInstallResultItem[];
  error?: string | null;
}

export interface ElevatedRequestTicket {
  sessionId: string;
  requestId: string;
}

export type HelperRemoval =
  | { kind: 'undo'; transactionId: string; restoreSha256: string }
  | { kind: 'folderChange'; planId: string; planSha256?: string };

export interface InstallTargetInput {
  format: PageFormat;
  plan: Pick<InstallationPlan, 'source_root' | 'destination_root'> & { files: readonly { relative_path: string }[] };
}

// The few members of a queue item an operation is built from.
export interface HelperQueueItemFields {
  id: string;
  plugin: { id: string; name: string; formats?: readonly unknown[] | null };
  version?: ManifestVersion | null;
  destinationFormat?: string | null;
  plan?: InstallTargetInput['plan'] | null;
}

export const elevatedPollIntervalMs = 250;
export const elevatedWaitLimitMs = 600_000;

export const elevatedTexts = {
  failedWithoutMessage: 'The Windows administrator helper could not complete this operation.',
  timedOut: 'The Windows operation timed out. Treat it as interrupted and check My plugins before retrying.',
  pendingRunning: 'A previous installation was interrupted. Check My plugins before retrying.',
  pendingApproved: 'A previous installation was paused. Open the plugin again to finish installing it.',
} as const;

// The helper accepts ids of lower-case letters, digits and hyphens that start with a letter or
// a digit; anything else it refuses as a protocol fault.
const HELPER_ID = /^[a-z0-9][a-z0-9-]*$/;

export function isHelperId(text: string, longest: number): boolean {
  return text.length <= longest && HELPER_ID.test(text);
}

export const helperIdLimits = { operationId: 160, pluginId: 120 } as const;

// A clear sentence in place of the helper's protocol refusal, or null when the operation's ids
// are ones the helper accepts.
export function helperIdProblem(operation: Pick<HelperInstallOperation, 'operationId' | 'pluginId'>): string | null {
  if (!isHelperId(operation.pluginId, helperIdLimits.pluginId) || !isHelperId(operation.operationId, helperIdLimits.operationId)) {
    return `The catalog id “${operation.pluginId}” cannot be sent to the Windows administrator helper. Choose a plugin folder that does not need administrator permission.`;
  }
  return null;
}

// ---- Pure pieces ----

export function buildHelperOperation(
  operationId: string,
  pluginId: string,
  pluginName: string,
  conflictPolicy: 'skip' | 'backup',
  targets: readonly InstallTargetInput[],
): HelperInstallOperation {
  return {
    // The helper refuses upper-case ids; every caller's id goes out in lower case.
    operationId: operationId.toLowerCase(),
    pluginId,
    pluginName,
    conflictPolicy,
    targets: targets.map((target) => ({
      format: target.format,
      sourceRoot: target.plan.source_root,
      destinationRoot: target.plan.destination_root,
      relativeFiles: target.plan.files.map((file) => file.relative_path),
    })),
  };
}

function firstText(values: readonly unknown[]): string | null {
  for (const value of values) if (typeof value === 'string' && value.trim() !== '') return value;
  return null;
}

export function helperOperationForQueueItem(
  item: HelperQueueItemFields,
  conflictPolicy: 'skip' | 'backup',
): HelperInstallOperation | null {
  if (!item.plan) return null;
  const named = firstText([item.destinationFormat, item.version?.recipe?.destinationFormat, item.plugin.formats?.[0]]);
  const format = named === null ? null : named.trim().toUpperCase();
  if (format !== 'VST2' && format !== 'VST3' && format !== 'CLAP') return null;
  const pageFormat = normalizeFormat(format) as PageFormat;
  return buildHelperOperation(item.id, item.plugin.id, item.plugin.name, conflictPolicy, [
    { format: pageFormat, plan: item.plan },
  ]);
}

// ---- Host calls ----

export async function findProtectedPaths(paths: readonly string[]): Promise<boolean[]> {
  const answer = await invokeHost<unknown>('protected_plugin_paths', { paths: [...paths] });
  if (!Array.isArray(answer) || answer.length !== paths.length || !answer.every((value) => typeof value === 'boolean')) {
    throw new Error('Kestrelbloom could not tell which plugin folders need administrator permission.');
  }
  return answer as boolean[];
}

function pause(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export async function awaitElevatedOperation(
  app: AppState,
  launch: () => Promise<ElevatedRequestTicket>,
  onLaunched?: () => void,
): Promise<ElevatedHelperResult> {
  app.elevated.elevatedOperationRunning = true;
  try {
    const ticket = await launch();
    onLaunched?.();
    const deadline = Date.now() + elevatedWaitLimitMs;
    while (Date.now() < deadline) {
      const answer = await invokeHost<ElevatedHelperResult | null>('read_elevated_install_result', {
        sessionId: ticket.sessionId,
        requestId: ticket.requestId,
      });
      if (answer !== null && answer !== undefined) {
        if (answer.status === 'failed') {
          const message = typeof answer.error === 'string' && answer.error.trim() !== '' ? answer.error : elevatedTexts.failedWithoutMessage;
          throw new Error(message);
        }
        return answer;
      }
      await pause(elevatedPollIntervalMs);
    }
    throw new Error(elevatedTexts.timedOut);
  } finally {
    app.elevated.elevatedOperationRunning = false;
  }
}

export function runElevatedInstall(
  app: AppState,
  operations: readonly HelperInstallOperation[],
  onLaunched?: () => void,
): Promise<ElevatedHelperResult> {
  return awaitElevatedOperation(
    app,
    () => {
      for (const operation of operations) {
        const problem = helperIdProblem(operation);
        if (problem) return Promise.reject(new Error(problem));
      }
      return invokeHost<ElevatedRequestTicket>('launch_elevated_install_helper', { operations: [...operations] });
    },
    onLaunched,
  );
}

export function runElevatedRemoval(app: AppState, removal: HelperRemoval): Promise<ElevatedHelperResult> {
  return awaitElevatedOperation(app, () =>
    invokeHost<ElevatedRequestTicket>('launch_elevated_removal', { removal, confirmed: true }),
  );
}

// The notice of an administrator install an earlier page left unfinished; shown once.
export function pendingElevatedNotice(text: string | null): string | null {
  if (text === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  const status = value !== null && typeof value === 'object' ? (value as { status?: unknown }).status : undefined;
  if (status === 'running') return elevatedTexts.pendingRunning;
  if (status === 'approved') return elevatedTexts.pendingApproved;
  return null;
}

export function announcePendingElevatedInstall(app: AppState): void {
  const text = readStored(storageKeys.pendingElevatedInstall);
  if (text === null) return;
  removeStored(storageKeys.pendingElevatedInstall);
  const notice = pendingElevatedNotice(text);
  if (notice) app.shell.pageError = notice;
}
