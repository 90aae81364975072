// Discover in the real page: a promotion's click counts only while a card shows its placement,
// the placements go when the home is left, and a catalog that is loading or failed says so
// instead of showing an empty "For your library".
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test } from 'vitest';
import { storageKeys } from '../../src/base/storageKeys';
import { defaultCatalog, manyListings, startPage, type Listing, type TestPage } from '../harness';

const EVENTS = 'POST /api/promotions/events';
const pageVersion = 'c0ffee'.padEnd(64, '0');

const promoted = (id: string, name: string, fields: Partial<Listing> = {}): Listing =>
  ({ ...defaultCatalog[0]!, id, slug: id, name, ...fields }) as Listing;
// Not free, so never promoted; still a one-click install on its own card.
const paid = promoted('paid-delay', 'Paid Delay', { priceStatus: 'paid' });
const featured = promoted('promo-featured', 'Featured Delay');
const ad = promoted('promo-ad', 'Ad Delay');

interface AppView {
  view: string;
  feedPlacements: number;
  cardPlacements: number;
  items: { plugin: { id: string }; campaignId?: string }[];
}

function appView(t: TestPage): Promise<AppView> {
  return t.page.evaluate(() => {
    type App = {
      shell: { view: string };
      promotions: { feedPlacements: unknown[]; cardPlacements: Record<string, unknown> };
      installQueue: { items: AppView['items'] };
    };
    const app = (window as unknown as { __kestrelbloomApp: App }).__kestrelbloomApp;
    return {
      view: app.shell.view,
      feedPlacements: app.promotions.feedPlacements.length,
      cardPlacements: Object.keys(app.promotions.cardPlacements).length,
      items: JSON.parse(JSON.stringify(app.installQueue.items)) as AppView['items'],
    };
  });
}

function clicks(t: TestPage): unknown[] {
  return t.service
    .requestsTo(EVENTS)
    .map((request) => request.body as { attributionId: string; type: string })
    .filter((event) => event.type === 'click');
}

const campaignOf = async (t: TestPage, id: string) => (await appView(t)).items.find((item) => item.plugin.id === id)?.campaignId;

// Discover of a returning user whose feed shows a featured and an ad placement; a comparison
// page "delays" lists the featured plug-in.
async function placementsPage(): Promise<TestPage> {
  const placements = [
    { placement: 'manager-feed', attributionId: 'promotion-paid', kind: 'featured', plugin: paid },
    { placement: 'manager-feed', attributionId: 'promotion-featured', kind: 'featured', plugin: featured },
    { placement: 'manager-feed', attributionId: 'promotion-ad', kind: 'ad', plugin: ad },
  ];
  return startPage({
    storage: {
      [storageKeys.desktopTerms]: 'accepted',
      [storageKeys.connectedLibraryAgreement]: 'accepted',
      [storageKeys.firstDiscoverShown]: 'shown',
      [storageKeys.firstVerifiedPlugin]: 'installed',
    },
    service: {
      // Fifteen organic cards: the placements take the 8th and the 16th places.
      catalog: [...manyListings(14), paid, featured, ad],
      routes: { 'GET /api/promotions/placements': (request) => (request.query.placement === 'manager-feed' ? { body: { placements } } : undefined) },
      comparisonPages: { 'delays': { page: { version: pageVersion }, entries: [{ plugin: featured }] } },
    },
    home: async (h) => {
      const folder = join(h.root, 'Plugins', 'VST3');
      mkdirSync(folder, { recursive: true });
      await h.host('save_destination_profiles', {
        profiles: [{ id: 'vst3', name: 'VST3', format: 'Vst3', path: folder, enabled: true, preferred_install: true }],
      });
    },
  });
}

test('a click counts only for a placement a card shows, and not once the home is left', async () => {
  const t = await placementsPage();
  const library = t.page.locator('.discover-library');
  await library.locator('.discover-card[data-promotion-attribution="promotion-ad"]').waitFor();
  await library.locator('.discover-card[data-promotion-attribution="promotion-featured"]').waitFor();
  // The paid plug-in's placement was never shown: its card is an ordinary one.
  const paidCard = library.locator('.discover-card[data-discover-plugin="paid-delay"]');
  expect(await paidCard.getAttribute('data-promotion-attribution')).toBeNull();

  await paidCard.locator('button.discover-install').click();
  await expect.poll(async () => (await appView(t)).items.map((item) => item.plugin.id)).toEqual(['paid-delay']);
  expect(await campaignOf(t, 'paid-delay')).toBeUndefined();

  await library.locator('.discover-card[data-promotion-attribution="promotion-ad"] button.discover-install').click();
  await expect.poll(() => clicks(t)).toEqual([{ attributionId: 'promotion-ad', type: 'click' }]);
  expect(await campaignOf(t, 'promo-ad')).toBe('promotion-ad');

  // Leaving Discover empties the placements; a link's install is then nobody's click.
  await t.page.getByRole('button', { name: 'My plugins' }).click();
  await expect.poll(async () => (await appView(t)).view).toBe('library');
  expect(await appView(t)).toMatchObject({ feedPlacements: 0, cardPlacements: 0 });
  await expect.poll(() => t.framework.listeners.get('deep-link://new-url')?.length ?? 0).toBeGreaterThan(0);
  await t.deliverLink([`kestrelbloom://comparison/delays~${pageVersion}~01`]);
  await expect.poll(async () => (await appView(t)).items.map((item) => item.plugin.id)).toContain('promo-featured');
  expect(await campaignOf(t, 'promo-featured')).toBeUndefined();
  await t.waitForQuiet(500);
  expect(clicks(t)).toEqual([{ attributionId: 'promotion-ad', type: 'click' }]);
});

test('a link queueing a plug-in whose promoted card Discover shows is no click on the promotion', async () => {
  const t = await placementsPage();
  const library = t.page.locator('.discover-library');
  await library.locator('.discover-card[data-promotion-attribution="promotion-featured"]').waitFor();
  await expect.poll(() => t.framework.listeners.get('deep-link://new-url')?.length ?? 0).toBeGreaterThan(0);
  await t.deliverLink([`kestrelbloom://comparison/delays~${pageVersion}~01`]);
  await expect.poll(async () => (await appView(t)).items.map((item) => item.plugin.id)).toEqual(['promo-featured']);
  expect(await campaignOf(t, 'promo-featured')).toBeUndefined();
  await t.waitForQuiet(500);
  expect(clicks(t)).toEqual([]);
  expect(await t.page.evaluate((key) => localStorage.getItem(key), storageKeys.pendingPromotionEvents) ?? '').not.toContain('click');
});

test.each([
  { state: 'loading', reply: { hang: true }, heading: 'Loading the catalog…', text: 'Finding reviewed free plugins.' },
  { state: 'failed', reply: { status: 503, text: 'The catalog is down for maintenance.' }, heading: 'Catalog unavailable', text: 'Try again' },
])('a $state catalog says so instead of an empty "For your library"', async ({ state, reply, heading, text }) => {
  const t = await startPage({
    storage: { [storageKeys.desktopTerms]: 'accepted', [storageKeys.firstDiscoverShown]: 'shown' },
    service: { routes: { 'GET /api/manager/catalog': reply } },
    viewport: { width: 960, height: 620 },
  });
  await t.page.getByRole('heading', { name: heading }).waitFor();
  await t.page.getByText(text).first().waitFor();
  expect(await t.page.getByRole('heading', { name: 'For your library' }).count()).toBe(0);
  await t.screenshot(`discover-catalog-${state}-960x620`);
});
