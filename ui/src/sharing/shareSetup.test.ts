import { describe, expect, it } from 'vitest';
import type { PluginEntry } from '../base/hostRecords';
import { parseStoredQueue, type InstallCohort } from '../install/installQueue';
import { ARCHIVE_LAYOUT_REVISION, type ManifestVersion } from '../library/packageModel';
import {
  collectionItemState,
  collectionQueueItem,
  comparisonPageEntries,
  noticeText,
  parseComparisonIntent,
  pastedSetupSlug,
  selectComparisonEntries,
  sharedPluginRow,
  sharedPluginsOf,
  shareSetupTexts as texts,
  type SharedCollectionPlugin,
} from './shareSetup';

const origin = 'https://kestrelbloom.app';
const version = '0123456789abcdef'.repeat(4);

function failureOf(run: () => unknown): string {
  try {
    run();
  } catch (error) {
    return error instanceof Error ? error.message : String(error);
  }
  return '';
}

describe('pasted setup links', () => {
  it.each([
    ['https://kestrelbloom.app/setups/studio-a', 'studio-a'],
    ['https://kestrelbloom.app/setups/studio-a/', 'studio-a'],
    ['https://kestrelbloom.app/studio-a?from=mail#top', 'studio-a'],
    [`https://kestrelbloom.app/setups/${'a'.repeat(80)}`, 'a'.repeat(80)],
    ['https://KESTRELBLOOM.app/setups/x', 'x'],
    ['https://kestrelbloom.app:443/setups/x', 'x'],
  ])('%s gives the slug %s', (link, slug) => {
    expect(pastedSetupSlug(link, origin)).toBe(slug);
  });

  it.each([
    ['https://elsewhere.example/setups/studio-a', texts.otherOrigin],
    ['http://kestrelbloom.app/setups/studio-a', texts.otherOrigin],
    ['https://kestrelbloom.app:8443/setups/studio-a', texts.otherOrigin],
    ['https://kestrelbloom.app.evil.example/setups/studio-a', texts.otherOrigin],
    ['kestrelbloom://setup/studio-a', texts.otherOrigin],
    [`https://kestrelbloom.app/setups/${'a'.repeat(81)}`, texts.incompleteLink],
    ['https://kestrelbloom.app/', texts.incompleteLink],
    ['https://kestrelbloom.app/setups/Studio-A', texts.incompleteLink],
    ['https://kestrelbloom.app/setups/-studio', texts.incompleteLink],
    ['https://kestrelbloom.app/setups/studio%20a', texts.incompleteLink],
  ])('%s is refused', (link, text) => {
    expect(failureOf(() => pastedSetupSlug(link, origin))).toBe(text);
  });

  it('a text that is no URL fails with the platform’s own message, shown as the error’s text form', () => {
    let caught: unknown;
    try {
      pastedSetupSlug('studio-a', origin);
    } catch (error) {
      caught = error;
    }
    expect(caught).toBeInstanceOf(TypeError);
    expect(noticeText(caught)).toMatch(/^TypeError: /);
    expect(noticeText(new Error(texts.otherOrigin))).toBe(`Error: ${texts.otherOrigin}`);
    expect(noticeText('Host sentence.')).toBe('Host sentence.');
  });
});

describe('comparison intents', () => {
  it.each([
    [`eq~${version}~01`, { slug: 'eq', version, selection: '01' }],
    [`a~${version}~${'ff'.repeat(7)}`, { slug: 'a', version, selection: 'ff'.repeat(7) }],
    [`${'s'.repeat(120)}~${version}~00`, { slug: 's'.repeat(120), version, selection: '00' }],
  ])('%s is read', (value, intent) => {
    expect(parseComparisonIntent(value)).toEqual(intent);
  });

  it.each([
    `eq~${version}~01~ff`,
    `eq~${version}`,
    `eq~${version}~010`,
    `eq~${version}~`,
    `eq~${version}~${'01'.repeat(8)}`,
    `eq~${version}~0F`,
    `eq~${version.toUpperCase()}~01`,
    `eq~${version.slice(1)}~01`,
    `eq~${version}0~01`,
    `Eq~${version}~01`,
    `-eq~${version}~01`,
    `${'s'.repeat(121)}~${version}~01`,
  ])('%s is invalid', (value) => {
    expect(failureOf(() => parseComparisonIntent(value))).toBe(texts.invalidIntent);
  });
});

describe('comparison selection mask', () => {
  const entries = (count: number) => Array.from({ length: count }, (_, index) => `entry-${index}`);

  it.each([
    ['01', 9, ['entry-0']],
    ['0001', 9, ['entry-8']],
    ['80', 8, ['entry-7']],
    ['05', 3, ['entry-0', 'entry-2']],
    ['ff01', 9, [...entries(9)]],
    ['3f', 6, [...entries(6)]],
    ['00000000000002', 50, ['entry-49']],
  ] as [string, number, string[]][])('%s over %i entries selects %j', (selection, count, selected) => {
    expect(selectComparisonEntries(entries(count), selection)).toEqual(selected);
  });

  it.each([
    ['ff', 6, texts.selectionOutOfRange],
    ['0100', 8, texts.selectionOutOfRange],
    ['40', 6, texts.selectionOutOfRange],
    ['0002', 9, texts.selectionOutOfRange],
    ['00', 6, texts.nothingSelected],
    ['0000', 9, texts.nothingSelected],
    ['01', 0, texts.invalidSelection],
    ['01', 51, texts.invalidSelection],
    ['1', 6, texts.invalidSelection],
    ['0G', 6, texts.invalidSelection],
  ] as [string, number, string][])('%s over %i entries is refused', (selection, count, text) => {
    expect(failureOf(() => selectComparisonEntries(entries(count), selection))).toBe(text);
  });
});

describe('comparison page version', () => {
  const entry = (id: string) => ({ plugin: { id, name: id } });

  it('sorts the entries of the page the link was made for by plug-in id', () => {
    const answer = { page: { version }, entries: [entry('zeta'), entry('Alpha'), entry('beta')] };
    expect(comparisonPageEntries(answer, version).map((e) => e.plugin.id)).toEqual(['Alpha', 'beta', 'zeta']);
  });

  it.each([
    [{ page: { version: 'f'.repeat(64) }, entries: [entry('a')] }, texts.versionChanged],
    [{ page: {}, entries: [entry('a')] }, texts.versionChanged],
    [{ entries: [entry('a')] }, texts.versionChanged],
    [null, texts.versionChanged],
    [{ page: { version }, entries: [{ plugin: null }] }, texts.invalidSelection],
  ])('%j is refused', (answer, text) => {
    expect(failureOf(() => comparisonPageEntries(answer, version))).toBe(text);
  });

  it('a page without entries leaves the selection to refuse it', () => {
    const entries = comparisonPageEntries({ page: { version } }, version);
    expect(failureOf(() => selectComparisonEntries(entries, '01'))).toBe(texts.invalidSelection);
  });
});

describe('the shared plug-in list', () => {
  const scanned = (path: string, catalog: Partial<PluginEntry>): PluginEntry => ({
    path,
    format: 'Vst3',
    architecture: 'X64',
    file_size: 1,
    sha256: '0'.repeat(64),
    display_name: path.replace(/\..*$/, ''),
    status: catalog.catalog_id ? 'recognized' : 'unknown',
    ...catalog,
  });

  it('keeps one entry per catalog id, the first naming it, sorted by name', () => {
    const list = sharedPluginsOf([
      scanned('Zed.vst3', { catalog_id: 'zed', catalog_name: 'Zed Verb' }),
      scanned('Other.vst3', {}),
      scanned('alpha.dll', { catalog_id: 'alpha', catalog_name: null }),
      scanned('Zed copy.vst3', { catalog_id: 'zed', catalog_name: 'Zed Copy' }),
      scanned('Blank.vst3', { catalog_id: '' }),
      scanned('Echo.clap', { catalog_id: 'echo', catalog_name: 'Échoes' }),
    ]);
    expect(list).toEqual([
      { pluginId: 'alpha', name: 'alpha' },
      { pluginId: 'echo', name: 'Échoes' },
      { pluginId: 'zed', name: 'Zed Verb' },
    ]);
  });

  it.each([
    [undefined, { imageUrl: null, imageAlt: '', initials: 'VI', detail: 'Recognized plugin' }],
    [
      { id: 'v', name: 'V', developer: 'Tape Works', formats: ['VST3', 'CLAP'], image: { url: 'https://x.test/v.png', alt: 'Cover' } },
      { imageUrl: 'https://x.test/v.png', imageAlt: 'Cover', initials: 'VI', detail: 'Tape Works · VST3 · CLAP' },
    ],
    [{ id: 'v', name: 'V', formats: ['VST2'], image: { url: 'https://x.test/v.png' } }, { imageUrl: 'https://x.test/v.png', imageAlt: '', initials: 'VI', detail: 'Recognized plugin · VST2' }],
    [{ id: 'v', name: 'V', developer: 'Tape Works', image: null }, { imageUrl: null, imageAlt: '', initials: 'VI', detail: 'Tape Works' }],
  ])('a row for the listing %j', (listing, shown) => {
    expect(sharedPluginRow({ pluginId: 'v', name: 'vintage Delay' }, listing)).toEqual({ pluginId: 'v', name: 'vintage Delay', ...shown });
  });
});

describe('collection queue items', () => {
  const cohort: InstallCohort = { id: 'c-1', source: 'collection', sourceId: 'studio-a' };
  const download = { downloadUrl: 'https://packages.example.test/p.zip' };
  const verified = { packageHealth: { status: 'verified' } };
  const p4f = { downloadSource: { type: 'plugins4free', pageUrl: 'https://www.plugins4free.com/plugin/1/', pluginId: '1', fileName: 'p.zip' } };
  const plugin = (visibility: string): SharedCollectionPlugin => ({ pluginId: 'p', name: 'P', visibility });

  it.each([
    ['public', { installSupport: 'automatic', ...download }, 'queued', texts.waitingToPrepare],
    ['public', { installSupport: 'automatic', ...p4f }, 'queued', texts.waitingToPrepare],
    ['public', { installSupport: 'guided', ...download, ...verified }, 'queued', texts.waitingToPrepare],
    ['public', { installSupport: 'guided', ...download, packageHealth: { status: 'quarantined' } }, 'failed', texts.notAvailable],
    ['public', { installSupport: 'automatic' }, 'failed', texts.notAvailable],
    ['public', { installSupport: 'link-only' }, 'developer-download', texts.developerDownload],
    ['unavailable', { installSupport: 'automatic', ...download }, 'failed', texts.notAvailable],
    ['missing', { installSupport: 'guided', ...download, ...verified }, 'failed', texts.notAvailable],
    ['unavailable', { installSupport: 'link-only', ...download }, 'developer-download', texts.developerDownload],
  ] as [string, ManifestVersion, string, string][])('%s with %j is %s', (visibility, version, state, message) => {
    expect(collectionItemState(plugin(visibility), version)).toEqual({ state, message });
  });

  it('fills the item from the collection plug-in, with fallbacks for what it lacks', () => {
    const best: ManifestVersion = { releaseId: 'r2', installSupport: 'automatic', formats: ['CLAP', 'VST3'], ...download };
    const item = collectionQueueItem(
      {
        pluginId: 'echo',
        name: 'Echo',
        formats: ['VST3', 'CLAP'],
        visibility: 'public',
        tags: ['delay'],
        versions: [{ releaseId: 'r1', installSupport: 'link-only', formats: ['VST3'] }, best],
      },
      ['CLAP', 'VST3', 'VST2'],
      cohort,
      1_700_000_000_000,
    );
    expect(item).toEqual({
      id: 'echo-1700000000000',
      plugin: {
        id: 'echo',
        slug: 'echo',
        name: 'Echo',
        developer: 'Unknown developer',
        description: '',
        formats: ['VST3', 'CLAP'],
        categories: [],
        tags: ['delay'],
        officialSourceUrl: '',
        versions: [{ releaseId: 'r1', installSupport: 'link-only', formats: ['VST3'] }, best],
      },
      version: best,
      state: 'queued',
      message: texts.waitingToPrepare,
      destinationFormat: 'CLAP',
      createdAt: 1_700_000_000_000,
      updatedAt: 1_700_000_000_000,
      installCohort: cohort,
    });
  });

  it.each([42, null, { text: 'Echo' }, undefined])('a plug-in named %j is stored as text and read back at the next start', (name) => {
    const version: ManifestVersion = { installSupport: 'automatic', formats: ['VST3'], ...download };
    const item = collectionQueueItem({ pluginId: 'echo', name, versions: [version] } as unknown as SharedCollectionPlugin, ['VST3'], cohort, 1);
    expect(item?.plugin.name).toBe('');
    expect(parseStoredQueue(JSON.stringify([item]), 2, ARCHIVE_LAYOUT_REVISION).map((stored) => stored.id)).toEqual(['echo-1']);
  });

  it('a plug-in without versions gives no item', () => {
    expect(collectionQueueItem({ pluginId: 'p', name: 'P', versions: [] }, ['VST3'], cohort, 1)).toBeNull();
    expect(collectionQueueItem({ pluginId: 'p', name: 'P' }, ['VST3'], cohort, 1)).toBeNull();
  });
});
