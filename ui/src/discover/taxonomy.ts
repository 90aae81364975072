// Plug-in taxonomy and reason texts: pure functions over catalog listings, no storage, no requests.
import type { CatalogListing } from '../catalog/catalogClient';

export interface PluginTaxonomy {
  productRole: string;
  taxonomyFamilies: string[];
  taxonomyAttributes: string[];
  taxonomyCapabilities: string[];
}

export interface FamilyDefinition {
  key: string;
  label: string;
  role: string;
  synonyms: readonly string[];
  noun: string;
}

const family = (key: string, label: string, role: string, synonyms: string[], noun: string): FamilyDefinition => ({
  key,
  label,
  role,
  synonyms,
  noun,
});

export const families: readonly FamilyDefinition[] = [
  family('drums', 'Drums', 'instrument', ['drum', 'drums', 'beatbox', 'percussion'], 'drum'),
  family('drum-kit', 'Drum Kits', 'instrument', ['drum kit', 'drumkits'], 'drum kit'),
  family('drum-synth', 'Drum Synths', 'instrument', ['drum synth', 'drumsynth', 'drumsynths'], 'drum synth'),
  family('drum-machine', 'Drum Machines', 'instrument', ['drum machine', 'drum machines'], 'drum machine'),
  family('single-drum', 'Single Drums', 'instrument', ['single drum', 'single drums'], 'single drum'),
  family('groove-sequencer', 'Groove / Sequencers', 'instrument', ['groove seq', 'groove sequencer', 'groove / seq'], 'groove sequencer'),
  family('percussion', 'Percussion', 'instrument', [], 'percussion'),
  family('guitar-bass', 'Guitar / Bass', 'instrument', ['guitar', 'bass', 'guitar bass', 'guitar / bass'], 'guitar or bass'),
  family('piano-keys', 'Piano / Keys', 'instrument', ['piano', 'electric piano', 'acoustic piano', 'keyboard', 'keys'], 'keys'),
  family('brass-wind', 'Brass / Wind', 'instrument', ['brass', 'wind', 'flute', 'woodwind'], 'brass or wind'),
  family('folk-ethnic', 'Folk / Ethnic', 'instrument', ['folk', 'ethnic', 'world'], 'acoustic world-instrument'),
  family('orchestral', 'Orchestral', 'instrument', ['orchestral', 'orchestra'], 'orchestral'),
  family('sampler', 'Sampler', 'instrument', ['sampler', 'soundfont player', 'sf2', 'wav sampler', 'rompler'], 'sampled'),
  family('loop-scratch', 'Loop / Scratch', 'instrument', ['loop', 'scratch', 'looper', 'looping'], 'loop-based'),
  family(
    'synthesizer',
    'Synthesizer',
    'instrument',
    [
      'synth',
      'synthesizer',
      'synthesizers',
      'synthesis',
      'monosynth',
      'polysynth',
      'analog synth',
      'fm synth',
      'wavetable synth',
      'modular synth',
      'modeling synth',
      'phase distortion synth',
    ],
    'synth',
  ),
  family('organ', 'Organ', 'instrument', ['organ', 'electric organ', 'chord organ'], 'organ'),
  family('strings', 'Strings', 'instrument', ['strings', 'string', 'plucked string'], 'string'),
  family('sequencer', 'Sequencer / Arpeggiator', 'midi', ['sequencer', 'sequencers', 'step sequencer', 'arpeggiator', 'arp', 'groove / seq'], 'sequenced'),
  family('delay', 'Delay / Echo', 'effect', ['delay', 'echo', 'delay / echo', 'space echo'], 'delay'),
  family('reverb', 'Reverb', 'effect', ['reverb', 'ambience', 'room', 'plate reverb'], 'reverb'),
  family('dynamics', 'Dynamics', 'effect', ['dynamics', 'compressor', 'compression', 'limiter', 'limiting'], 'dynamics'),
  family('mastering', 'Mastering', 'effect', ['mastering', 'mastering processor'], 'mastering'),
  family('gate-deesser', 'Gate / De-esser', 'effect', ['gate', 'de-esser', 'deesser'], 'cleanup'),
  family('pitch', 'Pitch', 'effect', ['pitch', 'pitch shifter', 'harmonizer', 'harmonisator'], 'pitch'),
  family('eq', 'EQ', 'effect', ['eq', 'equalizer', 'equaliser', 'channel eq'], 'EQ'),
  family('spectral', 'Spectral', 'effect', ['spectral', 'spectral processor'], 'spectral'),
  family('filter', 'Filtering', 'effect', ['filter', 'filtering', 'filters'], 'filter'),
  family('distortion-overdrive', 'Distortion / Overdrive', 'effect', ['distortion', 'overdrive', 'od', 'fuzz', 'drive'], 'distortion'),
  family('lofi', 'Lo-fi Effects', 'effect', ['lo-fi', 'lofi', 'lo-fi fx', 'bitcrusher', 'downsampler'], 'lo-fi'),
  family('tube-tape', 'Tube / Tape', 'effect', ['tube', 'tape', 'tube / tape', 'tape simulator'], 'tube or tape'),
  family('preamp-amp', 'Preamp / Amp Simulation', 'effect', ['preamp', 'preamp / sim', 'amp simulation', 'amp sim'], 'preamp'),
  family(
    'modulation',
    'Modulation',
    'effect',
    ['modulation', 'chorus', 'flanger', 'phaser', 'tremolo', 'vibrato', 'auto panner', 'autopan'],
    'modulation',
  ),
  family('spatial', 'Spatial', 'effect', ['spatial', 'stereo widener', 'widener', 'width'], 'spatial'),
  family('multi-effect', 'Multi-effects', 'effect', ['multi fx', 'multi-effects', 'multi effect', 'beat effect'], 'multi-effect'),
  family('guitar-amp', 'Guitar / Amp', 'effect', ['guitar / amp', 'guitar amp', 'guitar amplifier'], 'guitar-amp'),
  family('midi-controller', 'MIDI Controllers', 'midi', ['controllers', 'midi controller', 'controller'], 'MIDI-controlled'),
  family('midi-generator', 'MIDI Generators', 'midi', ['generators', 'midi generator', 'midi keyboard', 'chorder'], 'MIDI-generated'),
  family('midi-effect', 'MIDI Effects', 'midi', ['midi effects', 'midi effect', 'midi gater', 'midi modulator'], 'MIDI-processing'),
  family('midi-tool', 'MIDI Tools', 'midi', ['tools', 'midi tools', 'midi monitor', 'midi utility'], 'MIDI-utility'),
  family('host', 'Host', 'host', ['hosts', 'host', 'daw', 'audio editor', 'vst rack'], 'plugin-hosting'),
  family('uncategorized', 'Uncategorized', 'utility', ['uncategorized', 'misc', 'miscellaneous', 'effect', 'instrument'], 'creative'),
];

const familyByKey = new Map(families.map((entry) => [entry.key, entry]));

export function familyDefinition(key: string): FamilyDefinition | undefined {
  return familyByKey.get(key);
}

export const instrumentFamilies: readonly string[] = families.filter((f) => f.role === 'instrument').map((f) => f.key);
export const midiFamilies: readonly string[] = families.filter((f) => f.role === 'midi').map((f) => f.key);

export const attributes: readonly { key: string; synonyms: readonly string[] }[] = [
  { key: 'analog', synonyms: ['analog', 'analogue'] },
  { key: 'monophonic', synonyms: ['monophonic', 'monosynth'] },
  { key: 'modular', synonyms: ['modular'] },
  { key: 'fm', synonyms: ['fm', 'frequency modulation'] },
  { key: 'wavetable', synonyms: ['wavetable'] },
  { key: 'ambient', synonyms: ['ambient'] },
  { key: 'lofi', synonyms: ['lo-fi', 'lofi'] },
  { key: 'hybrid', synonyms: ['hybrid'] },
  { key: 'vintage', synonyms: ['vintage', 'retro'] },
  { key: 'sequenced', synonyms: ['sequencer', 'sequenced', 'step sequence'] },
  { key: 'arpeggiator', synonyms: ['arpeggiator', 'arp'] },
];

export interface PairingRule {
  sourceFamilies: readonly string[];
  targetFamilies: readonly string[];
  slot: string;
  score: number;
  templates: readonly [string, string, string];
}

const rule = (
  sourceFamilies: readonly string[],
  targetFamilies: readonly string[],
  slot: string,
  score: number,
  templates: [string, string, string],
): PairingRule => ({ sourceFamilies, targetFamilies, slot, score, templates });

export const pairingRules: readonly PairingRule[] = [
  rule(instrumentFamilies, ['modulation'], 'movement', 34, [
    'Adds width and movement to {source}.',
    'Bring motion and stereo movement to {source}.',
    'Animate {source} with modulation.',
  ]),
  rule(instrumentFamilies, ['delay', 'reverb', 'spatial'], 'space', 32, [
    'Adds space and depth around {source}.',
    'Place {source} in a wider, deeper space.',
    'Build ambience around {source}.',
  ]),
  rule(instrumentFamilies, ['distortion-overdrive', 'lofi', 'tube-tape', 'preamp-amp', 'guitar-amp'], 'character', 30, [
    'Adds character and texture to {source}.',
    'Give {source} more edge and color.',
    'Push {source} toward a more textured sound.',
  ]),
  rule(instrumentFamilies, ['eq', 'filter', 'dynamics', 'gate-deesser', 'mastering'], 'shape', 27, [
    'Helps shape and control {source}.',
    'Refine the tone and balance of {source}.',
    'Tighten and shape {source} in the mix.',
  ]),
  rule(instrumentFamilies, midiFamilies, 'control', 29, [
    'Adds pattern and control to {source}.',
    'Create evolving parts for {source}.',
    'Drive {source} with patterns and MIDI control.',
  ]),
  rule(instrumentFamilies, ['pitch'], 'pitch', 25, [
    'Build harmonies and pitch movement around {source}.',
    'Extend {source} with pitch-shifted layers.',
    'Add harmonic variation to {source}.',
  ]),
  rule(instrumentFamilies, ['multi-effect', 'spectral'], 'character', 24, [
    'Open up new processing directions for {source}.',
    'Reshape {source} with broader creative processing.',
    'Take {source} beyond its dry sound.',
  ]),
  rule(['modulation'], ['delay', 'reverb', 'spatial'], 'space', 23, [
    'Extends {source} with more space and depth.',
    'Carry the movement from {source} into a wider space.',
    'Add ambience after {source}.',
  ]),
  rule(['delay'], ['reverb', 'modulation', 'spatial'], 'space', 22, [
    'Adds ambience and width after {source}.',
    'Turn the repeats from {source} into a wider atmosphere.',
    'Extend {source} with movement and depth.',
  ]),
  rule(['reverb'], ['eq', 'filter', 'dynamics', 'spatial'], 'shape', 20, [
    'Helps shape the space created by {source}.',
    'Control the tone and spread after {source}.',
    'Refine the ambience produced by {source}.',
  ]),
  rule(['distortion-overdrive', 'lofi', 'tube-tape', 'preamp-amp'], ['eq', 'filter', 'dynamics', 'delay', 'reverb'], 'shape', 20, [
    'Shapes and balances the character from {source}.',
    'Polish the texture created by {source}.',
    'Control the edge and weight coming from {source}.',
  ]),
  rule(['sequencer', 'midi-generator', 'midi-controller'], instrumentFamilies, 'complement', 28, [
    'Gives {source} {target} sounds to control.',
    'Turn patterns from {source} into {target} parts.',
    'Pair {source} with {target} sounds.',
  ]),
  rule(instrumentFamilies, instrumentFamilies, 'layer', 14, [
    'Layer {target} parts with {source}.',
    'Add contrasting {target} parts alongside {source}.',
    'Broaden the instrument palette around {source} with {target}.',
  ]),
  rule(['host'], [...instrumentFamilies, 'multi-effect', 'midi-tool'], 'workflow', 18, [
    'Expand what you can run inside {source}.',
    'Add another creative tool to the {source} workflow.',
    'Broaden the instruments and effects available in {source}.',
  ]),
];

export const familyTexts: Readonly<Record<string, readonly { intent: string; text: string }[]>> = {
  sequencer: [
    { intent: 'control', text: 'Build patterns and rhythmic movement for other instruments.' },
    { intent: 'workflow', text: 'Add hands-on sequencing to your production workflow.' },
  ],
  'midi-generator': [
    { intent: 'control', text: 'Generate MIDI ideas for synths, samplers, and drum instruments.' },
    { intent: 'workflow', text: 'Start new parts with generated notes and patterns.' },
  ],
  'midi-controller': [{ intent: 'control', text: 'Add focused MIDI control to your plugin setup.' }],
  'midi-effect': [{ intent: 'control', text: 'Transform MIDI before it reaches an instrument.' }],
  'midi-tool': [{ intent: 'workflow', text: 'Add a focused MIDI utility to your workflow.' }],
  drums: [
    { intent: 'complement', text: 'Add a dedicated source for beats and percussion.' },
    { intent: 'layer', text: 'Broaden your rhythm palette with another drum instrument.' },
    { intent: 'workflow', text: 'Keep another percussion option ready for new patterns.' },
  ],
  synthesizer: [
    { intent: 'layer', text: 'Add another synth voice for layering and contrasting parts.' },
    { intent: 'character', text: 'Open up another direction for synthesis and sound design.' },
    { intent: 'complement', text: 'Broaden your instrument palette with another synthesizer.' },
    { intent: 'workflow', text: 'Explore another synthesis engine for melodies and textures.' },
  ],
  sampler: [
    { intent: 'layer', text: 'Bring sampled instruments and textures into your setup.' },
    { intent: 'workflow', text: 'Add a flexible way to play sampled sounds.' },
    { intent: 'complement', text: 'Broaden your sound palette with another sample-based instrument.' },
  ],
  organ: [
    { intent: 'layer', text: 'Add organ tones to your instrument palette.' },
    { intent: 'complement', text: 'Bring a dedicated organ voice into your setup.' },
    { intent: 'character', text: 'Add a distinct keyboard color with an organ instrument.' },
  ],
  'piano-keys': [{ intent: 'layer', text: 'Add piano and keyboard tones to your instrument palette.' }],
  'guitar-bass': [{ intent: 'layer', text: 'Add guitar or bass tones to your instrument palette.' }],
  'brass-wind': [{ intent: 'layer', text: 'Bring brass or wind colors into your arrangements.' }],
  'folk-ethnic': [{ intent: 'layer', text: 'Expand your palette with acoustic and world-instrument tones.' }],
  orchestral: [{ intent: 'layer', text: 'Add orchestral colors to your arrangements.' }],
  strings: [{ intent: 'layer', text: 'Add string textures and melodic layers to your setup.' }],
  'loop-scratch': [{ intent: 'workflow', text: 'Build and reshape loop-based parts.' }],
  modulation: [{ intent: 'movement', text: 'Add chorus, movement, or stereo animation to a signal.' }],
  delay: [{ intent: 'space', text: 'Create echoes, rhythmic repeats, and depth.' }],
  reverb: [{ intent: 'space', text: 'Place sounds in a more convincing sense of space.' }],
  spatial: [{ intent: 'space', text: 'Shape stereo width and spatial placement.' }],
  'distortion-overdrive': [{ intent: 'character', text: 'Add drive, edge, and harmonic texture.' }],
  lofi: [{ intent: 'character', text: 'Introduce lo-fi texture and digital wear.' }],
  'tube-tape': [{ intent: 'character', text: 'Add tube or tape-inspired color and weight.' }],
  'preamp-amp': [{ intent: 'character', text: 'Add preamp color and gain-stage character.' }],
  'guitar-amp': [{ intent: 'character', text: 'Shape guitar tones with amp-style processing.' }],
  eq: [{ intent: 'shape', text: 'Shape tonal balance and make sounds sit more clearly.' }],
  filter: [{ intent: 'shape', text: 'Sculpt tone and movement with filtering.' }],
  dynamics: [{ intent: 'shape', text: 'Control level, punch, and dynamic range.' }],
  'gate-deesser': [{ intent: 'shape', text: 'Clean up noise, spill, or harsh consonants.' }],
  mastering: [{ intent: 'shape', text: 'Add final-stage control for mix finishing.' }],
  pitch: [{ intent: 'pitch', text: 'Create harmonies and pitch-shifted layers.' }],
  spectral: [{ intent: 'character', text: 'Reshape sound through spectral processing.' }],
  'multi-effect': [{ intent: 'character', text: 'Combine several creative effects in one plugin.' }],
  host: [{ intent: 'workflow', text: 'Run and organize plugins in a dedicated host.' }],
};

export interface WorkflowFit {
  slot: string;
  score: number;
  targetFamily: string;
  explanation: string;
  templates: readonly string[];
}

export interface ReasonCandidate {
  intent: string;
  basis: string;
  text: string;
  templateKey: string;
  confidence: number;
}

// --- Matching ----------------------------------------------------------------------------

export function normalizeTaxonomyText(text: string): string {
  return text
    .toLowerCase()
    .replace(/&/g, 'and')
    .replace(/[/_-]+/g, ' ')
    .replace(/\s+/g, ' ')
    .trim();
}

const padded = (text: string) => ` ${normalizeTaxonomyText(text)} `;

// Synonyms are normalised once; padding both sides with a blank makes every match a whole word.
const paddedFamilySynonyms = families.map((f) => ({ key: f.key, synonyms: f.synonyms.map(padded) }));
const paddedAttributeSynonyms = attributes.map((a) => ({ key: a.key, synonyms: a.synonyms.map(padded) }));

function detectWith(table: readonly { key: string; synonyms: readonly string[] }[], texts: readonly string[]): string[] {
  const found: string[] = [];
  for (const text of texts) {
    const haystack = padded(text);
    for (const entry of table) {
      if (found.includes(entry.key)) continue;
      if (entry.synonyms.some((synonym) => haystack.includes(synonym))) found.push(entry.key);
    }
  }
  return found;
}

export function detectFamilies(texts: readonly string[]): string[] {
  return detectWith(paddedFamilySynonyms, texts);
}

export function detectAttributes(texts: readonly string[]): string[] {
  return detectWith(paddedAttributeSynonyms, texts);
}

const capabilityPatterns: readonly { key: string; test: (text: string) => boolean }[] = [
  {
    key: 'embedded-sequencer',
    test: (text) =>
      /\b(two[- ]step|step|gate|gated(?: modulation)?|built[- ]in|internal|embedded|onboard) sequencer\b/.test(text) ||
      (/\bsequencer\b/.test(text) && /\b(inside|internal|built[- ]in|embedded|included)\b/.test(text)),
  },
  { key: 'arpeggiator', test: (text) => /\b(arpeggiator|arp)\b/.test(text) },
  { key: 'xy-control', test: (text) => /\b(xy[- ]pad|xy[- ]controller|x\/y pad)\b/.test(text) },
  { key: 'additive-synthesis', test: (text) => /\b(additive synthesis|additive synthesizer)\b/.test(text) },
  { key: 'fm-synthesis', test: (text) => /\b(fm synthesis|fm synthesizer|frequency modulation)\b/.test(text) },
  { key: 'am-synthesis', test: (text) => /\b(am synthesis|am synthesizer|am modulation)\b/.test(text) },
  { key: 'pattern-generator', test: (text) => /\b(pattern generator|pattern generation|generative patterns)\b/.test(text) },
];

export function detectCapabilities(texts: readonly string[]): string[] {
  const joined = texts.join(' ').toLowerCase();
  return capabilityPatterns.filter((pattern) => pattern.test(joined)).map((pattern) => pattern.key);
}

function unique(values: readonly string[]): string[] {
  return [...new Set(values)];
}

const textList = (values: unknown): string[] =>
  Array.isArray(values) ? values.filter((value): value is string => typeof value === 'string') : [];

const declaredRole = (listing: CatalogListing): string | null =>
  typeof listing.productRole === 'string' && listing.productRole.trim() !== '' ? listing.productRole : null;

const declaredFamilies = (listing: CatalogListing): string[] => textList(listing.taxonomyFamilies).filter((key) => familyByKey.has(key));

export function deriveTaxonomy(listing: CatalogListing): PluginTaxonomy {
  const name = typeof listing.name === 'string' ? listing.name : '';
  const description = typeof listing.description === 'string' ? listing.description : '';
  const categories = textList(listing.categories);
  const tags = textList(listing.tags);
  const allTexts = [name, description, ...categories, ...tags].filter((text) => text !== '');
  const shortTexts = [name, ...categories, ...tags].filter((text) => text !== '');

  const declared = declaredFamilies(listing);
  const detected = detectFamilies(shortTexts);
  const role = declaredRole(listing);
  const together = [...declared, ...detected];
  const builtInSequencer =
    together.some((key) => instrumentFamilies.includes(key)) && together.includes('sequencer') && role !== 'midi';

  let familyKeys = unique(together).filter((key) => key !== 'uncategorized' && !(builtInSequencer && key === 'sequencer'));
  if (familyKeys.length === 0) familyKeys = ['uncategorized'];

  let productRole: string;
  if (role !== null) productRole = role;
  else if (familyKeys.some((key) => instrumentFamilies.includes(key))) productRole = 'instrument';
  else {
    const firstRole = familyKeys.map((key) => familyByKey.get(key)?.role ?? 'utility').find((r) => r !== 'utility');
    if (firstRole !== undefined) productRole = firstRole;
    else if (allTexts.some((text) => /\b(effect|processor|plugin fx)\b/i.test(text))) productRole = 'effect';
    else productRole = 'utility';
  }

  const primary = familyKeys.find((key) => familyByKey.get(key)?.role === productRole) ?? familyKeys[0]!;
  familyKeys = [primary, ...familyKeys.filter((key) => key !== primary)];

  const capabilities = [...textList(listing.taxonomyCapabilities), ...detectCapabilities(allTexts)];
  if (builtInSequencer) capabilities.push('embedded-sequencer');

  return {
    productRole,
    taxonomyFamilies: familyKeys,
    taxonomyAttributes: unique([...textList(listing.taxonomyAttributes), ...detectAttributes(allTexts)]),
    taxonomyCapabilities: unique(capabilities),
  };
}

export function primaryFamily(listing: CatalogListing): string[] {
  const declared = declaredFamilies(listing);
  if (declaredRole(listing) !== null && declared.length > 0) return [declared[0]!];
  return [deriveTaxonomy(listing).taxonomyFamilies[0]!];
}

export function matchPairingRules(source: PluginTaxonomy, target: PluginTaxonomy): WorkflowFit[] {
  const kept: WorkflowFit[] = [];
  const targetFirst = target.taxonomyFamilies[0];
  for (const entry of pairingRules) {
    if (!source.taxonomyFamilies.some((key) => entry.sourceFamilies.includes(key))) continue;
    if (targetFirst !== undefined && instrumentFamilies.includes(targetFirst) && !entry.targetFamilies.includes(targetFirst)) continue;
    const matched = target.taxonomyFamilies.find((key) => entry.targetFamilies.includes(key));
    if (matched === undefined) continue;
    const fit: WorkflowFit = {
      slot: entry.slot,
      score: entry.score,
      targetFamily: matched,
      explanation: entry.templates[0],
      templates: entry.templates,
    };
    const at = kept.findIndex((existing) => existing.slot === fit.slot);
    if (at < 0) kept.push(fit);
    else if (fit.score > kept[at]!.score) kept[at] = fit;
  }
  // Array sort is stable: equal scores keep the order their slots first appeared in.
  return kept.sort((a, b) => b.score - a.score);
}

export function fillReasonTemplate(template: string, sourceName: string, targetFamily: string): string {
  const noun = familyByKey.get(targetFamily)?.noun ?? targetFamily;
  return template.split('{source}').join(sourceName).split('{target}').join(noun);
}

export function workflowFitReasons(sourceName: string, source: PluginTaxonomy, target: PluginTaxonomy): ReasonCandidate[] {
  const reasons: ReasonCandidate[] = [];
  for (const fit of matchPairingRules(source, target)) {
    fit.templates.forEach((template, i) => {
      reasons.push({
        intent: fit.slot,
        basis: 'workflow-fit',
        text: fillReasonTemplate(template, sourceName, fit.targetFamily),
        templateKey: `workflow:${fit.slot}:${fit.targetFamily}:${i}`,
        confidence: 62 + fit.score,
      });
    });
  }
  return reasons;
}

export function standaloneReasons(listing: CatalogListing, taxonomy: PluginTaxonomy = deriveTaxonomy(listing)): ReasonCandidate[] {
  const primary = taxonomy.taxonomyFamilies[0]!;
  const reasons: ReasonCandidate[] = (familyTexts[primary] ?? []).map((entry, i) => ({
    intent: entry.intent,
    basis: 'capability',
    text: entry.text,
    templateKey: `standalone:${primary}:${i}`,
    confidence: 52 - i,
  }));
  const fallbackFamily = taxonomy.taxonomyFamilies.find((key) => key !== 'uncategorized');
  const label = fallbackFamily !== undefined ? familyByKey.get(fallbackFamily)!.label.toLowerCase() : 'creative audio';
  const name = typeof listing.name === 'string' ? listing.name.trim() : '';
  reasons.push({
    intent: 'discovery',
    basis: 'category-fallback',
    text: name === '' ? `Explore a reviewed ${label}.` : `Explore ${name}, a reviewed ${label}.`,
    templateKey: `fallback:${fallbackFamily ?? 'uncategorized'}`,
    confidence: 20,
  });
  return reasons;
}

// --- Choosing ----------------------------------------------------------------------------

export function fnv1a32(text: string): number {
  let hash = 2166136261;
  for (let i = 0; i < text.length; i += 1) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 16777619);
  }
  return hash >>> 0;
}

export function reasonJitter(seed: string, templateKey: string): number {
  return (fnv1a32(`${seed}:${templateKey}`) % 1000) / 1000;
}

export function chooseReason(
  candidates: readonly ReasonCandidate[],
  seed: string,
  usedIntents: ReadonlySet<string>,
  usedTemplateKeys: ReadonlySet<string>,
  usedTexts: ReadonlySet<string>,
): ReasonCandidate | null {
  let best: ReasonCandidate | null = null;
  let bestScore = -Infinity;
  for (const candidate of candidates) {
    const score =
      candidate.confidence -
      (usedIntents.has(candidate.intent) ? 34 : 0) -
      (usedTemplateKeys.has(candidate.templateKey) ? 18 : 0) -
      (usedTexts.has(candidate.text) ? 60 : 0) +
      reasonJitter(seed, candidate.templateKey);
    if (
      best === null ||
      score > bestScore ||
      (score === bestScore && candidate.templateKey.localeCompare(best.templateKey) < 0)
    ) {
      best = candidate;
      bestScore = score;
    }
  }
  return best;
}

export function shortenCardText(text: string, limit = 72): string {
  const collapsed = text.replace(/\s+/g, ' ').trim();
  if (collapsed.length <= limit) return collapsed;
  const cutLimit = limit - 3;
  const blank = collapsed.lastIndexOf(' ', cutLimit);
  const cut = blank <= 0 ? cutLimit : blank;
  return `${collapsed.slice(0, cut).trimEnd()}...`;
}
