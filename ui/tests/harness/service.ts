// The web-service stand-in on 127.0.0.1:3000 (or KB_SERVICE_HOST): fixture answers for every endpoint the page
// calls, entity tags with 304, CORS as the service sends it, scripted replies per route and a
// log of every request.
import { createHash } from 'node:crypto';
import { createServer, type IncomingHttpHeaders, type Server, type ServerResponse } from 'node:http';
import { APP_VERSION } from './framework';
import { SERVICE_HOST } from './policy';
import { CATALOG_REVISION, defaultCatalog, manifestFor, type Json, type Listing } from './fixtures';

export const SERVICE_PORT = 3000;

export interface ServiceRequest {
  method: string;
  path: string; // without the query
  query: Record<string, string>;
  search: string; // the query as sent, with its "?"
  headers: IncomingHttpHeaders;
  text: string; // the body as sent
  body: unknown; // the body parsed as JSON, or undefined
  at: number; // Date.now() when it arrived
  status?: number; // what the stand-in answered
}

export interface ServiceReply {
  status?: number; // 200 when not given
  body?: unknown; // sent as JSON
  text?: string; // sent as it is (text/plain unless headers say otherwise)
  bytes?: Uint8Array; // sent as they are (application/octet-stream unless headers say otherwise)
  headers?: Record<string, string>;
  etag?: string; // sent as ETag; a request with a matching if-none-match gets 304
  delayMs?: number; // wait before answering
  hang?: boolean; // never answer (until the stand-in closes)
  stallBody?: boolean; // send the status, the headers and half the body, then nothing more
  networkError?: boolean; // drop the connection without an answer
}

// One reply for every request, a list answering one request each and then the fixture, or a
// function of the request (returning undefined falls back on the fixture).
export type ServiceRoute =
  | ServiceReply
  | ServiceReply[]
  | ((request: ServiceRequest) => ServiceReply | undefined | Promise<ServiceReply | undefined>);

export interface ServiceScript {
  catalog?: Listing[];
  manifests?: Record<string, unknown>; // by slug or id
  inventoryIndex?: unknown[];
  versionPolicy?: unknown;
  collections?: Record<string, unknown>; // by slug
  comparisonPages?: Record<string, unknown>; // by slug
  // "GET /api/manager/catalog", "/api/manager/catalog" (any method), "/api/catalog/*/manifest"
  routes?: Record<string, ServiceRoute>;
}

const ALLOWED_HEADERS = 'x-kestrelbloom-manager-version, if-none-match, content-type';

function quotedTag(body: string): string {
  return `"${createHash('sha1').update(body).digest('hex').slice(0, 16)}"`;
}

function routeMatches(key: string, method: string, path: string): boolean {
  const space = key.indexOf(' ');
  const keyMethod = space > 0 ? key.slice(0, space).toUpperCase() : undefined;
  const pattern = space > 0 ? key.slice(space + 1) : key;
  if (keyMethod && keyMethod !== method) return false;
  const want = pattern.split('/');
  const have = path.split('/');
  return want.length === have.length && want.every((part, i) => part === '*' || part === have[i]);
}

function oneClick(entry: Listing): boolean {
  const versions = (entry.versions ?? []) as Array<Record<string, Json>>;
  return versions.some((v) => v.installSupport === 'automatic' && v.hasDownload === true);
}

export class ServiceStandIn {
  readonly requests: ServiceRequest[] = [];
  readonly preflights: ServiceRequest[] = [];
  catalog: Listing[];
  manifests: Record<string, unknown>;
  inventoryIndex: unknown[];
  versionPolicy: unknown;
  collections: Record<string, unknown>;
  comparisonPages: Record<string, unknown>;
  private readonly routes: Array<{ key: string; route: ServiceRoute; used: number }> = [];
  private readonly server: Server;
  private readonly hung = new Set<ServerResponse>();
  private readonly waiters = new Set<() => void>();

  private constructor(script: ServiceScript) {
    this.catalog = script.catalog ?? defaultCatalog;
    this.manifests = script.manifests ?? {};
    this.inventoryIndex = script.inventoryIndex ?? [];
    this.versionPolicy = script.versionPolicy ?? { updateAvailable: false, latestVersion: APP_VERSION };
    this.collections = script.collections ?? {};
    this.comparisonPages = script.comparisonPages ?? {};
    for (const [key, route] of Object.entries(script.routes ?? {})) this.script(key, route);
    this.server = createServer((request, response) => {
      const chunks: Buffer[] = [];
      request.on('data', (chunk: Buffer) => chunks.push(chunk));
      request.on('end', () => {
        const url = new URL(request.url ?? '/', `http://${SERVICE_HOST}:${SERVICE_PORT}`);
        const text = Buffer.concat(chunks).toString('utf8');
        let body: unknown;
        try {
          body = text ? JSON.parse(text) : undefined;
        } catch {
          body = undefined;
        }
        const logged: ServiceRequest = {
          method: request.method ?? 'GET',
          path: url.pathname,
          query: Object.fromEntries(url.searchParams),
          search: url.search,
          headers: request.headers,
          text,
          body,
          at: Date.now(),
        };
        void this.handle(logged, response);
      });
    });
  }

  // Another test run on this machine (another worktree's, say) may hold the port for the page
  // it has open; the stand-in waits for it, up to `waitMs`.
  static async start(script: ServiceScript = {}, waitMs = 180_000): Promise<ServiceStandIn> {
    const service = new ServiceStandIn(script);
    const deadline = Date.now() + waitMs;
    for (;;) {
      try {
        await new Promise<void>((done, failed) => {
          service.server.once('error', failed);
          service.server.listen(SERVICE_PORT, SERVICE_HOST, () => {
            service.server.off('error', failed);
            done();
          });
        });
        return service;
      } catch (error) {
        if ((error as NodeJS.ErrnoException).code !== 'EADDRINUSE' || Date.now() > deadline)
          throw new Error(`the service stand-in could not listen on ${SERVICE_HOST}:${SERVICE_PORT}: ${String(error)}`);
        await new Promise((wake) => setTimeout(wake, 250));
      }
    }
  }

  // Adds a route; later routes for the same request win over earlier ones.
  script(key: string, route: ServiceRoute): void {
    this.routes.unshift({ key, route, used: 0 });
  }

  // Requests (not preflights) whose path matches, optionally "METHOD /path" with * segments.
  requestsTo(key: string): ServiceRequest[] {
    return this.requests.filter((r) => routeMatches(key, r.method, r.path));
  }

  async waitForRequest(key: string, count = 1, timeoutMs = 15_000): Promise<ServiceRequest> {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const seen = this.requestsTo(key);
      if (seen.length >= count) return seen[count - 1]!;
      const left = deadline - Date.now();
      if (left <= 0) {
        const paths = this.requests.map((r) => `${r.method} ${r.path}${r.search}`).join('\n  ');
        throw new Error(`no request ${count} to ${key} within ${timeoutMs} ms; requests so far:\n  ${paths}`);
      }
      await new Promise<void>((wake) => {
        const timer = setTimeout(wake, Math.min(left, 250));
        this.waiters.add(() => {
          clearTimeout(timer);
          wake();
        });
      });
    }
  }

  async close(): Promise<void> {
    for (const response of this.hung) response.destroy();
    this.server.closeAllConnections();
    await new Promise<void>((done) => this.server.close(() => done()));
  }

  private async handle(request: ServiceRequest, response: ServerResponse): Promise<void> {
    const origin = typeof request.headers.origin === 'string' ? request.headers.origin : '*';
    const cors: Record<string, string> = {
      'access-control-allow-origin': origin,
      'access-control-expose-headers': 'ETag, Retry-After',
      vary: 'Origin',
    };
    if (request.method === 'OPTIONS') {
      this.preflights.push(request);
      request.status = 204;
      response.writeHead(204, {
        ...cors,
        'access-control-allow-methods': 'GET, POST, DELETE, OPTIONS',
        'access-control-allow-headers': ALLOWED_HEADERS,
        'access-control-max-age': '600',
      });
      response.end();
      return;
    }
    this.requests.push(request);
    for (const wake of this.waiters) wake();
    this.waiters.clear();

    const reply = (await this.scripted(request)) ?? this.fixture(request);
    if (reply.delayMs) await new Promise((wake) => setTimeout(wake, reply.delayMs));
    if (reply.networkError) {
      request.status = 0;
      response.socket?.destroy();
      return;
    }
    if (reply.hang) {
      this.hung.add(response);
      return;
    }
    const headers: Record<string, string> = { ...cors, 'cache-control': 'no-store' };
    let payload: string | Uint8Array = '';
    if (reply.bytes !== undefined) {
      payload = reply.bytes;
      headers['content-type'] = 'application/octet-stream';
    } else if (reply.body !== undefined) {
      payload = JSON.stringify(reply.body);
      headers['content-type'] = 'application/json';
    } else if (reply.text !== undefined) {
      payload = reply.text;
      headers['content-type'] = 'text/plain; charset=utf-8';
    }
    Object.assign(headers, reply.headers ?? {});
    let status = reply.status ?? 200;
    if (reply.etag) {
      headers.etag = reply.etag;
      if (request.headers['if-none-match'] === reply.etag && status === 200) {
        status = 304;
        payload = '';
      }
    }
    request.status = status;
    if (reply.stallBody) {
      response.writeHead(status, headers);
      response.flushHeaders();
      if (payload.length > 1) response.write(payload.slice(0, Math.floor(payload.length / 2)));
      this.hung.add(response);
      return;
    }
    response.writeHead(status, headers);
    response.end(status === 204 || status === 304 ? undefined : payload);
  }

  private async scripted(request: ServiceRequest): Promise<ServiceReply | undefined> {
    for (const entry of this.routes) {
      if (!routeMatches(entry.key, request.method, request.path)) continue;
      const { route } = entry;
      if (typeof route === 'function') {
        const reply = await route(request);
        if (reply) return reply;
        continue;
      }
      if (Array.isArray(route)) {
        if (entry.used >= route.length) continue;
        return route[entry.used++];
      }
      return route;
    }
    return undefined;
  }

  private tagged(body: unknown): ServiceReply {
    return { body, etag: quotedTag(JSON.stringify(body)) };
  }

  private listingFor(key: string): Listing | undefined {
    return this.catalog.find((entry) => entry.slug === key || entry.id === key);
  }

  // The fixture answer of every endpoint of the page's endpoint index.
  private fixture(request: ServiceRequest): ServiceReply {
    const { method, path, query } = request;
    const parts = path.split('/').slice(1).map(decodeURIComponent);
    const notFound: ServiceReply = { status: 404, text: `No fixture answers ${method} ${path}.` };
    if (method === 'GET' && path === '/api/manager/catalog') {
      if (query.ids !== undefined) {
        const ids = new Set(query.ids.split(','));
        return { body: { plugins: this.catalog.filter((entry) => ids.has(entry.id)) } };
      }
      const q = (query.q ?? '').toLowerCase();
      const matching = this.catalog.filter(
        (entry) =>
          (!q || `${entry.name} ${String(entry.developer)} ${String(entry.description)}`.toLowerCase().includes(q)) &&
          (!query.category || ((entry.categories ?? []) as string[]).includes(query.category)) &&
          (query.oneClick !== 'true' || oneClick(entry)),
      );
      const limit = Number(query.limit ?? 24);
      const offset = Number(query.offset ?? 0);
      const categories = [...new Set(this.catalog.flatMap((entry) => (entry.categories ?? []) as string[]))].map(
        (name) => ({
          name,
          oneClick: this.catalog.some((e) => ((e.categories ?? []) as string[]).includes(name) && oneClick(e)),
        }),
      );
      return this.tagged({
        plugins: matching.slice(offset, offset + limit),
        categories,
        nextOffset: offset + limit < matching.length ? offset + limit : null,
        total: matching.length,
        revision: CATALOG_REVISION,
      });
    }
    if (method === 'GET' && path === '/api/catalog/inventory-index') return this.tagged(this.inventoryIndex);
    if (method === 'GET' && parts.length === 4 && parts[0] === 'api' && parts[1] === 'catalog' && parts[3] === 'manifest') {
      const key = parts[2]!;
      const scripted = this.manifests[key];
      if (scripted !== undefined) return { body: scripted };
      const entry = this.listingFor(key);
      return entry ? { body: manifestFor(entry) } : notFound;
    }
    if (method === 'GET' && parts.length === 5 && parts[1] === 'v2' && parts[2] === 'plugins' && parts[4] === 'discovery') {
      return this.tagged({ schemaVersion: 1, pluginId: parts[3], revision: CATALOG_REVISION, candidates: [], nextOffset: null });
    }
    if (method === 'GET' && path === '/api/v2/discovery/popular') return { body: { plugins: [] } };
    if (method === 'GET' && path === '/api/promotions/placements') return { body: { placements: [] } };
    if (method === 'POST' && path === '/api/promotions/events') return { status: 202, body: {} };
    if (method === 'POST' && path === '/api/collections') return { body: { slug: 'fixture-setup' } };
    if (method === 'GET' && parts.length === 3 && parts[1] === 'collections') {
      const found = this.collections[parts[2]!];
      return found !== undefined ? { body: found } : { status: 404, text: 'This shared setup was not found.' };
    }
    if (method === 'GET' && parts.length === 3 && parts[1] === 'comparison-pages') {
      const found = this.comparisonPages[parts[2]!];
      return found !== undefined ? { body: found } : { status: 404, text: 'This comparison page was not found.' };
    }
    if (method === 'GET' && path === '/api/manager/version-policy') return { body: this.versionPolicy };
    if (method === 'POST' && path === '/api/library-sync') return { body: { stale: false } };
    if (
      method === 'POST' &&
      ['/api/library-sync/install-event', '/api/library-sync/sponsored-open', '/api/library-sync/install-failure'].includes(path)
    )
      return { status: 202, body: {} };
    if (method === 'DELETE' && parts.length === 3 && parts[1] === 'library-sync') return { status: 204 };
    if (method === 'POST' && path === '/api/package-health/outcome') return { status: 202, body: {} };
    if (method === 'GET' && path.startsWith('/api/manager/updates/')) return { status: 204 };
    return notFound;
  }
}
