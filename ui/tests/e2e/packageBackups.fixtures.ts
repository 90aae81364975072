// A managed install of Vintage Delay made by the host's own install commands, and the reviewed
// ZIP of exactly those files on the package server: its verified restore package.
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import {
  defaultCatalog,
  helperDriver,
  makeZip,
  manifestFor,
  seedInstalledPlugin,
  sha256Hex,
  type SeedHome,
  type SeededLibrary,
  type StartOptions,
  type TestPage,
} from '../harness';

export { helperDriver };

export const AGREEMENT = 'kestrelbloom.connected-library-agreement.v1';
export const PLUGIN_ID = 'vintage-delay';
export const NAME = 'Vintage Delay';
export const FILES = [`${NAME}.vst3/Contents/x86_64-win/${NAME}.vst3`, `${NAME}.vst3/Contents/Resources/moduleinfo.json`];
export const ZIP_PATH = '/vintage-delay-1.0.0.zip';

export const zip = makeZip(Object.fromEntries(FILES.map((file) => [file, `${NAME}: ${file}\n`])));
export const PIN = sha256Hex(zip);

export interface InstallRecord {
  transaction_id: string;
  destination_root: string;
  status: string;
}

export function reviewedManifest(): Record<string, unknown> {
  const base = manifestFor(defaultCatalog.find((listing) => listing.id === PLUGIN_ID)!) as { versions: Record<string, unknown>[] };
  return {
    ...base,
    versions: base.versions.map((version) => ({
      ...version,
      sha256: PIN,
      downloadUrl: `https://packages.example.test${ZIP_PATH}`,
      artifactEvidence: {
        sha256: PIN,
        fileKind: 'zip',
        size: zip.length,
        inspectedAt: '2026-11-02T10:00:00.000Z',
        archiveEntries: FILES,
      },
    })),
  };
}

// The page of a connected library holding the managed install; `more` seeds the home further.
export function installedLibrary(
  seeded: { value?: SeededLibrary },
  more: (h: SeedHome, library: SeededLibrary) => void | Promise<void> = () => undefined,
  pluginsFolder?: (h: SeedHome) => string,
): StartOptions {
  return {
    storage: { [AGREEMENT]: 'accepted' },
    packages: { [ZIP_PATH]: zip },
    service: {
      manifests: { [PLUGIN_ID]: reviewedManifest() },
      inventoryIndex: [{ id: PLUGIN_ID, name: NAME, formats: ['VST3', 'CLAP'], fingerprints: [], aliases: [] }],
    },
    home: async (h) => {
      seeded.value = await seedInstalledPlugin(h, { pluginId: PLUGIN_ID, pluginName: NAME, pluginsFolder: pluginsFolder?.(h) });
      await more(h, seeded.value);
    },
  };
}

export function savedBackups(t: TestPage, pluginId = PLUGIN_ID): string[] {
  const folder = join(t.home.appData, 'package-backups', sha256Hex(pluginId));
  return existsSync(folder) ? readdirSync(folder).filter((name) => name.endsWith('.zip')) : [];
}

export function filesIn(folder: string): boolean[] {
  return FILES.map((file) => existsSync(join(folder, file)));
}

// Saves a ZIP of the package server as a plug-in's local backup through the host, as the page would.
export async function saveRestorePackage(
  h: SeedHome,
  { path = ZIP_PATH, pin = PIN, pluginId = PLUGIN_ID, pluginName = NAME } = {},
): Promise<void> {
  const staged = await h.host<{ staged_path: string }>('download_package', {
    url: `https://packages.example.test${path}`,
    expectedSha256: pin,
  });
  await h.host('save_package_backup', { pluginId, pluginName, expectedSha256: pin, stagedPath: staged.staged_path });
}

// The program-files folder of the private home: the driver's protected root.
export function programFiles(root: string): string {
  return join(root, 'Program Files');
}

export function protectedPluginsFolder(root: string): string {
  return join(programFiles(root), 'Common Files', 'VST3');
}

// The options that send protected work to the real helper, whose scripted prompt accepts.
export function throughHelper(driver: string): Pick<StartOptions, 'driver' | 'driverEnv' | 'driverArgs'> {
  return {
    driver,
    driverEnv: (home) => ({ ProgramFiles: programFiles(home.root) }),
    driverArgs: ['--test-not-elevated', '--test-elevation-prompt', 'accept'],
  };
}
