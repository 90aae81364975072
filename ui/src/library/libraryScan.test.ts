import { describe, expect, it } from 'vitest';
import {
  connectedFoldersKey,
  dedupeEntriesByPath,
  keepEarlierIdentifications,
  libraryFormatOptions,
  libraryRows,
  recordsForEntries,
  scanStartStatus,
  versionSummary,
  visibleLibraryRows,
  type InstallationRecord,
  type LibraryIssue,
  type PluginEntry,
  type RowListing,
} from './libraryScan';

const SHA_A = 'a'.repeat(64);
const SHA_B = 'b'.repeat(64);

function entry(path: string, extra: Partial<PluginEntry> = {}): PluginEntry {
  const name = path.split(/[\\/]/).pop()!.replace(/\.[^.]*$/, '');
  return { path, format: 'Vst3', architecture: 'X64', file_size: 1, sha256: SHA_A, display_name: name, status: 'unknown', ...extra };
}

function record(id: string, extra: Partial<InstallationRecord> = {}): InstallationRecord {
  return {
    transaction_id: id,
    created_at: 1700000000,
    destination_root: 'C:\\VST3',
    copied: [],
    skipped: [],
    backed_up: [],
    conflict_policy: 'skip',
    status: 'completed',
    ...extra,
  };
}

function issue(severity: LibraryIssue['severity'], paths: string[], title = 'T'): LibraryIssue {
  return { code: 'c', severity, title, detail: 'd', paths };
}

describe('scan merging', () => {
  it('keeps one entry per path ignoring case: first place, last entry', () => {
    const first = entry('C:\\A\\Synth.vst3', { sha256: SHA_A });
    const other = entry('C:\\A\\Other.vst3');
    const again = entry('c:\\a\\SYNTH.vst3', { sha256: SHA_B });
    expect(dedupeEntriesByPath([first, other, again])).toEqual([again, other]);
  });

  it('keeps an earlier identification only for the same path and digest', () => {
    const previous = [
      entry('C:\\A\\Synth.vst3', { catalog_id: 'synth', catalog_name: 'Synth', match_method: 'fingerprint', sha256: SHA_A }),
      entry('C:\\A\\Changed.vst3', { catalog_id: 'changed', sha256: SHA_A }),
      entry('C:\\A\\NoDigest.vst3', { catalog_id: 'nd', sha256: '' }),
    ];
    const matched = [
      entry('c:\\a\\synth.vst3', { sha256: SHA_A }),
      entry('C:\\A\\Changed.vst3', { sha256: SHA_B }),
      entry('C:\\A\\NoDigest.vst3', { sha256: '' }),
      entry('C:\\A\\Fresh.vst3', { catalog_id: 'fresh' }),
    ];
    const kept = keepEarlierIdentifications(matched, previous);
    expect(kept.map((e) => [e.catalog_id ?? null, e.catalog_name ?? null, e.match_method ?? null])).toEqual([
      ['synth', 'Synth', 'fingerprint'],
      [null, null, null],
      [null, null, null],
      ['fresh', null, null],
    ]);
  });

  it('sees the same set of connected folders whatever their order and spelling', () => {
    expect(connectedFoldersKey([{ path: 'C:/B/' }, { path: 'c:\\a' }])).toBe(connectedFoldersKey([{ path: 'C:\\A' }, { path: 'c:\\b' }]));
    expect(connectedFoldersKey([{ path: 'C:\\A' }])).not.toBe(connectedFoldersKey([{ path: 'C:\\A' }, { path: 'C:\\B' }]));
  });

  it.each([
    [['C:\\Plugins\\VST3\\'], 'Scanning VST3…'],
    [['C:\\A', 'C:\\B'], 'Scanning 2 connected folders…'],
  ])('status for %j', (paths, text) => {
    expect(scanStartStatus(paths)).toBe(text);
  });
});

describe('library rows', () => {
  const listings: Record<string, RowListing> = {
    synth: { id: 'synth', name: 'Listing Synth', developer: 'Bloom Audio', tags: ['Synth', 'Pad'], image: { url: 'https://i.test/s.png', alt: 'S' }, officialSourceUrl: 'https://dev.test' },
    fx: { id: 'fx', name: 'Fx Listing', developer: null },
  };
  const inventory = [
    entry('C:\\VST3\\Synth.vst3', { catalog_id: 'synth', catalog_name: 'Synth', format: 'Vst3' }),
    entry('C:\\Clap\\Synth.clap', { catalog_id: 'synth', format: 'Clap' }),
    entry('C:\\VST2\\Mystery.dll', { format: 'Vst2', architecture: 'Unknown' }),
    entry('D:\\Other\\ mystery .dll', { format: 'Unknown', display_name: ' MYSTERY ' }),
    entry('C:\\VST3\\Fx.vst3', { catalog_id: 'fx' }),
    entry('C:\\VST3\\Gone.vst3', { catalog_id: 'gone', catalog_name: '' }),
  ];
  const issues = [
    issue('notice', ['c:/vst2/mystery.dll'], 'Architecture not determined'),
    issue('warning', ['C:\\VST3\\FX.vst3\\'], 'Outside your saved VST3 folders: Fx'),
  ];
  const history = [
    record('t1', { plugin_id: 'synth' }),
    record('t2', { destination_root: 'C:\\VST3\\', copied: ['fx.vst3'] }),
    record('t3', { destination_root: 'C:\\Elsewhere', copied: ['Fx.vst3'] }),
  ];
  const rows = libraryRows(inventory, issues, history, (id) => listings[id]);

  it('groups entries by catalog id or by trimmed lower-cased name', () => {
    expect(rows.map((row) => [row.key, row.name, row.entries.length, row.formats, row.status])).toEqual([
      ['catalog:synth', 'Synth', 2, ['VST3', 'CLAP'], 'installed'],
      ['unknown:mystery', 'Mystery', 2, ['VST2', 'Other'], 'unknown'],
      ['catalog:fx', 'Fx Listing', 1, ['VST3'], 'attention'],
      ['catalog:gone', 'Gone', 1, ['VST3'], 'installed'],
    ]);
  });

  it('takes the listing details and relates findings and records by path key', () => {
    const [synth, mystery, fx] = rows;
    expect(synth).toMatchObject({ developer: 'Bloom Audio', tags: ['Synth', 'Pad'], image: { url: 'https://i.test/s.png', alt: 'S' }, officialSourceUrl: 'https://dev.test' });
    expect(synth!.transactions.map((r) => r.transaction_id)).toEqual(['t1']);
    expect(mystery!.findings.map((f) => f.title)).toEqual(['Architecture not determined']);
    expect(fx!.findings.map((f) => f.severity)).toEqual(['warning']);
    expect(fx!.transactions.map((r) => r.transaction_id)).toEqual(['t2']);
    expect(fx!.developer).toBeNull();
  });

  it('relates records of other plug-ins by their copied files', () => {
    const own = recordsForEntries(history, null, [entry('C:\\Elsewhere\\fx.VST3')]);
    expect(own.map((r) => r.transaction_id)).toEqual(['t3']);
  });

  it.each([
    [{ filter: 'all', formatFilter: 'All', search: '', descending: false }, ['Fx Listing', 'Gone', 'Mystery', 'Synth']],
    [{ filter: 'all', formatFilter: 'All', search: '', descending: true }, ['Synth', 'Mystery', 'Gone', 'Fx Listing']],
    [{ filter: 'attention', formatFilter: 'All', search: '', descending: false }, ['Fx Listing']],
    [{ filter: 'unknown', formatFilter: 'All', search: '', descending: false }, ['Mystery']],
    [{ filter: 'format', formatFilter: 'All', search: '', descending: false }, ['Fx Listing', 'Gone', 'Mystery', 'Synth']],
    [{ filter: 'format', formatFilter: 'CLAP', search: '', descending: false }, ['Synth']],
    [{ filter: 'all', formatFilter: 'All', search: '  VST3 ', descending: false }, ['Fx Listing', 'Gone', 'Synth']],
    [{ filter: 'all', formatFilter: 'All', search: 'bloom', descending: false }, ['Synth']],
    [{ filter: 'all', formatFilter: 'All', search: 'pad', descending: false }, ['Synth']],
    [{ filter: 'unknown', formatFilter: 'All', search: 'synth', descending: false }, []],
  ] as const)('filters and orders rows by %j', (view, names) => {
    expect(visibleLibraryRows(rows, view).map((row) => row.name)).toEqual(names);
  });

  it('offers All and the formats of the rows in row order', () => {
    expect(libraryFormatOptions(rows)).toEqual(['All', 'VST3', 'CLAP', 'VST2', 'Other']);
  });
});

describe('versionSummary', () => {
  it.each([
    [[entry('a'), entry('b', { installed_version: '1.0' })], 'Version not identified'],
    [[entry('a', { release_id: 'r', installed_version: '1.2' }), entry('b')], 'Version 1.2 · other version not identified'],
    [[entry('a', { release_id: 'r', installed_version: '1.2' }), entry('b', { release_id: 's', installed_version: '1.2' })], 'Version 1.2'],
    [[entry('a', { release_id: 'r', installed_version: '1.2' }), entry('b', { release_id: 's', installed_version: '2.0' })], 'Versions 1.2, 2.0'],
  ])('%#', (entries, text) => {
    expect(versionSummary(entries)).toBe(text);
  });
});
