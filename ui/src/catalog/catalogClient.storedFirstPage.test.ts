// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  cancelClient,
  catalogPagePath,
  createCatalogClientState,
  searchClient,
  showStoredFirstPage,
  type CatalogPage,
  type CatalogQuery,
} from './catalogClient';
import { catalogCacheKey } from '../base/storageKeys';
import { serviceUrl } from '../base/webService';

const home: CatalogQuery = { q: '', category: 'All', oneClick: true };
const page: CatalogPage = {
  plugins: [
    { id: 'vintage-delay', name: 'Vintage Delay' },
    { id: 'glass-reverb', name: 'Glass Reverb' },
  ],
  categories: [{ name: 'Delay', oneClick: true }],
  nextOffset: 24,
  total: 30,
  revision: 'r1',
};

let requests: { url: string; etag: string | null }[];

beforeEach(() => {
  localStorage.clear();
  requests = [];
  // Requests never answer: what the client shows before an answer is what is under test.
  vi.stubGlobal('fetch', (url: string, init: RequestInit = {}) => {
    requests.push({ url: String(url), etag: new Headers(init.headers).get('if-none-match') });
    return new Promise(() => undefined);
  });
});

afterEach(() => vi.unstubAllGlobals());

function store(query: CatalogQuery): void {
  localStorage.setItem(catalogCacheKey(serviceUrl(catalogPagePath(query, 0))), JSON.stringify({ etag: '"e1"', data: page }));
}

describe('a stored first page shown before its search', () => {
  it('is kept by the search of the same query, which revalidates it', () => {
    store(home);
    const client = createCatalogClientState();
    expect(showStoredFirstPage(client, { ...home, q: '  ' })).toBe(true);
    const shown = client.pages;
    expect(shown.map((p) => p.map((l) => l.id))).toEqual([['vintage-delay', 'glass-reverb']]);
    expect([client.total, client.nextOffset, client.loading, requests.length]).toEqual([30, 24, false, 0]);

    searchClient(client, home);
    expect(client.pages).toBe(shown);
    expect([client.total, client.nextOffset, client.loading, client.loadingMore]).toEqual([30, 24, false, true]);
    expect(requests).toEqual([{ url: serviceUrl(catalogPagePath(home, 0)), etag: '"e1"' }]);
  });

  it.each([
    { name: 'another query', query: { ...home, q: 'reverb' }, delayMs: 0 },
    { name: 'a typed query that waits', query: home, delayMs: 140 },
  ])('is cleared by $name', ({ query, delayMs }) => {
    store(home);
    const client = createCatalogClientState();
    showStoredFirstPage(client, home);
    searchClient(client, query, delayMs);
    expect([client.pages, client.total, client.nextOffset, client.loading]).toEqual([[], 0, null, true]);
    cancelClient(client);
  });

  it('is nothing without a stored page, and the search then starts from empty', () => {
    store({ ...home, oneClick: false });
    const client = createCatalogClientState();
    expect(showStoredFirstPage(client, home)).toBe(false);
    expect(client.pages).toEqual([]);
    searchClient(client, home);
    expect([client.pages, client.loading, requests[0]?.etag]).toEqual([[], true, null]);
  });
});
