import { describe, expect, it } from 'vitest';
import type { CatalogListing } from './catalogClient';
import {
  assignSocialProofChips,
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
