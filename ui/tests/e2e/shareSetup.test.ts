// Share My Setup and comparison batches in Chromium against the real host and the stand-in: a
// posted setup and its copied link, setup and comparison links turned into queue items, the
// refusals of a batch and of a pasted link, and requests that never answer.
import { expect, test } from 'vitest';
import { storageKeys } from '../../src/base/storageKeys';
import {
  SERVICE_ORIGIN,
  defaultCatalog,
  manifestFor,
  seedInstalledPlugin,
  startPage,
  type Listing,
  type SeedHome,
  type StartOptions,
  type TestPage,
} from '../harness';

const settled = { [storageKeys.firstDiscoverShown]: 'shown', [storageKeys.desktopTerms]: 'accepted' };
const pageVersion = 'c0ffee'.padEnd(64, '0');

interface QueuedItem {
  id: string;
  state: string;
  message: string;
  plugin: { id: string; name: string };
  installCohort?: { id: string; source: string; sourceId?: string };
}

interface PageState {
  view: string;
  linkError: string;
  notice: string;
  items: QueuedItem[];
}

function pageState(t: TestPage): Promise<PageState> {
  return t.page.evaluate(() => {
    type App = {
      shell: { view: string; linkError: string };
      shareSetup: { notice: string };
      installQueue: { items: QueuedItem[] };
    };
    const app = (window as unknown as { __kestrelbloomApp: App }).__kestrelbloomApp;
    return {
      view: app.shell.view,
      linkError: app.shell.linkError,
      notice: app.shareSetup.notice,
      items: JSON.parse(JSON.stringify(app.installQueue.items)) as QueuedItem[],
    };
  });
}

async function linksSubscribed(t: TestPage): Promise<void> {
  await expect.poll(() => t.framework.listeners.get('deep-link://new-url')?.length ?? 0).toBeGreaterThan(0);
  await t.waitForQuiet(300);
}

const listing = (id: string): Listing => {
  const found = defaultCatalog.find((entry) => entry.id === id);
  if (!found) throw new Error(`no fixture listing ${id}`);
  return found;
};

// A catalog plug-in as a shared collection lists it: the manifest's versions, not summaries.
function collectionPlugin(entry: Listing, changes: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    pluginId: entry.id,
    name: entry.name,
    slug: entry.slug,
    developer: entry.developer,
    description: entry.description,
    tags: entry.tags,
    formats: entry.formats,
    architecture: entry.architecture,
    visibility: 'public',
    versions: manifestFor(entry).versions,
    officialSourceUrl: entry.officialSourceUrl,
    image: entry.image,
    ...changes,
  };
}

// A listing of its own for comparison pages: one automatic VST3 version with a download.
function comparisonListing(id: string): Listing {
  return { ...listing('glass-reverb'), id, slug: id, name: `Compared ${id}` };
}

// Recognised plug-ins in a real library: installed and scanned by the host, then identified.
async function recognisedLibrary(h: SeedHome, plugins: Array<[id: string, name: string]>): Promise<void> {
  let inventory: Array<Record<string, unknown>> = [];
  for (const [pluginId, pluginName] of plugins) {
    inventory = (await seedInstalledPlugin(h, { pluginId, pluginName })).inventory as Array<Record<string, unknown>>;
  }
  const ids = new Map(plugins.map(([id, name]) => [name, id]));
  const entries = inventory.map((entry) => {
    const id = ids.get(String(entry.display_name));
    return id
      ? { ...entry, catalog_id: id, catalog_name: listing(id).name, match_method: 'name-format', status: 'recognized' }
      : entry;
  });
  await h.host('persist_inventory', { entries });
}

function start(options: StartOptions = {}): Promise<TestPage> {
  return startPage({ storage: settled, ...options });
}

test('Share My Setup posts the recognised plug-ins and copies the public link', async () => {
  const t = await start({
    home: (h) =>
      recognisedLibrary(h, [
        ['vintage-delay', 'Vintage Delay'],
        ['glass-reverb', 'Glass Reverb'],
      ]),
  });
  await t.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: t.origin });
  await t.waitForHostCall('load_inventory');
  await t.page.getByRole('button', { name: 'Share My Setup' }).click();

  const rows = t.page.getByRole('list', { name: 'Recognized plugins' }).getByRole('listitem');
  // The stand-in serves no pictures: each row falls back to the plug-in's initials.
  await expect.poll(() => rows.allInnerTexts()).toEqual([
    expect.stringMatching(/^(?:GL\s+)?Glass Reverb\s+Prism Audio · VST3\s+Included$/i),
    expect.stringMatching(/^(?:VI\s+)?Vintage Delay\s+Tape Works · VST3 · CLAP\s+Included$/i),
  ]);
  await t.screenshot('share-setup-1680');
  await t.page.setViewportSize({ width: 960, height: 620 });
  await t.screenshot('share-setup-960');

  await t.page.getByRole('button', { name: 'Create & copy link' }).click();
  const posted = await t.service.waitForRequest('POST /api/collections');
  expect(posted.body).toEqual({ plugins: [{ pluginId: 'glass-reverb' }, { pluginId: 'vintage-delay' }] });
  expect(posted.headers['content-type']).toBe('application/json');

  const link = `${SERVICE_ORIGIN}/setups/fixture-setup`;
  const created = t.page.getByRole('status').filter({ hasText: 'Link copied' });
  await created.waitFor();
  expect(await created.getByRole('link').textContent()).toBe(link);
  expect(await t.page.evaluate(() => navigator.clipboard.readText())).toBe(link);

  await t.page.evaluate(() => navigator.clipboard.writeText('something else'));
  await created.getByRole('button', { name: 'Copy again' }).click();
  await expect.poll(() => t.page.evaluate(() => navigator.clipboard.readText())).toBe(link);
  await t.screenshot('share-setup-created-960');

  // The link opens in the user's browser, through the framework's opener.
  await created.getByRole('link').click();
  await expect
    .poll(() => t.hostLog.filter((call) => call.cmd === 'plugin:opener|open_url').map((call) => call.args))
    .toEqual([{ url: link }]);
});

test('with nothing recognised, Share My Setup offers to connect a folder and posts nothing', async () => {
  const t = await start({ service: { routes: { 'POST /api/collections': { status: 500, text: 'Never asked.' } } } });
  await t.waitForHostCall('load_inventory');
  await t.page.getByRole('button', { name: 'Share My Setup' }).click();
  await t.page.getByText('No recognized plugins yet').waitFor();
  expect(await t.page.getByRole('button', { name: 'Create & copy link' }).isDisabled()).toBe(true);
  await t.screenshot('share-setup-empty-1680');

  await t.page.getByRole('button', { name: 'Connect a folder' }).click();
  await expect.poll(async () => (await pageState(t)).view).toBe('folders');
  expect(t.service.requestsTo('/api/collections')).toEqual([]);
});

test('a setup link imports the shared setup and queues what is missing in one cohort', async () => {
  const queued = {
    id: 'mono-synth-1',
    plugin: { id: 'mono-synth', name: 'Mono Synth', slug: 'mono-synth', formats: ['VST2', 'VST3'] },
    version: { installSupport: 'link-only' },
    state: 'developer-download',
    message: 'Download this plugin from the developer.',
    createdAt: 1,
    updatedAt: 1,
  };
  const studio = {
    collection: { slug: 'studio-a' },
    plugins: [
      collectionPlugin(listing('vintage-delay')),
      collectionPlugin(listing('mono-synth')),
      collectionPlugin(listing('glass-reverb')),
      collectionPlugin(listing('tube-drive')),
      collectionPlugin({ ...listing('glass-reverb'), id: 'ghost-comp', slug: 'ghost-comp', name: 'Ghost Comp' }, { visibility: 'unavailable' }),
      collectionPlugin({ ...listing('glass-reverb'), id: 'no-versions', slug: 'no-versions', name: 'No Versions' }, { versions: [] }),
    ],
  };
  const refused = {
    collection: { slug: 'refused' },
    plugins: [collectionPlugin(listing('glass-reverb'), { architecture: undefined })],
  };
  const t = await start({
    storage: { ...settled, [storageKeys.installQueue]: JSON.stringify([queued]) },
    service: { collections: { 'studio-a': studio, refused } },
    home: (h) => recognisedLibrary(h, [['vintage-delay', 'Vintage Delay']]),
  });
  await linksSubscribed(t);
  await t.page.getByRole('button', { name: 'My plugins' }).click();

  // The host refuses a plug-in without architectures: the import stops and queues nothing.
  await t.deliverLink(['kestrelbloom://setup/refused']);
  await expect.poll(async () => (await pageState(t)).linkError).toMatch(/^Could not load the shared setup: .*architectures/);
  expect((await pageState(t)).items.map((item) => item.id)).toEqual(['mono-synth-1']);
  expect((await pageState(t)).view).toBe('library');

  await t.deliverLink(['kestrelbloom://setup/studio-a?action=import']);
  await expect.poll(async () => (await pageState(t)).view).toBe('downloads');
  expect((await pageState(t)).linkError).toBe('');
  const compared = await t.waitForHostCall('compare_collection', { count: 2 });
  expect(compared.args).toMatchObject({
    installedIds: ['vintage-delay'],
    plugins: [
      { plugin_id: 'vintage-delay', formats: ['VST3', 'CLAP'], architectures: ['x64'], visibility: 'public', install_support: 'automatic' },
      { plugin_id: 'mono-synth', install_support: 'guided' },
      { plugin_id: 'glass-reverb', install_support: 'automatic' },
      { plugin_id: 'tube-drive', install_support: 'link-only' },
      { plugin_id: 'ghost-comp', visibility: 'unavailable' },
      { plugin_id: 'no-versions', install_support: 'link-only' },
    ],
    profiles: [{ format: 'Vst3', enabled: true }],
  });

  const { items } = await pageState(t);
  expect(items.map((item) => item.plugin.id)).toEqual(['mono-synth', 'glass-reverb', 'tube-drive', 'ghost-comp']);
  const added = items.slice(1);
  const cohort = added[0]!.installCohort!;
  expect(cohort).toEqual({ id: expect.stringMatching(/^[0-9a-f-]{36}$/), source: 'collection', sourceId: 'studio-a' });
  for (const item of added) expect(item.installCohort).toEqual(cohort);
  expect(items[0]!.installCohort).toBeUndefined();
  expect(added.slice(1).map((item) => [item.state, item.message])).toEqual([
    ['developer-download', 'Download this plugin from the developer.'],
    ['failed', 'This collection item is not available for automatic installation.'],
  ]);
  expect(added[0]!.id).toMatch(/^glass-reverb-\d{13}$/);
  const stored = JSON.parse((await t.page.evaluate((key) => localStorage.getItem(key), storageKeys.installQueue)) ?? '[]') as QueuedItem[];
  expect(stored.map((item) => item.plugin.id)).toEqual(['mono-synth', 'glass-reverb', 'tube-drive', 'ghost-comp']);
  expect(t.service.requestsTo('GET /api/collections/*').map((request) => request.path)).toEqual([
    '/api/collections/refused',
    '/api/collections/studio-a',
  ]);
});

test('comparison links queue exactly the selected entries, a cohort only for more than one', async () => {
  // Nine entries in no particular order; sorted by id, cmp-9 is the ninth.
  const ids = ['cmp-5', 'cmp-9', 'cmp-1', 'cmp-7', 'cmp-3', 'cmp-2', 'cmp-8', 'cmp-4', 'cmp-6'];
  const t = await start({
    service: {
      catalog: [...defaultCatalog, ...ids.map(comparisonListing)],
      comparisonPages: { 'eq-shootout': { page: { version: pageVersion }, entries: ids.map((id) => ({ plugin: comparisonListing(id) })) } },
    },
  });
  await linksSubscribed(t);

  // The separators arrive percent-encoded from some browsers.
  await t.deliverLink([`kestrelbloom://comparison/eq-shootout%7E${pageVersion}%7E0001`]);
  await expect.poll(async () => (await pageState(t)).view).toBe('downloads');
  let state = await pageState(t);
  expect(state.linkError).toBe('');
  expect(state.items.map((item) => item.plugin.id)).toEqual(['cmp-9']);
  expect(state.items[0]!.installCohort).toBeUndefined();
  const asked = await t.service.waitForRequest('GET /api/comparison-pages/*');
  expect(`${asked.path}${asked.search}`).toBe('/api/comparison-pages/eq-shootout?limit=50');

  // 0x06 selects the second and third entries (least significant bit first).
  await t.deliverLink([`kestrelbloom://comparison/eq-shootout~${pageVersion}~0600`]);
  await expect.poll(async () => (await pageState(t)).items.length).toBe(3);
  state = await pageState(t);
  expect(state.items.map((item) => item.plugin.id)).toEqual(['cmp-9', 'cmp-2', 'cmp-3']);
  const [, second, third] = state.items;
  expect(second!.installCohort).toEqual({ id: expect.stringMatching(/^[0-9a-f-]{36}$/), source: 'comparison', sourceId: 'eq-shootout' });
  expect(third!.installCohort).toEqual(second!.installCohort);
});

test('a comparison batch that is out of range or made for another version is refused whole', async () => {
  const ids = Array.from({ length: 9 }, (_, index) => `cmp-${index + 1}`);
  const t = await start({
    service: {
      comparisonPages: { 'eq-shootout': { page: { version: pageVersion }, entries: ids.map((id) => ({ plugin: comparisonListing(id) })) } },
    },
  });
  await linksSubscribed(t);
  await t.page.getByRole('button', { name: 'My plugins' }).click();

  const prefix = 'Could not load the selected plugin batch: ';
  const cases: Array<[string, string]> = [
    [`eq-shootout~${pageVersion}~0002`, 'This comparison batch selection is out of range.'],
    [`eq-shootout~${pageVersion}~010000`, 'This comparison batch selection is out of range.'],
    [`eq-shootout~${pageVersion}~0000`, 'This comparison batch does not select any plugins.'],
    [
      `eq-shootout~${'f'.repeat(64)}~0001`,
      'This comparison changed after the batch was selected. Return to the page and choose the plugins again.',
    ],
    [`eq-shootout~${pageVersion}~01~ff`, 'This comparison batch intent is invalid.'],
    [`missing-page~${pageVersion}~01`, 'This comparison page was not found.'],
  ];
  for (const [value, text] of cases) {
    await t.deliverLink([`kestrelbloom://comparison/${value}`]);
    await expect.poll(async () => (await pageState(t)).linkError).toBe(prefix + text);
    await t.page.getByRole('alert').filter({ hasText: text }).waitFor();
    const state = await pageState(t);
    expect(state.view).toBe('library');
    expect(state.items).toEqual([]);
    // Each link clears the way for the next: the same text twice would not prove anything.
    await t.page.evaluate(() => {
      (window as unknown as { __kestrelbloomApp: { shell: { linkError: string } } }).__kestrelbloomApp.shell.linkError = '';
    });
  }
  // Only well-formed intents ask for the page.
  expect(t.service.requestsTo('GET /api/comparison-pages/*')).toHaveLength(5);
});

test('a pasted link is checked before anything is asked, and a good one round-trips to Downloads', async () => {
  const t = await start({
    service: { collections: { 'studio-b': { collection: { slug: 'studio-b' }, plugins: [collectionPlugin(listing('glass-reverb'))] } } },
  });
  await t.waitForHostCall('load_inventory');
  await t.page.getByRole('button', { name: 'Share My Setup' }).click();
  await t.page.getByText('Opening someone else’s setup?').click();
  const field = t.page.getByRole('textbox', { name: 'Setup link' });
  const open = t.page.getByRole('button', { name: 'Get missing plugins' });

  const refused: Array<[string, string]> = [
    ['https://elsewhere.example/setups/studio-b', 'Error: Use a collection link from the configured Kestrelbloom website.'],
    [`${SERVICE_ORIGIN}/setups/${'a'.repeat(81)}`, 'Error: Collection link is incomplete.'],
    [`${SERVICE_ORIGIN}/`, 'Error: Collection link is incomplete.'],
  ];
  for (const [link, text] of refused) {
    await field.fill(link);
    await open.click();
    await expect.poll(async () => (await pageState(t)).notice).toBe(text);
    await t.page.getByRole('alert').filter({ hasText: text }).waitFor();
  }
  await field.fill('studio-b');
  await open.click();
  await expect.poll(async () => (await pageState(t)).notice).toMatch(/^TypeError: /);
  await t.screenshot('share-setup-pasted-refused-1680');
  expect(t.service.requestsTo('/api/collections/*')).toEqual([]);
  expect(t.hostCommands()).not.toContain('compare_collection');

  await field.fill(`${SERVICE_ORIGIN}/setups/studio-b/`);
  await open.click();
  await expect.poll(async () => (await pageState(t)).view).toBe('downloads');
  const state = await pageState(t);
  expect(state.notice).toBe('');
  expect(state.items.map((item) => [item.plugin.id, item.installCohort?.source, item.installCohort?.sourceId])).toEqual([
    ['glass-reverb', 'collection', 'studio-b'],
  ]);

  // Opened again, the setup adds nothing (its plug-in is queued) and still shows Downloads.
  await t.page.getByRole('button', { name: 'Share My Setup' }).click();
  await t.page.getByText('Opening someone else’s setup?').click();
  await open.click();
  await expect.poll(async () => (await pageState(t)).view).toBe('downloads');
  expect(t.service.requestsTo('/api/collections/*')).toHaveLength(2);
  expect((await pageState(t)).items.map((item) => item.plugin.id)).toEqual(['glass-reverb']);
});

test('collection and comparison requests that never answer end after 15 s with a message', async () => {
  const t = await start({
    service: {
      routes: {
        'GET /api/comparison-pages/*': { hang: true },
        'GET /api/collections/*': { hang: true },
        'POST /api/collections': { hang: true },
      },
    },
    home: (h) => recognisedLibrary(h, [['vintage-delay', 'Vintage Delay']]),
  });
  await linksSubscribed(t);
  await t.page.clock.install();

  await t.deliverLink([`kestrelbloom://comparison/eq-shootout~${pageVersion}~01`]);
  await t.service.waitForRequest('GET /api/comparison-pages/*');
  await t.page.clock.runFor(14_000);
  expect((await pageState(t)).linkError).toBe('');
  await t.page.clock.runFor(1_000);
  await expect
    .poll(async () => (await pageState(t)).linkError)
    .toBe('Could not load the selected plugin batch: The comparison page didn’t load in time. Try again in a moment.');

  await t.page.getByRole('button', { name: 'Share My Setup' }).click();
  await t.page.getByText('Opening someone else’s setup?').click();
  await t.page.getByRole('textbox', { name: 'Setup link' }).fill(`${SERVICE_ORIGIN}/setups/slow-setup`);
  await t.page.getByRole('button', { name: 'Get missing plugins' }).click();
  await t.service.waitForRequest('GET /api/collections/*');
  expect(await t.page.getByRole('button', { name: 'Get missing plugins' }).isDisabled()).toBe(true);
  await t.page.clock.runFor(15_000);
  await expect
    .poll(async () => (await pageState(t)).notice)
    .toBe('Error: The shared setup didn’t load in time. Try again in a moment.');
  expect(await t.page.getByRole('button', { name: 'Get missing plugins' }).isDisabled()).toBe(false);
  expect((await pageState(t)).items).toEqual([]);

  await t.page.getByRole('button', { name: 'Create & copy link' }).click();
  await t.service.waitForRequest('POST /api/collections');
  await t.page.clock.runFor(15_000);
  await expect
    .poll(async () => (await pageState(t)).notice)
    .toBe('Error: The Kestrelbloom website didn’t answer in time, so no link was created. Try again in a moment.');
  expect(await t.page.getByRole('status').filter({ hasText: 'Link copied' }).count()).toBe(0);
});
