// Setup and comparison links, which any web page can open, in the real page against the real
// host: their plug-ins are queued and prepared, and nothing is installed before the user says
// yes in the window. A setup pasted inside the window is the user's own act and installs at once.
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test } from 'vitest';
import { storageKeys } from '../../src/base/storageKeys';
import { SERVICE_ORIGIN, defaultCatalog, makeZip, manifestFor, sha256Hex, startPage, type Listing, type TestPage } from '../harness';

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

// The stand-in's manifest with the package's real digest.
function manifest(entry: Plugin): { versions: Record<string, unknown>[] } {
  const base = manifestFor(entry.listing) as { versions: Record<string, unknown>[] };
  return { ...base, versions: base.versions.map((version) => ({ ...version, sha256: sha256Hex(entry.zip) })) };
}

// A catalog plug-in as a shared setup lists it.
function collectionPlugin(entry: Plugin): Record<string, unknown> {
  const { listing } = entry;
  return {
    pluginId: listing.id,
    name: listing.name,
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

// A page with a connected VST3 folder, both packages on the package server and a setup of both.
async function linkPage(storage: Record<string, string> = {}): Promise<TestPage & { folder: string }> {
  let folder = '';
  const plugins = [REVERB, DELAY];
  const t = await startPage({
    storage: {
      [storageKeys.desktopTerms]: 'accepted',
      [storageKeys.connectedLibraryAgreement]: 'accepted',
      [storageKeys.firstVerifiedPlugin]: 'installed',
      [storageKeys.firstDiscoverShown]: 'shown',
      ...storage,
    },
    service: {
      manifests: Object.fromEntries(plugins.map((entry) => [entry.listing.slug, manifest(entry)])),
      collections: { 'studio-a': { collection: { slug: 'studio-a' }, plugins: plugins.map(collectionPlugin) } },
      comparisonPages: {
        'reverbs': { page: { version: pageVersion }, entries: [{ plugin: REVERB.listing }, { plugin: DELAY.listing }] },
      },
    },
    packages: Object.fromEntries(plugins.map((entry) => [`/${entry.listing.slug}-1.0.0.zip`, entry.zip])),
    home: async (h) => {
      folder = join(h.root, 'Plugins', 'VST3');
      mkdirSync(folder, { recursive: true });
      await h.host('save_destination_profiles', {
        profiles: [{ id: 'vst3', name: 'VST3', format: 'Vst3', path: folder, enabled: true, preferred_install: true }],
      });
    },
  });
  await expect.poll(() => t.framework.listeners.get('deep-link://new-url')?.length ?? 0).toBeGreaterThan(0);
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
