// Serves a built page on loopback as the window serves the embedded one: the markup with the
// security policy header, every other file as it is.
import { readFile } from 'node:fs/promises';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, normalize, sep } from 'node:path';

const MIME: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml; charset=utf-8',
  '.png': 'image/png',
  '.json': 'application/json',
  '.woff2': 'font/woff2',
};

// An empty document of the page's origin, where the harness writes the seeded storage.
export const SEED_PATH = '/__kestrelbloom-seed';

// What a lazy chunk of the page does when the page asks for it: the first `fail` requests fail
// (answered 503; Infinity for every one), then each waits `delayMs`, or until `release` when
// `hold` is set, before it is served.
export interface ChunkRule {
  fail?: number;
  delayMs?: number;
  hold?: boolean;
}

export interface ChunkRequest {
  name: string;
  file: string;
  at: number;
  outcome: 'served' | 'failed';
}

export interface ChunkControl {
  // `name` is the chunk's name before its hash ("FoldersView" for assets/FoldersView-1a2B3c4D.js).
  set(name: string, rule: ChunkRule | null): void;
  // Serves the held requests of the chunk and stops holding it.
  release(name: string): void;
  requests: ChunkRequest[];
}

export interface PageServer {
  origin: string;
  policy: string;
  chunks: ChunkControl;
  close(): Promise<void>;
}

// Built chunks are named "<name>-<8 characters of hash>.js".
export function chunkName(file: string): string | null {
  return /^assets\/(.+)-[A-Za-z0-9_-]{8}\.js$/.exec(file)?.[1] ?? null;
}

function chunkControl(initial: Record<string, ChunkRule> = {}) {
  const rules = new Map<string, ChunkRule & { failed: number }>();
  const held = new Map<string, Array<() => void>>();
  const requests: ChunkRequest[] = [];
  const control: ChunkControl = {
    set(name, rule) {
      if (rule) rules.set(name, { ...rule, failed: 0 });
      else rules.delete(name);
      if (!rule?.hold) control.release(name);
    },
    release(name) {
      const rule = rules.get(name);
      if (rule) rule.hold = false;
      for (const wake of held.get(name)?.splice(0) ?? []) wake();
    },
    requests,
  };
  for (const [name, rule] of Object.entries(initial)) control.set(name, rule);
  // Answers whether the request is to fail; waits first when the chunk is slowed or held.
  const before = async (file: string): Promise<boolean> => {
    const name = chunkName(file);
    const rule = name === null ? undefined : rules.get(name);
    if (name === null || !rule) return false;
    const failing = rule.failed < (rule.fail ?? 0);
    if (failing) rule.failed += 1;
    else {
      if (rule.delayMs) await new Promise((wake) => setTimeout(wake, rule.delayMs));
      if (rule.hold) await new Promise<void>((wake) => held.set(name, [...(held.get(name) ?? []), wake]));
    }
    requests.push({ name, file, at: Date.now(), outcome: failing ? 'failed' : 'served' });
    return failing;
  };
  return { control, before };
}

export async function servePage(pageDir: string, policy: string, chunkRules?: Record<string, ChunkRule>): Promise<PageServer> {
  const chunks = chunkControl(chunkRules);
  const server: Server = createServer((request, response) => {
    void (async () => {
      const path = new URL(request.url ?? '/', 'http://page').pathname;
      if (path === SEED_PATH) {
        response.writeHead(200, { 'content-type': MIME['.html']!, 'content-security-policy': policy });
        response.end('<!doctype html><title>seed</title>');
        return;
      }
      const relativePath = path === '/' ? 'index.html' : decodeURIComponent(path).replace(/^\/+/, '');
      const file = normalize(join(pageDir, relativePath));
      if (!file.startsWith(pageDir + sep)) {
        response.writeHead(404).end();
        return;
      }
      // A dropped connection would be tried again by the browser itself: a failed chunk is refused.
      if (await chunks.before(relativePath)) {
        response.writeHead(503, { 'content-type': 'text/plain', 'cache-control': 'no-store' }).end('chunk refused by the test');
        return;
      }
      try {
        const bytes = await readFile(file);
        const type = MIME[extname(file)] ?? 'application/octet-stream';
        const headers: Record<string, string> = { 'content-type': type, 'cache-control': 'no-store' };
        if (type.startsWith('text/html')) headers['content-security-policy'] = policy;
        response.writeHead(200, headers).end(bytes);
      } catch {
        response.writeHead(404, { 'content-type': 'text/plain' }).end(`${path} was not found`);
      }
    })();
  });
  await new Promise<void>((done, failed) => {
    server.once('error', failed);
    server.listen(0, '127.0.0.1', () => done());
  });
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    policy,
    chunks: chunks.control,
    close: () =>
      new Promise<void>((done) => {
        server.closeAllConnections();
        server.close(() => done());
      }),
  };
}
