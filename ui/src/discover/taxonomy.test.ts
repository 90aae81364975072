import { describe, expect, it } from 'vitest';
import type { CatalogListing } from '../catalog/catalogClient';
import {
  chooseReason,
  deriveTaxonomy,
  detectFamilies,
  families,
  fnv1a32,
  instrumentFamilies,
  matchPairingRules,
  midiFamilies,
  normalizeTaxonomyText,
  pairingRules,
  primaryFamily,
  reasonJitter,
  shortenCardText,
  standaloneReasons,
  workflowFitReasons,
  type PluginTaxonomy,
  type ReasonCandidate,
} from './taxonomy';

const listing = (fields: Partial<CatalogListing>): CatalogListing => ({ id: 'p', name: '', ...fields });
const taxonomy = (familyKeys: string[], role = 'instrument'): PluginTaxonomy => ({
  productRole: role,
  taxonomyFamilies: familyKeys,
  taxonomyAttributes: [],
  taxonomyCapabilities: [],
});

describe('tables', () => {
  it('hold 41 families, 17 instrument and 5 MIDI families, and 14 ordered rules', () => {
    expect(families).toHaveLength(41);
    expect(instrumentFamilies).toHaveLength(17);
    expect(midiFamilies).toEqual(['sequencer', 'midi-controller', 'midi-generator', 'midi-effect', 'midi-tool']);
    expect(pairingRules.map((r) => r.score)).toEqual([34, 32, 30, 27, 29, 25, 24, 23, 22, 20, 20, 28, 14, 18]);
  });
});

describe('matching words', () => {
  it.each([
    ['Drum & Bass / Tools_x', 'drum and bass tools x'],
    ['  Lo--Fi   FX ', 'lo fi fx'],
  ])('normalises %j', (text, expected) => expect(normalizeTaxonomyText(text)).toBe(expected));

  it.each([
    [['Sharp Edge'], []],
    [['Arp Machine'], ['sequencer']],
    [['Lo-fi crusher'], ['lofi']],
    [['Reverb', 'Delay'], ['reverb', 'delay']],
    [['delay'], ['delay']],
  ])('detects families of %j', (texts, expected) => expect(detectFamilies(texts)).toEqual(expected));
});

describe('deriveTaxonomy', () => {
  it.each([
    [{ name: 'Tiny Drum Machine' }, 'instrument', ['drums', 'drum-machine'], []],
    [{ name: 'Synth with Sequencer' }, 'instrument', ['synthesizer'], ['embedded-sequencer']],
    [{ name: 'Thing', tags: ['misc'], description: 'A small effect.' }, 'effect', ['uncategorized'], []],
    [{ name: 'Thing', tags: ['misc'] }, 'utility', ['uncategorized'], []],
    [{ name: 'Space Reverb', productRole: 'midi', taxonomyFamilies: ['nonsense', 'reverb'] }, 'midi', ['reverb'], []],
    [{ name: 'Chorus Synth' }, 'instrument', ['synthesizer', 'modulation'], []],
    [{ name: 'Chorus Plate Reverb' }, 'effect', ['reverb', 'modulation'], []],
    [{ name: 'Step Pad', description: 'Has a step sequencer and an xy pad, fm synthesis.' }, 'utility', ['uncategorized'], ['embedded-sequencer', 'xy-control', 'fm-synthesis']],
  ])('classifies %j', (fields, role, familyKeys, capabilities) => {
    const result = deriveTaxonomy(listing(fields));
    expect(result.productRole).toBe(role);
    expect(result.taxonomyFamilies).toEqual(familyKeys);
    expect(result.taxonomyCapabilities).toEqual(capabilities);
  });

  it('keeps a sequencer family when the declared role is midi, and reads attributes from every text', () => {
    const result = deriveTaxonomy(listing({ name: 'Arp Synth', productRole: 'midi', description: 'Vintage analogue tone' }));
    expect(result.taxonomyFamilies).toEqual(['sequencer', 'synthesizer']);
    expect(result.taxonomyAttributes).toEqual(['arpeggiator', 'analog', 'vintage']);
  });

  it('primaryFamily takes the first declared known family only with a declared role', () => {
    expect(primaryFamily(listing({ name: 'Synth', productRole: 'effect', taxonomyFamilies: ['x', 'eq'] }))).toEqual(['eq']);
    expect(primaryFamily(listing({ name: 'Chorus Synth', taxonomyFamilies: ['eq'] }))).toEqual(['synthesizer']);
  });
});

describe('matchPairingRules', () => {
  it.each([
    [['synthesizer'], ['reverb'], [['space', 32, 'reverb']]],
    [['reverb'], ['synthesizer'], []],
    [['sequencer'], ['synthesizer'], [['complement', 28, 'synthesizer']]],
    // Rules 10 and 11 both fill "shape" with 20: the earlier rule stays.
    [['reverb', 'distortion-overdrive'], ['eq'], [['shape', 20, 'eq']]],
    // Rules 3 and 7 fill "character"; 30 beats 24 whichever target matched.
    [['synthesizer'], ['lofi', 'spectral'], [['character', 30, 'lofi']]],
    [['synthesizer'], ['piano-keys'], [['layer', 14, 'piano-keys']]],
    [['synthesizer'], ['modulation', 'reverb', 'eq'], [['movement', 34, 'modulation'], ['space', 32, 'reverb'], ['shape', 27, 'eq']]],
  ])('%j with %j', (source, target, expected) => {
    const fits = matchPairingRules(taxonomy(source), taxonomy(target));
    expect(fits.map((f) => [f.slot, f.score, f.targetFamily])).toEqual(expected);
  });

  it('fills the target noun and the source name in workflow reasons', () => {
    const reasons = workflowFitReasons('Stepper', taxonomy(['sequencer'], 'midi'), taxonomy(['synthesizer']));
    expect(reasons[0]).toEqual({
      intent: 'complement',
      basis: 'workflow-fit',
      text: 'Gives Stepper synth sounds to control.',
      templateKey: 'workflow:complement:synthesizer:0',
      confidence: 90,
    });
    expect(reasons.map((r) => r.templateKey)).toHaveLength(3);
  });
});

describe('standaloneReasons', () => {
  it('lists family texts with falling confidence and a fallback', () => {
    const reasons = standaloneReasons(listing({ name: ' Big Verb ', taxonomyFamilies: ['reverb'] }));
    expect(reasons.map((r) => [r.templateKey, r.confidence, r.text])).toEqual([
      ['standalone:reverb:0', 52, 'Place sounds in a more convincing sense of space.'],
      ['fallback:reverb', 20, 'Explore Big Verb, a reviewed reverb.'],
    ]);
    const unnamed = standaloneReasons(listing({ name: '', tags: ['misc'] }));
    expect(unnamed.map((r) => [r.templateKey, r.text])).toEqual([['fallback:uncategorized', 'Explore a reviewed creative audio.']]);
    expect(standaloneReasons(listing({ name: 'S', taxonomyFamilies: ['synthesizer'] })).map((r) => r.confidence)).toEqual([52, 51, 50, 49, 20]);
  });
});

describe('chooseReason', () => {
  it('hashes with 32-bit FNV-1a', () => {
    expect(fnv1a32('')).toBe(2166136261);
    expect(fnv1a32('a')).toBe(0xe40c292c);
    expect(fnv1a32('foobar')).toBe(0xbf9cf968);
    expect(reasonJitter('a', 'b')).toBe((fnv1a32('a:b') % 1000) / 1000);
  });

  const candidate = (templateKey: string, confidence: number, intent = 'space', text = templateKey): ReasonCandidate => ({
    intent,
    basis: 'workflow-fit',
    text,
    templateKey,
    confidence,
  });

  it('answers none for no candidates and lowers used intents, keys and texts', () => {
    const none = new Set<string>();
    expect(chooseReason([], 's', none, none, none)).toBeNull();
    const a = candidate('a', 90, 'space', 'A');
    const b = candidate('b', 60, 'shape', 'B');
    expect(chooseReason([a, b], 's', none, none, none)).toBe(a);
    expect(chooseReason([a, b], 's', new Set(['space']), none, none)).toBe(b); // 56 against 60
    expect(chooseReason([a, b], 's', none, new Set(['a']), none)).toBe(a); // 72 against 60
    expect(chooseReason([a, b], 's', none, none, new Set(['A']))).toBe(b); // 30 against 60
  });

  it('breaks equal scores by the smaller template key', () => {
    const seed = 'tie';
    // Two keys whose jitter is equal make the tie; search a small range for one.
    const keys = Array.from({ length: 2000 }, (_, i) => `k${i}`);
    const byJitter = new Map<number, string>();
    let pair: [string, string] | null = null;
    for (const key of keys) {
      const jitter = reasonJitter(seed, key);
      const other = byJitter.get(jitter);
      if (other !== undefined) {
        pair = [other, key];
        break;
      }
      byJitter.set(jitter, key);
    }
    expect(pair).not.toBeNull();
    const [first, second] = pair!;
    const expected = first.localeCompare(second) < 0 ? first : second;
    const none = new Set<string>();
    expect(chooseReason([candidate(second, 40), candidate(first, 40)], seed, none, none, none)!.templateKey).toBe(expected);
  });
});

describe('shortenCardText', () => {
  it.each([
    ['  short   text ', 'short text'],
    ['a'.repeat(72), 'a'.repeat(72)],
    ['a'.repeat(100), `${'a'.repeat(69)}...`],
    // The blank at position 69 is the last one allowed.
    ['word '.repeat(20), `${'word '.repeat(14).trim()}...`],
    [`${'a'.repeat(40)} ${'b'.repeat(40)}`, `${'a'.repeat(40)}...`],
  ])('%j', (text, expected) => {
    const result = shortenCardText(text);
    expect(result).toBe(expected);
    expect(result.length).toBeLessThanOrEqual(72);
  });

  it('cuts a 100-character description at a blank', () => {
    const text = `${'abcd '.repeat(20)}`.trim().padEnd(100, 'x');
    const result = shortenCardText(text);
    expect(result.endsWith('...')).toBe(true);
    expect(result.length).toBeLessThanOrEqual(72);
  });
});
