// Answers whose body stalls after their headers, in the real page against the real host: every
// wait ends with the road of a time-out, never with a page that waits for good.
import { describe, expect, test } from 'vitest';
import { storageKeys } from '../../src/base/storageKeys';
import { seedInstalledPlugin, startPage, type ServiceRequest } from '../harness';

const POLICY = 'GET /api/manager/version-policy';
const CATALOG = 'GET /api/manager/catalog';

describe('a body that stalls after its headers', () => {
  test('the policy check and the first catalog page give up at 15 s, release their busy state and offer Try again', async () => {
    let stalledPages = 0;
    const t = await startPage({
      service: {
        routes: {
          [POLICY]: [{ stallBody: true, body: { updateAvailable: false, latestVersion: '0.2.9' } }],
          // The first page of one search only.
          [CATALOG]: (request: ServiceRequest) =>
            request.query.q !== 'reverb' || stalledPages++ > 0
              ? undefined
              : { stallBody: true, body: { plugins: [], categories: [], nextOffset: null, total: 0, revision: 'r' } },
        },
      },
    });
    await t.service.waitForRequest(POLICY, 1);
    await t.page.getByRole('searchbox', { name: 'Search the catalog' }).fill('reverb');
    const unavailable = t.page.locator('.catalog-error');
    await expect.poll(() => unavailable.textContent(), { timeout: 25_000 }).toContain('Could not reach the catalog. Try again.');
    await unavailable.getByRole('button', { name: 'Try again' }).click();
    await t.page.locator('.discover-card').first().waitFor();

    await t.page.getByRole('button', { name: 'Settings' }).click();
    await expect
      .poll(() => t.page.locator('.settings-check-line').textContent(), { timeout: 10_000 })
      .toBe('Last check: The update service did not answer in time.');
    const check = t.page.getByRole('button', { name: 'Check for updates' });
    expect(await check.isEnabled()).toBe(true);
    await check.click();
    await expect.poll(() => t.page.locator('.settings-check-line').textContent()).toBe('Last check: Kestrelbloom is up to date.');
  }, 60_000);

  test('a manifest whose body stalls is tried again with the longer time-out and ends with its sentence', async () => {
    const t = await startPage({ service: { routes: { 'GET /api/catalog/*/manifest': { stallBody: true, body: { pluginId: 'x' } } } } });
    await t.waitForQuiet();
    await t.page.clock.install();
    await t.deliverLink(['kestrelbloom://plugin/vintage-delay']);
    await t.service.waitForRequest('GET /api/catalog/*/manifest', 1);
    await t.page.waitForTimeout(300);
    await t.page.clock.runFor(15_000);
    await t.page.waitForTimeout(300);
    await t.page.clock.runFor(750);
    await t.service.waitForRequest('GET /api/catalog/*/manifest', 2);
    await t.page.waitForTimeout(300);
    await t.page.clock.runFor(25_000);
    const panel = t.page.locator('.notice-panel');
    await expect
      .poll(() => panel.textContent(), { timeout: 5_000 })
      .toContain(
        'Could not load the requested plugin: The catalog didn’t respond in time to confirm this package is still approved. Try again in a moment.',
      );
    expect(t.service.requestsTo('GET /api/catalog/*/manifest')).toHaveLength(2);
    await t.page.clock.resume();
  });

  test('a recognition index that stalls lets the scan finish after 5 s, matched with what the page knows', async () => {
    const t = await startPage({
      storage: { [storageKeys.desktopTerms]: 'accepted', [storageKeys.connectedLibraryAgreement]: 'accepted' },
      service: { routes: { 'GET /api/catalog/inventory-index': { stallBody: true, body: [] } } },
      home: async (h) => {
        await seedInstalledPlugin(h);
      },
    });
    await t.service.waitForRequest('GET /api/catalog/inventory-index', 1);
    const persisted = await t.waitForHostCall('persist_inventory', { timeoutMs: 15_000 });
    expect(persisted.ok).toBeNull();
    expect(persisted.settledAt! - t.service.requestsTo('GET /api/catalog/inventory-index')[0]!.at).toBeGreaterThanOrEqual(4_500);
    await t.page.getByRole('button', { name: 'My plugins' }).click();
    await t.page.getByText('Vintage Delay').first().waitFor();
    expect(await t.page.getByRole('button', { name: 'Refresh library' }).isEnabled()).toBe(true);
  });
});
