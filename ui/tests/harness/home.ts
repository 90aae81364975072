// A private home for one test's driver: its own data, configuration and Documents folders.
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

export const APP_IDENTIFIER = 'com.kestrelbloom.manager';

export interface HomeFolders {
  root: string;
  dataHome: string; // XDG_DATA_HOME: the roaming app-data folder lives under it
  configHome: string; // XDG_CONFIG_HOME: the registry stand-in lives under it
  documents: string; // XDG_DOCUMENTS_DIR
  appData: string; // dataHome/com.kestrelbloom.manager, where the host keeps its records
}

export function makeHome(): HomeFolders {
  const root = mkdtempSync(join(tmpdir(), 'kb-e2e-home-'));
  const home: HomeFolders = {
    root,
    dataHome: join(root, 'data'),
    configHome: join(root, 'config'),
    documents: join(root, 'Documents'),
    appData: join(root, 'data', APP_IDENTIFIER),
  };
  for (const dir of [home.dataHome, home.configHome, home.documents, join(root, 'cache'), join(root, 'run')])
    mkdirSync(dir, { recursive: true, mode: 0o700 });
  return home;
}

export function homeEnvironment(home: HomeFolders): Record<string, string> {
  const env: Record<string, string> = {
    PATH: process.env.PATH ?? '/usr/local/bin:/usr/bin:/bin',
    HOME: home.root,
    XDG_DATA_HOME: home.dataHome,
    XDG_CONFIG_HOME: home.configHome,
    XDG_DOCUMENTS_DIR: home.documents,
    XDG_CACHE_HOME: join(home.root, 'cache'),
    XDG_RUNTIME_DIR: join(home.root, 'run'),
  };
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    const value = process.env[name];
    if (value !== undefined) env[name] = value;
  }
  return env;
}

// Writes a file under the home (creating its folders); objects are written as indented JSON.
export function writeHomeFile(home: HomeFolders, relativePath: string, content: string | Buffer | object): string {
  const path = join(home.root, relativePath);
  mkdirSync(dirname(path), { recursive: true });
  const bytes =
    typeof content === 'string' || Buffer.isBuffer(content) ? content : `${JSON.stringify(content, null, 2)}\n`;
  writeFileSync(path, bytes);
  return path;
}

export function removeHome(home: HomeFolders): void {
  rmSync(home.root, { recursive: true, force: true });
}
