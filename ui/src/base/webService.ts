// What every client of the maker's web service shares: where it is, the page session id, the
// request helpers (version header, time-out, approval retry), image resolution and the index
// of endpoints.
import type { AppState } from '../shell/appState';

// Fixed at build time, written without a trailing "/".
export const webServiceOrigin: string = trimOrigin(__SERVICE_ORIGIN__);

// Clients tolerate an origin given with a trailing "/": they drop one before joining.
export function trimOrigin(origin: string): string {
  return origin.endsWith('/') ? origin.slice(0, -1) : origin;
}

// The origin followed by an absolute path ("/api/...").
export function serviceUrl(path: string, origin: string = webServiceOrigin): string {
  return trimOrigin(origin) + path;
}

// A random UUID made once per page load and kept only in memory; only promotion placement
// requests carry it.
export const pageSessionId: string = randomUuid();

// A random version-4 UUID, also where the page is not a secure context.
export function randomUuid(): string {
  const crypto = globalThis.crypto;
  if (typeof crypto.randomUUID === 'function') {
    try {
      return crypto.randomUUID();
    } catch {
      // randomUUID needs a secure context; the random bytes below do not.
    }
  }
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = ((bytes[6] ?? 0) & 0x0f) | 0x40;
  bytes[8] = ((bytes[8] ?? 0) & 0x3f) | 0x80;
  const hex = Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export const managerVersionHeader = 'x-kestrelbloom-manager-version';

// Package manifests only. A 426 answer starts a policy check and then offers the update; the
// response goes back to the caller unchanged either way.
export async function fetchWithVersionHeader(app: AppState, path: string, init: RequestInit = {}): Promise<Response> {
  const headers = new Headers(init.headers);
  headers.set(managerVersionHeader, app.versionPolicy.managerVersion);
  const response = await fetch(serviceUrl(path), { ...init, headers });
  if (response.status === 426) app.wiring.recheckAndOfferUpdate(app);
  return response;
}

export const defaultRequestTimeoutMs = 15_000;

const nullBodyStatuses = new Set([204, 205, 304]);

// The whole answer, body included, read while the request's signal still guards it: a body that
// stalls after its headers then ends with the same abort as a request that never answered.
// The copy it answers holds the body in memory, so reading it later cannot wait.
export async function readWholeAnswer(response: Response): Promise<Response> {
  const body = nullBodyStatuses.has(response.status) ? null : await response.arrayBuffer();
  return new Response(body, { status: response.status, statusText: response.statusText, headers: response.headers });
}

// A GET aborted after the time-out, which covers the body as well; its timer goes whatever the
// outcome. A signal in `init` (a client's own cancel) aborts it as well.
export async function fetchWithTimeout(
  path: string,
  timeoutMs: number = defaultRequestTimeoutMs,
  init: RequestInit = {},
): Promise<Response> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  const signal = init.signal ? AbortSignal.any([init.signal, controller.signal]) : controller.signal;
  try {
    return await readWholeAnswer(await fetch(serviceUrl(path), { ...init, method: 'GET', signal }));
  } finally {
    clearTimeout(timer);
  }
}

// A JSON POST aborted after the time-out, body of the answer included; its timer goes whatever
// the outcome.
export async function postJsonWithTimeout(path: string, body: unknown, timeoutMs: number): Promise<Response> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    const response = await fetch(serviceUrl(path), {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body),
      signal: controller.signal,
    });
    return await readWholeAnswer(response);
  } finally {
    clearTimeout(timer);
  }
}

// The service is busy, slow or unreachable: work that meets it stays ready for a later try.
export class CatalogTransientError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'CatalogTransientError';
  }
}

export const catalogBusyMessage = 'The catalog is busy. Try checking package approval again in a moment.';
export const catalogSlowMessage =
  'The catalog didn’t respond in time to confirm this package is still approved. Try again in a moment.';
export const catalogOfflineMessage =
  'You’re offline. Reconnect to the internet, then try again so Kestrelbloom can confirm the package is still approved.';

export interface RetryClock {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const pageClock: RetryClock = {
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof globalThis.setTimeout>),
};

export interface CatalogRetryOptions {
  timeouts?: readonly number[];
  retryDelay?: number;
  online?: () => boolean;
  clock?: RetryClock;
}

export const defaultRetryTimeouts: readonly number[] = [15_000, 25_000];
export const defaultRetryDelayMs = 750;

function browserOnline(): boolean {
  return typeof navigator === 'undefined' ? true : navigator.onLine;
}

const retryableStatuses = new Set([408, 500, 502, 503, 504]);

class AttemptTimedOut {}

function discardBody(response: Response): void {
  response.body?.cancel().catch(() => undefined);
}

// An answer whose body the policy throws away: its body is never waited for.
function bodyIsDiscarded(response: Response): boolean {
  return response.status === 429 || retryableStatuses.has(response.status);
}

// One attempt: the request with a signal that fires after the time-out, which covers the body
// of an answer the policy reads. The attempt also ends at the time-out when the request
// function does not honour the signal.
function attempt(
  request: (signal: AbortSignal) => Promise<Response>,
  timeoutMs: number,
  clock: RetryClock,
): Promise<Response> {
  return new Promise<Response>((resolve, reject) => {
    const controller = new AbortController();
    let timedOut = false;
    const timer = clock.setTimeout(() => {
      timedOut = true;
      controller.abort();
      reject(new AttemptTimedOut());
    }, timeoutMs);
    let started: Promise<Response>;
    try {
      started = request(controller.signal);
    } catch (error) {
      clock.clearTimeout(timer);
      reject(error);
      return;
    }
    started
      .then((response) => {
        if (timedOut) {
          discardBody(response);
          return response;
        }
        return bodyIsDiscarded(response) ? response : readWholeAnswer(response);
      })
      .then(
        (response) => {
          clock.clearTimeout(timer);
          if (!timedOut) resolve(response);
        },
        (error: unknown) => {
          clock.clearTimeout(timer);
          reject(timedOut ? new AttemptTimedOut() : error);
        },
      );
  });
}

function isNetworkFailure(error: unknown): boolean {
  return error instanceof TypeError;
}

// Confirms an answer that must come back (a package's approval): retries slow or failing
// attempts, stops at once when the service says it is busy, and reports offline apart.
export async function runWithCatalogRetry<T = unknown>(
  request: (signal: AbortSignal) => Promise<Response>,
  describe: (response: Response) => string | Promise<string>,
  options: CatalogRetryOptions = {},
): Promise<T> {
  const timeouts = options.timeouts ?? defaultRetryTimeouts;
  const retryDelay = options.retryDelay ?? defaultRetryDelayMs;
  const online = options.online ?? browserOnline;
  const clock = options.clock ?? pageClock;

  for (let index = 0; index < timeouts.length; index += 1) {
    if (!online()) break;
    let response: Response | undefined;
    try {
      response = await attempt(request, timeouts[index] ?? defaultRequestTimeoutMs, clock);
    } catch (error) {
      if (!(error instanceof AttemptTimedOut) && !isNetworkFailure(error)) throw error;
    }
    if (response) {
      if (response.ok) return (await response.json()) as T;
      const retryable = retryableStatuses.has(response.status);
      if (response.status === 429 || (retryable && response.headers.has('retry-after'))) {
        discardBody(response);
        throw new CatalogTransientError(catalogBusyMessage);
      }
      if (!retryable) throw new Error(await describe(response));
      discardBody(response);
    }
    if (index < timeouts.length - 1 && online()) {
      await new Promise<void>((resolve) => clock.setTimeout(resolve, retryDelay));
    }
  }
  throw new CatalogTransientError(online() ? catalogSlowMessage : catalogOfflineMessage);
}

// A listing's image URL may be relative to the service; a value that does not resolve is kept.
export function resolveServiceUrl(value: string, origin: string = webServiceOrigin): string {
  try {
    return new URL(value, trimOrigin(origin) + '/').toString();
  } catch {
    return value;
  }
}

// A listing as it comes from the service, with its image URL resolved before it is stored.
export function withResolvedImage<T extends { image?: { url?: unknown } | null }>(
  listing: T,
  origin: string = webServiceOrigin,
): T {
  const url = listing.image?.url;
  if (typeof url !== 'string') return listing;
  return { ...listing, image: { ...listing.image, url: resolveServiceUrl(url, origin) } };
}

// Every endpoint of the service with its method and time-out (ms; null when the request has
// none). Query, body and answer belong to the client that calls it.
export interface ServiceEndpoint {
  method: 'GET' | 'POST' | 'DELETE';
  path: string;
  timeoutMs: number | null;
}

export const serviceEndpoints = {
  catalogPage: { method: 'GET', path: '/api/manager/catalog', timeoutMs: 15_000 },
  catalogLookup: { method: 'GET', path: '/api/manager/catalog', timeoutMs: 5_000 },
  inventoryIndex: { method: 'GET', path: '/api/catalog/inventory-index', timeoutMs: 5_000 },
  manifest: { method: 'GET', path: '/api/catalog/{slug}/manifest', timeoutMs: 15_000 },
  discovery: { method: 'GET', path: '/api/v2/plugins/{id}/discovery', timeoutMs: 5_000 },
  popular: { method: 'GET', path: '/api/v2/discovery/popular', timeoutMs: 5_000 },
  placements: { method: 'GET', path: '/api/promotions/placements', timeoutMs: 5_000 },
  promotionEvents: { method: 'POST', path: '/api/promotions/events', timeoutMs: 1_500 },
  createCollection: { method: 'POST', path: '/api/collections', timeoutMs: 15_000 },
  collection: { method: 'GET', path: '/api/collections/{slug}', timeoutMs: 15_000 },
  comparisonPage: { method: 'GET', path: '/api/comparison-pages/{slug}', timeoutMs: 15_000 },
  versionPolicy: { method: 'GET', path: '/api/manager/version-policy', timeoutMs: null },
  librarySync: { method: 'POST', path: '/api/library-sync', timeoutMs: 15_000 },
  installEvent: { method: 'POST', path: '/api/library-sync/install-event', timeoutMs: 15_000 },
  sponsoredOpen: { method: 'POST', path: '/api/library-sync/sponsored-open', timeoutMs: 15_000 },
  installFailure: { method: 'POST', path: '/api/library-sync/install-failure', timeoutMs: 15_000 },
  libraryDeletion: { method: 'DELETE', path: '/api/library-sync/{libraryId}', timeoutMs: 15_000 },
  packageOutcome: { method: 'POST', path: '/api/package-health/outcome', timeoutMs: 15_000 },
} as const satisfies Record<string, ServiceEndpoint>;

// The manifest's retry policy: 15 s, a pause, then 25 s.
export const manifestRetryTimeouts = defaultRetryTimeouts;

export function manifestPath(slugOrId: string): string {
  return `/api/catalog/${encodeURIComponent(slugOrId)}/manifest`;
}

export function discoveryPath(pluginId: string): string {
  return `/api/v2/plugins/${encodeURIComponent(pluginId)}/discovery`;
}

export function collectionPath(slug: string): string {
  return `/api/collections/${encodeURIComponent(slug)}`;
}

export function comparisonPagePath(slug: string): string {
  return `/api/comparison-pages/${encodeURIComponent(slug)}`;
}

export function libraryDeletionPath(libraryId: string): string {
  return `/api/library-sync/${encodeURIComponent(libraryId)}`;
}

// The update feed is the desktop framework's; the page never calls it.
export const updateFeedPath = '/api/manager/updates/{{target}}/{{arch}}/{{current_version}}';

// The public page of a shared setup.
export function sharedSetupUrl(slug: string, origin: string = webServiceOrigin): string {
  return `${trimOrigin(origin)}/setups/${slug}`;
}
