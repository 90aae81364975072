// The Discover view in the real page: shelves from the stand-in, the chip strip's drag, the
// promotion impression and its queue.
import { describe, expect, test } from 'vitest';
import { storageKeys } from '../../src/base/storageKeys';
import { defaultCatalog, manyListings, startPage, type TestPage } from '../harness';

const CATALOG = 'GET /api/manager/catalog';
const EVENTS = '/api/promotions/events';

function shelfCardNames(t: TestPage, shelf: string): Promise<string[]> {
  return t.page.locator(`.discover-${shelf} .discover-card h3`).allTextContents();
}

function storedEvents(t: TestPage): Promise<unknown> {
  return t.page.evaluate((key) => {
    const text = localStorage.getItem(key);
    return text === null ? null : (JSON.parse(text) as unknown);
  }, storageKeys.pendingPromotionEvents);
}

describe('Discover home', () => {
  test('fills "For your library" from the shuffled pool with reasons, at both window sizes', async () => {
    const t = await startPage();
    await expect.poll(() => shelfCardNames(t, 'library')).toHaveLength(2);
    expect((await shelfCardNames(t, 'library')).sort()).toEqual(['Glass Reverb', 'Vintage Delay']);
    const feed = t.service.requestsTo(CATALOG).find((r) => r.query.shuffle !== undefined);
    expect(feed?.query.shuffle).toMatch(/^library-\d+$/);
    const reasons = await t.page.locator('.discover-library .discover-card-reason').allTextContents();
    expect(reasons.every((r) => r.length > 0 && r.length <= 72)).toBe(true);
    await t.screenshot('discover-1680x900');
    await t.page.setViewportSize({ width: 960, height: 620 });
    await t.screenshot('discover-960x620');
  });

  test('a start with stored first pages draws their cards before it asks the service anything', async () => {
    const t = await startPage({ service: { catalog: manyListings(30) } });
    await t.page.locator('.discover-library .discover-card').first().waitFor();
    await t.waitForQuiet(300);
    const shelfSize = (await shelfCardNames(t, 'library')).length;
    expect(shelfSize).toBeGreaterThan(8);
    // The frame in which the first cards are drawn starts at this animation frame's time; it holds
    // only the cards that fill the window.
    await t.context.addInitScript(`(() => {
      const observer = new MutationObserver(() => {
        if (!document.querySelector('.discover-library .discover-card')) return;
        observer.disconnect();
        window.kbCardsDrawn = document.querySelectorAll('.discover-library .discover-card').length;
        requestAnimationFrame((now) => { window.kbCardsFrame = now; });
      });
      observer.observe(document, { childList: true, subtree: true });
    })()`);
    const before = t.service.requests.length;
    await t.page.reload();
    await t.page.waitForFunction(() => (window as unknown as { kbCardsFrame?: number }).kbCardsFrame !== undefined);
    await t.waitForQuiet(300);
    const asked = await t.page.evaluate(() =>
      performance
        .getEntriesByType('resource')
        .filter((e) => e.name.includes('/api/'))
        .map((e) => ({ path: new URL(e.name).pathname, at: e.startTime })),
    );
    const frame = await t.page.evaluate(() => (window as unknown as { kbCardsFrame: number }).kbCardsFrame);
    // The catalog's two first pages are revalidated, and no request left before that frame.
    expect(t.service.requests.slice(before).filter((r) => r.path === '/api/manager/catalog')).toHaveLength(2);
    expect(asked.length).toBeGreaterThanOrEqual(2);
    expect(asked.filter((request) => request.at < frame)).toEqual([]);
    // The rest of the page's cards follow.
    expect(await t.page.evaluate(() => (window as unknown as { kbCardsDrawn: number }).kbCardsDrawn)).toBe(8);
    await expect.poll(async () => (await shelfCardNames(t, 'library')).length).toBe(shelfSize);
  });

  test('a card opens its quick view by click or by Enter on the card only; install queues it', async () => {
    const t = await startPage();
    const card = t.page.locator('.discover-library .discover-card').first();
    await card.waitFor();
    const name = (await card.locator('h3').textContent())!;
    await card.locator('input[type="checkbox"]').press('Enter');
    await expect.poll(() => t.page.locator('.discover-quick h2').first().textContent()).toBe('Select a plugin');
    await card.focus();
    await card.press('Enter');
    await expect.poll(() => t.page.locator(`.discover-quick h2[id^="quick-view-"]`).textContent()).toBe(name);
    await card.locator('button.discover-install').click();
    // The queue holds it; a first install with no folder yet goes on on the install page.
    const queued = await t.page.evaluate(
      () =>
        (window as unknown as { __kestrelbloomApp: { installQueue: { items: { plugin: { name: string } }[] } } }).__kestrelbloomApp
          .installQueue.items,
    );
    expect(queued.map((item) => item.plugin.name)).toEqual([name]);
    await expect
      .poll(() => t.page.evaluate(() => (window as unknown as { __kestrelbloomApp: { shell: { view: string } } }).__kestrelbloomApp.shell.view))
      .toBe('install');
  });
});

describe('category chips', () => {
  // One listing per category, so the strip holds more chips than fit.
  const catalog = Array.from({ length: 14 }, (_, i) => ({
    ...defaultCatalog[0]!,
    id: `p${i}`,
    slug: `p${i}`,
    name: `Plugin ${i}`,
    categories: [`category number ${i + 1}`],
  }));

  async function chipPage(): Promise<TestPage> {
    const t = await startPage({ service: { catalog }, viewport: { width: 960, height: 620 } });
    await t.page.locator('.discover-chip').nth(10).waitFor();
    return t;
  }

  async function dragChip(t: TestPage, distance: number): Promise<void> {
    const chip = t.page.locator('.discover-chip').nth(3);
    const box = (await chip.boundingBox())!;
    const y = box.y + box.height / 2;
    await t.page.mouse.move(box.x + box.width / 2, y);
    await t.page.mouse.down();
    await t.page.mouse.move(box.x + box.width / 2 - distance, y, { steps: 3 });
    await t.page.mouse.up();
  }

  test('a drag of 9 px chooses the chip, one of 10 px or more scrolls and does not', async () => {
    const t = await chipPage();
    await dragChip(t, 30);
    await t.page.waitForTimeout(200);
    expect(await t.page.locator('.discover-chip.active').textContent()).toContain('All');
    expect(await t.page.locator('.discover-chips').evaluate((el) => el.scrollLeft)).toBeGreaterThan(0);
    await dragChip(t, 9);
    await expect.poll(() => t.page.locator('.discover-chip.active').textContent()).not.toContain('All');
  });
});

describe('results', () => {
  test('typing waits 140 ms after the last key; results page in and keep their height', async () => {
    const t = await startPage({ service: { catalog: manyListings(72) } });
    await t.page.locator('.discover-library .discover-card').first().waitFor();
    await t.page.clock.install();
    await t.page.clock.pauseAt(new Date(Date.now() + 1_000));
    const before = t.service.requestsTo(CATALOG).length;
    await t.page.getByRole('searchbox', { name: 'Search the catalog' }).pressSequentially('plugin');
    await t.page.clock.runFor(139);
    await t.page.waitForTimeout(300);
    expect(t.service.requestsTo(CATALOG)).toHaveLength(before);
    await t.page.clock.runFor(1);
    const request = await t.service.waitForRequest(CATALOG, before + 1);
    expect(request.query.q).toBe('plugin');
    await t.page.clock.resume();
    await expect.poll(() => shelfCardNames(t, 'results')).toHaveLength(24);
    expect(await t.page.locator('#discover-results').textContent()).toBe('Results for “plugin”');
    await t.page.locator('.discover-results .discover-card').first().evaluate((card) => {
      (window as unknown as { kbFirstCard?: Element }).kbFirstCard = card;
    });
    // The paging control loads the next page whenever it comes into range.
    await t.page.locator('.discover-pager').scrollIntoViewIfNeeded();
    await expect.poll(async () => {
      await t.page.locator('.discover-pager').scrollIntoViewIfNeeded();
      return t.page.locator('.discover-results .discover-page').count();
    }).toBe(3);

    // Far from the view, the first page becomes an empty frame of its own height; the focused card's page stays.
    const content = t.page.locator('.discover-content');
    const firstPage = t.page.locator('.discover-results .discover-page').first();
    const height = await firstPage.evaluate((el) => el.getBoundingClientRect().height);
    await t.page.locator('.discover-results .discover-page').nth(1).locator('.discover-card').first().focus();
    await content.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await expect.poll(() => firstPage.locator('.discover-card').count()).toBe(0);
    expect(Math.abs((await firstPage.evaluate((el) => el.getBoundingClientRect().height)) - height)).toBeLessThan(1);
    expect(await t.page.locator('.discover-results .discover-page').nth(1).locator('.discover-card').count()).toBe(24);
    expect(await t.page.evaluate(() => document.activeElement?.classList.contains('discover-card'))).toBe(true);

    // Back in range, the page shows the very cards it had, not new ones built again.
    await content.evaluate((el) => (el.scrollTop = 0));
    await expect.poll(() => firstPage.locator('.discover-card').count()).toBe(24);
    expect(await firstPage.locator('.discover-card').first().evaluate((card) => (window as unknown as { kbFirstCard?: Element }).kbFirstCard === card)).toBe(true);
    expect(Math.abs((await firstPage.evaluate((el) => el.getBoundingClientRect().height)) - height)).toBeLessThan(1);
  });
});

describe('promotion impressions', () => {
  const promoted = { ...defaultCatalog[0]!, id: 'promo', slug: 'promo', name: 'Promo Delay' };
  const feedPlacement = (attributionId: string) => ({
    placements: [{ placement: 'manager-feed', attributionId, kind: 'featured', plugin: promoted }],
  });

  test('an impression answered 503 stays stored once; after a 404 it is dropped', async () => {
    const t = await startPage({
      service: {
        catalog: [...manyListings(10), promoted],
        routes: {
          'GET /api/promotions/placements': { body: feedPlacement('promotion-a') },
          [`POST ${EVENTS}`]: { status: 503 },
        },
      },
    });
    const badge = t.page.locator('.discover-card[data-promotion-attribution="promotion-a"]');
    await badge.waitFor();
    await badge.scrollIntoViewIfNeeded();
    await t.service.waitForRequest(EVENTS, 1);
    await expect.poll(() => storedEvents(t)).toEqual([{ attributionId: 'promotion-a', type: 'impression' }]);

    await t.page.reload();
    await t.page.locator('.discover-card[data-promotion-attribution="promotion-a"]').scrollIntoViewIfNeeded();
    await t.service.waitForRequest(EVENTS, 2);
    await t.page.waitForTimeout(1_500);
    expect(await storedEvents(t)).toEqual([{ attributionId: 'promotion-a', type: 'impression' }]);

    t.service.script(`POST ${EVENTS}`, { status: 404 });
    await t.page.evaluate(() => window.dispatchEvent(new Event('online')));
    await expect.poll(() => storedEvents(t)).toBeNull();
  });

  test('a badge in view for 900 ms records nothing; in view for a full second it records one impression', async () => {
    // At this size the promoted card (the feed's 8th) starts below the fold.
    const t = await startPage({
      service: {
        catalog: [...manyListings(10), promoted],
        routes: { 'GET /api/promotions/placements': { body: feedPlacement('promotion-b') } },
      },
      viewport: { width: 960, height: 620 },
    });
    const card = t.page.locator('.discover-card[data-promotion-attribution="promotion-b"]');
    const content = t.page.locator('.discover-content');
    await card.waitFor();
    const inView = () =>
      card.evaluate((el) => {
        const box = el.getBoundingClientRect();
        const area = el.closest('.discover-content')!.getBoundingClientRect();
        return box.top >= area.top && box.bottom <= area.bottom;
      });
    expect(await inView()).toBe(false);
    await t.page.clock.install();
    await t.page.clock.pauseAt(new Date(Date.now() + 1_000));
    const settle = () => t.page.waitForTimeout(300);
    // An observer of our own reports in the same step as the badge's: once it has seen the
    // card's new state, so has the badge.
    const badgeSees = (seen: boolean) =>
      card.evaluate(
        (el, seen) =>
          new Promise<void>((done) => {
            const observer = new IntersectionObserver(
              (entries) => {
                const last = entries.at(-1)!;
                if ((last.isIntersecting && last.intersectionRatio >= 0.5) !== seen) return;
                observer.disconnect();
                done();
              },
              { threshold: [0, 0.5] },
            );
            observer.observe(el);
          }),
        seen,
      );
    const impressions = () => t.service.requestsTo(`POST ${EVENTS}`);

    await card.scrollIntoViewIfNeeded();
    await badgeSees(true);
    expect(await inView()).toBe(true);
    await t.page.clock.runFor(900);
    await content.evaluate((el) => (el.scrollTop = 0));
    await badgeSees(false);
    await t.page.clock.runFor(5_000);
    await settle();
    expect(impressions()).toHaveLength(0);
    expect(await storedEvents(t)).toBeNull();

    await card.scrollIntoViewIfNeeded();
    await badgeSees(true);
    await t.page.clock.runFor(999);
    await settle();
    expect(impressions()).toHaveLength(0);
    await t.page.clock.runFor(1);
    const posted = await t.service.waitForRequest(`POST ${EVENTS}`);
    expect(posted.body).toEqual({ attributionId: 'promotion-b', type: 'impression' });
    // Once seen, the badge stops watching: staying in view, or coming back, adds nothing.
    await t.page.clock.resume();
    await expect.poll(() => storedEvents(t)).toBeNull();
    await content.evaluate((el) => (el.scrollTop = 0));
    await badgeSees(false);
    await card.scrollIntoViewIfNeeded();
    await t.page.waitForTimeout(1_500);
    expect(impressions()).toHaveLength(1);
    expect(await storedEvents(t)).toBeNull();
  });
});
