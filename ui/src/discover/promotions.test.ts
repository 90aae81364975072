import { describe, expect, it } from 'vitest';
import type { CatalogListing } from '../catalog/catalogClient';
import {
  choosePlacements,
  createPromotionTracker,
  insertFeedPlacements,
  insertRecommendationPlacements,
  parsePromotionQueue,
  type PromotionEvent,
  type PromotionPlacement,
  type QueueStorage,
} from './promotions';

const plugin = (id: string): CatalogListing => ({ id, name: id, visibility: 'public' });
const placement = (id: string, kind: string): PromotionPlacement => ({ placement: 'manager-feed', attributionId: `at-${id}`, kind, plugin: plugin(id) });
const ids = (cards: CatalogListing[]) => cards.map((card) => card.id);

describe('choosing and inserting placements', () => {
  it.each([
    [[placement('a', 'featured'), placement('b', 'featured'), placement('c', 'banner'), placement('d', 'ad')], [], ['a', 'd']],
    [[placement('a', 'featured'), placement('a', 'ad'), placement('e', 'ad')], [], ['a', 'e']],
    [[placement('x', 'featured'), placement('a', 'featured')], ['x'], ['a']],
    [[placement('bad', 'ad'), placement('a', 'ad')], [], ['a']],
  ])('%#', (placements, excluded, expected) => {
    const chosen = choosePlacements(placements, new Set(excluded), (l) => l.id !== 'bad');
    expect(chosen.map((p) => p.plugin.id)).toEqual(expected);
  });

  it('puts recommendation placements first and fourth, within seven cards', () => {
    const cards = ['c1', 'c2', 'P', 'c3', 'c1', 'c4', 'c5', 'c6', 'c7', 'c8'].map(plugin);
    expect(ids(insertRecommendationPlacements(cards, [placement('P', 'featured'), placement('Q', 'ad')]))).toEqual(['P', 'c1', 'c2', 'Q', 'c3', 'c4', 'c5']);
    expect(ids(insertRecommendationPlacements([plugin('c1')], [placement('P', 'featured'), placement('Q', 'ad')]))).toEqual(['P', 'c1', 'Q']);
  });

  it('puts feed placements eighth and sixteenth, none under seven organic cards', () => {
    const organic = (n: number) => Array.from({ length: n }, (_, i) => plugin(`o${i}`));
    const two = [placement('P', 'featured'), placement('Q', 'ad')];
    expect(ids(insertFeedPlacements(organic(6), two))).not.toContain('P');
    expect(insertFeedPlacements(organic(7), two)[7]!.id).toBe('P');
    const long = insertFeedPlacements([...organic(20), plugin('other')], two, new Set(['other']));
    expect([long.findIndex((c) => c.id === 'P'), long.findIndex((c) => c.id === 'Q'), long.length]).toEqual([7, 15, 22]);
  });
});

class MemoryStorage implements QueueStorage {
  value: string | null = null;
  read = () => this.value;
  write = (value: string) => {
    this.value = value;
  };
  remove = () => {
    this.value = null;
  };
}

const impression = (id: string): PromotionEvent => ({ attributionId: id, type: 'impression' });

describe('event queue', () => {
  it('reads only well-formed events, at most 1,000', () => {
    expect(parsePromotionQueue('{"a":1}')).toEqual([]);
    expect(parsePromotionQueue('not json')).toEqual([]);
    expect(parsePromotionQueue('[{"attributionId":"a","type":"click"},{"attributionId":1,"type":"click"},{"attributionId":"b","type":"view"}]')).toEqual([
      { attributionId: 'a', type: 'click' },
    ]);
    expect(parsePromotionQueue(JSON.stringify(Array.from({ length: 1200 }, (_, i) => impression(`e${i}`))))).toHaveLength(1000);
  });

  it('keeps an event on 503, adds it once, and drops it on 404', async () => {
    const storage = new MemoryStorage();
    const statuses = [503, 503, 404];
    const posted: string[] = [];
    const tracker = createPromotionTracker({
      storage,
      post: async (event) => {
        posted.push(event.attributionId);
        return new Response(null, { status: statuses.shift() ?? 200 });
      },
    });
    expect(await tracker.record(impression('a'))).toBe(false);
    expect(await tracker.record(impression('a'))).toBe(false);
    expect(JSON.parse(storage.value!)).toEqual([impression('a')]);
    expect(await tracker.flush()).toBe(true);
    expect(storage.value).toBeNull();
    expect(posted).toEqual(['a', 'a', 'a']);
    // Posted once this page load: recording it again sends nothing new.
    await tracker.record(impression('a'));
    expect(posted).toHaveLength(3);
  });

  it('takes up a queue stored by an earlier page without duplicating it', async () => {
    const storage = new MemoryStorage();
    storage.value = JSON.stringify([impression('a')]);
    const posted: string[] = [];
    const tracker = createPromotionTracker({ storage, post: async (e) => (posted.push(e.attributionId), new Response(null, { status: 429 })) });
    await tracker.record(impression('a'));
    expect(tracker.pending()).toEqual([impression('a')]);
    expect(posted).toEqual(['a']);
  });

  it('drops the oldest of 1,000 and shares one flush', async () => {
    const storage = new MemoryStorage();
    storage.value = JSON.stringify(Array.from({ length: 1000 }, (_, i) => impression(`e${i}`)));
    let release: (r: Response) => void = () => {};
    let calls = 0;
    const tracker = createPromotionTracker({
      storage,
      post: () => {
        calls += 1;
        return new Promise<Response>((resolve) => (release = resolve));
      },
    });
    const first = tracker.flush();
    expect(tracker.flush()).toBe(first);
    void tracker.record(impression('new'));
    expect(calls).toBe(1);
    const pending = tracker.pending();
    expect(pending).toHaveLength(1000);
    expect([pending[0]!.attributionId, pending.at(-1)!.attributionId]).toEqual(['e1', 'new']);
    release(new Response(null, { status: 500 }));
    expect(await first).toBe(false);
  });
});
