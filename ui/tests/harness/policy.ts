// The security policy the program sends with its page, computed as the host computes it: the
// configured directives in order, each script file's SHA-256 source added to script-src.
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync } from 'node:fs';
import { join, relative } from 'node:path';
import { configFile } from './paths';

// The same variable the test build reads (vite.config.ts), so both agree on the address.
export const SERVICE_HOST = process.env.KB_SERVICE_HOST || '127.0.0.1';
export const SERVICE_ORIGIN = `http://${SERVICE_HOST}:3000`;

type Directives = Array<[string, string[]]>;

function configuredDirectives(): Directives {
  const config = JSON.parse(readFileSync(configFile, 'utf8')) as {
    app: { security: { csp: Record<string, string[]> } };
  };
  return Object.entries(config.app.security.csp).map(([name, sources]) => [name, [...sources]]);
}

function filesUnder(dir: string): string[] {
  const out: string[] = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    if (entry.name.startsWith('.')) continue;
    const path = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...filesUnder(path));
    else if (entry.isFile()) out.push(path);
  }
  return out;
}

export function sha256Source(bytes: Buffer | string): string {
  return `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;
}

// "'sha256-…'" of every script of a built page, in the order the build embeds them.
export function scriptHashSources(pageDir: string): string[] {
  return filesUnder(pageDir)
    .map((path) => relative(pageDir, path).split('\\').join('/'))
    .sort()
    .filter((path) => path.endsWith('.js') || path.endsWith('.mjs'))
    .map((path) => sha256Source(readFileSync(join(pageDir, path))));
}

function addSource(directives: Directives, name: string, source: string): void {
  const found = directives.find(([directive]) => directive === name);
  if (found) found[1].push(source);
  else directives.push([name, [source]]);
}

function policyText(directives: Directives): string {
  return directives.map(([name, sources]) => [name, ...sources].join(' ')).join('; ');
}

// What the program sends with a page built into `pageDir`.
export function programPolicy(pageDir: string): string {
  const directives = configuredDirectives();
  for (const hash of scriptHashSources(pageDir)) addSource(directives, 'script-src', hash);
  return policyText(directives);
}

// The program's policy plus the service stand-in, which only test builds of the page talk to.
export function testPolicy(pageDir: string): string {
  const directives = configuredDirectives();
  addSource(directives, 'connect-src', SERVICE_ORIGIN);
  addSource(directives, 'img-src', SERVICE_ORIGIN);
  for (const hash of scriptHashSources(pageDir)) addSource(directives, 'script-src', hash);
  return policyText(directives);
}
