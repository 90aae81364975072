import { reactive } from 'vue';
import { describe, expect, it } from 'vitest';
import {
  approvalFingerprint,
  approvedPin,
  architectureRank,
  backupVersionForEntries,
  canStageApprovedPackage,
  chooseDestinationFormat,
  detectArchiveFormats,
  differentReleaseInstalled,
  evidenceFormats,
  evidenceIsSafe,
  filesForFormat,
  installEventId,
  installSupportRank,
  isFullyVerified,
  isPluginModule,
  libraryFormatWeights,
  matchManifestVersion,
  moveFormatInPriority,
  normalizeArchivePath,
  normalizeFormat,
  normalizeFormatPriority,
  parseStoredFormatPriority,
  pathFormat,
  pluginRoots,
  promoteFormat,
  queueDestinationFormat,
  rankFormatsByLibrary,
  recipePaths,
  listingBestVersion,
  selectBestVersion,
  versionFormats,
  versionKey,
  versionLabel,
  type ArchiveInspection,
  type InstallationVerification,
  type ManifestVersion,
} from './packageModel';

const SHA = 'ab'.repeat(32);
const OTHER_SHA = 'cd'.repeat(32);

function approved(extra: ManifestVersion = {}): ManifestVersion {
  return {
    packageKind: 'zip',
    installSupport: 'automatic',
    sha256: SHA,
    downloadUrl: 'https://downloads.example.test/p.zip',
    packageHealth: { status: 'verified', automaticInstallAllowed: true },
    ...extra,
  };
}

function withEvidence(entries: string[], extra: ManifestVersion = {}): ManifestVersion {
  return approved({
    formats: ['CLAP'],
    artifactEvidence: { sha256: SHA.toUpperCase(), fileKind: 'zip', archiveEntries: entries },
    ...extra,
  });
}

describe('format names and priority', () => {
  it.each([
    ['Vst3', 'VST3'],
    ['  vst3 ', 'VST3'],
    ['VST3', 'VST3'],
    ['clap', 'CLAP'],
    ['Vst2', 'VST2'],
    ['Unknown', null],
    ['Custom', null],
    ['', null],
    [3, null],
  ])('normalizeFormat(%j) is %j', (input, expected) => {
    expect(normalizeFormat(input)).toBe(expected);
  });

  it.each([
    ['["clap"]', ['CLAP', 'VST3', 'VST2']],
    ['not json', ['VST3', 'CLAP', 'VST2']],
    ['{"a":1}', ['VST3', 'CLAP', 'VST2']],
    ['["VST2","bogus","vst2","CLAP"]', ['VST2', 'CLAP', 'VST3']],
    ['[]', ['VST3', 'CLAP', 'VST2']],
  ])('stored priority %s reads back as %j', (stored, expected) => {
    expect(parseStoredFormatPriority(stored)).toEqual(expected);
  });

  it('promotes a format and ignores an invalid one', () => {
    expect(promoteFormat(['VST3', 'CLAP', 'VST2'], 'vst2')).toEqual(['VST2', 'VST3', 'CLAP']);
    expect(promoteFormat(['CLAP'], 'Custom')).toEqual(['CLAP', 'VST3', 'VST2']);
  });

  it('ranks formats by library weight with ties in the given order', () => {
    // Two scanned VST2 files and one enabled, preferred VST3 folder.
    const weights = libraryFormatWeights(
      [{ format: 'Vst2' }, { format: 'Vst2' }],
      [
        { format: 'Vst3', enabled: true, preferred_install: true },
        { format: 'Clap', enabled: false, preferred_install: true },
      ],
    );
    expect(rankFormatsByLibrary(weights)).toEqual(['VST3', 'VST2', 'CLAP']);
    expect(rankFormatsByLibrary([{ format: 'clap', weight: -5 }, { format: 'Custom', weight: 9 }, { format: 'VST2' }])).toEqual([
      'VST2',
      'VST3',
      'CLAP',
    ]);
  });

  it.each([
    [0, 1, ['CLAP', 'VST3', 'VST2']],
    [2, -1, ['VST3', 'VST2', 'CLAP']],
    [0, -1, ['VST3', 'CLAP', 'VST2']],
    [2, 1, ['VST3', 'CLAP', 'VST2']],
  ] as const)('moving index %d by %d gives %j', (index, delta, expected) => {
    expect(moveFormatInPriority(['VST3', 'CLAP', 'VST2'], index, delta)).toEqual(expected);
  });
});

describe('version choice', () => {
  it.each([
    ['automatic with a download', approved(), 4],
    ['automatic switched off by review', approved({ packageHealth: { status: 'verified', automaticInstallAllowed: false } }), 2],
    ['automatic without health', approved({ packageHealth: null }), 4],
    ['guided and verified', { installSupport: 'guided', hasDownload: true, packageHealth: { status: 'verified' } }, 3],
    ['guided, not verified', { installSupport: 'guided', hasDownload: true, packageHealth: { status: 'quarantined' } }, 1],
    ['summary without a download', { installSupport: 'automatic', hasDownload: false, downloadUrl: 'https://x.test/a' }, 0],
    ['link only with a source', { installSupport: 'link-only', downloadSource: { type: 'plugins4free', pageUrl: '', pluginId: '1', fileName: 'a.zip' } }, 1],
    ['nothing', {}, 0],
  ] as [string, ManifestVersion, number][])('install support rank: %s', (_, version, rank) => {
    expect(installSupportRank(version)).toBe(rank);
  });

  it.each([
    [['X64', 'x86'], 3],
    [['arm64'], 2],
    [[], 1],
    [['unknown', 'x86'], 1],
    [['x86'], 0],
  ])('architecture rank of %j is %d', (architecture, rank) => {
    expect(architectureRank({ architecture })).toBe(rank);
  });

  it('keeps list order on equal scores and counts preferred as one point', () => {
    const first = { version: '1', formats: ['VST3'], hasDownload: true };
    const second = { version: '2', formats: ['VST3'], hasDownload: true };
    expect(selectBestVersion([first, second], ['VST3', 'CLAP', 'VST2'])).toBe(first);
    const preferred = { ...second, preferred: true };
    expect(selectBestVersion([first, preferred], ['VST3', 'CLAP', 'VST2'])).toBe(preferred);
    expect(selectBestVersion([], ['VST3'])).toBeNull();
  });

  it('prefers an automatic download over a guided one whatever the formats', () => {
    const guided: ManifestVersion = {
      installSupport: 'guided',
      hasDownload: true,
      formats: ['VST3'],
      architecture: ['x64'],
      packageHealth: { status: 'verified' },
      preferred: true,
    };
    const automatic: ManifestVersion = { installSupport: 'automatic', hasDownload: true, formats: ['VST2'], architecture: ['x86'] };
    expect(selectBestVersion([guided, automatic], ['VST3', 'CLAP', 'VST2'])).toBe(automatic);
  });

  it('scores by the first priority format the version offers, with the plug-in formats as fallback', () => {
    const clap = { hasDownload: true, formats: ['CLAP'] };
    const bare = { hasDownload: true };
    expect(selectBestVersion([clap, bare], ['VST3', 'CLAP', 'VST2'], ['VST3'])).toBe(bare);
    expect(selectBestVersion([clap, bare], ['CLAP', 'VST3', 'VST2'], ['VST3'])).toBe(clap);
  });

  it('answers a listing\'s best version for the priority asked, also through its reactive copy', () => {
    const clap = { hasDownload: true, formats: ['CLAP'] };
    const bare = { hasDownload: true };
    const listing = { versions: [clap, bare], formats: ['VST3'] };
    const cases: [readonly unknown[], object][] = [
      [['VST3', 'CLAP', 'VST2'], bare],
      [['CLAP', 'VST3', 'VST2'], clap],
      [['VST3', 'CLAP', 'VST2'], bare],
    ];
    for (const [priority, best] of cases) {
      expect(listingBestVersion(listing, priority)).toBe(best);
      expect(listingBestVersion(reactive(listing), priority)).toBe(best);
    }
    expect(listingBestVersion({ versions: 'none' }, ['VST3'])).toBeNull();
  });

  it('takes version formats from evidence, then recipe and formats, then the fallback', () => {
    expect(versionFormats(withEvidence(['P/x.vst3/Contents/x86_64-win/x.vst3']), ['VST2'])).toEqual(['VST3']);
    expect(versionFormats({ recipe: { destinationFormat: 'vst2' }, formats: ['CLAP', 'VST2', 'junk'] })).toEqual(['VST2', 'CLAP']);
    expect(versionFormats({ formats: [] }, ['Clap', 'Custom'])).toEqual(['CLAP']);
  });
});

describe('version identity', () => {
  const legacy: ManifestVersion = {
    version: '1.0',
    formats: ['VST3'],
    architecture: ['x64'],
    downloadUrl: 'https://a.test/p.zip',
    downloadSource: { type: 'plugins4free', pageUrl: 'https://p.test/x', pluginId: '7', fileName: 'p.zip' },
  };

  it.each([
    [{ releaseId: 'r1', packageId: 'p1' }, 'release:r1'],
    [{ packageId: 'p1' }, 'package:p1'],
    [{}, 'legacy:{"version":"unknown","formats":[],"architecture":[],"downloadUrl":"","fallbackDownloadUrl":"","source":[]}'],
  ] as [ManifestVersion, string][])('versionKey(%j)', (version, key) => {
    expect(versionKey(version)).toBe(key);
  });

  it('keeps a legacy key while the identifying fields stay, ignoring the page URL of the source', () => {
    const key = versionKey(legacy);
    expect(versionKey({ ...legacy, sha256: SHA, downloadSource: { ...legacy.downloadSource!, pageUrl: 'https://p.test/y' } })).toBe(key);
    for (const change of [
      { version: '1.1' },
      { formats: ['CLAP'] },
      { architecture: ['x86'] },
      { downloadUrl: 'https://a.test/q.zip' },
      { fallbackDownloadUrl: 'https://b.test/p.zip' },
      { downloadSource: { ...legacy.downloadSource!, fileName: 'q.zip' } },
    ]) {
      expect(versionKey({ ...legacy, ...change })).not.toBe(key);
    }
  });

  it.each([
    [{ version: '1.2', formats: ['VST3', 'CLAP'], architecture: ['x64', 'unknown'] }, 'v1.2 · VST3 + CLAP · x64'],
    [{ version: 'unknown', architecture: ['unknown'] }, 'Version not specified · Format not specified'],
    [{}, 'Version not specified · Format not specified'],
  ] as [ManifestVersion, string][])('versionLabel(%j)', (version, label) => {
    expect(versionLabel(version)).toBe(label);
  });

  it('matches a held version by release, package, key, version text, or the best version', () => {
    const priority = ['VST3', 'CLAP', 'VST2'];
    const a = { releaseId: 'r1', packageId: 'p1', version: '1.0', formats: ['VST3'], hasDownload: true };
    const b = { releaseId: 'r2', packageId: 'p2', version: '2.0', formats: ['VST3'], hasDownload: true, preferred: true };
    const fresh = [a, b];
    expect(matchManifestVersion(fresh, { releaseId: 'r1' }, [], priority)).toBe(a);
    expect(matchManifestVersion(fresh, { releaseId: 'gone', packageId: 'p1' }, [], priority)).toBeNull();
    expect(matchManifestVersion(fresh, { packageId: 'p2' }, [], priority)).toBe(b);
    expect(matchManifestVersion(fresh, { hasDownload: true, version: '1.0' }, [], priority)).toBe(b);
    const legacyFresh = [{ ...legacy }, { ...legacy, version: '2.0', downloadUrl: 'https://a.test/2.zip' }];
    expect(matchManifestVersion(legacyFresh, legacy, [], priority)).toBe(legacyFresh[0]);
    expect(matchManifestVersion(legacyFresh, { ...legacy, version: '2.0' }, [], priority)).toBe(legacyFresh[1]);
    expect(matchManifestVersion(legacyFresh, { version: '3.0' }, [], priority)).toBe(legacyFresh[0]);
  });

  it('fingerprints the package, not its review state, with absent members left out', () => {
    const version = approved({ releaseId: 'r', formats: ['VST3'] });
    expect(approvalFingerprint(version)).toBe(
      approvalFingerprint({ ...version, packageHealth: { status: 'quarantined', automaticInstallAllowed: false } }),
    );
    expect(approvalFingerprint({ ...version, sha256: OTHER_SHA })).not.toBe(approvalFingerprint(version));
    expect(approvalFingerprint({ version: '1', formats: null })).toBe('{"version":"1","architecture":[],"formats":[]}');
    expect(approvalFingerprint({ sha256: SHA, releaseId: 'r', localBackupAllowed: false })).toBe(
      `{"releaseId":"r","architecture":[],"formats":[],"localBackupAllowed":false,"sha256":"${SHA}"}`,
    );
  });

  it.each([
    ['no version takes the first valid plug-in format', null, ['junk', 'clap'], ['VST3', 'CLAP', 'VST2'], 'CLAP'],
    ['a recipe with entries decides', { recipe: { destinationFormat: 'VST2', entries: [{ path: 'a.dll' }] }, formats: ['VST3'] }, [], ['VST3', 'CLAP', 'VST2'], 'VST2'],
    ['a recipe without entries does not', { recipe: { destinationFormat: 'VST2', entries: [] }, formats: ['VST3'] }, [], ['VST3', 'CLAP', 'VST2'], 'VST3'],
    ['the priority decides among the version formats', { formats: ['VST2', 'CLAP'] }, [], ['CLAP', 'VST3', 'VST2'], 'CLAP'],
    ['nothing known', { formats: [] }, [], ['VST3'], null],
  ] as [string, ManifestVersion | null, string[], string[], string | null][])('queue destination: %s', (_, version, plugin, priority, expected) => {
    expect(queueDestinationFormat(version, plugin, priority)).toBe(expected);
  });
});

describe('approval', () => {
  it.each([
    ['approved', approved(), SHA],
    ['trimmed and lower-cased', approved({ sha256: `  ${SHA.toUpperCase()} ` }), SHA],
    ['short digest', approved({ sha256: 'ab' }), null],
    ['guided', approved({ installSupport: 'guided' }), null],
    ['not a zip', approved({ packageKind: 'exe' }), null],
    ['quarantined', approved({ packageHealth: { status: 'quarantined', automaticInstallAllowed: true } }), null],
    ['automatic install not confirmed', approved({ packageHealth: { status: 'verified' } }), null],
  ] as [string, ManifestVersion, string | null][])('approvedPin: %s', (_, version, pin) => {
    expect(approvedPin(version)).toBe(pin);
  });

  it.each([
    ['pin and URL', approved(), true],
    ['pin and source', approved({ downloadUrl: null, downloadSource: { type: 'plugins4free', pageUrl: 'x', pluginId: '1', fileName: 'a.zip' } }), true],
    ['pin and local backup only', approved({ downloadUrl: null, localBackupAllowed: true }), true],
    ['pin alone', approved({ downloadUrl: null }), false],
    ['summary download flag is not a reviewed download', approved({ downloadUrl: null, hasDownload: true }), false],
    ['no pin', approved({ sha256: null, localBackupAllowed: true }), false],
  ] as [string, ManifestVersion, boolean][])('canStageApprovedPackage: %s', (_, version, expected) => {
    expect(canStageApprovedPackage(version)).toBe(expected);
  });

  it('chooses the backup version that fits the scanned entries', () => {
    const x64Vst3 = approved({ releaseId: 'a', formats: ['VST3'], architecture: ['x64'] });
    const x86Vst2 = approved({ releaseId: 'b', formats: ['VST2'], architecture: ['x86'] });
    const unapproved = { releaseId: 'c', formats: ['VST2'], hasDownload: true, installSupport: 'automatic' };
    const versions = [x64Vst3, x86Vst2, unapproved];
    const priority = ['VST3', 'CLAP', 'VST2'];
    expect(backupVersionForEntries(versions, [{ format: 'Vst2', architecture: 'X86' }], priority)).toBe(x86Vst2);
    expect(backupVersionForEntries(versions, [{ format: 'Vst2', architecture: 'Unknown' }], priority)).toBe(x86Vst2);
    expect(backupVersionForEntries(versions, [{ format: 'Vst2', architecture: 'X64' }], priority)).toBeNull();
    expect(backupVersionForEntries(versions, [{ format: 'Unknown', architecture: 'X64' }], priority)).toBe(x64Vst3);
  });

  it('notices another release of the same plug-in', () => {
    const entries = [
      { format: 'Vst3', architecture: 'X64', catalog_id: 'p', release_id: 'r1' },
      { format: 'Vst3', architecture: 'X64', catalog_id: 'q', release_id: 'r9' },
    ];
    expect(differentReleaseInstalled(entries, 'p', 'r2')).toBe(true);
    expect(differentReleaseInstalled(entries, 'p', 'r1')).toBe(false);
    expect(differentReleaseInstalled(entries, 'p', '')).toBe(false);
    expect(differentReleaseInstalled([{ format: 'Vst3', architecture: 'X64', catalog_id: 'p', release_id: '' }], 'p', 'r2')).toBe(false);
  });
});

describe('archive evidence', () => {
  it.each([
    ['a DLL and a digest', { sha256: SHA, archiveEntries: ['Win64\\Plugin.dll'] }, true],
    ['a bundle folder', { sha256: SHA.toUpperCase(), archiveEntries: ['Plugin.vst3/Contents/'] }, true],
    ['an installer', { sha256: SHA, archiveEntries: ['Plugin.dll', 'setup.EXE'] }, false],
    ['an absolute path', { sha256: SHA, archiveEntries: ['/Plugin.dll'] }, false],
    ['a drive path', { sha256: SHA, archiveEntries: ['C:\\Plugin.dll'] }, false],
    ['a parent segment', { sha256: SHA, archiveEntries: ['a/../Plugin.dll'] }, false],
    ['no module', { sha256: SHA, archiveEntries: ['readme.txt'] }, false],
    ['a short digest', { sha256: 'abc', archiveEntries: ['Plugin.dll'] }, false],
    ['no entry list', { sha256: SHA }, false],
  ])('evidenceIsSafe: %s', (_, evidence, safe) => {
    expect(evidenceIsSafe(evidence)).toBe(safe);
  });
  it('evidenceIsSafe without evidence', () => {
    expect(evidenceIsSafe(null)).toBe(false);
  });

  it.each([
    [['Plugin.vst3/Contents/x86_64-win/Plugin.vst3'], [], ['VST3']],
    [['Plugin.vst3/Contents/x86_64-win/Plugin.vst3'], ['x64'], ['VST3']],
    [['Plugin.vst3/Contents/x86_64-win/Plugin.vst3'], ['arm64'], []],
    [['Plugin.vst3/Contents/arm64ec-win/Plugin.vst3'], ['arm64', 'unknown'], ['VST3']],
    [['Plugin.vst3/Contents/Resources/x.vst3'], [], []],
    [['Plugin.vst3/Contents/x86_64-win/Plugin.vst3/extra'], [], []],
    [['Plugin.clap/Contents/x86_64-win/Plugin.vst3'], [], []],
    [['Vendor/Plugin.clap'], [], ['CLAP']],
    [['__MACOSX/Plugin.clap', 'Mac/Plugin.clap', 'macOS-arm/Plugin.clap', 'plugin-linux/Plugin.clap', 'OSX/Plugin.clap'], [], []],
    [['Machine/Plugin.clap'], [], ['CLAP']],
    [['Win64/._Plugin.clap'], [], []],
    [['Win64/VST2/Plugin.dll'], [], ['VST2']],
    [['Win64/Plugin.dll'], [], []],
    [['Win64/Plugin_VST 2.dll', 'b/x.clap', 'c/y.vst3'], [], ['VST2', 'CLAP', 'VST3']],
    [['Win64/vst24sdk/Plugin.dll'], [], []],
    [['Plugin.clap', 'Setup.msi'], [], []],
    [['Plugin.clap', '../Plugin.dll'], [], []],
  ] as [string[], string[], string[]][])('detectArchiveFormats(%j, %j) is %j', (paths, architectures, formats) => {
    expect(detectArchiveFormats(paths, architectures)).toEqual(formats);
  });

  it('reads evidence formats only for an approved automatic ZIP whose evidence is its own package', () => {
    const entries = ['Plugin.vst3/Contents/x86_64-win/Plugin.vst3'];
    expect(evidenceFormats(withEvidence(entries))).toEqual(['VST3']);
    expect(evidenceFormats(withEvidence(entries, { sha256: OTHER_SHA }))).toEqual([]);
    expect(evidenceFormats(withEvidence(entries, { recipe: { destinationFormat: 'VST3', entries: [] } }))).toEqual([]);
    expect(evidenceFormats(withEvidence(entries, { installSupport: 'guided' }))).toEqual([]);
    expect(evidenceFormats(withEvidence([...entries, 'setup.exe']))).toEqual([]);
    // An installer in the evidence leaves the version's own formats in charge.
    expect(versionFormats(withEvidence([...entries, 'setup.exe']))).toEqual(['CLAP']);
    expect(evidenceFormats(withEvidence([...entries, 42 as unknown as string]))).toEqual([]);
  });

  it.each([
    ['a recipe wins', { recipe: { entries: [{ path: 'A/B.dll' }, { path: 'c.mse' }] } }, ['A/B.dll', 'c.mse']],
    ['plug-in files then companions', withEvidence(['Read me.txt', 'x64/Synth.dll', 'x64/Synth.mse', 'x64/Synth.instruments/a.bin', 'x64/Synth.dll', 'x64/Fx.clap', 'setup.exe']), ['x64/Synth.dll', 'x64/Fx.clap', 'x64/Synth.mse', 'x64/Synth.instruments/a.bin']],
    ['any VST3 path empties it', withEvidence(['a.clap', 'b.vst3/Contents/x86_64-win/b.vst3']), []],
    ['no CLAP or VST2 file', withEvidence(['readme.txt', 'x.mse']), []],
    ['not a ZIP', { packageKind: 'exe', artifactEvidence: { fileKind: 'zip', archiveEntries: ['a.dll'] } }, []],
    ['evidence of another kind', { packageKind: 'zip', artifactEvidence: { fileKind: 'rar', archiveEntries: ['a.dll'] } }, []],
    ['unsafe entries are left out', withEvidence(['../evil.dll', 'ok.dll']), ['ok.dll']],
  ] as [string, ManifestVersion, string[]][])('recipePaths: %s', (_, version, paths) => {
    expect(recipePaths(version)).toEqual(paths);
  });

  it.each([
    ['A\\.\\B//C.DLL', 'a/b/c.dll'],
    ['\\A\\B', '/a/b'],
    ['/Root/x', '/root/x'],
    ['Plugin.vst3/', 'plugin.vst3'],
  ])('normalizeArchivePath(%j) is %j', (path, normalized) => {
    expect(normalizeArchivePath(path)).toBe(normalized);
  });

  it.each([
    ['A.vst3/Contents/x86_64-win/A.vst3', 'VST3'],
    ['Bundle.clap/inner.dll', 'CLAP'],
    ['x64/A.DLL', 'VST2'],
    ['docs/readme.txt', null],
  ])('pathFormat(%j) is %j', (path, format) => {
    expect(pathFormat(path)).toBe(format);
  });
});

function inspection(extra: Partial<ArchiveInspection> = {}): ArchiveInspection {
  return {
    archive_path: '/staging/p.zip',
    entries: [],
    primary_candidates: [],
    companion_candidates: [],
    installer_candidates: [],
    unsafe_paths: [],
    selected_paths: [],
    total_uncompressed_size: 0,
    status: 'ready-for-plan',
    ...extra,
  };
}

function entry(archive_path: string, role: string, extra: { safe?: boolean; is_directory?: boolean } = {}) {
  return { archive_path, size: 1, is_directory: false, role, safe: true, ...extra };
}

describe('inspection results', () => {
  it('finds plug-in roots only in a ready archive, filtered by the selection', () => {
    const ready = inspection({ primary_candidates: ['Synth.vst3/', 'x64/Synth.dll', 'readme.txt', 'Fx.clap'] });
    expect(pluginRoots(ready)).toEqual([
      { root: 'synth.vst3', format: 'VST3', bundle: true },
      { root: 'x64/synth.dll', format: 'VST2', bundle: false },
      { root: 'fx.clap', format: 'CLAP', bundle: false },
    ]);
    expect(pluginRoots({ ...ready, status: 'needs-review' })).toEqual([]);
    expect(pluginRoots({ ...ready, installer_candidates: ['setup.exe'] })).toEqual([]);
    expect(pluginRoots({ ...ready, unsafe_paths: ['../x'] })).toEqual([]);
    expect(pluginRoots({ ...ready, selected_paths: ['Synth.vst3/Contents/x86_64-win/Synth.vst3', 'FX.CLAP'] })).toEqual([
      { root: 'synth.vst3', format: 'VST3', bundle: true },
      { root: 'fx.clap', format: 'CLAP', bundle: false },
    ]);
  });

  it.each([
    ['synth.vst3/Contents/x86_64-win/Synth.vst3', { root: 'synth.vst3', format: 'VST3', bundle: true }, true],
    ['synth.vst3/Contents/Resources/Synth.vst3', { root: 'synth.vst3', format: 'VST3', bundle: true }, false],
    ['synth.vst3/Contents/x86_64-win/Synth.dll', { root: 'synth.vst3', format: 'VST3', bundle: true }, false],
    ['fx.clap/any/file', { root: 'fx.clap', format: 'CLAP', bundle: true }, true],
    ['x64/Synth.dll', { root: 'x64/synth.dll', format: 'VST2', bundle: false }, true],
    ['x64/Synth.dll/x', { root: 'x64/synth.dll', format: 'VST2', bundle: false }, false],
  ] as const)('isPluginModule(%j)', (path, root, expected) => {
    expect(isPluginModule(path, { ...root })).toBe(expected);
  });

  it('chooses the destination format by preference, priority, then archive order', () => {
    const both = inspection({ primary_candidates: ['a.clap', 'b/x.dll'] });
    expect(chooseDestinationFormat(both, 'VST2', ['VST3', 'CLAP', 'VST2'])).toBe('VST2');
    expect(chooseDestinationFormat(both, 'VST3', ['VST3', 'VST2', 'CLAP'])).toBe('VST2');
    expect(chooseDestinationFormat(inspection(), 'VST3', ['VST3'])).toBeNull();
  });

  const mixed = inspection({
    primary_candidates: ['Synth.vst3/', 'VST2/Synth.dll', 'Fx.clap'],
    entries: [
      entry('Synth.vst3/Contents/x86_64-win/Synth.vst3', 'primary-plugin'),
      entry('Synth.vst3/Contents/Resources/moduleinfo.json', 'companion-content'),
      entry('VST2/Synth.dll', 'primary-plugin'),
      entry('VST2/Synth presets/a.fxp', 'companion-content'),
      entry('Synth.mse', 'companion-content'),
      entry('Fx.clap', 'primary-plugin'),
      entry('Fx.instruments/pad.bin', 'companion-content'),
      entry('Manual.pdf', 'documentation-or-resource'),
      entry('Shared/sample.wav', 'companion-content'),
      entry('Unsafe/file.bin', 'companion-content', { safe: false }),
    ],
  });
  const extracted = [
    'Synth.vst3/Contents/x86_64-win/Synth.vst3',
    'Synth.vst3/Contents/Resources/moduleinfo.json',
    'VST2/Synth.dll',
    'VST2/Synth presets/a.fxp',
    'Synth.mse',
    'Fx.clap',
    'Fx.instruments/pad.bin',
    'Manual.pdf',
    'Shared/sample.wav',
    'Unsafe/file.bin',
    'Not/indexed.bin',
  ];

  it.each([
    ['VST3', ['Synth.vst3/Contents/x86_64-win/Synth.vst3', 'Synth.vst3/Contents/Resources/moduleinfo.json', 'Synth.mse']],
    ['VST2', ['VST2/Synth.dll', 'VST2/Synth presets/a.fxp']],
    ['CLAP', ['Fx.clap', 'Fx.instruments/pad.bin']],
  ] as const)('filesForFormat keeps only the files of %s when other roots exist', (format, files) => {
    expect(filesForFormat(mixed, extracted, format)).toEqual(files);
  });

  it('keeps every companion of a single-format archive and follows a selection', () => {
    const single = inspection({
      primary_candidates: ['Fx.clap'],
      entries: [entry('Fx.clap', 'primary-plugin'), entry('Shared/sample.wav', 'companion-content'), entry('Manual.pdf', 'documentation-or-resource')],
    });
    expect(filesForFormat(single, ['Fx.clap', 'Shared/sample.wav', 'Manual.pdf'], 'CLAP')).toEqual(['Fx.clap', 'Shared/sample.wav']);
    expect(filesForFormat({ ...single, selected_paths: ['fx.clap', 'manual.pdf'] }, ['Fx.clap', 'Shared/sample.wav', 'Manual.pdf'], 'CLAP')).toEqual([
      'Fx.clap',
      'Manual.pdf',
    ]);
    expect(filesForFormat(null, ['Fx.clap'], 'CLAP')).toEqual([]);
    expect(filesForFormat(single, ['Fx.clap'], 'VST3')).toEqual([]);
  });

  it('gives nothing when only companions were kept, and counts only the architecture module of a VST3 bundle', () => {
    const bundle = inspection({
      primary_candidates: ['Synth.vst3/'],
      entries: [entry('Synth.vst3/Contents/Resources/Synth.vst3', 'primary-plugin'), entry('Synth.vst3/Contents/Resources/a.json', 'companion-content')],
    });
    expect(filesForFormat(bundle, ['Synth.vst3/Contents/Resources/Synth.vst3', 'Synth.vst3/Contents/Resources/a.json'], 'VST3')).toEqual([]);
  });
});

function verification(items: { path: string; exists?: boolean; matches?: boolean | null }[], extra: Partial<InstallationVerification> = {}): InstallationVerification {
  return {
    items: items.map((item) => ({ relative_path: item.path, exists: item.exists ?? true, size: 1, sha256: SHA, matches_source: item.matches === undefined ? true : item.matches })),
    missing_count: 0,
    mismatched_count: 0,
    status: 'verified',
    ...extra,
  };
}

describe('verification and install events', () => {
  it.each([
    ['all verified', verification([{ path: 'a' }]), true],
    ['mismatch count absent', verification([{ path: 'a' }], { mismatched_count: undefined }), true],
    ['no items', verification([]), false],
    ['a missing count', verification([{ path: 'a' }], { missing_count: 1 }), false],
    ['a mismatch count', verification([{ path: 'a' }], { mismatched_count: 1 }), false],
    ['another status', verification([{ path: 'a' }], { status: 'content-mismatch' }), false],
    ['an item not compared', verification([{ path: 'a', matches: null }]), false],
    ['an item missing', verification([{ path: 'a', exists: false }]), false],
  ] as [string, InstallationVerification, boolean][])('isFullyVerified: %s', (_, value, expected) => {
    expect(isFullyVerified(value)).toBe(expected);
  });

  const execution = (id: string, copied: string[], status = 'completed') => ({ transaction_id: id, copied, skipped: [], backed_up: [], status });
  const candidates = ['Synth.vst3/', 'VST2/Synth.dll', 'readme.txt'];

  it('takes the smallest transaction that copied a verified module', () => {
    const results = [
      { execution: execution('f2', ['VST2/Synth.dll']), verification: verification([{ path: 'VST2\\synth.dll' }]) },
      { execution: execution('a1', ['Synth.vst3/Contents/x86_64-win/Synth.vst3']), verification: verification([{ path: 'Synth.vst3/Contents/x86_64-win/Synth.vst3' }]) },
      { execution: execution('00', ['readme.txt']), verification: verification([{ path: 'readme.txt' }]) },
    ];
    expect(installEventId(results, candidates)).toBe('a1');
    expect(installEventId(results.slice(2), candidates)).toBeNull();
    expect(installEventId([], candidates)).toBeNull();
  });

  it('gives none when any result failed, even if another copied a verified module', () => {
    const good = { execution: execution('a1', ['VST2/Synth.dll']), verification: verification([{ path: 'VST2/Synth.dll' }]) };
    const bad = { execution: execution('b2', ['x.txt']), verification: verification([{ path: 'x.txt', matches: false }]) };
    expect(installEventId([good, bad], candidates)).toBeNull();
    expect(installEventId([good, { ...bad, execution: execution('b2', [], 'failed'), verification: verification([{ path: 'x' }]) }], candidates)).toBeNull();
  });
});
