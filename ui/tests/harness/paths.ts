// Where the harness finds the repository, the built test page, the driver and the artefacts.
import { copyFileSync, existsSync, linkSync, mkdtempSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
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

// The administrator helper is the program `kestrelbloom` beside the driver. A driver with it:
// the driver's own folder when it has one, else a folder of links to KB_DRIVER and
// KB_HELPER_PROGRAM, made once per test process. Null: the helper's road cannot be tested here.
let helperDriverPath: string | null | undefined;
export function helperDriver(): string | null {
  if (helperDriverPath !== undefined) return helperDriverPath;
  helperDriverPath = null;
  const named = process.env.KB_DRIVER ?? resolve(repoDir, 'build/test/kestrelbloom-driver');
  if (!existsSync(named)) return null;
  const driver = realpathSync(named);
  if (existsSync(resolve(dirname(driver), 'kestrelbloom'))) return (helperDriverPath = driver);
  const helper = process.env.KB_HELPER_PROGRAM;
  if (!helper || !existsSync(helper)) return null;
  const folder = mkdtempSync(join(tmpdir(), 'kb-helper-driver-'));
  process.on('exit', () => rmSync(folder, { recursive: true, force: true }));
  const place = (from: string, to: string) => {
    try {
      linkSync(from, to);
    } catch {
      copyFileSync(from, to);
    }
  };
  place(driver, join(folder, 'kestrelbloom-driver'));
  place(realpathSync(helper), join(folder, 'kestrelbloom'));
  return (helperDriverPath = join(folder, 'kestrelbloom-driver'));
}
