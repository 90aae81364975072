// The package server: HTTPS on loopback with a certificate from a test authority that the
// openssl command line makes once per test process (nothing is committed). The driver trusts
// only that authority and reaches the server under its names through --test-connect-to.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import type { IncomingHttpHeaders, ServerResponse } from 'node:http';
import { createServer, type Server } from 'node:https';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const PACKAGE_HOST = 'packages.example.test';
// Names on the certificate that the driver is pointed at the server for.
const SERVED_HOSTS = [PACKAGE_HOST, 'plugins4free.com', 'www.plugins4free.com'];

interface Certificates {
  folder: string;
  caFile: string;
  key: string;
  cert: string;
}

let certificates: Certificates | undefined;

function testCertificates(): Certificates {
  if (certificates) return certificates;
  const folder = mkdtempSync(join(tmpdir(), 'kb-e2e-ca-'));
  process.once('exit', () => rmSync(folder, { recursive: true, force: true }));
  const openssl = (...args: string[]) => execFileSync('openssl', args, { cwd: folder, stdio: 'pipe' });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  writeFileSync(
    join(folder, 'server.ext'),
    'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' +
      'subjectAltName=DNS:packages.example.test,DNS:*.example.test,DNS:plugins4free.com,DNS:*.plugins4free.com\n',
  );
  openssl('req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Kestrelbloom Test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  openssl('req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', `/CN=${PACKAGE_HOST}`);
  openssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'server.pem', '-days', '2', '-extfile', 'server.ext');
  certificates = {
    folder,
    caFile: join(folder, 'ca.pem'),
    key: readFileSync(join(folder, 'server.key'), 'utf8'),
    cert: readFileSync(join(folder, 'server.pem'), 'utf8'),
  };
  return certificates;
}

export interface PackageReply {
  status?: number;
  body?: Buffer | string;
  headers?: Record<string, string>;
  delayMs?: number;
  networkError?: boolean;
}
export type PackageRoute = Buffer | string | PackageReply | ((request: PackageRequest) => PackageReply);

export interface PackageRequest {
  method: string;
  host: string;
  path: string;
  headers: IncomingHttpHeaders;
  at: number;
}

export class PackageServer {
  readonly requests: PackageRequest[] = [];
  private readonly files = new Map<string, PackageRoute>();
  private readonly server: Server;
  private port = 0;

  private constructor(files: Record<string, PackageRoute>) {
    const { key, cert } = testCertificates();
    for (const [path, route] of Object.entries(files)) this.files.set(path, route);
    this.server = createServer({ key, cert }, (request, response) => {
      const url = new URL(request.url ?? '/', `https://${PACKAGE_HOST}`);
      const logged: PackageRequest = {
        method: request.method ?? 'GET',
        host: String(request.headers.host ?? ''),
        path: url.pathname,
        headers: request.headers,
        at: Date.now(),
      };
      this.requests.push(logged);
      void this.answer(logged, response);
    });
  }

  static async start(files: Record<string, PackageRoute> = {}): Promise<PackageServer> {
    const server = new PackageServer(files);
    await new Promise<void>((done) => server.server.listen(0, '127.0.0.1', () => done()));
    server.port = (server.server.address() as AddressInfo).port;
    return server;
  }

  // Serves `content` (a ZIP's bytes, usually) under a path; the URL the page's manifests name.
  put(path: string, route: PackageRoute): string {
    this.files.set(path, route);
    return this.url(path);
  }

  url(path: string): string {
    return `https://${PACKAGE_HOST}${path}`;
  }

  // The driver's test flags: trust the test authority, send the served names here.
  driverArguments(): string[] {
    const args = ['--test-download-root-ca', testCertificates().caFile];
    for (const host of SERVED_HOSTS) args.push('--test-connect-to', `${host}:443:127.0.0.1:${this.port}`);
    return args;
  }

  async close(): Promise<void> {
    this.server.closeAllConnections();
    await new Promise<void>((done) => this.server.close(() => done()));
  }

  private async answer(request: PackageRequest, response: ServerResponse): Promise<void> {
    const route = this.files.get(request.path);
    let reply: PackageReply;
    if (route === undefined) reply = { status: 404, body: 'not found' };
    else if (typeof route === 'function') reply = route(request);
    else if (typeof route === 'string' || Buffer.isBuffer(route)) reply = { body: route };
    else reply = route;
    if (reply.delayMs) await new Promise((wake) => setTimeout(wake, reply.delayMs));
    if (reply.networkError) {
      response.socket?.destroy();
      return;
    }
    const body = reply.body ?? '';
    response.writeHead(reply.status ?? 200, {
      'content-type': 'application/zip',
      'content-length': String(Buffer.byteLength(body)),
      ...(reply.headers ?? {}),
    });
    response.end(request.method === 'HEAD' ? undefined : body);
  }
}
