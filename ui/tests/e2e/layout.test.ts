// What a person sees at the window's sizes: Discover's scroll box fits under the banners, and
// long unbroken service text wraps or ends in an ellipsis inside its box instead of widening the
// page.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, test } from 'vitest';
import { defaultCatalog, makeZip, manifestFor, sha256Hex, startPage, type Listing, type TestPage } from '../harness';

const AGREEMENT = 'kestrelbloom.connected-library-agreement.v1';
const FIRST_VERIFIED = 'kestrelbloom.first-verified-plugin.v1';
const MINIMUM = { width: 960, height: 620 };

const required = (latestVersion: string) => ({
  updateAvailable: true,
  latestVersion,
  requirement: 'required',
  blockScope: 'catalog-downloads',
});

interface Box {
  top: number;
  bottom: number;
  left: number;
  right: number;
  width: number;
}

function box(t: TestPage, selector: string): Promise<Box> {
  return t.page.locator(selector).first().evaluate((element) => {
    const r = element.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: r.width };
  });
}

// How far the page and the main column reach sideways, against the window.
function widths(t: TestPage) {
  return t.page.evaluate(() => {
    const main = document.querySelector('.main-column')!;
    return {
      window: window.innerWidth,
      page: document.documentElement.scrollWidth,
      main: main.getBoundingClientRect().width,
      mainContent: main.scrollWidth,
    };
  });
}

async function expectBounded(t: TestPage): Promise<void> {
  const w = await widths(t);
  expect(w.page, 'the page is no wider than the window').toBeLessThanOrEqual(w.window);
  expect(w.main).toBeLessThanOrEqual(1040);
  expect(w.mainContent, 'nothing sticks out of the main column').toBeLessThanOrEqual(Math.ceil(w.main));
}

// The required-update dialog raised at start is dismissed; its notice stays.
async function dismissUpdate(t: TestPage): Promise<void> {
  await t.page.getByRole('button', { name: 'Use local tools', exact: true }).click();
  await t.page.locator('.update-notice').waitFor();
}

describe("Discover's scroll box", () => {
  test.each([
    [MINIMUM, 'discover-banners-960'],
    [{ width: 1680, height: 900 }, 'discover-banners-1680'],
  ])('at %j with the offline banner and the required-update notice it ends inside the window', async (viewport, shot) => {
    const t = await startPage({ viewport, service: { versionPolicy: required('0.3.0') } });
    await dismissUpdate(t);
    await t.page.locator('.discover-card').first().waitFor();
    await t.context.setOffline(true);
    await t.page.locator('.offline-banner').waitFor();
    await t.page.locator('.discover-pager').waitFor({ state: 'attached' });
    await t.screenshot(`layout/${shot}`);
    const content = await box(t, '.discover-content');
    const height = await t.page.evaluate(() => window.innerHeight);
    expect(content.bottom).toBeLessThanOrEqual(height);
    // Its bottom, with the paging control, can be scrolled to inside the box.
    await t.page.locator('.discover-content').evaluate((element) => (element.scrollTop = element.scrollHeight));
    expect((await box(t, '.discover-pager')).bottom).toBeLessThanOrEqual(height);
    // It is still a box one can read in: the banners leave it room.
    expect(content.bottom - content.top).toBeGreaterThan(150);
    await expectBounded(t);
  });

  test('offline with nothing loaded: the offline screen under the banner, at the minimum size', async () => {
    const t = await startPage({
      viewport: MINIMUM,
      service: { routes: { 'GET /api/manager/catalog': { networkError: true } } },
    });
    await t.waitForQuiet();
    await t.context.setOffline(true);
    await t.page.getByText('Reconnect to discover plugins').waitFor();
    const content = await box(t, '.discover-content');
    expect(content.bottom).toBeLessThanOrEqual(MINIMUM.height);
    await expectBounded(t);
    await t.screenshot('layout/discover-offline-960');
  });
});

// A catalog whose first listing carries `name`, with its reviewed package on the package server
// and a connected VST3 folder, so a plug-in link opens a ready install page.
async function startWithName(name: string): Promise<TestPage> {
  const model = defaultCatalog.find((entry) => entry.id === 'vintage-delay')!;
  const named: Listing = { ...model, name, description: `${name} by Tape Works.` };
  const zip = makeZip({ 'Delay.vst3/Contents/x86_64-win/Delay.vst3': 'vst3 module bytes' });
  const manifest = manifestFor(named) as { versions: Record<string, unknown>[] };
  manifest.versions = manifest.versions.map((version) => ({ ...version, sha256: sha256Hex(zip) }));
  const t = await startPage({
    viewport: MINIMUM,
    storage: { [AGREEMENT]: 'accepted', [FIRST_VERIFIED]: 'installed' },
    service: { catalog: [named, ...defaultCatalog.slice(1)], manifests: { 'vintage-delay': manifest } },
    packages: { '/vintage-delay-1.0.0.zip': zip },
    home: async (h) => {
      const folder = join(h.root, 'Plugins', 'VST3');
      mkdirSync(folder, { recursive: true });
      await h.host('save_destination_profiles', {
        profiles: [{ id: 'vst3', name: 'VST3 plugins', format: 'Vst3', path: folder, enabled: true, preferred_install: true }],
      });
    },
  });
  await t.waitForQuiet();
  return t;
}

// Every Discover card keeps its text inside itself and away from its neighbours.
function cardsOverflowing(t: TestPage) {
  return t.page.locator('.discover-card').evaluateAll((cards) =>
    cards.flatMap((card) => {
      const outer = card.getBoundingClientRect();
      return [...card.querySelectorAll('*')]
        .filter((inner) => {
          const r = inner.getBoundingClientRect();
          return r.width > 0 && (r.right > outer.right + 0.5 || r.left < outer.left - 0.5);
        })
        .map((inner) => `${card.getAttribute('data-discover-plugin')}: ${inner.tagName.toLowerCase()}.${inner.className}`);
    }),
  );
}

describe('long unbroken names', () => {
  test.each([
    [200, 'name-200'],
    [200_000, null],
  ])('a %i-character name stays inside its card, the install page and the main column', async (length, shot) => {
    const t = await startWithName('W'.repeat(length));
    await t.page.locator('.discover-card').first().waitFor();
    expect(await cardsOverflowing(t)).toEqual([]);
    await expectBounded(t);
    if (shot) {
      await t.page.locator('[data-discover-plugin="vintage-delay"] h3').first().evaluate((title) => title.scrollIntoView({ block: 'center' }));
      await t.screenshot(`layout/${shot}-discover-960`);
    }

    await t.deliverLink(['kestrelbloom://plugin/vintage-delay']);
    await t.page.locator('.view-install .install-panel').getByRole('button', { name: /^Install W/ }).waitFor();
    await expectBounded(t);
    // The heading and the install button end in an ellipsis rather than running on.
    const header = await box(t, '.view-install .view-header h1');
    expect(header.bottom - header.top).toBeLessThan(200);
    if (shot) await t.screenshot(`layout/${shot}-install-960`);
  });

  test('a long latestVersion stays inside the required-update notice and its dialog', async () => {
    const version = '9'.repeat(5_000);
    const t = await startPage({ viewport: MINIMUM, service: { versionPolicy: required(version) } });
    const dialog = t.page.locator('.update-dialog');
    await dialog.waitFor();
    const sideways = await dialog.evaluate((element) => element.scrollWidth - element.clientWidth);
    expect(sideways).toBeLessThanOrEqual(0);
    await dismissUpdate(t);
    await expectBounded(t);
    const notice = await box(t, '.update-notice');
    const button = await box(t, '.update-notice .button');
    expect(button.right).toBeLessThanOrEqual(notice.right);
    expect(notice.bottom - notice.top).toBeLessThan(200);
    await t.screenshot('layout/long-version-960');
  });
});
