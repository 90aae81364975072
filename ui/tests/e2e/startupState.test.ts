// The page acts only once it knows what its acts depend on, in the real page against the real
// host: the saved folders, the installation history and the first version-policy check of the
// run, with host answers held back, a slowed processor and start-up chunks that fail.
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, test } from 'vitest';
import { storageKeys } from '../../src/base/storageKeys';
import {
  defaultCatalog,
  makeZip,
  manifestFor,
  seedInstalledPlugin,
  sha256Hex,
  startPage,
  type Listing,
  type SeededLibrary,
  type ServiceScript,
  type StartOptions,
  type TestPage,
} from '../harness';

const REVERB = defaultCatalog.find((listing) => listing.id === 'glass-reverb') as Listing;
const DELAY = defaultCatalog.find((listing) => listing.id === 'vintage-delay') as Listing;

interface Plugin {
  listing: Listing;
  module: string;
  zip: Buffer;
}

function plugin(listing: Listing): Plugin {
  const module = `${listing.name}.vst3/Contents/x86_64-win/${listing.name}.vst3`;
  return { listing, module, zip: makeZip({ [module]: `${listing.name} module bytes` }) };
}

const GLASS = plugin(REVERB);

// The stand-in's manifest with the package's real digest.
function manifest(entry: Plugin): { versions: Record<string, unknown>[] } {
  const base = manifestFor(entry.listing) as { versions: Record<string, unknown>[] };
  return { ...base, versions: base.versions.map((version) => ({ ...version, sha256: sha256Hex(entry.zip) })) };
}

interface Item {
  id: string;
  plugin: { id: string };
  state: string;
  message: string;
  firstInstallFlow?: boolean;
}

function items(t: TestPage): Promise<Item[]> {
  return t.page.evaluate(
    () => (window as unknown as { __kestrelbloomApp: { installQueue: { items: Item[] } } }).__kestrelbloomApp.installQueue.items,
  );
}

function view(t: TestPage): Promise<string> {
  return t.page.evaluate(() => (window as unknown as { __kestrelbloomApp: { shell: { view: string } } }).__kestrelbloomApp.shell.view);
}

const returningUser = {
  [storageKeys.desktopTerms]: 'accepted',
  [storageKeys.connectedLibraryAgreement]: 'accepted',
  [storageKeys.firstDiscoverShown]: 'shown',
};

// A returning user: one plug-in installed and recorded, its VST3 folder saved and connected.
async function returningPage(options: StartOptions = {}): Promise<TestPage & { seeded: SeededLibrary }> {
  let seeded: SeededLibrary | undefined;
  const t = await startPage({
    ...options,
    storage: { ...returningUser, ...options.storage },
    service: { manifests: { [REVERB.slug]: manifest(GLASS) }, ...options.service },
    packages: { [`/${REVERB.slug}-1.0.0.zip`]: GLASS.zip },
    home: async (h) => {
      seeded = await seedInstalledPlugin(h);
    },
  });
  return Object.assign(t, { seeded: seeded! });
}

const PIPELINE = ['download_package', 'inspect_archive', 'extract_archive', 'plan_install_transaction', 'execute_install_transaction'];
const pipelineCalls = (t: TestPage) => t.hostCommands().filter((cmd) => PIPELINE.includes(cmd));

describe('the saved folders', () => {
  test('My folders says it is loading until they are in, and offers no edit before', async () => {
    const t = await returningPage({ holdAnswers: ['load_destination_profiles'], viewport: { width: 960, height: 620 } });
    const destinations = join(t.home.appData, 'destinations.json');
    const savedBefore = readFileSync(destinations, 'utf8');
    await t.waitForHostCall('load_destination_profiles', { settled: false });
    await t.page.getByRole('button', { name: 'My folders' }).click();
    const loading = t.page.getByRole('status').filter({ hasText: 'Loading your saved plugin folders…' });
    await loading.waitFor();
    const figures = await t.page.locator('.folder-figures .figure-value').allTextContents();
    expect(figures).toEqual(['…', '…']);
    expect(await t.page.getByText('No plugin folders yet').count()).toBe(0);
    expect(await t.page.getByText('0 saved').count()).toBe(0);
    // No button that edits the folders is offered before they are in.
    expect(await t.page.getByRole('button', { name: 'Select folder' }).count()).toBe(0);
    await t.screenshot('my-folders-loading-960x620');

    t.releaseAnswers('load_destination_profiles');
    await t.page.getByText('1 saved').waitFor();
    await t.page.getByText(t.seeded.pluginsFolder).first().waitFor();
    expect(await t.page.locator('.folder-figures .figure-value').allTextContents()).toEqual(['1', '1']);
    expect(t.hostLog.map((call) => call.cmd)).not.toContain('plugin:dialog|open');
    expect(t.hostCommands()).not.toContain('save_destination_profiles');
    expect(readFileSync(destinations, 'utf8')).toBe(savedBefore);
  });
});

describe('a card Install before the start-up loads are in', () => {
  // The first-verified flag is not stored: only the loaded history tells that the user is not new.
  test('on a slowed processor, an Install clicked as soon as it can be is queued and planned into the saved folder', async () => {
    const t = await returningPage({ cpuThrottle: 6, holdAnswers: ['load_destination_profiles', 'load_install_history'] });
    const card = t.page.locator('.discover-card').filter({ hasText: REVERB.name }).first();
    const install = card.locator('button.discover-install');
    await install.waitFor();
    await expect.poll(() => install.getAttribute('aria-disabled')).toBeNull();
    await install.click();
    await expect.poll(async () => (await items(t)).map((item) => `${item.plugin.id}:${item.state}`)).toEqual(['glass-reverb:queued']);
    expect(await view(t)).toBe('discover');
    await t.page.waitForTimeout(300);
    expect(pipelineCalls(t)).toEqual([]);

    t.releaseAnswers('load_destination_profiles');
    await t.waitForHostCall('load_install_history', { settled: false });
    t.releaseAnswers('load_install_history');
    await expect.poll(async () => (await items(t))[0]?.state, { timeout: 30_000 }).toBe('installed');
    const [item] = await items(t);
    expect(item?.firstInstallFlow).toBeUndefined();
    expect(await view(t)).toBe('discover');
    expect(existsSync(join(t.seeded.pluginsFolder, GLASS.module))).toBe(true);
    expect(await t.page.getByText('Couldn’t connect your library').count()).toBe(0);
  });
});

describe('the confirmation of what links queued', () => {
  test('after a restart it waits for the saved folders, and plans again against the folder that is saved now', async () => {
    const collection = {
      collection: { slug: 'studio-a' },
      plugins: [
        {
          pluginId: REVERB.id,
          name: REVERB.name,
          slug: REVERB.slug,
          developer: REVERB.developer,
          description: REVERB.description,
          tags: REVERB.tags,
          formats: REVERB.formats,
          architecture: REVERB.architecture,
          visibility: 'public',
          versions: manifest(GLASS).versions,
        },
      ],
    };
    const t = await returningPage({
      storage: { [storageKeys.firstVerifiedPlugin]: 'installed' },
      service: { manifests: { [REVERB.slug]: manifest(GLASS) }, collections: { 'studio-a': collection } },
    });
    await expect.poll(() => t.framework.listeners.get('deep-link://new-url')?.length ?? 0).toBeGreaterThan(0);
    await t.waitForQuiet(300);
    await t.deliverLink(['kestrelbloom://setup/studio-a']);
    const dialog = t.page.getByRole('dialog', { name: 'Install 1 plugin from this shared setup' });
    await dialog.waitFor({ timeout: 20_000 });
    await dialog.getByRole('button', { name: 'Not now' }).click();

    // Between runs the saved VST3 folder became another one.
    const moved = join(t.home.root, 'Moved', 'VST3');
    mkdirSync(moved, { recursive: true });
    await t.host('save_destination_profiles', {
      profiles: [{ id: 'vst3-moved', name: 'VST3', format: 'Vst3', path: moved, enabled: true, preferred_install: true }],
    });
    t.holdAnswers('load_destination_profiles');
    const plansBefore = t.hostCommands().filter((cmd) => cmd === 'plan_install_transaction').length;
    await t.page.reload();
    await t.waitForHostCall('load_destination_profiles', { count: 2, settled: false });
    await t.page.waitForTimeout(800);
    expect(await dialog.count()).toBe(0);

    t.releaseAnswers('load_destination_profiles');
    await dialog.waitFor({ timeout: 20_000 });
    expect(await dialog.getByRole('listitem').innerText()).toContain(moved);
    const plans = t.hostLog.filter((call) => call.cmd === 'plan_install_transaction').slice(plansBefore);
    expect(plans.map((call) => (call.args as { destinationRoot: string }).destinationRoot)).toEqual([moved]);

    await dialog.getByRole('button', { name: 'Install 1 plugin' }).click();
    await expect.poll(async () => (await items(t)).map((item) => item.state), { timeout: 20_000 }).toEqual(['installed']);
    expect(existsSync(join(moved, GLASS.module))).toBe(true);
  });
});

describe('the first version-policy check of the run', () => {
  const blocking = { updateAvailable: true, latestVersion: '0.4.0', requirement: 'required', blockScope: 'all-installs' };
  const paused = {
    id: 'glass-reverb-1',
    plugin: { ...REVERB },
    version: manifest(GLASS).versions[0],
    state: 'downloading',
    message: 'Downloading Glass Reverb…',
    destinationFormat: 'VST3',
    createdAt: 1,
    updatedAt: 1,
  };
  const restored = { [storageKeys.installQueue]: JSON.stringify([paused]), [storageKeys.firstVerifiedPlugin]: 'installed' };
  const POLICY = 'GET /api/manager/version-policy';

  test.each<{ case: string; policy: ServiceScript['routes']; storage: Record<string, string>; click: boolean; outcome: string }>([
    {
      case: 'a restored queue waits for a late policy that blocks all installs',
      policy: { [POLICY]: { delayMs: 4_000, body: blocking } },
      storage: restored,
      click: false,
      outcome: 'blocked',
    },
    {
      case: 'a card Install waits for a late policy that blocks all installs',
      policy: { [POLICY]: { delayMs: 4_000, body: blocking } },
      storage: { [storageKeys.firstVerifiedPlugin]: 'installed' },
      click: true,
      outcome: 'blocked',
    },
    {
      case: 'a service that is down keeps the policy the page had: the restored queue installs',
      policy: { [POLICY]: { delayMs: 1_000, status: 503 } },
      storage: restored,
      click: false,
      outcome: 'installed',
    },
  ])('$case', async ({ policy, storage, click, outcome }) => {
    const t = await returningPage({ storage, service: { manifests: { [REVERB.slug]: manifest(GLASS) }, routes: policy } });
    if (click) {
      const install = t.page.locator('.discover-card').filter({ hasText: REVERB.name }).first().locator('button.discover-install');
      await install.waitFor();
      await install.click();
    }
    await t.service.waitForRequest(POLICY, 1);
    if (outcome === 'blocked') {
      await t.page.getByRole('dialog', { name: 'Kestrelbloom 0.4.0' }).waitFor({ timeout: 20_000 });
      await t.waitForQuiet(800);
      expect(pipelineCalls(t)).toEqual([]);
      expect((await items(t)).map((item) => item.state)).toEqual(['failed']);
    } else {
      await expect.poll(async () => (await items(t)).map((item) => item.state), { timeout: 30_000 }).toEqual(['installed']);
      expect(t.service.requestsTo(POLICY)[0]?.status).toBe(503);
    }
  });
});

describe('start-up chunks that fail or come late', () => {
  test('a part that never comes is named in the page’s own words; the rest of the start-up runs, and Try again finishes it', async () => {
    const t = await returningPage({
      storage: { [storageKeys.firstVerifiedPlugin]: 'installed' },
      chunks: { packageBackups: { fail: Infinity }, SettingsView: { hold: true } },
      viewport: { width: 960, height: 620 },
    });
    const notice = t.page.locator('.parts-missing');
    await notice.waitFor({ timeout: 20_000 });
    expect(await notice.textContent()).toContain('Part of Kestrelbloom did not load, so your library is not fully set up yet.');
    // The loads, the link listener and the library refresh ran all the same.
    await t.waitForHostCall('load_install_history');
    await t.waitForHostCall('scan_folder');
    expect(t.hostCommands()).toContain('load_destination_profiles');
    expect(t.hostCommands()).not.toContain('package_backup_inventory');
    await t.deliverLink([`kestrelbloom://plugin/${REVERB.slug}`]);
    await t.page.getByRole('button', { name: `Install ${REVERB.name}` }).waitFor({ timeout: 20_000 });

    // A slow view says it is loading until its code comes.
    await t.page.getByRole('button', { name: 'Settings' }).click();
    await t.page.getByRole('status').filter({ hasText: 'Loading…' }).waitFor();
    t.chunks.release('SettingsView');
    await t.page.getByRole('button', { name: 'Check for updates' }).waitFor();

    // My plugins needs the missing part: its view says so instead of staying blank.
    await t.page.getByRole('button', { name: 'My plugins' }).click();
    const failed = t.page.locator('.view-not-loaded');
    await failed.waitFor({ timeout: 10_000 });
    expect(await failed.textContent()).toContain('This view could not be loaded.');
    await t.screenshot('view-chunk-failed-960x620');
    expect(await t.page.locator('body').innerText()).not.toContain('dynamically imported');

    t.chunks.set('packageBackups', null);
    await failed.getByRole('button', { name: 'Try again' }).click();
    await t.page.getByText('Vintage Delay').first().waitFor();
    await notice.getByRole('button', { name: 'Try again' }).click();
    await t.waitForHostCall('package_backup_inventory');
    await notice.waitFor({ state: 'hidden' });
  });

  test('a chunk that fails once is fetched again without a word', async () => {
    const t = await startPage({ chunks: { SettingsView: { fail: 1 } } });
    await t.page.getByRole('button', { name: 'Settings' }).click();
    await t.page.getByRole('button', { name: 'Check for updates' }).waitFor();
    expect(t.chunks.requests.filter((r) => r.name === 'SettingsView').map((r) => r.outcome)).toEqual(['failed', 'served']);
    expect(await t.page.locator('[role="alert"]').count()).toBe(0);
  });
});
