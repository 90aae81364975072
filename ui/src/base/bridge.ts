// The one door to the desktop window: host commands and the framework operations the page is
// granted. The window injects `window.kestrelbloom`; a rejection is the host's error sentence,
// a plain string, which the page shows unchanged.

export type Unlisten = () => Promise<void>;

export interface FrameworkEvent<T> {
  event: string;
  payload: T;
}

export interface DesktopBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen<T>(event: string, handler: (event: FrameworkEvent<T>) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    kestrelbloom?: DesktopBridge;
  }
}

function desktopBridge(): DesktopBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.kestrelbloom;
}

// Decided once, when the page loads: the bridge exists before any script of the page runs.
const bridgeAtLoad = desktopBridge() !== undefined;

export function inDesktopWindow(): boolean {
  return bridgeAtLoad;
}

const outsideWindowSentence = 'This action works only inside the Kestrelbloom desktop app.';

function requireBridge(): DesktopBridge {
  const bridge = desktopBridge();
  if (!bridge) throw outsideWindowSentence;
  return bridge;
}

const loneSurrogate = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;

// Text with every unpaired surrogate replaced by U+FFFD. The host cannot decode one, so a single
// odd name from the service would otherwise fail the whole call.
export function wellFormedText(text: string): string {
  const native = (text as { toWellFormed?: () => string }).toWellFormed;
  return typeof native === 'function' ? native.call(text) : text.replace(loneSurrogate, '\uFFFD');
}

function isPlainRecord(value: object): boolean {
  const prototype: unknown = Object.getPrototypeOf(value);
  return prototype === Object.prototype || prototype === null;
}

// Arguments as the host receives them: every text well-formed, lists and records copied.
export function wellFormedArgs(value: unknown): unknown {
  if (typeof value === 'string') return wellFormedText(value);
  if (Array.isArray(value)) return value.map(wellFormedArgs);
  if (value !== null && typeof value === 'object' && isPlainRecord(value)) {
    return Object.fromEntries(Object.entries(value).map(([key, entry]) => [wellFormedText(key), wellFormedArgs(entry)]));
  }
  return value;
}

export async function invokeHost<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await requireBridge().invoke(command, wellFormedArgs(args) as Record<string, unknown>)) as T;
}

// The text of a failure: a host rejection is already a sentence; errors the page raises carry
// their message.
export function failureText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object' && 'message' in error && typeof error.message === 'string') {
    return error.message;
  }
  return String(error);
}

// --- Application -------------------------------------------------------------------------

export function appVersion(): Promise<string> {
  return invokeHost<string>('plugin:app|version');
}

export function restartApp(): Promise<void> {
  return invokeHost<void>('plugin:process|restart');
}

// --- Deep links --------------------------------------------------------------------------

export const newLinkEvent = 'deep-link://new-url';

// The link(s) that started the program, or null.
export function currentLinks(): Promise<string[] | null> {
  return invokeHost<string[] | null>('plugin:deep-link|get_current');
}

export function onNewLinks(handler: (urls: string[]) => void): Promise<Unlisten> {
  return requireBridge().listen<string[]>(newLinkEvent, (event) => handler(event.payload));
}

// --- Dialogs -----------------------------------------------------------------------------

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

// One path, or null when the user cancelled (a list with `multiple`).
export function openDialog(options: OpenDialogOptions & { multiple: true }): Promise<string[] | null>;
export function openDialog(options: OpenDialogOptions): Promise<string | null>;
export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invokeHost<string | string[] | null>('plugin:dialog|open', { options });
}

export function saveDialog(options: SaveDialogOptions): Promise<string | null> {
  return invokeHost<string | null>('plugin:dialog|save', { options });
}

// --- Opener ------------------------------------------------------------------------------

export function openUrl(url: string): Promise<void> {
  return invokeHost<void>('plugin:opener|open_url', { url });
}

export function revealItemInDir(path: string): Promise<void> {
  return invokeHost<void>('plugin:opener|reveal_item_in_dir', { path });
}

// --- Updater -----------------------------------------------------------------------------

// What the updater's check reports for an available update; null when there is none.
export interface AvailableUpdate {
  version: string;
  currentVersion?: string;
  date?: string | null;
  body?: string | null;
  rid?: number;
  [key: string]: unknown;
}

export type UpdateProgressEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: unknown };

export const updateProgressEvent = 'updater://download-progress';

export function checkForUpdate(): Promise<AvailableUpdate | null> {
  return invokeHost<AvailableUpdate | null>('plugin:updater|check');
}

// Downloads the signed package, verifies it and runs its installer; progress arrives as
// events while the call is pending.
export async function downloadAndInstallUpdate(
  update: AvailableUpdate,
  onProgress?: (progress: UpdateProgressEvent) => void,
): Promise<void> {
  const bridge = requireBridge();
  let unlisten: Unlisten | undefined;
  if (onProgress) {
    unlisten = await bridge.listen<UpdateProgressEvent>(updateProgressEvent, (event) => onProgress(event.payload));
  }
  try {
    await bridge.invoke('plugin:updater|download_and_install', { rid: update.rid ?? null });
  } finally {
    if (unlisten) await unlisten().catch(() => undefined);
  }
}
