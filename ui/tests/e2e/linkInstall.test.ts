// Setup and comparison links, which any web page can open, in the real page against the real
// host: their plug-ins are queued and prepared, and nothing is installed before the user says
// yes in the window. A setup pasted inside the window is the user's own act and installs at once.
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test } from 'vitest';
import { storageKeys } from '../../src/base/storageKeys';
import {
  SERVICE_ORIGIN,
  defaultCatalog,
  listing as catalogListing,
  makeZip,
  manifestFor,
  sha256Hex,
  startPage,
  type Listing,
  type StartOptions,
  type TestPage,
} from '../harness';

const pageVersion = 'c0ffee'.padEnd(64, '0');

interface Plugin {
  listing: Listing;
  module: string;
  zip: Buffer;
}

function plugin(id: string): Plugin {
  const listing = defaultCatalog.find((entry) => entry.id === id) as Listing;
  const module = `${listing.name}.vst3/Contents/x86_64-win/${listing.name}.vst3`;
  return { listing, module, zip: makeZip({ [module]: `${listing.name} module bytes` }) };
}

const REVERB = plugin('glass-reverb');
const DELAY = plugin('vintage-delay');

// A one-click VST3 plug-in whose catalog name is `name`; its file is named after its id.
function named(id: string, name: string): Plugin {
  const listing = catalogListing(id, name, 'Test Works', 'Reverb', ['VST3'], 'automatic');
  const module = `${id}.vst3/Contents/x86_64-win/${id}.vst3`;
  return { listing, module, zip: makeZip({ [module]: `${id} module bytes` }) };
}

// The stand-in's manifest with the package's real digest.
function manifest(entry: Plugin): { versions: Record<string, unknown>[] } {
  const base = manifestFor(entry.listing) as { versions: Record<string, unknown>[] };
  return { ...base, versions: base.versions.map((version) => ({ ...version, sha256: sha256Hex(entry.zip) })) };
}

// A catalog plug-in as a shared setup lists it, under the setup's own name when it gives one.
function collectionPlugin(entry: Plugin, setupName: unknown = entry.listing.name): Record<string, unknown> {
  const { listing } = entry;
  return {
    pluginId: listing.id,
    name: setupName,
    slug: listing.slug,
    developer: listing.developer,
    description: listing.description,
    tags: listing.tags,
    formats: listing.formats,
    architecture: listing.architecture,
    visibility: 'public',
    versions: manifest(entry).versions,
  };
}

interface Item {
  plugin: { id: string };
  state: string;
  awaitingConfirmation?: string;
}

function items(t: TestPage): Promise<Item[]> {
  return t.page.evaluate(
    () => (window as unknown as { __kestrelbloomApp: { installQueue: { items: Item[] } } }).__kestrelbloomApp.installQueue.items,
  );
}

async function states(t: TestPage): Promise<string[]> {
  return (await items(t)).map((item) => `${item.plugin.id}:${item.state}`);
}

interface LinkPageOptions {
  // The setup "studio-a": its plug-ins with the names the setup gives them.
  setup?: { entry: Plugin; setupName?: unknown }[];
  // A returning user with a connected VST3 folder (the default), or a new user with none.
  returning?: boolean;
  service?: StartOptions['service'];
  more?: Omit<StartOptions, 'service'>;
}

// A page with, by default, a connected VST3 folder, both packages on the package server and a
// setup of both.
async function linkPage(storage: Record<string, string> = {}, options: LinkPageOptions = {}): Promise<TestPage & { folder: string }> {
  let folder = '';
  const setup = options.setup ?? [{ entry: REVERB }, { entry: DELAY }];
  const plugins = [...new Set([REVERB, DELAY, ...setup.map((listed) => listed.entry)])];
  const returning = options.returning ?? true;
  const t = await startPage({
    storage: {
      [storageKeys.desktopTerms]: 'accepted',
      ...(returning
        ? {
            [storageKeys.connectedLibraryAgreement]: 'accepted',
            [storageKeys.firstVerifiedPlugin]: 'installed',
            [storageKeys.firstDiscoverShown]: 'shown',
          }
        : {}),
      ...storage,
    },
    service: {
      manifests: Object.fromEntries(plugins.map((entry) => [entry.listing.slug, manifest(entry)])),
      collections: {
        'studio-a': {
          collection: { slug: 'studio-a' },
          plugins: setup.map((listed) => collectionPlugin(listed.entry, 'setupName' in listed ? listed.setupName : listed.entry.listing.name)),
        },
      },
      comparisonPages: {
        'reverbs': { page: { version: pageVersion }, entries: [{ plugin: REVERB.listing }, { plugin: DELAY.listing }] },
      },
      ...options.service,
    },
    packages: Object.fromEntries(plugins.map((entry) => [`/${entry.listing.slug}-1.0.0.zip`, entry.zip])),
    home: async (h) => {
      folder = join(h.root, 'Plugins', 'VST3');
      mkdirSync(folder, { recursive: true });
      if (!returning) return;
      await h.host('save_destination_profiles', {
        profiles: [{ id: 'vst3', name: 'VST3', format: 'Vst3', path: folder, enabled: true, preferred_install: true }],
      });
    },
    ...options.more,
  });
  await expect.poll(() => t.framework.listeners.get('deep-link://new-url')?.length ?? 0, { timeout: 15_000 }).toBeGreaterThan(0);
  await t.waitForQuiet(300);
  return Object.assign(t, { folder });
}

const installs = (t: TestPage) => t.hostCommands().filter((cmd) => cmd === 'execute_install_transaction');

test('a setup link prepares its plug-ins, then installs them only after one confirmation that names them and their folder', async () => {
  const t = await linkPage();
  await t.deliverLink(['kestrelbloom://setup/studio-a']);

  const dialog = t.page.getByRole('dialog', { name: 'Install 2 plugins from this shared setup' });
  await dialog.waitFor({ timeout: 20_000 });
  expect(await states(t)).toEqual(['glass-reverb:ready', 'vintage-delay:ready']);
  expect(t.hostCommands()).toContain('plan_install_transaction');
  // Prepared, not copied: the runner has nothing else to do and stops short of installing.
  await t.waitForQuiet(800);
  expect(installs(t)).toEqual([]);
  expect(existsSync(join(t.folder, REVERB.module))).toBe(false);

  const rows = await dialog.getByRole('listitem').allInnerTexts();
  expect(rows).toHaveLength(2);
  expect(rows[0]).toContain('Glass Reverb');
  expect(rows[0]).toContain('VST3 · 1 file');
  expect(rows[0]).toContain(t.folder);
  expect(rows[1]).toContain('Vintage Delay');
  // The question comes unasked: focus starts on the answer that changes nothing.
  expect(await t.page.evaluate(() => document.activeElement?.textContent?.trim())).toBe('Not now');
  await t.screenshot('link-install-confirm-1680x900');
  await t.page.setViewportSize({ width: 960, height: 620 });
  await t.screenshot('link-install-confirm-960x620');

  // Not now leaves both prepared in Downloads; a restart keeps them waiting for the answer.
  await t.page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'hidden' });
  await t.page.reload();
  await dialog.waitFor({ timeout: 20_000 });
  await t.waitForQuiet(500);
  expect(installs(t)).toEqual([]);
  expect(await states(t)).toEqual(['glass-reverb:ready', 'vintage-delay:ready']);

  // Asked again from Try install, the answer is the same dialog.
  await dialog.getByRole('button', { name: 'Not now' }).click();
  await dialog.waitFor({ state: 'hidden' });
  await t.page.getByRole('button', { name: 'Downloads' }).click();
  await t.page.locator('.view-downloads').getByRole('button', { name: 'Try install', exact: true }).click();
  await dialog.waitFor();
  expect(installs(t)).toEqual([]);

  await dialog.getByRole('button', { name: 'Install 2 plugins' }).click();
  await dialog.waitFor({ state: 'hidden' });
  await expect.poll(() => states(t), { timeout: 20_000 }).toEqual(['glass-reverb:installed', 'vintage-delay:installed']);
  expect(installs(t)).toHaveLength(2);
  expect(existsSync(join(t.folder, REVERB.module))).toBe(true);
  expect(existsSync(join(t.folder, DELAY.module))).toBe(true);
});

test('a comparison link asks the same way, and leaves a plug-in that is already queued alone', async () => {
  const failed = {
    id: 'vintage-delay-1',
    plugin: { id: 'vintage-delay', name: 'Vintage Delay', slug: 'vintage-delay', formats: ['VST3', 'CLAP'] },
    version: manifest(DELAY).versions[0],
    state: 'failed',
    message: 'The download failed.',
    awaitingApproval: true,
    createdAt: 1,
    updatedAt: 1,
  };
  const t = await linkPage({ [storageKeys.installQueue]: JSON.stringify([failed]) });

  // 0x03 selects both entries; the delay's failed item is neither retried nor joined.
  await t.deliverLink([`kestrelbloom://comparison/reverbs~${pageVersion}~03`]);
  const dialog = t.page.getByRole('dialog', { name: 'Install 1 plugin from this comparison' });
  await dialog.waitFor({ timeout: 20_000 });
  expect(await states(t)).toEqual(['vintage-delay:failed', 'glass-reverb:ready']);
  expect(installs(t)).toEqual([]);

  await dialog.getByRole('button', { name: 'Install 1 plugin' }).click();
  await expect.poll(() => states(t), { timeout: 20_000 }).toEqual(['vintage-delay:failed', 'glass-reverb:installed']);
  expect(existsSync(join(t.folder, REVERB.module))).toBe(true);
  expect(existsSync(join(t.folder, DELAY.module))).toBe(false);
});

test('a setup pasted inside the window installs without asking again', async () => {
  const t = await linkPage();
  await t.page.getByRole('button', { name: 'Share My Setup' }).click();
  await t.page.getByText('Opening someone else’s setup?').click();
  await t.page.getByRole('textbox', { name: 'Setup link' }).fill(`${SERVICE_ORIGIN}/setups/studio-a`);
  await t.page.getByRole('button', { name: 'Get missing plugins' }).click();
  await expect.poll(() => states(t), { timeout: 20_000 }).toEqual(['glass-reverb:installed', 'vintage-delay:installed']);
  expect(await t.page.getByRole('dialog').count()).toBe(0);
  expect((await items(t)).some((item) => item.awaitingConfirmation !== undefined)).toBe(false);
});

// Where the first and the last letter of `word` are drawn in the first text of `selector` that
// holds `marker` and `word`: left to right when the first is left of the last.
function drawnLeftToRight(t: TestPage, selector: string, marker: string, word: string): Promise<boolean> {
  return t.page.evaluate(
    ({ selector, marker, word }) => {
      const element = [...document.querySelectorAll(selector)].find(
        (candidate) => candidate.textContent?.includes(marker) && candidate.textContent.includes(word),
      );
      const text = element?.firstChild;
      if (!text || text.nodeType !== Node.TEXT_NODE) throw new Error(`no text with ${marker} and ${word}`);
      const at = (text.textContent ?? '').indexOf(word);
      const left = (offset: number) => {
        const range = document.createRange();
        range.setStart(text, offset);
        range.setEnd(text, offset + 1);
        return range.getBoundingClientRect().left;
      };
      return left(at) < left(at + word.length - 1);
    },
    { selector, marker, word },
  );
}

const RLO = '\u202E';

test('the confirmation names each plug-in by its catalog name, kept apart and in view, and counts a list that does not fit', async () => {
  const swapped = named('swapped-name', 'Glass Echo');
  const invisible = named('invisible-name', '\u200B\u200C\u2060');
  const override = named('override-name', `Reverb ${RLO}`);
  const long = named('long-name', 'Very Long Name '.repeat(27).slice(0, 400));
  const plain = named('plain-name', 'Plain Delay');
  const t = await linkPage(
    {},
    {
      setup: [
        { entry: swapped, setupName: 'Totally Safe Limiter' },
        { entry: invisible },
        { entry: override },
        { entry: long },
        { entry: plain },
      ],
      more: { viewport: { width: 960, height: 620 } },
    },
  );
  await t.deliverLink(['kestrelbloom://setup/studio-a']);
  const dialog = t.page.getByRole('dialog', { name: 'Install 5 plugins from this shared setup' });
  await dialog.waitFor({ timeout: 30_000 });

  const names = await dialog.locator('li strong').allTextContents();
  expect(names).toEqual([
    'Glass Echo',
    'Unnamed plugin (invisible-name)',
    `\u2068Reverb ${RLO}\u202C\u2069`,
    `${'Very Long Name '.repeat(6).slice(0, 79)}…`,
    'Plain Delay',
  ]);
  expect(await dialog.textContent()).not.toContain('Totally Safe Limiter');
  // The long name keeps to two lines: more than one row is in view, and the list says how many it holds.
  const inView = await dialog.locator('.link-install-list').evaluate((list) => {
    const bottom = list.getBoundingClientRect().bottom;
    return [...list.children].filter((row) => row.getBoundingClientRect().bottom <= bottom + 1).length;
  });
  expect(inView).toBeGreaterThanOrEqual(2);
  expect(await dialog.locator('.link-install-count').textContent()).toBe('5 plugins in this list. Scroll to see them all.');
  const install = dialog.getByRole('button', { name: 'Install 5 plugins' });
  await expect.poll(() => install.isEnabled()).toBe(true);
  await t.screenshot('link-install-hostile-names-960x620');
  await dialog.locator('.link-install-list li').nth(3).scrollIntoViewIfNeeded();
  await t.screenshot('link-install-hostile-names-scrolled-960x620');

  await install.click();
  await expect.poll(() => states(t), { timeout: 40_000 }).toEqual([
    'swapped-name:installed',
    'invisible-name:installed',
    'override-name:installed',
    'long-name:installed',
    'plain-name:installed',
  ]);
  // The host records what the catalog calls the plug-in it installed.
  const recorded = t.hostLog.filter((call) => call.cmd === 'execute_install_transaction').map((call) => (call.args as { pluginName: string }).pluginName);
  expect(recorded[0]).toBe('Glass Echo');

  // The open override stays inside the name: the sentence after it reads left to right.
  await t.page.locator('.nav').getByRole('button', { name: 'Downloads', exact: true }).click();
  await t.page.getByText('Installed and verified').waitFor();
  expect(await drawnLeftToRight(t, '.queue-row .queue-text span', 'Reverb', 'installed')).toBe(true);
  expect(await t.page.locator('.queue-row').filter({ hasText: 'Unnamed plugin (invisible-name)' }).count()).toBe(1);
  await t.page.locator('.queue-row').filter({ hasText: 'Reverb' }).scrollIntoViewIfNeeded();
  await t.screenshot('link-install-hostile-names-downloads-960x620');
});

test('a setup plug-in whose name is not text survives a restart, and the confirmation gives its catalog name', async () => {
  const nameless = named('nameless', 'Catalog Name');
  const t = await linkPage(
    {},
    {
      setup: [{ entry: nameless, setupName: 42 }],
      // The package check waits, so the item is stored as the setup gave it.
      service: { routes: { '/api/catalog/nameless/manifest': [{ hang: true }] } },
    },
  );
  await t.deliverLink(['kestrelbloom://setup/studio-a']);
  await expect.poll(() => states(t), { timeout: 20_000 }).toEqual(['nameless:queued']);
  await t.service.waitForRequest('/api/catalog/nameless/manifest');

  await t.page.reload();
  const dialog = t.page.getByRole('dialog', { name: 'Install 1 plugin from this shared setup' });
  await dialog.waitFor({ timeout: 30_000 });
  expect(await dialog.locator('.link-install-name').allTextContents()).toEqual(['Catalog Name']);
  expect(installs(t)).toEqual([]);
});

test('a click already on its way when the confirmation opens installs nothing; a click after a moment does', async () => {
  // Clicks the install button the moment the dialog shows, as a click sent just before would land.
  const earlyClick = `
    window.__earlyClicks = 0;
    new MutationObserver(() => {
      const button = document.querySelector('dialog.link-install-dialog[open] .dialog-actions .primary');
      if (!button || window.__earlyClicks > 0) return;
      window.__earlyClicks += 1;
      button.click();
    }).observe(document, { subtree: true, childList: true, attributes: true });
  `;
  const t = await linkPage({}, { more: { initScripts: [earlyClick] } });
  await t.deliverLink(['kestrelbloom://setup/studio-a']);
  const dialog = t.page.getByRole('dialog', { name: 'Install 2 plugins from this shared setup' });
  await dialog.waitFor({ timeout: 20_000 });
  await expect.poll(() => t.page.evaluate(() => (window as unknown as { __earlyClicks: number }).__earlyClicks)).toBe(1);
  await t.waitForQuiet(800);
  expect(installs(t)).toEqual([]);
  expect(await dialog.isVisible()).toBe(true);

  await dialog.getByRole('button', { name: 'Install 2 plugins' }).click();
  await expect.poll(() => states(t), { timeout: 20_000 }).toEqual(['glass-reverb:installed', 'vintage-delay:installed']);
});

test('a comparison link whose second save would fail leaves no item that installs unasked after a restart', async () => {
  // Storage fills up right after the first write that holds the linked plug-in; a restart finds
  // room again. The page of the restart runs with ordinary storage.
  const fillsUp = `
    if (!sessionStorage.getItem('filled-up')) {
      const setItem = Storage.prototype.setItem;
      let full = false;
      Storage.prototype.setItem = function (key, value) {
        if (this !== window.localStorage) return setItem.call(this, key, value);
        if (full) throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
        setItem.call(this, key, value);
        if (key === ${JSON.stringify(storageKeys.installQueue)} && String(value).includes('"glass-reverb"')) {
          full = true;
          setItem.call(sessionStorage, 'filled-up', 'yes');
        }
      };
    }
  `;
  const t = await linkPage({}, { more: { initScripts: [fillsUp] } });
  // 0x01 selects the first entry by plug-in id: the reverb.
  await t.deliverLink([`kestrelbloom://comparison/reverbs~${pageVersion}~01`]);
  await expect.poll(() => t.page.evaluate(() => sessionStorage.getItem('filled-up'))).toBe('yes');

  await t.page.reload();
  const dialog = t.page.getByRole('dialog', { name: 'Install 1 plugin from this comparison' });
  await dialog.waitFor({ timeout: 30_000 });
  await t.waitForQuiet(800);
  expect(installs(t)).toEqual([]);
  expect((await items(t)).map((item) => item.awaitingConfirmation)).toEqual(['comparison']);
});

test('a folder prompt that a link brought up says so', async () => {
  const t = await linkPage({}, { returning: false });
  await t.deliverLink(['kestrelbloom://setup/studio-a']);
  const prompt = t.page.getByRole('region', { name: 'Choose a VST3 folder to install Glass Reverb' });
  await prompt.waitFor({ timeout: 20_000 });
  expect(await prompt.textContent()).toContain('A link opened outside Kestrelbloom asked to install this plugin. Nothing is installed until you confirm.');
  expect(installs(t)).toEqual([]);
});

test('after a folder change for future installs only, the confirmation names the new folder and installs there', async () => {
  const newFolder = { path: '' };
  const t = await linkPage({}, { more: { framework: { 'plugin:dialog|open': () => newFolder.path } } });
  newFolder.path = join(t.home.root, 'Music', 'VST3');
  mkdirSync(newFolder.path, { recursive: true });
  await t.deliverLink(['kestrelbloom://setup/studio-a']);
  const dialog = t.page.getByRole('dialog', { name: 'Install 2 plugins from this shared setup' });
  await dialog.waitFor({ timeout: 20_000 });
  expect(await dialog.getByRole('listitem').first().textContent()).toContain(t.folder);
  await dialog.getByRole('button', { name: 'Not now' }).click();

  await t.page.getByRole('button', { name: 'My folders' }).click();
  await t.page.locator('.folder-card').getByRole('button', { name: 'Change folder' }).click();
  const change = t.page.getByRole('dialog', { name: 'Change your VST3 folder' });
  await change.waitFor();
  await change.getByRole('checkbox').check();
  await change.getByRole('button', { name: 'Change folder only' }).click();
  await change.waitFor({ state: 'detached', timeout: 20_000 });
  await expect.poll(() => states(t), { timeout: 20_000 }).toEqual(['glass-reverb:ready', 'vintage-delay:ready']);

  await t.page.getByRole('button', { name: 'Downloads' }).click();
  await t.page.locator('.view-downloads').getByRole('button', { name: 'Try install', exact: true }).click();
  await dialog.waitFor();
  const rows = await dialog.getByRole('listitem').allTextContents();
  for (const row of rows) {
    expect(row).toContain(newFolder.path);
    expect(row).not.toContain(t.folder);
  }
  await dialog.getByRole('button', { name: 'Install 2 plugins' }).click();
  await expect.poll(() => states(t), { timeout: 20_000 }).toEqual(['glass-reverb:installed', 'vintage-delay:installed']);
  expect(existsSync(join(newFolder.path, REVERB.module))).toBe(true);
  expect(existsSync(join(t.folder, REVERB.module))).toBe(false);
});
