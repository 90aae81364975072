// Where the harness finds the repository, the built test page, the driver and the artefacts.
import { existsSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

export const uiDir = resolve(here, '../..');
export const repoDir = resolve(uiDir, '..');
export const configFile = resolve(repoDir, 'config/app.conf.json');
export const testPageDir = resolve(uiDir, 'dist-test');
export const artefactsDir = resolve(uiDir, 'test-results');
export const chromiumPath = process.env.KB_CHROMIUM ?? '/usr/bin/chromium';

// The sanitised test build is what scripts/test.sh builds; KB_DRIVER points elsewhere.
export function driverPath(): string {
  const path = process.env.KB_DRIVER ?? resolve(repoDir, 'build/test/kestrelbloom-driver');
  if (!existsSync(path)) {
    throw new Error(
      `kestrelbloom-driver is not built at ${path}. Build the host first ` +
        '(bash scripts/build.sh build/test -DCMAKE_BUILD_TYPE=Debug -DKB_SANITIZE=ON -DKB_TESTS=ON) ' +
        'or set KB_DRIVER to a built driver.',
    );
  }
  return path;
}

export function requireTestPage(): void {
  if (!existsSync(resolve(testPageDir, 'index.html'))) {
    throw new Error(`The test page is not built in ${testPageDir}: run npm --prefix ui run build:test.`);
  }
}
