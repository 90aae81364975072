// The install queue in the real page against the real host: restore, the road of one item from
// the card to a verified install, its failures, and the administrator helper.
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, test } from 'vitest';
import { storageKeys } from '../../src/storageKeys';
import {
  defaultCatalog,
  makeZip,
  manifestFor,
  sha256Hex,
  startPage,
  type Listing,
  type SeedHome,
  type StartOptions,
  type TestPage,
} from '../harness';

const REVERB = defaultCatalog.find((listing) => listing.id === 'glass-reverb') as Listing;
const MODULE = 'Glass Reverb.vst3/Contents/x86_64-win/Glass Reverb.vst3';
const RESOURCE = 'Glass Reverb.vst3/Contents/Resources/moduleinfo.json';
const REVERB_ZIP = makeZip({ [MODULE]: 'glass reverb module bytes', [RESOURCE]: '{"Name":"Glass Reverb"}' });
const REVERB_SHA = sha256Hex(REVERB_ZIP);
const PACKAGE_PATH = '/glass-reverb-1.0.0.zip';

const PIPELINE = new Set([
  'list_package_backups',
  'stage_package_backup',
  'download_package',
  'download_plugins4free_package',
  'inspect_archive',
  'extract_archive',
  'plan_install_transaction',
  'protected_plugin_paths',
  'execute_install_transaction',
  'verify_install_transaction',
  'launch_elevated_install_helper',
  'read_elevated_install_result',
  'discard_staged_package',
]);

interface QueueItemView {
  id: string;
  plugin: { id: string; name: string };
  state: string;
  message: string;
  retryAfter?: number;
  attemptCount?: number;
  downloaded?: { staged_path: string };
  extracted?: unknown;
  plan?: { destination_root: string };
}

type Version = Record<string, unknown>;

// The stand-in's manifest of a listing with the version changed as given.
function manifest(listing: Listing, version: Version = {}): Record<string, unknown> {
  const base = manifestFor(listing) as { versions: Version[] };
  return { ...base, versions: [{ ...base.versions[0], sha256: REVERB_SHA, ...version }] };
}

interface QueuePageOptions {
  version?: Version;
  packages?: StartOptions['packages'];
  storage?: Record<string, string>;
  folder?: (h: SeedHome) => string;
  seed?: (h: SeedHome) => Promise<void> | void;
  driverArgs?: string[];
  programFiles?: boolean;
}

// A page with a connected VST3 folder and the Glass Reverb package on the package server.
async function queuePage(options: QueuePageOptions = {}): Promise<TestPage & { folder: string }> {
  let folder = '';
  const t = await startPage({
    storage: {
      [storageKeys.desktopTerms]: 'accepted',
      [storageKeys.connectedLibraryAgreement]: 'accepted',
      [storageKeys.firstVerifiedPlugin]: 'installed',
      ...options.storage,
    },
    service: { manifests: { [REVERB.slug]: manifest(REVERB, options.version) } },
    packages: options.packages ?? { [PACKAGE_PATH]: REVERB_ZIP },
    driverArgs: options.driverArgs,
    home: async (h) => {
      folder = options.folder ? options.folder(h) : join(h.root, 'Plugins', 'VST3');
      mkdirSync(folder, { recursive: true });
      await h.host('save_destination_profiles', {
        profiles: [{ id: 'vst3', name: 'VST3', format: 'Vst3', path: folder, enabled: true, preferred_install: true }],
      });
      await options.seed?.(h);
    },
  });
  return Object.assign(t, { folder });
}

function queueItems(t: TestPage): Promise<QueueItemView[]> {
  return t.page.evaluate(
    () => (window as unknown as { __kestrelbloomApp: { installQueue: { items: QueueItemView[] } } }).__kestrelbloomApp.installQueue.items,
  );
}

async function itemState(t: TestPage, pluginId: string): Promise<string | undefined> {
  return (await queueItems(t)).find((item) => item.plugin.id === pluginId)?.state;
}

async function settledItem(t: TestPage, pluginId: string, states: readonly string[]): Promise<QueueItemView> {
  await expect.poll(() => itemState(t, pluginId), { timeout: 20_000 }).toSatisfy((state) => states.includes(String(state)));
  await t.waitForQuiet(300);
  return (await queueItems(t)).find((item) => item.plugin.id === pluginId) as QueueItemView;
}

function pipelineCalls(t: TestPage) {
  return t.hostLog.filter((call) => call.kind === 'host' && PIPELINE.has(call.cmd));
}

async function installFromCard(t: TestPage, name: string): Promise<void> {
  const card = t.page.locator('.discover-card', { hasText: name }).first();
  await card.waitFor();
  await card.locator('button.discover-install').click();
}

function storedQueue(t: TestPage): Promise<unknown> {
  return t.page.evaluate((key) => JSON.parse(localStorage.getItem(key) ?? 'null') as unknown, storageKeys.installQueue);
}

describe('one item from the card to a verified install', () => {
  test('installs into a connected folder with the pin, records it and reports it', async () => {
    const t = await queuePage();
    await installFromCard(t, 'Glass Reverb');
    const item = await settledItem(t, 'glass-reverb', ['installed', 'failed']);
    expect(item.message).toBe('Glass Reverb installed successfully.');

    expect(pipelineCalls(t).map((call) => call.cmd)).toEqual([
      'stage_package_backup',
      'download_package',
      'inspect_archive',
      'extract_archive',
      'plan_install_transaction',
      'protected_plugin_paths',
      'execute_install_transaction',
      'verify_install_transaction',
    ]);
    const download = pipelineCalls(t).find((call) => call.cmd === 'download_package');
    expect(download?.args).toEqual({ url: 'https://packages.example.test/glass-reverb-1.0.0.zip', expectedSha256: REVERB_SHA });
    expect(existsSync(join(t.folder, MODULE))).toBe(true);

    const history = await t.host<{ transaction_id: string; status: string; plugin_id: string }[]>('load_install_history');
    expect(history.map((record) => [record.plugin_id, record.status])).toEqual([['glass-reverb', 'completed']]);

    const event = await t.service.waitForRequest('POST /api/library-sync/install-event');
    expect(event.body).toMatchObject({ pluginId: 'glass-reverb', eventId: history[0]?.transaction_id });
    await t.service.waitForRequest('POST /api/package-health/outcome');
    const outcomes = t.service.requestsTo('POST /api/package-health/outcome').map((request) => request.body as { outcome: string });
    expect(outcomes.map((outcome) => outcome.outcome)).toEqual(['verified']);

    const strip = t.page.locator('.activity-strip');
    await expect.poll(() => strip.textContent()).toContain('Glass Reverb installed successfully.');
    await t.screenshot('install-queue-installed');
  });
});
