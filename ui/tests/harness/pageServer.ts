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

export interface PageServer {
  origin: string;
  policy: string;
  close(): Promise<void>;
}

export async function servePage(pageDir: string, policy: string): Promise<PageServer> {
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
    close: () =>
      new Promise<void>((done) => {
        server.closeAllConnections();
        server.close(() => done());
      }),
  };
}
