// The install queue in the real page against the real host: restore, the road of one item from
// the card to a verified install, its failures, and the administrator helper.
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, realpathSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { describe, expect, test } from 'vitest';
import { storageKeys } from '../../src/base/storageKeys';
import {
  defaultCatalog,
  helperDriver,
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
  catalog?: Listing[];
  manifests?: Record<string, unknown>;
  packages?: StartOptions['packages'];
  storage?: Record<string, string>;
  // The connected VST3 folder; under the private home's Program Files when protected.
  protectedFolder?: boolean;
  seed?: (h: SeedHome, folder: string, storage: Record<string, string>) => Promise<void> | void;
  driverArgs?: string[];
  driver?: string;
}

// A page with a connected VST3 folder and the Glass Reverb package on the package server.
async function queuePage(options: QueuePageOptions = {}): Promise<TestPage & { folder: string }> {
  let folder = '';
  const storage: Record<string, string> = {
    [storageKeys.desktopTerms]: 'accepted',
    [storageKeys.connectedLibraryAgreement]: 'accepted',
    [storageKeys.firstVerifiedPlugin]: 'installed',
    ...options.storage,
  };
  const t = await startPage({
    storage,
    service: {
      ...(options.catalog ? { catalog: options.catalog } : {}),
      manifests: { [REVERB.slug]: manifest(REVERB, options.version), ...options.manifests },
    },
    packages: options.packages ?? { [PACKAGE_PATH]: REVERB_ZIP },
    driverArgs: options.driverArgs,
    ...(options.driver ? { driver: options.driver } : {}),
    ...(options.protectedFolder ? { driverEnv: (home) => ({ ProgramFiles: join(home.root, 'Program Files') }) } : {}),
    home: async (h) => {
      folder = options.protectedFolder ? join(h.root, 'Program Files', 'Common Files', 'VST3') : join(h.root, 'Plugins', 'VST3');
      mkdirSync(folder, { recursive: true });
      await h.host('save_destination_profiles', { profiles: [vst3Profile(folder)] });
      await options.seed?.(h, folder, storage);
    },
  });
  return Object.assign(t, { folder });
}

function vst3Profile(path: string) {
  return { id: 'vst3', name: 'VST3', format: 'Vst3', path, enabled: true, preferred_install: true };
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

function pipelineCalls(t: TestPage): { cmd: string; args: Record<string, unknown>; ok?: unknown; err?: string }[] {
  return t.hostLog
    .filter((call) => call.kind === 'host' && PIPELINE.has(call.cmd))
    .map((call) => ({ ...call, args: call.args as Record<string, unknown> }));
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

function outcomes(t: TestPage): string[] {
  return t.service.requestsTo('POST /api/package-health/outcome').map((request) => (request.body as { outcome: string }).outcome);
}

function filesUnder(folder: string): string[] {
  if (!existsSync(folder)) return [];
  return readdirSync(folder, { recursive: true }).map(String);
}

describe('failures on the road', () => {
  test('a digest mismatch fails with the host sentence, is reported, never falls back and backs off', async () => {
    const wrong = sha256Hex('other bytes');
    const hosted = `https://packages.example.test/hosted-packages/0f0e0d0c-0b0a-4908-8706-050403020100/${wrong}/package.zip`;
    const t = await queuePage({ version: { sha256: wrong, fallbackDownloadUrl: hosted, artifactEvidence: { sha256: wrong } } });
    await installFromCard(t, 'Glass Reverb');
    const item = await settledItem(t, 'glass-reverb', ['failed', 'installed']);
    expect(item.message).toBe(`SHA-256 mismatch. Expected ${wrong}, received ${REVERB_SHA}.`);
    expect(item.attemptCount).toBe(1);
    expect(pipelineCalls(t).map((call) => call.cmd)).toEqual(['stage_package_backup', 'download_package']);
    expect(t.packages.requests.map((request) => request.path)).toEqual([PACKAGE_PATH]);
    await expect.poll(() => outcomes(t)).toEqual(['hash-mismatch']);
    expect(filesUnder(t.folder)).toEqual([]);

    // Asking again at once only says how long to wait.
    await t.page.getByPlaceholder('Search plugins, developers, or sounds').fill('Glass Reverb');
    await installFromCard(t, 'Glass Reverb');
    await expect.poll(async () => (await queueItems(t))[0]?.message).toMatch(/^Please wait [45]s before trying this download again\.$/);
    expect((await queueItems(t))[0]?.state).toBe('failed');
    expect(pipelineCalls(t)).toHaveLength(2);
  });

  test('the hosted copy is fetched after a 404 from the source, not after a 401', async () => {
    const hostedPath = `/hosted-packages/0f0e0d0c-0b0a-4908-8706-050403020100/${REVERB_SHA}/package.zip`;
    const version = { fallbackDownloadUrl: `https://packages.example.test${hostedPath}`, artifactEvidence: { sha256: REVERB_SHA } };
    const first = await queuePage({ version, packages: { [PACKAGE_PATH]: { status: 404 }, [hostedPath]: REVERB_ZIP } });
    await installFromCard(first, 'Glass Reverb');
    expect((await settledItem(first, 'glass-reverb', ['installed', 'failed'])).state).toBe('installed');
    expect(pipelineCalls(first).filter((call) => call.cmd === 'download_package').map((call) => call.args)).toEqual([
      { url: 'https://packages.example.test/glass-reverb-1.0.0.zip', expectedSha256: REVERB_SHA },
      { url: `https://packages.example.test${hostedPath}`, expectedSha256: REVERB_SHA },
    ]);
    await first.close();

    const second = await queuePage({ version, packages: { [PACKAGE_PATH]: { status: 401 }, [hostedPath]: REVERB_ZIP } });
    await installFromCard(second, 'Glass Reverb');
    const item = await settledItem(second, 'glass-reverb', ['installed', 'failed']);
    expect(item.message).toMatch(/^Download returned HTTP 401\b/);
    expect(second.packages.requests.map((request) => request.path)).toEqual([PACKAGE_PATH]);
    await expect.poll(() => outcomes(second)).toEqual(['source-unavailable']);
  });

  test('a version without a valid SHA-256 is never downloaded and nothing claims it was verified', async () => {
    const t = await queuePage({ version: { sha256: 'not-a-digest' } });
    await installFromCard(t, 'Glass Reverb');
    const item = await settledItem(t, 'glass-reverb', ['failed', 'installed']);
    expect(item.message).toBe('This package has no reviewed SHA-256 to check the download against, so Kestrelbloom will not download it.');
    expect(pipelineCalls(t)).toEqual([]);
    expect(t.packages.requests).toEqual([]);
    expect(await t.page.locator('main').innerText()).not.toMatch(/verified/i);
    await t.waitForQuiet(300);
    expect(outcomes(t)).not.toContain('verified');
  });

  test('an installer inside the ZIP is left for the user: no extraction, the staged ZIP kept', async () => {
    const installerZip = makeZip({ 'Glass Reverb Setup/setup.exe': 'MZ installer bytes', 'Glass Reverb Setup/readme.txt': 'Run setup.exe' });
    const t = await queuePage({ version: { sha256: sha256Hex(installerZip) }, packages: { [PACKAGE_PATH]: installerZip } });
    await installFromCard(t, 'Glass Reverb');
    const item = await settledItem(t, 'glass-reverb', ['developer-download', 'failed', 'installed']);
    expect(item.state).toBe('developer-download');
    expect(item.message).toBe(
      'The reviewed ZIP contains a Windows installer. Kestrelbloom verified the download but will not launch setup.exe. Show the ZIP in File Explorer, open it, and run the installer yourself.',
    );
    expect(pipelineCalls(t).map((call) => call.cmd)).toEqual(['stage_package_backup', 'download_package', 'inspect_archive']);
    expect(item.downloaded && existsSync(item.downloaded.staged_path)).toBe(true);
    expect(existsSync(join(t.home.dataHome, 'com.kestrelbloom.manager', 'staging', 'extracted'))).toBe(false);
    await expect.poll(() => outcomes(t)).toEqual(['guided-installer']);
  });

  test('a picked ZIP with an installer is never called verified, since no pin was compared', async () => {
    const installerZip = makeZip({ 'Setup/setup.exe': 'MZ installer bytes' });
    let zipPath = '';
    const t = await startPage({
      storage: { [storageKeys.desktopTerms]: 'accepted' },
      home: (h) => {
        zipPath = join(h.root, 'Downloads', 'installer.zip');
        mkdirSync(dirname(zipPath), { recursive: true });
        writeFileSync(zipPath, installerZip);
      },
      framework: { 'plugin:dialog|open': () => zipPath },
    });
    await t.page.getByRole('button', { name: 'Downloads' }).click();
    await t.page.getByRole('button', { name: 'Install a ZIP' }).click();
    await t.page.getByRole('button', { name: 'Browse…' }).click();
    await t.waitForHostCall('stage_selected_archive');
    await t.page.getByRole('button', { name: 'Check download' }).click();
    await t.page.getByRole('heading', { name: 'Guided install needed' }).waitFor();
    const shown = await t.page.locator('main').innerText();
    expect(shown).toContain('The ZIP contains a Windows installer. Kestrelbloom will not launch setup.exe.');
    expect(shown).not.toMatch(/verified/i);
    expect(t.hostCommands()).not.toContain('extract_archive');
  });

  const immutable = spawnSync('chattr', ['--help']).error === undefined;
  test.skipIf(!immutable)('a folder nothing may be written to fails the item with the host sentence and copies nothing', async () => {
    const t = await queuePage({ seed: (_h, folder) => void spawnSync('chattr', ['+i', folder]) });
    try {
      await installFromCard(t, 'Glass Reverb');
      const item = await settledItem(t, 'glass-reverb', ['failed', 'installed']);
      expect(item.state).toBe('failed');
      // The host's sentence, shown without its code.
      const execute = pipelineCalls(t).at(-1);
      expect(execute?.cmd).toBe('execute_install_transaction');
      expect(execute?.err).toMatch(/^ELEVATION_REQUIRED: /);
      expect(item.message).toBe(execute?.err?.replace(/^ELEVATION_REQUIRED: /, ''));
      expect(item.message).toContain('create the plugin folder');
      await expect.poll(() => outcomes(t)).toEqual(['verified', 'install-permission']);
      expect(await t.host('load_install_history')).toEqual([]);
    } finally {
      spawnSync('chattr', ['-i', t.folder]);
    }
    expect(filesUnder(t.folder)).toEqual([]);
  });
});

// A Glass Reverb package staged, inspected and extracted by the host, planned into `planFolder`,
// and stored as a ready queue item of an earlier run.
async function seedReadyItem(h: SeedHome, storage: Record<string, string>, planFolder: string, destination: string, version: Version) {
  const zipPath = join(h.root, 'glass-reverb.zip');
  writeFileSync(zipPath, REVERB_ZIP);
  const staged = await h.host<{ staged_path: string }>('stage_selected_archive', { path: zipPath });
  const inspection = await h.host('inspect_archive', { path: staged.staged_path, recipePaths: [] });
  const extracted = await h.host<{ extraction_root: string; files: string[] }>('extract_archive', { path: staged.staged_path });
  mkdirSync(planFolder, { recursive: true });
  const plan = await h.host('plan_install_transaction', {
    extractionRoot: extracted.extraction_root,
    destinationRoot: planFolder,
    relativeFiles: extracted.files,
  });
  const item = {
    id: 'glass-reverb-1700000000000',
    plugin: REVERB,
    version,
    state: 'ready',
    message: 'Ready to install.',
    destinationFormat: 'VST3',
    createdAt: 1_700_000_000_000,
    updatedAt: 1_700_000_000_000,
    downloaded: staged,
    inspection,
    extracted,
    destination: vst3Profile(destination),
    plan,
    archiveLayoutRevision: 1,
    attemptCount: 1,
  };
  storage[storageKeys.installQueue] = JSON.stringify([item]);
}

function reverbVersion(fields: Version = {}): Version {
  return { ...(manifest(REVERB) as { versions: Version[] }).versions[0], ...fields };
}

describe('items of an earlier run', () => {
  test('restore repairs an interrupted, a downloading and an old-layout item and drops a malformed one', async () => {
    const DELAY_ZIP = makeZip({ 'Vintage Delay.vst3/Contents/x86_64-win/Vintage Delay.vst3': 'delay module' });
    const delay = defaultCatalog.find((listing) => listing.id === 'vintage-delay') as Listing;
    const delayManifest = manifestFor(delay) as { versions: Version[] };
    delayManifest.versions = [{ ...delayManifest.versions[0], sha256: sha256Hex(DELAY_ZIP) }];
    const synth = defaultCatalog.find((listing) => listing.id === 'mono-synth') as Listing;
    const base = { message: 'before', createdAt: 1, updatedAt: 2 };
    const stored = [
      { ...base, id: 'mono-synth-1', plugin: synth, version: { version: '1.0.0' }, state: 'installing' },
      { ...base, id: 'glass-reverb-2', plugin: REVERB, version: reverbVersion(), state: 'downloading', attemptCount: 1 },
      {
        ...base,
        id: 'vintage-delay-3',
        plugin: delay,
        version: delayManifest.versions[0],
        state: 'ready',
        archiveLayoutRevision: 0,
        destinationFormat: 'VST3',
        plan: { source_root: '/nowhere', destination_root: '/nowhere', files: [], conflict_count: 0, status: 'ready-for-confirmation' },
      },
      { ...base, id: 'tube-drive-4', plugin: { id: 'tube-drive' }, version: {}, state: 'queued' },
      { id: 'broken-5', plugin: REVERB, version: {}, state: 'queued', message: '', updatedAt: 2 },
    ];
    const t = await queuePage({
      storage: { [storageKeys.installQueue]: JSON.stringify(stored) },
      manifests: { 'vintage-delay': delayManifest },
      packages: { [PACKAGE_PATH]: REVERB_ZIP, '/vintage-delay-1.0.0.zip': DELAY_ZIP },
    });
    await settledItem(t, 'vintage-delay', ['installed', 'failed']);
    await settledItem(t, 'glass-reverb', ['installed', 'failed']);
    const items = await queueItems(t);
    expect(items.map((item) => [item.id, item.state, item.message])).toEqual([
      ['mono-synth-1', 'failed', 'Installation was interrupted. Review My plugins before retrying.'],
      ['glass-reverb-2', 'installed', 'Glass Reverb installed successfully.'],
      ['vintage-delay-3', 'installed', 'Vintage Delay installed successfully.'],
    ]);
    // The old-layout item was downloaded and planned again; the interrupted one was left alone.
    const downloads = pipelineCalls(t).filter((call) => call.cmd === 'download_package').map((call) => call.args.url);
    expect(downloads.sort()).toEqual([
      'https://packages.example.test/glass-reverb-1.0.0.zip',
      'https://packages.example.test/vintage-delay-1.0.0.zip',
    ]);
    expect(pipelineCalls(t).filter((call) => call.cmd === 'execute_install_transaction')).toHaveLength(2);
    // Every queued item is prepared before the first ready one is installed.
    const order = pipelineCalls(t).map((call) => call.cmd);
    expect(order.lastIndexOf('plan_install_transaction')).toBeLessThan(order.indexOf('execute_install_transaction'));
    expect(((await storedQueue(t)) as QueueItemView[]).map((item) => item.id)).toEqual(['mono-synth-1', 'glass-reverb-2', 'vintage-delay-3']);
    expect(await t.host('maintenance_status')).toMatchObject({ interrupted_install: false });
  });

  test('a restored plan for another folder is planned again for the chosen folder before anything is copied', async () => {
    let oldFolder = '';
    const t = await queuePage({
      seed: async (h, folder, storage) => {
        oldFolder = join(h.root, 'Old VST3');
        await seedReadyItem(h, storage, oldFolder, folder, reverbVersion());
      },
    });
    const item = await settledItem(t, 'glass-reverb', ['installed', 'failed']);
    expect(item.state).toBe('installed');
    const calls = pipelineCalls(t);
    expect(calls.map((call) => call.cmd)).toEqual([
      'plan_install_transaction',
      'protected_plugin_paths',
      'execute_install_transaction',
      'verify_install_transaction',
    ]);
    expect(calls[0]?.args.destinationRoot).toBe(t.folder);
    expect((calls[2]?.args.plan as { destination_root: string }).destination_root).toBe(realpathSync(t.folder));
    expect(filesUnder(oldFolder)).toEqual([]);
    expect(existsSync(join(t.folder, MODULE))).toBe(true);
  });

  test('an item whose folder was moved since it was planned is planned again for the new place', async () => {
    let oldFolder = '';
    const t = await queuePage({
      seed: async (h, _folder, storage) => {
        oldFolder = join(h.root, 'Old VST3');
        await seedReadyItem(h, storage, oldFolder, oldFolder, reverbVersion());
      },
    });
    const item = await settledItem(t, 'glass-reverb', ['installed', 'failed', 'needs-folder']);
    expect(item.state).toBe('installed');
    expect(pipelineCalls(t).find((call) => call.cmd === 'plan_install_transaction')?.args.destinationRoot).toBe(t.folder);
    expect(filesUnder(oldFolder)).toEqual([]);
    expect(existsSync(join(t.folder, MODULE))).toBe(true);
  });

  test('a package whose approval changed between preparation and install is not installed from the old plan', async () => {
    const t = await queuePage({
      // The catalog now pins a package the source no longer serves.
      version: { sha256: sha256Hex('the current package'), packageId: 'glass-reverb-1.0.1-win-x64' },
      packages: { [PACKAGE_PATH]: { status: 404 } },
      seed: async (h, folder, storage) => {
        await seedReadyItem(h, storage, folder, folder, { ...reverbVersion(), packageId: 'glass-reverb-1.0.1-win-x64' });
      },
    });
    const item = await settledItem(t, 'glass-reverb', ['installed', 'failed']);
    expect(item.message).toMatch(/^Download returned HTTP 404\b/);
    const commands = pipelineCalls(t).map((call) => call.cmd);
    expect(commands).not.toContain('execute_install_transaction');
    expect(commands).toContain('download_package');
    expect(filesUnder(t.folder)).toEqual([]);
  });
});

const DELAY = defaultCatalog.find((listing) => listing.id === 'vintage-delay') as Listing;
const DELAY_MODULE = 'Vintage Delay.vst3/Contents/x86_64-win/Vintage Delay.vst3';
const DELAY_ZIP = makeZip({ [DELAY_MODULE]: 'vintage delay module bytes' });

function delayManifest(): Record<string, unknown> {
  const base = manifestFor(DELAY) as { versions: Version[] };
  return { ...base, versions: [{ ...base.versions[0], sha256: sha256Hex(DELAY_ZIP) }] };
}

function elevated(prompt: 'accept' | 'decline'): string[] {
  return ['--test-not-elevated', '--test-elevation-prompt', prompt];
}

describe('protected folders', () => {
  const driver = helperDriver();

  test.skipIf(!driver)('install through the administrator helper with the item id in lower case', async () => {
    const t = await queuePage({ protectedFolder: true, driverArgs: elevated('accept'), driver: driver ?? undefined });
    await installFromCard(t, 'Glass Reverb');
    const item = await settledItem(t, 'glass-reverb', ['installed', 'failed']);
    expect(item.message).toBe('Glass Reverb installed successfully.');
    const calls = pipelineCalls(t);
    expect(calls.find((call) => call.cmd === 'protected_plugin_paths')?.ok).toEqual([true]);
    expect(calls.map((call) => call.cmd)).not.toContain('execute_install_transaction');
    const launch = calls.find((call) => call.cmd === 'launch_elevated_install_helper');
    const operations = launch?.args.operations as { operationId: string; pluginId: string; targets: { format: string }[] }[];
    expect(operations).toHaveLength(1);
    expect(operations[0]?.operationId).toBe(item.id.toLowerCase());
    expect(operations[0]?.operationId).toMatch(/^glass-reverb-\d+$/);
    expect(operations[0]?.targets.map((target) => target.format)).toEqual(['VST3']);
    expect(existsSync(join(t.folder, MODULE))).toBe(true);
    const history = await t.host<{ transaction_id: string; status: string }[]>('load_install_history');
    expect(history.map((record) => record.status)).toEqual(['completed']);
    const event = await t.service.waitForRequest('POST /api/library-sync/install-event');
    expect((event.body as { eventId: string }).eventId).toBe(history[0]?.transaction_id);
    expect(await t.page.evaluate(() => (window as unknown as { __kestrelbloomApp: { elevated: { elevatedOperationRunning: boolean } } }).__kestrelbloomApp.elevated.elevatedOperationRunning)).toBe(false);
  });

  test('a declined prompt fails the first item, stops the runner and leaves the second ready', async () => {
    const t = await queuePage({
      protectedFolder: true,
      driverArgs: elevated('decline'),
      manifests: { [DELAY.slug]: delayManifest() },
      packages: { [PACKAGE_PATH]: REVERB_ZIP, '/vintage-delay-1.0.0.zip': DELAY_ZIP },
    });
    await installFromCard(t, 'Glass Reverb');
    await installFromCard(t, 'Vintage Delay');
    const first = await settledItem(t, 'glass-reverb', ['failed', 'installed']);
    const launch = pipelineCalls(t).find((call) => call.cmd === 'launch_elevated_install_helper');
    expect(first.state).toBe('failed');
    expect(first.message).toBe(launch?.err);
    expect(first.message).toMatch(/^Windows administrator permission was cancelled or unavailable/);
    expect(await itemState(t, 'vintage-delay')).toBe('ready');
    expect(pipelineCalls(t).filter((call) => call.cmd === 'launch_elevated_install_helper')).toHaveLength(1);
    // The second item is prepared while the first is refused, so their reports may come in either order.
    await expect.poll(() => outcomes(t).sort()).toEqual(['install-permission', 'verified', 'verified']);
    expect(filesUnder(t.folder)).toEqual([]);
    const strip = t.page.locator('.activity-strip');
    await expect.poll(() => strip.textContent()).toContain('1 plugin ready to continue');
    await t.screenshot('install-queue-declined');
  });

  test('a catalog id the helper cannot take gets a clear message and nothing is launched', async () => {
    const oddId = { ...REVERB, id: 'Glass_Reverb', slug: 'glass-reverb' } as Listing;
    const t = await queuePage({
      protectedFolder: true,
      driverArgs: elevated('accept'),
      catalog: [oddId, ...defaultCatalog.filter((listing) => listing.id !== REVERB.id)],
      manifests: { [REVERB.slug]: { ...manifest(REVERB), pluginId: 'Glass_Reverb' } },
    });
    await installFromCard(t, 'Glass Reverb');
    const item = await settledItem(t, 'Glass_Reverb', ['failed', 'installed']);
    expect(item.message).toBe(
      'The catalog id “Glass_Reverb” cannot be sent to the Windows administrator helper. Choose a plugin folder that does not need administrator permission.',
    );
    expect(pipelineCalls(t).map((call) => call.cmd)).not.toContain('launch_elevated_install_helper');
  });

  test.skipIf(!driver)('a helper that never answers times out after 600 s on the page clock', async () => {
    // A package large enough that the helper is still at work when the page first asks.
    const big = makeZip({ [MODULE]: randomBytes(24 * 1024 * 1024), [RESOURCE]: '{}' });
    const t = await queuePage({
      protectedFolder: true,
      driverArgs: elevated('accept'),
      driver: driver ?? undefined,
      version: { sha256: sha256Hex(big) },
      packages: { [PACKAGE_PATH]: big },
    });
    await t.page.clock.install();
    await installFromCard(t, 'Glass Reverb');
    const firstRead = await t.waitForHostCall('read_elevated_install_result', { timeoutMs: 30_000 });
    expect(firstRead.ok).toBeNull();
    expect(await itemState(t, 'glass-reverb')).toBe('installing');
    await t.page.clock.fastForward('10:00');
    const item = await settledItem(t, 'glass-reverb', ['failed', 'installed']);
    expect(item.message).toBe('The Windows operation timed out. Treat it as interrupted and check My plugins before retrying.');
    expect(t.hostLog.filter((call) => call.cmd === 'read_elevated_install_result')).toHaveLength(1);
    expect(await t.page.evaluate(() => (window as unknown as { __kestrelbloomApp: { elevated: { elevatedOperationRunning: boolean } } }).__kestrelbloomApp.elevated.elevatedOperationRunning)).toBe(false);
  });
});

describe('waiting for a folder', () => {
  test('a Discover prompt connects a folder and every VST3 item waiting for one goes on', async () => {
    let folder = '';
    const t = await startPage({
      storage: { [storageKeys.desktopTerms]: 'accepted' },
      service: { manifests: { [REVERB.slug]: manifest(REVERB), [DELAY.slug]: delayManifest() } },
      packages: { [PACKAGE_PATH]: REVERB_ZIP, '/vintage-delay-1.0.0.zip': DELAY_ZIP },
      home: (h) => {
        folder = join(h.root, 'Plugins', 'VST3');
        mkdirSync(folder, { recursive: true });
      },
      framework: { 'plugin:dialog|open': () => folder },
    });
    for (const name of ['Glass Reverb', 'Vintage Delay']) {
      const card = t.page.locator('.discover-card', { hasText: name }).first();
      await card.waitFor();
      await card.getByRole('checkbox').check();
    }
    await t.page.getByRole('button', { name: 'Install 2 selected' }).click();
    await settledItem(t, 'glass-reverb', ['needs-folder', 'failed']);
    await settledItem(t, 'vintage-delay', ['needs-folder', 'failed']);
    const items = await queueItems(t);
    expect(items.map((item) => [item.state, item.message])).toEqual([
      ['needs-folder', 'Choose a VST3 folder to continue.'],
      ['needs-folder', 'Choose a VST3 folder to continue.'],
    ]);
    // One prompt on Discover, for the first item; the strip keeps out of its way.
    const prompt = t.page.getByRole('region', { name: 'Choose a VST3 folder to install Glass Reverb' });
    await prompt.waitFor();
    expect(await t.page.locator('.queue-folder-prompt').count()).toBe(1);
    expect(await t.page.locator('.activity-strip').count()).toBe(0);
    expect(await prompt.textContent()).toContain('Select the VST3 folder your DAW scans. Kestrelbloom will remember it for future installs.');
    await t.screenshot('install-queue-folder-prompt');

    await prompt.getByRole('button', { name: 'Select VST3 folder' }).click();
    await settledItem(t, 'glass-reverb', ['installed', 'failed']);
    await settledItem(t, 'vintage-delay', ['installed', 'failed']);
    expect((await queueItems(t)).map((item) => item.state)).toEqual(['installed', 'installed']);
    expect(existsSync(join(folder, MODULE))).toBe(true);
    expect(existsSync(join(folder, DELAY_MODULE))).toBe(true);
  });
});

describe('memory of earlier runs', () => {
  test('a package Windows Security blocked before is refused before any download; an old key is moved to the digest form', async () => {
    const version = reverbVersion();
    const oldKey = `kestrelbloom.security-blocked-packages.v1${JSON.stringify([version.packageId, version.version, REVERB_SHA, version.downloadUrl, null])}`;
    const t = await queuePage({
      storage: { [oldKey]: 'blocked' },
    });
    expect(await t.page.evaluate((sha) => localStorage.getItem(`kestrelbloom.security-blocked-packages.v1sha256:${sha}`), REVERB_SHA)).toBe(
      'blocked',
    );

    await installFromCard(t, 'Glass Reverb');
    const item = await settledItem(t, 'glass-reverb', ['failed', 'installed']);
    expect(item.message).toBe('Windows Security previously blocked this package on this device. Downloads are paused for safety review.');
    expect(pipelineCalls(t)).toEqual([]);
    expect(t.packages.requests).toEqual([]);
  });
});

test('an administrator install an earlier page left unfinished is announced once', async () => {
  const t = await startPage({
    storage: { [storageKeys.desktopTerms]: 'accepted', [storageKeys.pendingElevatedInstall]: '{"status":"approved","pluginId":"glass-reverb"}' },
  });
  const alert = t.page.getByRole('alert').filter({ hasText: 'A previous installation was paused. Open the plugin again to finish installing it.' });
  await alert.waitFor();
  expect(await t.page.evaluate((key) => localStorage.getItem(key), storageKeys.pendingElevatedInstall)).toBeNull();
  await t.screenshot('install-queue-pending-notice');
});

// Three plug-ins installed together into a protected folder whose prompt is declined: the
// first fails at the prompt, the other two wait ready.
async function threeSelectedOneDeclined() {
  const CHORUS = { ...REVERB, id: 'warm-chorus', slug: 'warm-chorus', name: 'Warm Chorus', categories: ['Chorus'] } as Listing;
  const CHORUS_ZIP = makeZip({ 'Warm Chorus.vst3/Contents/x86_64-win/Warm Chorus.vst3': 'chorus module bytes' });
  const chorusManifest = manifestFor(CHORUS) as { versions: Version[] };
  chorusManifest.versions = [{ ...chorusManifest.versions[0], sha256: sha256Hex(CHORUS_ZIP) }];
  const t = await queuePage({
    protectedFolder: true,
    driverArgs: elevated('decline'),
    catalog: [...defaultCatalog, CHORUS],
    manifests: { [DELAY.slug]: delayManifest(), [CHORUS.slug]: chorusManifest },
    packages: { [PACKAGE_PATH]: REVERB_ZIP, '/vintage-delay-1.0.0.zip': DELAY_ZIP, '/warm-chorus-1.0.0.zip': CHORUS_ZIP },
  });
  for (const name of ['Warm Chorus', 'Glass Reverb', 'Vintage Delay']) {
    const card = t.page.locator('.discover-card', { hasText: name }).first();
    await card.waitFor();
    await card.getByRole('checkbox').check();
  }
  await t.page.getByRole('button', { name: 'Install 3 selected' }).click();
  await expect.poll(async () => (await queueItems(t)).map((item) => item.state), { timeout: 20_000 }).toEqual(['failed', 'ready', 'ready']);
  await t.waitForQuiet(300);
  return t;
}

describe('Try install', () => {
  test('gives every ready item one install-all cohort and stops at the first the helper refuses', async () => {
    const t = await threeSelectedOneDeclined();
    const multi = (await queueItems(t)).map((item) => (item as unknown as { installCohort?: { source: string } }).installCohort?.source);
    expect(multi).toEqual(['multi-select', 'multi-select', 'multi-select']);

    await t.page.getByRole('button', { name: 'Try install 2' }).click();
    await expect.poll(async () => (await queueItems(t)).map((item) => item.state)).toEqual(['failed', 'failed', 'ready']);
    await t.waitForQuiet(300);
    const cohorts = (await queueItems(t)).map((item) => (item as unknown as { installCohort?: { id: string; source: string } }).installCohort);
    expect(cohorts[0]?.source).toBe('multi-select');
    expect(cohorts[1]?.source).toBe('install-all');
    expect(cohorts[2]).toEqual(cohorts[1]);
    expect(pipelineCalls(t).filter((call) => call.cmd === 'launch_elevated_install_helper')).toHaveLength(2);
  });
});

describe('the queue works on what is queued now', () => {
  const REVERB_MANIFEST = '/api/catalog/glass-reverb/manifest';

  test('items removed from Downloads during Try install are never copied, not even the one being checked', async () => {
    const t = await threeSelectedOneDeclined();
    expect(pipelineCalls(t).filter((call) => call.cmd === 'launch_elevated_install_helper')).toHaveLength(1);

    // The approval check of the first ready item waits; meanwhile both ready items are removed.
    await t.page.getByRole('button', { name: 'Downloads' }).click();
    const checksBefore = t.service.requestsTo('GET /api/catalog/*/manifest').length;
    t.service.script(REVERB_MANIFEST, { delayMs: 1_500, body: manifest(REVERB) });
    // The Downloads view's own button (the activity strip offers one too).
    await t.page.locator('button:not(.activity-strip button)', { hasText: /^\s*Try install\s*$/ }).click();
    await t.service.waitForRequest('GET /api/catalog/*/manifest', checksBefore + 1);
    for (const name of ['Glass Reverb', 'Vintage Delay']) {
      await t.page.locator('.queue-row', { hasText: name }).getByRole('button', { name: 'Remove' }).click();
    }
    await t.page.waitForTimeout(2_000);
    await t.waitForQuiet(500);
    expect(pipelineCalls(t).filter((call) => call.cmd === 'launch_elevated_install_helper')).toHaveLength(1);
    expect((await queueItems(t)).map((item) => item.plugin.name)).toEqual(['Warm Chorus']);
    expect(filesUnder(t.folder)).toEqual([]);
  });

  test('a plug-in added while the runner stops after a failed administrator install is still prepared', async () => {
    const t = await queuePage({
      protectedFolder: true,
      driverArgs: elevated('decline'),
      manifests: { [DELAY.slug]: delayManifest() },
      packages: { [PACKAGE_PATH]: REVERB_ZIP, '/vintage-delay-1.0.0.zip': DELAY_ZIP },
    });
    let reverbChecks = 0;
    // The install's approval check (the second) takes a while: long enough to add another plug-in.
    t.service.script(REVERB_MANIFEST, () => (++reverbChecks === 2 ? { delayMs: 2_000, body: manifest(REVERB) } : undefined));
    await installFromCard(t, 'Glass Reverb');
    await t.service.waitForRequest(REVERB_MANIFEST, 2);
    await installFromCard(t, 'Vintage Delay');
    expect((await settledItem(t, 'glass-reverb', ['failed', 'installed'])).state).toBe('failed');
    await expect.poll(() => itemState(t, 'vintage-delay'), { timeout: 20_000 }).toBe('ready');
    const strip = t.page.locator('.activity-strip');
    await expect.poll(() => strip.textContent()).toContain('1 plugin ready to continue');
    expect(pipelineCalls(t).filter((call) => call.cmd === 'launch_elevated_install_helper')).toHaveLength(1);
  });

  test('a package re-reviewed between preparation and install is prepared again and nothing else waits', async () => {
    const t = await queuePage({
      manifests: { [DELAY.slug]: delayManifest() },
      packages: { [PACKAGE_PATH]: REVERB_ZIP, '/vintage-delay-1.0.0.zip': DELAY_ZIP },
    });
    let reverbChecks = 0;
    t.service.script(REVERB_MANIFEST, () => ({
      body: manifest(REVERB, { artifactEvidence: { review: ++reverbChecks === 1 ? 'first review' : 'second review' } }),
    }));
    await installFromCard(t, 'Glass Reverb');
    await installFromCard(t, 'Vintage Delay');
    await expect
      .poll(async () => (await queueItems(t)).map((item) => `${item.plugin.id} ${item.state}`).sort(), { timeout: 30_000 })
      .toEqual(['glass-reverb installed', 'vintage-delay installed']);
    expect(reverbChecks).toBeGreaterThanOrEqual(4);
    expect(existsSync(join(t.folder, MODULE))).toBe(true);
  });
});
