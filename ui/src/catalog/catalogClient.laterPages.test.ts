// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { catalogPagePath, createCatalogClientState, loadMoreClient, searchClient, type CatalogPage, type CatalogQuery } from './catalogClient';
import { catalogCacheKey, storageKeys } from '../base/storageKeys';
import { serviceUrl } from '../base/webService';

const query: CatalogQuery = { q: 'delay', category: 'All', oneClick: true };
const pageAt = (offset: number): CatalogPage => ({
  plugins: [{ id: `delay-${offset}`, name: `Delay ${offset}` }],
  categories: [],
  nextOffset: offset + 24,
  total: 100,
  revision: 'r1',
});
const keyAt = (offset: number) => catalogCacheKey(serviceUrl(catalogPagePath(query, offset)));
const settled = () => new Promise((resolve) => setTimeout(resolve, 0));
// Runs the promise steps of an answer without letting a timer fire in between.
async function untilShown(pages: () => number, count: number): Promise<void> {
  for (let step = 0; step < 1_000 && pages() < count; step += 1) await Promise.resolve();
  expect(pages()).toBe(count);
}

beforeEach(() => {
  localStorage.clear();
  vi.stubGlobal('fetch', (url: string) => {
    const offset = Number(new URL(url).searchParams.get('offset') ?? 0);
    return Promise.resolve(new Response(JSON.stringify(pageAt(offset)), { status: 200, headers: { etag: `"p${offset}"` } }));
  });
});

afterEach(() => vi.unstubAllGlobals());

describe('answers kept in storage', () => {
  it('stores the first page with its answer, and a later page once the frame that shows it is done', async () => {
    const client = createCatalogClientState();
    searchClient(client, query);
    await vi.waitFor(() => expect(client.pages).toHaveLength(1));
    expect(JSON.parse(localStorage.getItem(keyAt(0)) ?? 'null')).toEqual({ etag: '"p0"', data: pageAt(0) });

    loadMoreClient(client);
    await untilShown(() => client.pages.length, 2);
    expect(localStorage.getItem(keyAt(24))).toBeNull();
    await settled();
    expect(JSON.parse(localStorage.getItem(keyAt(24)) ?? 'null')).toEqual({ etag: '"p24"', data: pageAt(24) });
    const index = JSON.parse(localStorage.getItem(storageKeys.catalogCacheIndex) ?? '[]') as { key: string }[];
    expect(index.map((entry) => entry.key)).toEqual([keyAt(0), keyAt(24)]);
  });
});
