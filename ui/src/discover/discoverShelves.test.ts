import { afterEach, describe, expect, it, vi } from 'vitest';
import { createAppState, type AppState } from '../shell/appState';
import type { CatalogListing } from '../catalog/catalogClient';
import {
  anchorIds,
  assignSocialProofChips,
  buildShelves,
  currentAnchor,
  libraryAnchors,
  listingInstallSupport,
  oneClickTest,
  refreshDiscoverInputs,
  restoreDiscoverFocus,
  shelfCards,
  shelfCount,
  capitalInitials,
  cardInstallLabel,
  chipCount,
  chipPriority,
  companionJitter,
  completeTitle,
  countText,
  familyPlural,
  gemsScore,
  installedLookupIds,
  installSupportLabel,
  pickDiverseCompanions,
  resultsTitle,
  type DiscoverSection,
  type SocialProofChip,
} from './discoverShelves';
import { isOneClickEligible } from './discovery';
import type { PluginEntry } from '../library/libraryScan';
import { fnv1a32 } from './taxonomy';

const plugin = (id: string, fields: Partial<CatalogListing> = {}): CatalogListing => ({ id, name: id, visibility: 'public', ...fields });

describe('counts, titles and labels', () => {
  it.each([
    [0, 0],
    [1, 1],
    [2, 1],
    [3, 1],
    [4, 2],
    [7, 3],
    [10, 4],
  ])('%i eligible cards get %i chips', (n, chips) => expect(chipCount(n)).toBe(chips));

  it('scores gems by fit and relations over popularity', () => {
    expect(gemsScore(27, 3, 6)).toBe(11);
    expect(gemsScore(0, 0, 0)).toBe(0);
  });

  it.each([
    ['Best match', 100],
    ['#2 match', 95],
    ['#1 in Reverbs', 90],
    ['Popular', 85],
    ['Hidden gem', 80],
    ['Worth a look', 50],
  ])('%s has priority %i', (label, priority) => expect(chipPriority(label)).toBe(priority));

  it('writes titles and counts', () => {
    expect(resultsTitle(' reverb ', 'All')).toBe('Results for “reverb”');
    expect(resultsTitle('', 'drum machines')).toBe('Drum Machines');
    expect(capitalInitials('lo-fi  effects')).toBe('Lo-fi  Effects');
    expect([countText(1), countText(3)]).toEqual(['1 pick', '3 picks']);
    expect(completeTitle(1, 'Juno')).toBe('1 Plugin to Use with Juno');
    expect(completeTitle(5, 'Juno')).toBe('5 Best Plugins to Use with Juno');
    expect([familyPlural('synthesizer'), familyPlural('sampler'), familyPlural('reverb'), familyPlural('drums')]).toEqual([
      'Synthesizers',
      'Samplers',
      'Reverbs',
      'Drums',
    ]);
  });

  it('labels the install button', () => {
    const byThree = ['a', 'b', 'c', 'd', 'e', 'f', 'g'].find((id) => fnv1a32(id) % 3 === 0)!;
    const notByThree = ['a', 'b', 'c', 'd', 'e', 'f', 'g'].find((id) => fnv1a32(id) % 3 !== 0)!;
    expect(cardInstallLabel('Queued', 'results', true, true, true, byThree)).toBe('Queued');
    expect(cardInstallLabel('Install plugin', 'library', true, false, true, notByThree)).toBe('Download It Free');
    expect(cardInstallLabel('Install plugin', 'library', false, true, true, notByThree)).toBe('Download It Free');
    expect(cardInstallLabel('Install plugin', 'results', false, false, true, byThree)).toBe('Download It Free');
    expect(cardInstallLabel('Install plugin', 'results', false, false, false, byThree)).toBe('Download Plugin');
    expect(cardInstallLabel('Install plugin', 'results', false, false, true, notByThree)).toBe('Download Plugin');
  });

  it.each([
    [{ installSupport: 'guided', packageHealth: { status: 'verified' } }, 'Reviewed guided installer'],
    [{ installSupport: 'guided' }, 'Installer review pending'],
    [{ installSupport: 'automatic', hasDownload: true, packageHealth: { status: 'unavailable', automaticInstallAllowed: false } }, 'Download temporarily unavailable'],
    [{ installSupport: 'automatic', hasDownload: true, packageHealth: { status: 'held', automaticInstallAllowed: false } }, 'Package review required'],
    [{ installSupport: 'automatic', hasDownload: true }, 'One-click install'],
    [{ installSupport: 'automatic', hasDownload: false }, 'Guided developer download'],
  ])('install text of %j', (version, text) => expect(installSupportLabel(version)).toBe(text));

  it('looks installed plug-ins up in hash order, 24 at most', () => {
    const ids = Array.from({ length: 30 }, (_, i) => `id${i}`);
    const order = installedLookupIds(ids);
    expect(order).toHaveLength(24);
    const hashes = order.map(fnv1a32);
    expect([...hashes].sort((a, b) => a - b)).toEqual(hashes);
  });
});

describe('companions', () => {
  it('keeps the daily jitter between 0 and 4.8', () => {
    for (const id of ['a', 'b', 'c', 'd']) {
      const jitter = companionJitter('anchor', id, Date.UTC(2026, 0, 1));
      expect(jitter).toBeGreaterThanOrEqual(0);
      expect(jitter).toBeLessThanOrEqual(4.8);
      expect(Math.round(jitter / 0.8) * 0.8).toBeCloseTo(jitter);
    }
  });

  it('spreads picks over families, slots and developers', () => {
    const entry = (id: string, score: number, family: string, slot: string, developer: string) => ({
      listing: plugin(id, { developer }),
      score,
      families: [family],
      slots: [slot],
    });
    const picked = pickDiverseCompanions(
      [entry('verb1', 60, 'reverb', 'space', 'A'), entry('verb2', 59, 'reverb', 'space', 'B'), entry('drive', 45, 'lofi', 'character', 'C')],
      'seed',
    );
    // verb2 loses 8 + 14 for the family and slot already picked; drive comes second.
    expect(picked.map((l) => l.id)).toEqual(['verb1', 'drive', 'verb2']);
    const many = Array.from({ length: 10 }, (_, i) => entry(`p${i}`, 50, `f${i}`, `s${i}`, `d${i}`));
    expect(pickDiverseCompanions(many, 'seed')).toHaveLength(7);
  });
});

describe('assignSocialProofChips', () => {
  const shelf = (id: DiscoverSection['id'], ids: string[], source?: string): DiscoverSection => ({
    id,
    eyebrow: '',
    title: '',
    description: '',
    plugins: ids.map((i) => plugin(i)),
    sourcePluginId: source,
  });
  const cards = (s: DiscoverSection, chips: Record<string, SocialProofChip> = {}, promoted: string[] = [], queued: string[] = []) =>
    s.plugins.map((listing) => ({
      listing,
      promoted: promoted.includes(listing.id),
      stateLabel: queued.includes(listing.id) ? 'Queued' : 'Install plugin',
      evidenceChip: chips[listing.id] ?? null,
    }));

  it('gives 7 eligible cards 3 chips, evidence first by priority', () => {
    const s = shelf('complete', ['A', 'c1', 'c2', 'c3', 'c4', 'c5', 'c6', 'c7', 'P', 'q'], 'A');
    const chips = assignSocialProofChips(
      s,
      cards(s, { c1: { label: 'Best match', tone: 'rank' }, c2: { label: '#2 match', tone: 'rank' } }, ['P'], ['q']),
    );
    expect(chips.size).toBe(3);
    expect(chips.get('c1')!.label).toBe('Best match');
    expect(chips.get('c2')!.label).toBe('#2 match');
    expect([...chips.values()].filter((c) => c.label === 'Recommended fit')).toHaveLength(1);
    expect(chips.has('A') || chips.has('P') || chips.has('q')).toBe(false);
  });

  it('fills from hashes: one chip for one or two cards, none for none', () => {
    const two = shelf('library', ['x', 'y']);
    const chips = assignSocialProofChips(two, cards(two));
    expect(chips.size).toBe(1);
    const [id, chip] = [...chips.entries()][0]!;
    const hashes = ['x', 'y'].map((i) => fnv1a32(`library:catalog:${i}`));
    expect(id).toBe(hashes[0]! <= hashes[1]! ? 'x' : 'y');
    expect(chip.label).toBe(fnv1a32(`library:catalog:${id}`) % 2 === 1 ? 'Reviewed pick' : 'Worth a look');
    expect(assignSocialProofChips(shelf('gems', []), []).size).toBe(0);
  });
});

// --- With the page's state ------------------------------------------------------------------

const automatic = (formats: string[], fields: Record<string, unknown> = {}) => ({
  formats,
  architecture: ['x64'],
  installSupport: 'automatic',
  hasDownload: true,
  ...fields,
});
const linkOnly = { formats: ['VST3'], installSupport: 'link-only', hasDownload: false };

function listing(id: string, name: string, fields: Partial<CatalogListing> = {}): CatalogListing {
  return {
    id,
    slug: id,
    name,
    developer: 'Dev',
    description: `${name} description.`,
    formats: ['VST3'],
    categories: [],
    tags: [],
    visibility: 'public',
    priceStatus: 'free',
    versions: [automatic(['VST3'])] as CatalogListing['versions'],
    ...fields,
  };
}

function pageWith(installed: string[], known: CatalogListing[]): AppState {
  const app = createAppState();
  app.shell.online = true;
  app.shell.view = 'discover';
  app.libraryScan.inventory = installed.map((id) => ({ catalog_id: id }) as PluginEntry);
  app.discoverShelves.lookedUpInstalled = known;
  return app;
}

describe('one-click and install text follow the best version', () => {
  // A download address without the summary's flag ranks as high as a flagged one; only the
  // format priority decides which of the two is the best.
  const unflagged = { formats: ['CLAP'], architecture: ['x64'], installSupport: 'automatic', downloadUrl: 'https://x.test/a.zip' };
  it.each([
    { case: 'a link-only first version before an automatic one', versions: [linkOnly, automatic(['VST3'])], priority: ['VST3', 'CLAP', 'VST2'], eligible: true, text: 'One-click install' },
    { case: 'an automatic first version', versions: [automatic(['VST3']), linkOnly], priority: ['VST3', 'CLAP', 'VST2'], eligible: true, text: 'One-click install' },
    { case: 'VST3 first: the flagged VST3 version', versions: [unflagged, automatic(['VST3'])], priority: ['VST3', 'CLAP', 'VST2'], eligible: true, text: 'One-click install' },
    { case: 'CLAP first: the unflagged CLAP version', versions: [automatic(['VST3']), unflagged], priority: ['CLAP', 'VST3', 'VST2'], eligible: false, text: 'Guided developer download' },
    { case: 'link-only only', versions: [linkOnly], priority: ['VST3', 'CLAP', 'VST2'], eligible: false, text: 'Guided developer download' },
    { case: 'no versions', versions: [], priority: ['VST3', 'CLAP', 'VST2'], eligible: false, text: 'Guided developer download' },
  ])('$case', ({ versions, priority, eligible, text }) => {
    const app = createAppState();
    app.packageModel.formatPriority = priority as AppState['packageModel']['formatPriority'];
    const entry = listing('p', 'P', { formats: ['VST3', 'CLAP'], versions: versions as CatalogListing['versions'] });
    expect(isOneClickEligible(entry, priority)).toBe(eligible);
    expect(oneClickTest(app)(entry)).toBe(eligible);
    expect(listingInstallSupport(app, entry)).toBe(text);
  });
});

describe('anchors', () => {
  // Ids sort reverb first; the installed order puts it fifth, past the four anchor ids.
  const synths = ['w-synth', 'x-synth', 'y-synth', 'z-synth'].map((id) => listing(id, `${id} Synth`));
  const reverb = listing('a-verb', 'Hall Reverb');

  afterEach(() => vi.unstubAllGlobals());

  it('prefetches every library anchor and the current anchor, also those the lookups made known', async () => {
    const asked: string[] = [];
    vi.stubGlobal('fetch', (url: string) => {
      asked.push(url);
      const lookupIds = new URL(url).searchParams.get('ids');
      const body = lookupIds?.includes('a-verb') ? { plugins: [reverb] } : { plugins: [] };
      return Promise.resolve(new Response(JSON.stringify(body), { status: url.includes('/discovery') ? 404 : 200 }));
    });
    const app = pageWith(['z-synth', 'y-synth', 'x-synth', 'w-synth', 'a-verb'], synths);
    expect(anchorIds(app)).toEqual(['z-synth', 'y-synth', 'x-synth', 'w-synth']);
    await refreshDiscoverInputs(app);
    await vi.waitFor(() => expect(app.discovery.prefetchingAnchors).toEqual([]));
    const prefetched = asked.filter((url) => url.includes('/discovery')).map((url) => decodeURIComponent(url.split('/')[6]!));
    expect(libraryAnchors(app).map((l) => l.id)).toContain('a-verb');
    expect(new Set(prefetched)).toEqual(new Set([...libraryAnchors(app).map((l) => l.id), currentAnchor(app)!.id]));
  });

  it('rotates through every library anchor in turn on each visit', () => {
    const app = pageWith(['z-synth', 'y-synth', 'x-synth', 'w-synth', 'a-verb'], [...synths, reverb]);
    const anchors = libraryAnchors(app).map((l) => l.id);
    expect(anchors.length).toBeGreaterThan(2);
    const chosen: string[] = [];
    for (let visit = 0; visit < anchors.length + 1; visit += 1) {
      restoreDiscoverFocus(app);
      chosen.push(app.discoverShelves.chosenAnchorId!);
    }
    expect(chosen).toEqual([...anchors, anchors[0]]);
  });

  it('a plug-in installed meanwhile is the next anchor, then the rotation goes on from the first', () => {
    const app = pageWith(['z-synth', 'a-verb'], [...synths, reverb]);
    app.discoverShelves.pendingAnchorId = 'y-synth';
    restoreDiscoverFocus(app);
    expect(app.discoverShelves.chosenAnchorId).toBe('y-synth');
    restoreDiscoverFocus(app);
    expect(app.discoverShelves.chosenAnchorId).toBe(libraryAnchors(app)[0]!.id);
  });
});

describe('shelves on the home', () => {
  it('titles "Complete your setup" by the cards it shows, placements included', () => {
    const anchor = listing('anchor', 'Juno');
    const companions = [listing('c1', 'One'), listing('c2', 'Two')];
    const promoted = listing('promo', 'Promo');
    const app = pageWith(['anchor'], [anchor]);
    app.discoverShelves.frozenComplete = {
      id: 'complete',
      eyebrow: 'Complete your setup',
      title: completeTitle(2, 'Juno'),
      description: '',
      plugins: [anchor, ...companions],
      sourcePluginId: 'anchor',
      sourceName: 'Juno',
    };
    app.promotions.recommendationPlacements = [
      { placement: 'manager-recommendation', attributionId: 'promotion-1', kind: 'featured', plugin: promoted },
    ];
    const built = buildShelves(app);
    const complete = built.sections.find((s) => s.id === 'complete')!;
    expect(complete.plugins.map((p) => p.id)).toEqual(['anchor', 'promo', 'c1', 'c2']);
    expect(shelfCount(app, complete)).toBe(3);
    expect(complete.title).toBe('3 Best Plugins to Use with Juno');
    expect(built.placements.get('complete:promo')?.attributionId).toBe('promotion-1');
  });

  it('gives "For your library" no rank chips; the other shelves keep their evidence chips', () => {
    // Three popular synthesizers with the whole catalog at hand and the filter off: each has a
    // category rank.
    const synthList = ['s1', 's2', 's3'].map((id) => listing(id, `${id} Synth`));
    const app = pageWith([], []);
    app.catalog.main.pages = [synthList];
    app.catalog.main.total = 3;
    app.discoverView.oneClickOnly = false;
    app.discovery.popular = synthList.map((l) => ({ pluginId: l.id, libraryCount: 10 }));
    const shelf = (id: DiscoverSection['id']): DiscoverSection => ({ id, eyebrow: '', title: '', description: '', plugins: synthList });
    const chips = (id: DiscoverSection['id']) =>
      shelfCards(app, { sections: [], placements: new Map(), evidence: new Map(), anchor: null }, shelf(id)).map((c) => c.chip);
    expect(chips('gems').filter((c) => c?.tone === 'rank').map((c) => c!.label)).toEqual(['#1 in Synthesizers']);
    const library = chips('library').filter((c) => c !== null);
    expect(library).toHaveLength(1);
    expect(library.every((c) => c!.tone === 'discovery' && (c!.label === 'Reviewed pick' || c!.label === 'Worth a look'))).toBe(true);
  });
});

describe('results cards while pages arrive', () => {
  const results = (plugins: CatalogListing[]): DiscoverSection => ({ id: 'results', eyebrow: '', title: '', description: '', plugins });
  const noShelves = { sections: [], placements: new Map(), evidence: new Map(), anchor: null };

  it('keeps the card of a listing whose card shows the same, and works out anew only those that change', () => {
    const first = Array.from({ length: 24 }, (_, n) => listing(`r${n}`, `Result ${n}`));
    const second = Array.from({ length: 24 }, (_, n) => listing(`r${24 + n}`, `Result ${24 + n}`));
    const app = pageWith([], []);
    app.discoverView.searchText = 'result';

    const before = shelfCards(app, noShelves, results(first));
    expect(shelfCards(app, noShelves, results(first)).every((card, n) => card === before[n])).toBe(true);

    // The shelf's chips are shared out over every result, so a new page moves some of them.
    const after = shelfCards(app, noShelves, results([...first, ...second]));
    expect(after.filter((card) => card.chip !== null)).toHaveLength(chipCount(48));
    let moved = 0;
    first.forEach((_, n) => {
      const same = after[n]!.chip?.label === before[n]!.chip?.label && after[n]!.installLabel === before[n]!.installLabel;
      expect(after[n] === before[n]).toBe(same);
      if (!same) moved += 1;
    });
    expect(moved).toBeGreaterThan(0);

    app.libraryScan.inventory = [{ catalog_id: 'r3' } as PluginEntry];
    const installed = shelfCards(app, noShelves, results([...first, ...second]));
    expect(installed[3]).not.toBe(after[3]);
    expect(installed[3]!.installLabel).toBe('Installed');
  });
});
