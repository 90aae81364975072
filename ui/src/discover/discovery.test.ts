import { describe, expect, it } from 'vitest';
import type { CatalogListing } from '../catalog/catalogClient';
import {
  candidateStrength,
  chooseLibraryAnchors,
  collectDiscoveryCandidates,
  createDiscoveryClient,
  fillLibraryFeed,
  makeLibraryFeedSeed,
  popularityCount,
  scoreLibraryRecommendations,
  seededOrder,
  seededOrderKey,
  type DiscoveryCandidate,
  type DiscoveryPage,
} from './discovery';
import { fnv1a32 } from './taxonomy';

const plugin = (id: string, fields: Partial<CatalogListing> = {}): CatalogListing => ({ id, name: id, visibility: 'public', ...fields });
const aggregate = (sharedLibraries: number, sourceLibraries: number, associationScore?: number) => ({
  basis: 'aggregate-library-cooccurrence',
  libraryCoOccurrence: { sharedLibraries, sourceLibraries, ...(associationScore === undefined ? {} : { associationScore }) },
});

describe('pairing strengths', () => {
  it.each([
    ['4 shared libraries', [aggregate(4, 10)], 80, null, false],
    ['only an aggregate 7 of 10', [aggregate(7, 10)], 80, { strength: 116, durableStrength: null }, false],
    ['editorial and association 100', [{ basis: 'editorial-related' }, aggregate(7, 10, 100)], 0, { strength: 172, durableStrength: 85 }, true],
    ['collection', [{ basis: 'approved-collection-alternative' }], 0, { strength: 55, durableStrength: 55 }, true],
    ['taxonomy only', [{ basis: 'taxonomy' }], 0, { strength: 0, durableStrength: 0 }, true],
    ['shared above source', [aggregate(11, 10)], 80, null, false],
  ])('%s', (_name, reasons, score, pairing, kept) => {
    const result = candidateStrength({ plugin: plugin('x'), score, reasons });
    expect(result.pairing && { strength: result.pairing.strength, durableStrength: result.pairing.durableStrength }).toEqual(pairing);
    expect(result.kept !== null).toBe(kept);
    if (result.kept) expect(result.kept.reasons.every((r) => r.basis !== 'aggregate-library-cooccurrence')).toBe(true);
  });

  it('counts verified installs when no library holds a plug-in', () => {
    expect(popularityCount({ pluginId: 'a', libraryCount: 0, verifiedManagerInstalls: 9 })).toBe(9);
    expect(popularityCount({ pluginId: 'a', libraryCount: 3, verifiedManagerInstalls: 9 })).toBe(3);
  });
});

describe('seeded order', () => {
  it('mixes FNV-1a of length, seed and key with two 32-bit multiplications', () => {
    let h = fnv1a32('3:abcx');
    h ^= h >>> 16;
    h = Math.imul(h, 2146121005) >>> 0;
    h ^= h >>> 15;
    h = Math.imul(h, 2221713035) >>> 0;
    h ^= h >>> 16;
    expect(seededOrderKey('abc', 'x')).toBe(h >>> 0);
    expect(seededOrderKey('abc', 'x')).toBeGreaterThanOrEqual(0);
  });

  it('is stable for one seed, differs by day, and breaks equal keys by code units', () => {
    const ids = Array.from({ length: 30 }, (_, i) => `p${i}`);
    const one = seededOrder(ids, 'library-20000', (id) => id);
    expect(seededOrder([...ids].reverse(), 'library-20000', (id) => id)).toEqual(one);
    expect(seededOrder(ids, 'library-20001', (id) => id)).not.toEqual(one);
    expect(seededOrder(['b', 'B', 'b'], 's', (id) => id.toLowerCase())).toEqual(['b', 'B', 'b']);
    expect(makeLibraryFeedSeed(Date.UTC(1970, 0, 3, 5))).toBe('library-2');
  });
});

const page = (pluginId: string, candidates: DiscoveryCandidate[], nextOffset: number | null = null): DiscoveryPage => ({
  schemaVersion: 1,
  pluginId,
  revision: 'r1',
  candidates,
  nextOffset,
});
const editorial = (id: string): DiscoveryCandidate => ({ plugin: plugin(id), score: 1, reasons: [{ basis: 'editorial-related' }] });

describe('collectDiscoveryCandidates', () => {
  it('ranks by position plus twice the anchor index and merges evidence', () => {
    const pages: Record<string, DiscoveryPage> = {
      A: page('A', [editorial('a0'), editorial('a1'), editorial('a2'), editorial('x'), editorial('B')]),
      B: page('B', [editorial('x'), editorial('gone'), { ...editorial('hidden'), plugin: plugin('hidden', { visibility: 'unlisted' }) }]),
    };
    const result = collectDiscoveryCandidates(['A', 'B', 'A'], (id) => pages[id] ?? null, new Set(['gone']), () => true, 16);
    expect(result.map((c) => c.plugin.id)).toEqual(['a0', 'a1', 'a2', 'x']);
    expect([...result[3]!.evidence.keys()]).toEqual(['A', 'B']);
    expect(collectDiscoveryCandidates(['A'], (id) => pages[id] ?? null, new Set(), () => true, 2)).toHaveLength(2);
  });
});

describe('library anchors and scores', () => {
  it('takes one listing per role, then per role and family, then the rest', () => {
    const listings: Record<string, CatalogListing> = {
      b: plugin('b', { name: 'Bass Synth', taxonomyFamilies: ['synthesizer'], productRole: 'instrument' }),
      a: plugin('a', { name: 'Lead Synth', taxonomyFamilies: ['synthesizer'], productRole: 'instrument' }),
      c: plugin('c', { name: 'Verb', taxonomyFamilies: ['reverb'], productRole: 'effect' }),
      d: plugin('d', { name: 'Keys', taxonomyFamilies: ['piano-keys'], productRole: 'instrument' }),
      z: plugin('z', { visibility: 'private' }),
    };
    expect(chooseLibraryAnchors(['d', 'c', 'b', 'a', 'z', 'a'], (id) => listings[id]).map((l) => l.id)).toEqual(['a', 'c', 'd', 'b']);
  });

  it('adds a bounded share of the other anchors to the best score', () => {
    const anchorA = plugin('A', { name: 'Lead', taxonomyFamilies: ['synthesizer'], productRole: 'instrument' });
    const anchorB = plugin('B', { name: 'Other', taxonomyFamilies: ['host'], productRole: 'host', relatedPluginIds: ['t'] });
    const target = plugin('t', { name: 'Tool', taxonomyFamilies: ['midi-tool'], productRole: 'midi' });
    const second = plugin('s', { name: 'Echo', taxonomyFamilies: ['delay'], productRole: 'effect' });
    const pairings: Record<string, { plugin: CatalogListing; strength: number }[]> = { A: [{ plugin: target, strength: 116 }] };
    const result = scoreLibraryRecommendations([anchorA, anchorB], [second], (id) => pairings[id] ?? [], () => true, new Set());
    // t: 116 + min(6, 0.06 × 85) = 121.1; s: the space fit of 32 with the host's nothing.
    expect(result.map((l) => l.id)).toEqual(['t', 's']);
    expect(scoreLibraryRecommendations([], [second], () => [], () => true, new Set())).toEqual([]);
  });
});

describe('fillLibraryFeed', () => {
  it('takes preferred listings first, then the reviewed pool in seeded order, up to the limit', () => {
    const reviewed = { lastReviewedAt: '2026-01-01T00:00:00Z' };
    const pool = ['p1', 'p2', 'p3', 'p4'].map((id) => plugin(id, reviewed));
    const current = [plugin('c')];
    const result = fillLibraryFeed(current, [plugin('c'), plugin('pref')], [...pool, plugin('old'), plugin('x', reviewed)], new Set(['x']), () => true, 'seed', 3);
    const poolOrder = seededOrder(['p1', 'p2', 'p3', 'p4'], 'seed', (id) => id);
    expect(result.map((l) => l.id)).toEqual(['c', 'pref', ...poolOrder.slice(0, 2)]);
    expect(fillLibraryFeed(current, [], [plugin('old')], new Set(), () => true, 'seed', 3)).toBe(current);
  });
});

describe('discovery client', () => {
  const answer = (body: unknown, status = 200, etag = '') =>
    new Response(status === 304 ? null : JSON.stringify(body), { status, headers: etag ? { etag } : {} });

  it('keeps 16 entries in store order even when an old one was read', async () => {
    const client = createDiscoveryClient({ request: async (path) => answer(page(decodeURIComponent(path.split('/')[4]!), [])) });
    for (let i = 0; i < 16; i += 1) await client.prefetch(`id${i}`);
    expect(client.read('id0')).not.toBeNull();
    await client.prefetch('id16');
    expect(client.cachedIds()).toHaveLength(16);
    expect(client.read('id0')).toBeNull();
    expect(client.cachedIds()[0]).toBe('id1');
  });

  it('pages twice at most, ignores another revision, stops on 409 and forgets on 404', async () => {
    let time = 1_000;
    const requests: string[] = [];
    let next: Response = answer(page('A', [editorial('one')], 12), 200, 'W/"1"');
    const client = createDiscoveryClient({
      now: () => time,
      request: async (path, _timeout, init) => {
        requests.push(`${path} ${(init.headers as Record<string, string>)['if-none-match'] ?? ''}`.trim());
        return next;
      },
    });
    await client.prefetch('A');
    next = answer({ ...page('A', [editorial('two')]), revision: 'r2' });
    expect((await client.loadMore('A'))).toBeNull();
    next = answer(page('A', [editorial('two'), editorial('one')], 30));
    const second = await client.loadMore('A');
    expect(second!.candidates.map((c) => c.plugin.id)).toEqual(['one', 'two']);
    expect(second!.nextOffset).toBeNull();
    await client.loadMore('A');
    expect(requests).toEqual([
      '/api/v2/plugins/A/discovery',
      '/api/v2/plugins/A/discovery?offset=12&revision=r1',
      '/api/v2/plugins/A/discovery?offset=12&revision=r1',
    ]);
    time += 60_001;
    expect(client.read('A')).toBeNull();
    expect(client.readLibrary('A').map((p) => p.strength)).toEqual([85, 85]);
    next = answer(null, 304);
    await client.prefetch('A');
    expect(requests.at(-1)).toBe('/api/v2/plugins/A/discovery W/"1"');
    expect(client.read('A')).not.toBeNull();
    time += 60_001;
    next = answer(null, 404);
    await client.prefetch('A');
    expect(client.readLibrary('A')).toEqual([]);
  });

  it('shares one request per id and aborts the oldest of six', async () => {
    const signals: AbortSignal[] = [];
    const client = createDiscoveryClient({
      request: (_path, _timeout, init) =>
        new Promise((_resolve, reject) => {
          signals.push(init.signal!);
          init.signal!.addEventListener('abort', () => reject(new Error('aborted')));
        }),
    });
    const first = client.prefetch('a');
    expect(client.prefetch('a')).toBe(first);
    for (const id of ['b', 'c', 'd', 'e', 'f']) void client.prefetch(id);
    expect(signals).toHaveLength(6);
    expect(signals[0]!.aborted).toBe(true);
    await expect(first).resolves.toBeNull();
    client.cancel();
    expect(signals.every((s) => s.aborted)).toBe(true);
  });
});
