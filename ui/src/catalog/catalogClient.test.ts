import { describe, expect, it } from 'vitest';
import {
  buildMatchingCatalog,
  cacheLimits,
  catalogLookupPath,
  catalogPagePath,
  fixtureCatalogPlugins,
  isHomeQuery,
  manifestFailureMessage,
  normalizeSearchText,
  readCatalogEntry,
  retireShuffledFirstPages,
  storeCatalogEntry,
  type CacheStorage,
  type CatalogListing,
  type InventoryIndexEntry,
} from './catalogClient';
import { catalogCacheKey, storageKeys } from '../base/storageKeys';

// A storage with the page storage's behaviour, including a quota.
function memoryStorage(quota = Infinity): CacheStorage & { map: Map<string, string> } {
  const map = new Map<string, string>();
  return {
    map,
    getItem: (key) => map.get(key) ?? null,
    setItem(key, value) {
      const used = [...map.entries()].reduce((sum, [k, v]) => sum + (k === key ? 0 : v.length), 0);
      if (used + value.length > quota) throw new Error('QuotaExceededError');
      map.set(key, value);
    },
    removeItem: (key) => void map.delete(key),
    keysWithPrefix: (prefix) => [...map.keys()].filter((key) => key.startsWith(prefix)),
  };
}

function index(storage: CacheStorage): { key: string; size: number }[] {
  return JSON.parse(storage.getItem(storageKeys.catalogCacheIndex) ?? '[]') as { key: string; size: number }[];
}

// An entry whose stored text is exactly `size` characters long.
function entryOfSize(size: number) {
  const empty = JSON.stringify({ etag: '', data: '' }).length;
  return { etag: '', data: 'x'.repeat(size - empty) };
}

describe('catalog cache', () => {
  it('keeps at most 24 indexed answers, the oldest going first', () => {
    const storage = memoryStorage();
    for (let n = 1; n <= 25; n += 1) expect(storeCatalogEntry(`k${n}`, entryOfSize(100), true, storage)).toBe(true);
    expect(index(storage).map((e) => e.key)).toEqual(Array.from({ length: 24 }, (_, i) => `k${i + 2}`));
    expect(storage.getItem('k1')).toBeNull();
    expect(storage.getItem('k25')).not.toBeNull();
  });

  it.each([
    // existing sizes, new size, keys that survive
    { sizes: [150_000, 150_000, 150_000, 150_000, 150_000], add: 150_000, kept: ['k0', 'k1', 'k2', 'k3', 'k4', 'new'] },
    { sizes: [150_000, 150_000, 150_000, 150_000, 150_000], add: 150_001, kept: ['k1', 'k2', 'k3', 'k4', 'new'] },
    { sizes: [150_000, 150_000, 150_000, 150_000, 150_000, 150_000], add: 160_000, kept: ['k2', 'k3', 'k4', 'k5', 'new'] },
  ])('evicts the oldest until 900,000 characters hold ($add added)', ({ sizes, add, kept }) => {
    const storage = memoryStorage();
    sizes.forEach((size, n) => storeCatalogEntry(`k${n}`, entryOfSize(size), true, storage));
    expect(storeCatalogEntry('new', entryOfSize(add), true, storage)).toBe(true);
    expect(index(storage).map((e) => e.key)).toEqual(kept);
    expect(index(storage).reduce((sum, e) => sum + e.size, 0)).toBeLessThanOrEqual(cacheLimits.indexCharacters);
    for (let n = 0; n < sizes.length; n += 1) expect(storage.map.has(`k${n}`)).toBe(kept.includes(`k${n}`));
  });

  it.each([
    { indexed: true, size: 160_000, stored: true },
    { indexed: true, size: 160_001, stored: false },
    { indexed: false, size: 1_000_000, stored: true },
    { indexed: false, size: 1_000_001, stored: false },
  ])('size limit: indexed=$indexed, $size characters -> stored=$stored', ({ indexed, size, stored }) => {
    const storage = memoryStorage();
    storeCatalogEntry('old', entryOfSize(30), true, storage);
    expect(storeCatalogEntry('big', entryOfSize(size), indexed, storage)).toBe(stored);
    expect(storage.map.has('big')).toBe(stored);
    // Too large never evicts anything, and answers outside the index never enter it.
    expect(index(storage).map((e) => e.key)).toEqual(stored && indexed ? ['old', 'big'] : ['old']);
  });

  it('replaces an answer for the same key in place of adding one, and records its size', () => {
    const storage = memoryStorage();
    storeCatalogEntry('a', entryOfSize(100), true, storage);
    storeCatalogEntry('b', entryOfSize(100), true, storage);
    storeCatalogEntry('a', { etag: '"v2"', data: [1, 2] }, true, storage);
    expect(index(storage)).toEqual([
      { key: 'b', size: 100 },
      { key: 'a', size: JSON.stringify({ etag: '"v2"', data: [1, 2] }).length },
    ]);
    expect(readCatalogEntry('a', storage)).toEqual({ etag: '"v2"', data: [1, 2] });
  });

  it('abandons a store silently when storage refuses it or the index is unreadable', () => {
    const full = memoryStorage(50);
    expect(storeCatalogEntry('a', entryOfSize(100), false, full)).toBe(false);
    const damaged = memoryStorage();
    damaged.setItem(storageKeys.catalogCacheIndex, '{not json');
    expect(storeCatalogEntry('a', entryOfSize(100), true, damaged)).toBe(false);
    expect(damaged.map.has('a')).toBe(false);
  });

  it('reads only well-formed entries', () => {
    const storage = memoryStorage();
    storage.setItem('bad', 'nope');
    storage.setItem('shape', '{"data":1}');
    expect(readCatalogEntry('bad', storage)).toBeNull();
    expect(readCatalogEntry('shape', storage)).toBeNull();
    expect(readCatalogEntry('missing', storage)).toBeNull();
  });

  it("retires yesterday's shuffled first page when today's is stored", () => {
    const storage = memoryStorage();
    const url = (seed: string, offset = '') =>
      catalogCacheKey(`http://127.0.0.1:3000/api/manager/catalog?limit=24&oneClick=false&shuffle=${seed}${offset}`);
    for (const key of [url('day1'), url('day1', '&offset=24'), url('day2'), catalogCacheKey('http://127.0.0.1:3000/api/manager/catalog?limit=24&oneClick=false')])
      storage.setItem(key, '{}');
    retireShuffledFirstPages(url('day2'), storage);
    expect(storage.map.has(url('day1'))).toBe(false);
    expect(storage.map.has(url('day1', '&offset=24'))).toBe(true);
    expect(storage.map.has(url('day2'))).toBe(true);
    expect(storage.map.size).toBe(3);
  });
});

describe('catalog requests', () => {
  it.each([
    { q: '  Vintage SYNTH ', category: 'All', oneClick: true, offset: 0, path: 'limit=24&oneClick=true&q=vintage+synth' },
    { q: '', category: 'All', oneClick: false, offset: 0, path: 'limit=24&oneClick=false' },
    { q: '', category: '', oneClick: false, offset: 0, path: 'limit=24&oneClick=false' },
    { q: 'a&b', category: 'Delay & Echo', oneClick: true, offset: 48, path: 'limit=24&oneClick=true&q=a%26b&category=Delay+%26+Echo&offset=48' },
    { q: '', category: 'All', oneClick: true, offset: 0, shuffleSeed: '2026-12-17', path: 'limit=24&oneClick=true&shuffle=2026-12-17' },
  ])('page request $path', ({ path, offset, ...query }) => {
    expect(catalogPagePath(query, offset)).toBe(`/api/manager/catalog?${path}`);
  });

  it('normalises the search text: trimmed, lower case, 120 characters', () => {
    expect(normalizeSearchText('  ÄBC  ')).toBe('äbc');
    expect(normalizeSearchText(` ${'X'.repeat(130)} `)).toBe('x'.repeat(120));
  });

  it('keeps only the unfiltered first page outside the index', () => {
    expect(isHomeQuery({ q: ' ', category: 'All', oneClick: true }, 0)).toBe(true);
    expect(isHomeQuery({ q: '', category: 'All', oneClick: false }, 24)).toBe(false);
    expect(isHomeQuery({ q: 'x', category: 'All', oneClick: true }, 0)).toBe(false);
    expect(isHomeQuery({ q: '', category: 'Synth', oneClick: true }, 0)).toBe(false);
  });

  it('looks up the first 24 ids only, the value percent-encoded', () => {
    const ids = Array.from({ length: 30 }, (_, n) => `id ${n}`);
    const path = catalogLookupPath(ids);
    const value = decodeURIComponent(path.split('?ids=')[1] ?? '');
    expect(value.split(',')).toEqual(ids.slice(0, 24));
    expect(path).toContain('id%200%2Cid%201');
  });

  it.each([
    { status: 410, body: '{"statusMessage":"Withdrawn by the developer."}', message: 'Withdrawn by the developer.' },
    { status: 410, body: 'gone', message: 'This package is currently unavailable for installation.' },
    { status: 410, body: '{"statusMessage":""}', message: 'This package is currently unavailable for installation.' },
    { status: 426, body: '', message: 'Update Kestrelbloom before installing this package.' },
    { status: 404, body: '', message: 'The catalog listing could not be found.' },
    { status: 403, body: '', message: 'Kestrelbloom could not confirm that the reviewed package is still available.' },
  ])('manifest answer $status', ({ status, body, message }) => {
    expect(manifestFailureMessage(status, body)).toBe(message);
  });
});

describe('buildMatchingCatalog', () => {
  const listing = (id: string, slug: string, formats: string[]): CatalogListing =>
    ({ id, slug, name: `Name ${id}`, formats }) as CatalogListing;
  const indexEntry: InventoryIndexEntry = {
    id: 'p1',
    name: 'Plugin One',
    formats: ['VST3', 'CLAP', 'AU'],
    fingerprints: [{ sha256: 'aa' }],
    aliases: ['P-One'],
    releases: [
      {
        releaseId: 'r1',
        version: '1.0',
        fingerprints: [
          { format: 'VST3', architecture: 'x64', sha256: 'bb' },
          { format: 'VST2', architecture: 'x86', sha256: 'cc' },
          { format: 'CLAP', architecture: 'arm64', sha256: 'dd' },
          { sha256: 'ee' },
        ],
      },
    ],
  };

  it('sends no fixture entries from the program', () => {
    expect(buildMatchingCatalog([], [], false)).toEqual([]);
    const real = { ...indexEntry, id: 'fixture-synth', name: 'Synth' };
    expect(buildMatchingCatalog([real], [], false).map((p) => p.id)).toEqual(['fixture-synth']);
  });

  it('puts the three fixture entries first in test builds, replacing same-id entries', () => {
    expect(buildMatchingCatalog([], [], true)).toEqual(fixtureCatalogPlugins);
    const clash = { ...indexEntry, id: 'fixture-modern' };
    expect(buildMatchingCatalog([clash, indexEntry], [], true).map((p) => p.id)).toEqual([
      'fixture-synth',
      'fixture-effect',
      'fixture-modern',
      'p1',
    ]);
  });

  it('converts the recognition index to host records', () => {
    expect(buildMatchingCatalog([indexEntry], [listing('x', 'x', [])], false)).toEqual([
      {
        id: 'p1',
        name: 'Plugin One',
        formats: ['Vst3', 'Clap', 'AU'],
        fingerprints: ['aa'],
        aliases: ['P-One'],
        releases: [
          {
            releaseId: 'r1',
            version: '1.0',
            fingerprints: [
              { format: 'Vst3', architecture: 'X64', sha256: 'bb' },
              { format: 'Vst2', architecture: 'X86', sha256: 'cc' },
              { format: 'Clap', architecture: 'Arm64', sha256: 'dd' },
              { format: '', architecture: 'Unknown', sha256: 'ee' },
            ],
          },
        ],
      },
    ]);
  });

  it('falls back on the known listings under their slugs', () => {
    expect(buildMatchingCatalog([], [listing('l1', 'slug-one', ['VST2'])], false)).toEqual([
      { id: 'l1', name: 'Name l1', formats: ['Vst2'], fingerprints: [], aliases: ['slug-one'], releases: [] },
    ]);
  });
});
