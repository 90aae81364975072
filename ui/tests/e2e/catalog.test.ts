// The catalog client in the real page: the delayed search, the entity-tag cache and the
// offline fallback to stored pages.
import { describe, expect, test } from 'vitest';
import { catalogCacheKey, storageKeys } from '../../src/base/storageKeys';
import { SERVICE_ORIGIN, manyListings, startPage, type TestPage } from '../harness';

const SERVICE = SERVICE_ORIGIN;
const HOME_PAGE = `${SERVICE}/api/manager/catalog?limit=24&oneClick=true`;
const CATALOG = 'GET /api/manager/catalog';

// The main catalog's listings as the page holds them: Discover's home shows shelves built from them.
function cardNames(t: TestPage): Promise<string[]> {
  return t.page.evaluate(() =>
    (window as unknown as { __kestrelbloomApp: { catalog: { main: { pages: { name: string }[][] } } } }).__kestrelbloomApp.catalog.main.pages
      .flat()
      .map((listing) => listing.name),
  );
}

// Requests of the main catalog: the library feed's shuffled pages and id lookups share the path.
function mainRequests(t: TestPage) {
  return t.service.requestsTo(CATALOG).filter((r) => r.query.shuffle === undefined && r.query.ids === undefined);
}

function resultNames(t: TestPage): Promise<string[]> {
  return t.page.locator('.discover-results .discover-card h3').allTextContents();
}

function stored(t: TestPage, key: string): Promise<unknown> {
  return t.page.evaluate((k) => {
    const text = localStorage.getItem(k);
    return text === null ? null : (JSON.parse(text) as unknown);
  }, key);
}

describe('catalog search', () => {
  test('typing sends one request 140 ms after the last key, with the normalised text', async () => {
    const t = await startPage();
    await expect.poll(() => cardNames(t)).toContain('Vintage Delay');
    await t.page.clock.install();
    await t.page.clock.pauseAt(new Date(Date.now() + 1_000));
    const before = mainRequests(t).length;

    await t.page.getByRole('searchbox', { name: 'Search the catalog' }).pressSequentially('  Vintage DELAY ');
    await t.page.clock.runFor(139);
    await t.page.waitForTimeout(400);
    expect(mainRequests(t)).toHaveLength(before);

    await t.page.clock.runFor(1);
    await expect.poll(() => mainRequests(t).length).toBe(before + 1);
    const request = mainRequests(t)[before]!;
    expect(request.query).toEqual({ limit: '24', oneClick: 'true', q: 'vintage delay' });
    await expect.poll(() => cardNames(t)).toEqual(['Vintage Delay']);
    await t.page.clock.resume();
    await expect.poll(() => resultNames(t)).toEqual(['Vintage Delay']);
    await t.page.waitForTimeout(400);
    expect(mainRequests(t)).toHaveLength(before + 1);
  });
});

describe('catalog cache', () => {
  test('the first page is kept with its entity tag and shown at once on the next start, then revalidated', async () => {
    const t = await startPage();
    await expect.poll(() => cardNames(t)).toEqual(['Vintage Delay', 'Glass Reverb']);
    const first = mainRequests(t)[0]!;
    expect(first.headers['if-none-match']).toBeUndefined();
    const entry = (await stored(t, catalogCacheKey(HOME_PAGE))) as { etag: string; data: { plugins: { id: string }[] } };
    expect(entry.etag).toMatch(/^".+"$/);
    expect(entry.data.plugins.map((p) => p.id)).toEqual(['vintage-delay', 'glass-reverb']);
    // The unfiltered first page lives outside the index.
    expect((await stored(t, storageKeys.catalogCacheIndex)) ?? []).toEqual([]);

    // The next start: the answer takes its time, the stored cards are there before it.
    t.service.script(CATALOG, { body: entry.data, etag: entry.etag, delayMs: 2_500 });
    await t.page.reload();
    await expect.poll(() => cardNames(t), { timeout: 2_000 }).toEqual(['Vintage Delay', 'Glass Reverb']);
    await expect.poll(() => mainRequests(t).length).toBeGreaterThanOrEqual(2);
    const revalidation = mainRequests(t)[1]!;
    expect(revalidation.status).toBeUndefined();
    expect(revalidation.headers['if-none-match']).toBe(entry.etag);
    await expect.poll(() => revalidation.status, { timeout: 5_000 }).toBe(304);
    await t.page.waitForTimeout(300);
    expect(await cardNames(t)).toEqual(['Vintage Delay', 'Glass Reverb']);
    expect(await t.page.locator('.catalog-error').count()).toBe(0);
  });

  test('offline, a stored next page of the same revision is appended; nothing stored asks to reconnect', async () => {
    const t = await startPage({ service: { catalog: manyListings(30) } });
    const delayPage = `${HOME_PAGE}&category=Delay`;
    await t.page.locator('.discover-chip', { hasText: 'Delay' }).click();
    await expect.poll(async () => (await cardNames(t)).length).toBe(24);
    // The paging control loads the next page as it comes into range.
    await t.page.locator('.discover-pager').scrollIntoViewIfNeeded();
    await expect.poll(async () => (await cardNames(t)).length).toBe(30);
    // A later page is stored once the page is idle after drawing it.
    const storedKeys = async () =>
      ((await stored(t, storageKeys.catalogCacheIndex)) as { key: string; size: number }[]).map((e) => e.key);
    await expect.poll(storedKeys, { timeout: 5_000 }).toContain(catalogCacheKey(`${delayPage}&offset=24`));

    await t.page.reload();
    await t.page.locator('.discover-chip', { hasText: 'Delay' }).click();
    await expect.poll(async () => (await cardNames(t)).length).toBe(24);
    await t.waitForQuiet();
    const asked = t.service.requests.length;
    await t.context.setOffline(true);
    // The paging control loads the next page as it comes into range.
    await t.page.locator('.discover-pager').scrollIntoViewIfNeeded();
    await expect.poll(async () => (await cardNames(t)).length).toBe(30);
    expect(await t.page.locator('.catalog-error').count()).toBe(0);

    await t.page.getByRole('searchbox', { name: 'Search the catalog' }).fill('plugin 7');
    await expect.poll(() => t.page.locator('.catalog-error span').textContent()).toBe('Reconnect to load more catalog results.');
    expect(t.service.requests.length).toBe(asked);
  });
});
