// The install page and the Downloads view against the real host: a plug-in link prepares the
// reviewed package, the user picks folders and formats and installs; a ZIP the user picks is
// checked and planned but never installed.
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { describe, expect, test } from 'vitest';
import {
  defaultCatalog,
  helperDriver,
  fail,
  makeZip,
  manifestFor,
  sha256Hex,
  startPage,
  type SeedHome,
  type StartOptions,
  type TestPage,
} from '../harness';

const AGREEMENT = 'kestrelbloom.connected-library-agreement.v1';
const FORMAT_PRIORITY = 'kestrelbloom.format-priority.v1';
const FIRST_VERIFIED = 'kestrelbloom.first-verified-plugin.v1';
const INSTALL_QUEUE = 'kestrelbloom.install-queue.v1';
const PENDING_EVENTS = 'kestrelbloom.pending-install-events.v1';

const DELAY = defaultCatalog.find((listing) => listing.id === 'vintage-delay')!;
const VST3_MODULE = 'Vintage Delay.vst3/Contents/x86_64-win/Vintage Delay.vst3';
const VST3_INFO = 'Vintage Delay.vst3/Contents/Resources/moduleinfo.json';
const CLAP_MODULE = 'Vintage Delay.clap';

function delayZip(files: Record<string, string> = { [VST3_MODULE]: 'vst3 module bytes', [VST3_INFO]: '{}' }): Buffer {
  return makeZip(files);
}

type Manifest = ReturnType<typeof manifestFor> & { versions: Record<string, unknown>[] };

// The stand-in's manifest of Vintage Delay pinned to the given package bytes.
function pinnedManifest(zip: Buffer, change: (version: Record<string, unknown>) => void = () => undefined): Manifest {
  const manifest = manifestFor(DELAY) as Manifest;
  const version = { ...manifest.versions[0]!, sha256: sha256Hex(zip) };
  change(version);
  return { ...manifest, versions: [version] };
}

interface Folders {
  vst3: string;
  clap: string;
}

function profile(id: string, format: 'Vst3' | 'Clap', path: string) {
  return { id, name: `${format} plugins`, format, path, enabled: true, preferred_install: true };
}

// Connected VST3 and CLAP folders in the private home.
async function connectFolders(h: SeedHome, which: ('vst3' | 'clap')[] = ['vst3', 'clap']): Promise<Folders> {
  const folders = { vst3: join(h.root, 'Plugins', 'VST3'), clap: join(h.root, 'Plugins', 'CLAP') };
  mkdirSync(folders.vst3, { recursive: true });
  mkdirSync(folders.clap, { recursive: true });
  const profiles = [];
  if (which.includes('vst3')) profiles.push(profile('vst3', 'Vst3', folders.vst3));
  if (which.includes('clap')) profiles.push(profile('clap', 'Clap', folders.clap));
  await h.host('save_destination_profiles', { profiles });
  return folders;
}

async function openWithLink(
  zip: Buffer,
  manifest: Manifest,
  options: Partial<StartOptions> = {},
  which: ('vst3' | 'clap')[] = ['vst3', 'clap'],
): Promise<{ t: TestPage; folders: Folders }> {
  let folders: Folders = { vst3: '', clap: '' };
  const t = await startPage({
    storage: { [AGREEMENT]: 'accepted', [FIRST_VERIFIED]: 'installed', ...(options.storage ?? {}) },
    service: { manifests: { 'vintage-delay': manifest }, ...(options.service ?? {}) },
    packages: { '/vintage-delay-1.0.0.zip': zip, ...(options.packages ?? {}) },
    home: async (h) => {
      folders = await connectFolders(h, which);
    },
    ...(options.viewport ? { viewport: options.viewport } : {}),
    ...(options.driverArgs ? { driverArgs: options.driverArgs } : {}),
    ...(options.framework ? { framework: options.framework } : {}),
  });
  await t.waitForQuiet();
  await t.deliverLink(['kestrelbloom://plugin/vintage-delay']);
  return { t, folders };
}

async function text(t: TestPage): Promise<string> {
  return (await t.page.locator('.view-install').textContent()) ?? '';
}

function arg(call: { args: unknown }, name: string): unknown {
  return (call.args as Record<string, unknown>)[name];
}

function commandsFrom(t: TestPage, first: string): string[] {
  const all = t.hostCommands();
  return all.slice(all.indexOf(first));
}

describe('a plug-in link opens the install page prepared', () => {
  test('the user installs the reviewed package into the connected folder and sees the success notice', async () => {
    const zip = delayZip();
    const { t, folders } = await openWithLink(zip, pinnedManifest(zip), {}, ['vst3']);
    const install = t.page.getByRole('button', { name: 'Install Vintage Delay' });
    await install.waitFor();
    expect(await text(t)).toContain('Reviewed by Kestrelbloom');
    expect(await text(t)).toContain('Ready to install');
    expect(await text(t)).toContain('Nothing changes until you press Install.');
    // Nothing was copied before the user pressed Install.
    expect(readdirSync(folders.vst3)).toEqual([]);
    const download = t.hostLog.find((call) => call.cmd === 'download_package')!;
    expect(download.args).toMatchObject({ url: 'https://packages.example.test/vintage-delay-1.0.0.zip', expectedSha256: sha256Hex(zip) });
    await t.screenshot('install-page-ready-1680');
    await t.page.setViewportSize({ width: 960, height: 620 });
    await t.screenshot('install-page-ready-960');

    await install.click();
    await t.waitForHostCall('verify_install_transaction');
    await t.page.locator('.activity-strip').getByText('Vintage Delay installed successfully.').waitFor();
    expect(commandsFrom(t, 'download_package').filter((cmd) => !['scan_folder', 'match_catalog', 'persist_inventory', 'diagnose_inventory', 'load_install_history', 'list_package_backups'].includes(cmd))).toEqual([
      'download_package',
      'inspect_archive',
      'extract_archive',
      'plan_install_transaction',
      'protected_plugin_paths',
      'execute_install_transaction',
      'verify_install_transaction',
    ]);
    expect(existsSync(join(folders.vst3, VST3_MODULE))).toBe(true);
    const history = await t.host<{ plugin_id: string; status: string }[]>('load_install_history', {});
    expect(history.map((record) => [record.plugin_id, record.status])).toEqual([['vintage-delay', 'completed']]);
    const execution = t.hostLog.find((call) => call.cmd === 'execute_install_transaction')!;
    expect(execution.args).toMatchObject({ conflictPolicy: 'skip', confirmed: true, pluginId: 'vintage-delay', pluginName: 'Vintage Delay' });
    // Without a first install, the page returns to Discover with the installed plug-in in view.
    await expect.poll(() => t.page.evaluate(() => (window as any).__kestrelbloomApp.shell.view)).toBe('discover');
    const queue = JSON.parse((await t.page.evaluate((key) => localStorage.getItem(key), INSTALL_QUEUE)) ?? '[]') as { state: string }[];
    expect(queue.map((item) => item.state)).toEqual(['installed']);
  });

  test('an approval changed between prepare and Install is refused and nothing is copied', async () => {
    const zip = delayZip();
    const manifest = pinnedManifest(zip);
    const { t, folders } = await openWithLink(zip, manifest, {}, ['vst3']);
    const install = t.page.getByRole('button', { name: 'Install Vintage Delay' });
    await install.waitFor();
    const changed = pinnedManifest(zip, (version) => {
      version.fallbackDownloadUrl = 'https://packages.example.test/other.zip';
    });
    t.service.manifests['vintage-delay'] = changed;
    await install.click();
    await t.page.getByText('The reviewed package changed. Open the plugin again to prepare the current package.').first().waitFor();
    expect(t.hostCommands()).not.toContain('execute_install_transaction');
    expect(t.hostCommands()).not.toContain('protected_plugin_paths');
    expect(readdirSync(folders.vst3)).toEqual([]);
    await t.page.getByText('Installation details').click();
    await t.screenshot('install-page-refused-details');
    const status = await t.page.evaluate(() => (window as any).__kestrelbloomApp.installPage.installStatus);
    expect(status).toMatchObject({ state: 'failed', message: 'Vintage Delay could not be installed.' });
  });

  test('a package with VST3 and CLAP files under priority VST3 first offers both with only VST3 selected', async () => {
    const zip = delayZip({ [VST3_MODULE]: 'vst3 module', [VST3_INFO]: '{}', [CLAP_MODULE]: 'clap module' });
    const { t, folders } = await openWithLink(zip, pinnedManifest(zip), {
      storage: { [FORMAT_PRIORITY]: JSON.stringify(['VST3', 'CLAP', 'VST2']) },
    });
    await t.page.getByRole('button', { name: 'Install Vintage Delay' }).waitFor();
    const vst3 = t.page.getByRole('checkbox', { name: 'VST3 version' });
    const clap = t.page.getByRole('checkbox', { name: 'CLAP version' });
    expect(await vst3.isChecked()).toBe(true);
    expect(await clap.isChecked()).toBe(false);
    const plans = () => t.hostLog.filter((call) => call.cmd === 'plan_install_transaction').map((call) => arg(call, 'destinationRoot'));
    expect(plans()).toEqual([folders.vst3]);
    await t.screenshot('install-page-two-formats');

    await vst3.uncheck();
    await clap.check();
    const planned = () =>
      t.page.evaluate(() =>
        (window as any).__kestrelbloomApp.installPage.choices.map((c: any) => [c.format, c.selected, c.plan?.destination_root ?? null]),
      );
    await expect.poll(planned).toEqual([
      ['VST3', false, null],
      ['CLAP', true, folders.clap],
    ]);
    expect(plans().slice(-1)).toEqual([folders.clap]);
  });
});

describe('a link during the page’s install', () => {
  test('waits until the install ends, then opens', async () => {
    const zip = delayZip();
    const manifest = pinnedManifest(zip);
    const { t } = await openWithLink(
      zip,
      manifest,
      { service: { routes: { 'GET /api/catalog/vintage-delay/manifest': [{ body: manifest }, { body: manifest, delayMs: 2500 }] } } },
      ['vst3'],
    );
    await t.page.getByRole('button', { name: 'Install Vintage Delay' }).click();
    await t.service.waitForRequest('/api/catalog/vintage-delay/manifest', 2);
    await t.deliverLink(['kestrelbloom://plugin/glass-reverb']);
    await expect.poll(() => t.page.evaluate(() => (window as any).__kestrelbloomApp.linkRouter.parkedLink)).toBe('kestrelbloom://plugin/glass-reverb');
    expect(t.service.requestsTo('/api/catalog/glass-reverb/manifest')).toHaveLength(0);
    await t.waitForHostCall('verify_install_transaction');
    await t.page.getByRole('heading', { name: 'Glass Reverb' }).waitFor();
    expect(await t.page.evaluate(() => (window as any).__kestrelbloomApp.linkRouter.parkedLink)).toBeNull();
  });
});

describe('an install that fails', () => {
  const immutable = spawnSync('chattr', ['--help']).error === undefined;
  test.skipIf(!immutable)('into a folder nothing may be written to shows the host sentence, fails the queue item and reports a permission failure', async () => {
    const zip = delayZip();
    const { t, folders } = await openWithLink(zip, pinnedManifest(zip), {}, ['vst3']);
    const install = t.page.getByRole('button', { name: 'Install Vintage Delay' });
    await install.waitFor();
    spawnSync('chattr', ['+i', folders.vst3]);
    try {
      await install.click();
      await t.waitForHostCall('execute_install_transaction');
      const execute = t.hostLog.find((call) => call.cmd === 'execute_install_transaction')!;
      expect(execute.err).toMatch(/^ELEVATION_REQUIRED: /);
      const shown = execute.err!.replace(/^ELEVATION_REQUIRED: /, '');
      await t.page.getByText(shown).first().waitFor();
      expect(await t.page.evaluate(() => (window as any).__kestrelbloomApp.installPage.installStatus)).toMatchObject({
        state: 'failed',
        message: 'Vintage Delay could not be installed.',
      });
      const queue = JSON.parse((await t.page.evaluate((key) => localStorage.getItem(key), INSTALL_QUEUE)) ?? '[]') as { state: string; message: string }[];
      expect(queue.map((item) => [item.state, item.message])).toEqual([['failed', shown]]);
      const outcomes = () => t.service.requestsTo('POST /api/package-health/outcome').map((request) => (request.body as { outcome: string }).outcome);
      await expect.poll(outcomes).toEqual(['verified', 'install-permission']);
      expect(t.hostCommands()).not.toContain('verify_install_transaction');
      expect(readdirSync(folders.vst3)).toEqual([]);
    } finally {
      spawnSync('chattr', ['-i', folders.vst3]);
    }
  });
});

describe('choosing a folder on the page', () => {
  test('without a connected folder the page asks for one, connects it as preferred and plans into it', async () => {
    const zip = delayZip();
    let chosen = '';
    const { t } = await openWithLink(
      zip,
      pinnedManifest(zip),
      {
        storage: { [AGREEMENT]: '', 'kestrelbloom.desktop-terms.v1': 'accepted' },
        framework: { 'plugin:dialog|open': () => chosen },
      },
      [],
    );
    chosen = join(t.home.root, 'Plugins', 'VST3');
    await t.page.getByRole('heading', { name: 'Choose a VST3 folder' }).waitFor();
    expect(await text(t)).toContain('Select the VST3 folder your DAW scans. Kestrelbloom will remember it for future installs.');
    expect(await text(t)).toContain('No folder chosen');
    expect(await t.page.getByRole('button', { name: /^Install/ }).count()).toBe(0);
    await t.screenshot('install-page-choose-folder');
    await t.page.getByRole('button', { name: 'Select VST3 folder' }).click();
    await t.page.getByRole('button', { name: 'Install Vintage Delay' }).waitFor();
    const saved = t.hostLog.filter((call) => call.cmd === 'save_destination_profiles').at(-1)!;
    expect(arg(saved, 'profiles')).toEqual([expect.objectContaining({ format: 'Vst3', path: chosen, enabled: true, preferred_install: true })]);
    const plan = t.hostLog.filter((call) => call.cmd === 'plan_install_transaction').at(-1)!;
    expect(arg(plan, 'destinationRoot')).toBe(chosen);
    const dialog = t.hostLog.find((call) => call.cmd === 'plugin:dialog|open')!;
    expect(arg(dialog, 'options')).toMatchObject({ directory: true });
  });
});

describe('a stopped preparation', () => {
  test('shows its notice, and Try again asks for the manifest again and prepares the package', async () => {
    const zip = delayZip();
    const base = manifestFor(DELAY) as Manifest;
    const other = { ...base.versions[0]!, releaseId: 'vintage-delay-0.9.0', packageId: 'vintage-delay-0.9.0-win-x64', version: '0.9.0', preferred: false };
    const manifest = { ...pinnedManifest(zip), versions: [{ ...base.versions[0]!, sha256: sha256Hex(zip) }, other] };
    const { t } = await openWithLink(zip, manifest, { packages: { '/vintage-delay-1.0.0.zip': { status: 404, body: 'gone' } } }, ['vst3']);
    await t.page.getByRole('heading', { name: 'Couldn’t download the package' }).waitFor();
    expect(await text(t)).toContain('The download source is temporarily unavailable. Try again later.');
    expect(await text(t)).toContain('Open developer website');
    await t.page.getByText('Need another version or format?').click();
    const options = await t.page.getByRole('combobox', { name: 'Reviewed package' }).locator('option').allTextContents();
    expect(options.map((option) => option.trim())).toEqual(['v1.0.0 · VST3 + CLAP · x64 · Best match', 'v0.9.0 · VST3 + CLAP · x64']);
    await t.screenshot('install-page-download-notice');

    const manifestRequests = t.service.requestsTo('/api/catalog/vintage-delay/manifest').length;
    t.packages.put('/vintage-delay-1.0.0.zip', zip);
    await t.page.getByRole('button', { name: 'Try again' }).click();
    await t.page.getByRole('button', { name: 'Install Vintage Delay' }).waitFor();
    expect(t.service.requestsTo('/api/catalog/vintage-delay/manifest').length).toBe(manifestRequests + 1);
  });
});

describe('the first install', () => {
  test('connects the library before returning to Discover and remembers the first verified plug-in', async () => {
    const zip = delayZip();
    const { t } = await openWithLink(zip, pinnedManifest(zip), { storage: { [FIRST_VERIFIED]: '' } }, ['vst3']);
    await t.page.evaluate((key) => localStorage.removeItem(key), FIRST_VERIFIED);
    const install = t.page.getByRole('button', { name: 'Install Vintage Delay' });
    await install.waitFor();
    const scansBefore = t.hostLog.filter((call) => call.cmd === 'scan_folder').length;
    await install.click();
    await expect.poll(() => t.page.evaluate(() => (window as any).__kestrelbloomApp.shell.view)).toBe('discover');
    expect(t.hostLog.filter((call) => call.cmd === 'scan_folder').length).toBeGreaterThan(scansBefore);
    expect(await t.page.evaluate((key) => localStorage.getItem(key), FIRST_VERIFIED)).toBe('installed');
    const anchor = await t.page.evaluate(() => (window as any).__kestrelbloomApp.discoverShelves.focusPluginId);
    expect(anchor).toBe('vintage-delay');
  });
});

describe('choosing another version', () => {
  test('while the first download still runs drops that download’s result', async () => {
    const first = delayZip();
    const second = delayZip({ [CLAP_MODULE]: 'clap module two' });
    const base = manifestFor(DELAY) as Manifest;
    const v1 = { ...base.versions[0]!, sha256: sha256Hex(first) };
    const v2 = {
      ...v1,
      releaseId: 'vintage-delay-2.0.0',
      packageId: 'vintage-delay-2.0.0-win-x64',
      version: '2.0.0',
      formats: ['CLAP'],
      preferred: false,
      sha256: sha256Hex(second),
      downloadUrl: 'https://packages.example.test/vintage-delay-2.0.0.zip',
    };
    const { t } = await openWithLink(first, { ...base, versions: [v1, v2] }, {
      storage: { [FORMAT_PRIORITY]: JSON.stringify(['VST3', 'CLAP', 'VST2']) },
      packages: {
        '/vintage-delay-1.0.0.zip': { status: 200, body: first, delayMs: 2500 },
        '/vintage-delay-2.0.0.zip': second,
      },
    });
    await t.waitForHostCall('download_package', { settled: false });
    await t.page.evaluate(() => (window as any).__kestrelbloomWorkflows.chooseInstallVersion('release:vintage-delay-2.0.0'));
    await t.page.getByRole('button', { name: 'Install Vintage Delay' }).waitFor();
    // The first download answers after the second was prepared; nothing of it reaches the page.
    await t.waitForHostCall('download_package', { count: 2 });
    await t.waitForQuiet();
    const downloads = t.hostLog.filter((call) => call.cmd === 'download_package');
    expect(downloads.map((call) => arg(call, 'url'))).toEqual([
      'https://packages.example.test/vintage-delay-1.0.0.zip',
      'https://packages.example.test/vintage-delay-2.0.0.zip',
    ]);
    const secondStaged = (downloads[1]!.ok as { staged_path: string }).staged_path;
    expect(t.hostLog.filter((call) => call.cmd === 'inspect_archive').map((call) => arg(call, 'path'))).toEqual([secondStaged]);
    const shown = await t.page.evaluate(() => {
      const page = (window as any).__kestrelbloomApp.installPage;
      return { key: page.selectedVersionKey, archive: page.archivePath, formats: page.choices.map((c: any) => c.format) };
    });
    expect(shown).toEqual({ key: 'release:vintage-delay-2.0.0', archive: secondStaged, formats: ['CLAP'] });
  });
});

describe('a ZIP the user picks', () => {
  test('is checked and planned, but Install answers that the reviewed catalog details are missing', async () => {
    const zip = delayZip();
    let zipPath = '';
    let folders: Folders = { vst3: '', clap: '' };
    const t = await startPage({
      storage: { [AGREEMENT]: 'accepted', [FIRST_VERIFIED]: 'installed' },
      home: async (h) => {
        folders = await connectFolders(h, ['vst3']);
        zipPath = join(h.root, 'Downloads', 'vintage-delay.zip');
        mkdirSync(join(h.root, 'Downloads'), { recursive: true });
        writeFileSync(zipPath, zip);
      },
      framework: { 'plugin:dialog|open': () => zipPath },
    });
    await t.waitForQuiet();
    await t.page.getByRole('button', { name: 'Downloads' }).click();
    await t.page.getByRole('button', { name: 'Install a ZIP' }).click();
    await t.page.getByRole('heading', { name: 'Choose a plugin ZIP' }).waitFor();
    await t.screenshot('install-page-blank');
    await t.page.getByRole('button', { name: 'Browse…' }).click();
    await t.waitForHostCall('stage_selected_archive');
    await t.page.getByRole('button', { name: 'Check download' }).click();
    await t.page.getByRole('heading', { name: 'Download checked' }).waitFor();
    expect(await text(t)).toContain('1 plugin file found.');
    await t.page.getByRole('button', { name: 'Continue' }).click();
    const install = t.page.getByRole('button', { name: 'Install plugin' });
    await install.waitFor();
    await install.click();
    await t.page.getByText('This install request is missing its reviewed catalog details.').waitFor();
    expect(t.hostCommands()).toContain('plan_install_transaction');
    expect(t.hostCommands()).not.toContain('execute_install_transaction');
    expect(readdirSync(folders.vst3)).toEqual([]);
  });
});

describe('the Downloads view', () => {
  function stored(id: string, state: string, message: string, updatedAt: number, extra: Record<string, unknown> = {}) {
    const listing = defaultCatalog.find((entry) => entry.id === id)!;
    return {
      id: `${id}-${updatedAt}`,
      plugin: { id, slug: id, name: listing.name, formats: listing.formats, officialSourceUrl: listing.officialSourceUrl },
      version: (listing.versions as Record<string, unknown>[])[0],
      state,
      message,
      createdAt: updatedAt,
      updatedAt,
      ...extra,
    };
  }

  test('lists the queue by state with the actions each state allows', async () => {
    const staged = { source_url: 'https://packages.example.test/mono-synth-1.0.0.zip', staged_path: '/tmp/staging/mono-synth.zip', file_name: 'mono-synth.zip', size: 10, sha256: 'a'.repeat(64) };
    const queue = [
      stored('mono-synth', 'developer-download', 'The reviewed ZIP contains a Windows installer.', 1000, { downloaded: staged }),
      stored('tube-drive', 'developer-download', 'Download this plugin from the developer.', 1001),
      stored('glass-reverb', 'failed', 'Installation was interrupted. Review My plugins before retrying.', 1002),
      stored('vintage-delay', 'installed', 'Vintage Delay installed successfully.', 1003),
    ];
    const t = await startPage({
      storage: { [AGREEMENT]: 'accepted', [FIRST_VERIFIED]: 'installed', [INSTALL_QUEUE]: JSON.stringify(queue) },
      framework: { 'plugin:opener|reveal_item_in_dir': fail('No file manager is available.') },
    });
    await t.waitForQuiet();
    // A ready item with conflicts, as the runner leaves one that waits for Try install.
    await t.page.evaluate(() => {
      const app = (window as any).__kestrelbloomApp;
      const item = JSON.parse(JSON.stringify(app.installQueue.items[3]));
      item.id = 'glass-reverb-ready';
      item.plugin = { ...app.installQueue.items[2].plugin };
      item.state = 'ready';
      item.message = 'Ready with 1 existing file(s).';
      item.destination = { id: 'vst3', name: 'VST3', format: 'Vst3', path: '/plugins/Effects', enabled: true, preferred_install: true };
      item.plan = { source_root: '/s', destination_root: '/plugins/Effects', files: [{}, {}], conflict_count: 1, status: 'conflicts-require-review' };
      app.installQueue.runnerRunning = true;
      app.installQueue.items.push(item);
    });
    await t.page.getByRole('button', { name: 'Downloads' }).click();
    const view = t.page.locator('.view-downloads');
    await view.getByRole('heading', { name: '1 plugin ready to continue' }).waitFor();
    const section = (name: string) => view.locator('section').filter({ has: t.page.getByRole('heading', { name }) });
    const rowText = async (name: string) => (await section(name).locator('.queue-row').allTextContents()).map((row) => row.replace(/\s+/g, ' ').trim());

    expect(await rowText('1 plugin ready to continue')).toEqual(['GLGlass ReverbEffects · 2 files · 1 existing fileRemove']);
    expect(await section('1 plugin ready to continue').getByRole('button', { name: 'Try install' }).isDisabled()).toBe(true);
    expect(await section('1 plugin ready to continue').textContent()).toContain('Kestrelbloom does not replace plugin versions.');
    const attention = section('A few plugins need your help');
    const rows = attention.locator('.queue-row');
    expect(await rows.nth(0).getByRole('button').allInnerTexts()).toEqual(['Show reviewed ZIP', 'Remove']);
    expect(await rows.nth(0).getByRole('link', { name: 'Developer site' }).getAttribute('href')).toBe('https://mono-synth.example.test/');
    expect(await rows.nth(1).getByRole('button').allInnerTexts()).toEqual(['Use a ZIP I have', 'Remove']);
    expect(await rows.nth(2).getByRole('button').allInnerTexts()).toEqual(['Review My plugins', 'Remove']);
    expect(await rowText('Installed and verified')).toEqual(['VIVintage DelayVintage Delay installed successfully.Verified']);
    await t.screenshot('downloads-sections-1680');
    await t.page.setViewportSize({ width: 960, height: 620 });
    await t.screenshot('downloads-sections-960');

    await rows.nth(0).getByRole('button', { name: 'Show reviewed ZIP' }).click();
    await rows.nth(0).getByText('The installer was downloaded, but File Explorer could not be opened: No file manager is available.').waitFor();
    const reveal = t.hostLog.find((call) => call.cmd === 'plugin:opener|reveal_item_in_dir')!;
    expect(reveal.args).toEqual({ path: staged.staged_path });

    await section('Installed and verified').getByRole('button', { name: 'Clear list' }).click();
    await section('Installed and verified').waitFor({ state: 'detached' });
    await rows.nth(2).getByRole('button', { name: 'Review My plugins' }).click();
    await t.page.locator('.view-library').waitFor();
  });

  test('an empty queue offers Discover, and Install a ZIP opens the blank install page', async () => {
    const t = await startPage({ storage: { [FIRST_VERIFIED]: 'installed' } });
    await t.waitForQuiet();
    await t.page.getByRole('button', { name: 'Downloads' }).click();
    await t.page.getByRole('heading', { name: 'Your downloads are empty' }).waitFor();
    await t.screenshot('downloads-empty');
    await t.page.getByRole('button', { name: 'Install a ZIP' }).click();
    await t.page.getByRole('heading', { name: 'Choose a plugin ZIP' }).waitFor();
    await t.page.getByRole('button', { name: 'Downloads' }).click();
    await t.page.getByRole('button', { name: 'Discover free plugins' }).click();
    await t.page.locator('.view-discover').waitFor();
  });
});

describe('a protected folder', () => {
  const programFiles = (root: string) => join(root, 'Program Files');

  async function openProtected(zip: Buffer, manifest: Manifest, driverArgs: string[], driver?: string) {
    let folders: Folders = { vst3: '', clap: '' };
    const t = await startPage({
      storage: { [AGREEMENT]: 'accepted', [FIRST_VERIFIED]: 'installed' },
      service: { manifests: { 'vintage-delay': manifest } },
      packages: { '/vintage-delay-1.0.0.zip': zip },
      driverArgs,
      ...(driver ? { driver } : {}),
      driverEnv: (home) => ({ ProgramFiles: programFiles(home.root) }),
      home: async (h) => {
        folders = { vst3: join(programFiles(h.root), 'Common Files', 'VST3'), clap: join(h.root, 'Plugins', 'CLAP') };
        mkdirSync(folders.vst3, { recursive: true });
        mkdirSync(folders.clap, { recursive: true });
        await h.host('save_destination_profiles', {
          profiles: [profile('vst3', 'Vst3', folders.vst3), profile('clap', 'Clap', folders.clap)],
        });
      },
    });
    await t.waitForQuiet();
    await t.deliverLink(['kestrelbloom://plugin/vintage-delay']);
    await t.page.getByRole('button', { name: 'Install Vintage Delay' }).waitFor();
    await t.page.getByRole('checkbox', { name: 'CLAP version' }).check();
    await expect.poll(() => t.hostLog.filter((call) => call.cmd === 'plan_install_transaction' && call.settled).length).toBe(3);
    return { t, folders };
  }

  const bothFormats = () => delayZip({ [VST3_MODULE]: 'vst3 module', [VST3_INFO]: '{}', [CLAP_MODULE]: 'clap module' });

  const driver = helperDriver();

  test.skipIf(!driver)(
    'goes to the administrator helper first with a lower-case focused id, then the other folder is copied directly',
    async () => {
      const zip = bothFormats();
      const { t, folders } = await openProtected(zip, pinnedManifest(zip), ['--test-elevation-prompt', 'accept', '--test-not-elevated'], driver ?? undefined);
      await t.page.getByRole('button', { name: 'Install Vintage Delay' }).click();
      await expect
        .poll(() => t.page.evaluate(() => (window as any).__kestrelbloomApp.installPage.installStatus?.message), { timeout: 60_000 })
        .toBe('Vintage Delay installed successfully.');
      const order = t.hostCommands().filter((cmd) => ['protected_plugin_paths', 'launch_elevated_install_helper', 'execute_install_transaction', 'verify_install_transaction'].includes(cmd));
      expect(order).toEqual(['protected_plugin_paths', 'launch_elevated_install_helper', 'execute_install_transaction', 'verify_install_transaction']);
      const launch = t.hostLog.find((call) => call.cmd === 'launch_elevated_install_helper')!;
      const [operation] = arg(launch, 'operations') as { operationId: string; pluginId: string; conflictPolicy: string; targets: { format: string; destinationRoot: string }[] }[];
      expect(operation!.operationId).toMatch(/^focused-vintage-delay-[0-9]+$/);
      expect(operation).toMatchObject({ pluginId: 'vintage-delay', conflictPolicy: 'skip' });
      expect(operation!.targets.map((target) => target.format)).toEqual(['VST3']);
      const execution = t.hostLog.find((call) => call.cmd === 'execute_install_transaction')!;
      expect((arg(execution, 'plan') as { destination_root: string }).destination_root).toBe(folders.clap);
      const rows = await t.page.evaluate(() => (window as any).__kestrelbloomApp.installPage.results.map((r: any) => [r.format, r.verification.status]));
      expect(rows).toEqual([
        ['VST3', 'verified'],
        ['CLAP', 'verified'],
      ]);
      expect(existsSync(join(folders.vst3, VST3_MODULE))).toBe(true);
      expect(existsSync(join(folders.clap, CLAP_MODULE))).toBe(true);
    },
  );

  test.skipIf(!driver)('declined at the Windows prompt, copies nothing into the other folder either', async () => {
    const zip = bothFormats();
    const { t, folders } = await openProtected(zip, pinnedManifest(zip), ['--test-elevation-prompt', 'decline', '--test-not-elevated'], driver ?? undefined);
    await t.page.getByRole('button', { name: 'Install Vintage Delay' }).click();
    const launch = await t.waitForHostCall('launch_elevated_install_helper');
    expect(launch.err).toBeTruthy();
    await t.page.getByText(launch.err!.replace(/^ELEVATION_REQUIRED:\s*/i, '')).first().waitFor();
    expect(t.hostCommands()).not.toContain('execute_install_transaction');
    expect(readdirSync(folders.clap)).toEqual([]);
    expect(readdirSync(folders.vst3)).toEqual([]);
    expect(await t.page.evaluate(() => (window as any).__kestrelbloomApp.elevated.elevatedOperationRunning)).toBe(false);
  });

  test('a catalog id outside the helper’s alphabet gets a clear page error and nothing is launched', async () => {
    const zip = bothFormats();
    const manifest = { ...pinnedManifest(zip), pluginId: 'Vintage_Delay' };
    const { t, folders } = await openProtected(zip, manifest, ['--test-not-elevated']);
    await t.page.getByRole('button', { name: 'Install Vintage Delay' }).click();
    await t.page.getByText('cannot be sent to the Windows administrator helper', { exact: false }).first().waitFor();
    expect(t.hostCommands()).not.toContain('launch_elevated_install_helper');
    expect(t.hostCommands()).not.toContain('execute_install_transaction');
    expect(readdirSync(folders.clap)).toEqual([]);
    await t.screenshot('install-page-helper-refused');
  });
});

describe('a folder change started from the install page', () => {
  test('after "Change" replaces the VST3 folder, the page shows and installs into the new folder', async () => {
    const zip = delayZip();
    const picked = { path: '' };
    const { t, folders } = await openWithLink(zip, pinnedManifest(zip), { framework: { 'plugin:dialog|open': async () => picked.path } }, ['vst3']);
    const install = t.page.getByRole('button', { name: 'Install Vintage Delay' });
    await install.waitFor();
    await t.waitForQuiet();
    picked.path = join(t.home.root, 'Plugins', 'New VST3');
    mkdirSync(picked.path, { recursive: true });

    await t.page.locator('.view-install').getByRole('button', { name: 'Change' }).click();
    const dialog = t.page.getByRole('dialog', { name: 'Change your VST3 folder' });
    await dialog.waitFor();
    await dialog.getByRole('checkbox').check();
    await dialog.getByRole('button', { name: 'Change folder only' }).click();
    await t.waitForHostCall('apply_folder_change');
    await expect.poll(() => text(t), { timeout: 10_000 }).toContain('New VST3');
    await t.waitForQuiet();
    const lastPlan = t.hostLog.filter((call) => call.cmd === 'plan_install_transaction').at(-1);
    expect(arg(lastPlan!, 'destinationRoot')).toBe(picked.path);

    await install.click();
    await t.waitForHostCall('verify_install_transaction');
    expect(existsSync(join(picked.path, VST3_MODULE))).toBe(true);
    expect(readdirSync(folders.vst3)).toEqual([]);
  });
});
