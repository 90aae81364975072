import { afterEach, describe, expect, it, vi } from 'vitest';
import { createAppState } from '../shell/appState';
import type { DestinationProfile } from '../base/hostRecords';
import {
  choicesWithCurrentFolders,
  conflictLine,
  conflictTotal,
  downloadFailureNotice,
  firstChoiceWithoutFolder,
  formatChoicesFor,
  needsAttention,
  pageVersion,
  plannedChoices,
  plannedFileCount,
  pluginFileCount,
  preparationFailureNotice,
  queueRowDetail,
  readySummary,
  showInstalledNotice,
  successNoticeMs,
  versionOptionLabel,
  type FormatChoice,
} from './installPage';
import type { InstallationPlan, PackageOutcomeCode } from './installPipeline';
import type { InstallQueueItem } from './installQueue';
import type { ArchiveInspection, CatalogManifest, InstallationVerification, ManifestVersion, PageFormat } from '../library/packageModel';

function inspection(primary: string[]): ArchiveInspection {
  return {
    archive_path: '/staging/p.zip',
    entries: [],
    primary_candidates: primary,
    companion_candidates: [],
    installer_candidates: [],
    unsafe_paths: [],
    selected_paths: [],
    total_uncompressed_size: 0,
    status: 'ready-for-plan',
  };
}

function folder(id: string, format: DestinationProfile['format'], preferred = false, enabled = true): DestinationProfile {
  return { id, name: id, format, path: `/plugins/${id}`, enabled, preferred_install: preferred };
}

function plan(files: number, conflicts = 0): InstallationPlan {
  return {
    source_root: '/x',
    destination_root: '/y',
    files: Array.from({ length: files }, (_, index) => ({
      relative_path: `f${index}`,
      source_path: '',
      destination_path: '',
      conflict: index < conflicts,
    })),
    conflict_count: conflicts,
    status: conflicts > 0 ? 'conflicts-require-review' : 'ready-for-confirmation',
  };
}

function choice(format: PageFormat, selected: boolean, path: string, files: number | null, conflicts = 0): FormatChoice {
  return { format, selected, path, profile: null, profiles: [], plan: files === null ? null : plan(files, conflicts) };
}

const both = inspection(['Delay.vst3/', 'Delay.clap']);
const priority: PageFormat[] = ['VST3', 'CLAP', 'VST2'];

describe('format choices', () => {
  it.each([
    {
      name: 'two formats, VST3 first: both offered, only VST3 selected',
      inspection: both,
      preferred: null,
      priority,
      profiles: [folder('v', 'Vst3', true), folder('c', 'Clap')],
      expected: [
        ['VST3', true, '/plugins/v'],
        ['CLAP', false, '/plugins/c'],
      ],
    },
    {
      name: 'the version’s own format wins over the priority',
      inspection: both,
      preferred: 'CLAP' as PageFormat,
      priority,
      profiles: [],
      expected: [
        ['VST3', false, ''],
        ['CLAP', true, ''],
      ],
    },
    {
      name: 'one format is always selected, even when the priority prefers another',
      inspection: inspection(['Delay.clap']),
      preferred: null,
      priority,
      profiles: [folder('c', 'Clap')],
      expected: [['CLAP', true, '/plugins/c']],
    },
    {
      name: 'several folders of a format: the preferred one, a disabled one never',
      inspection: inspection(['Delay.vst3/']),
      preferred: null,
      priority,
      profiles: [folder('a', 'Vst3'), folder('b', 'Vst3', true), folder('off', 'Vst3', true, false)],
      expected: [['VST3', true, '/plugins/b']],
    },
    {
      name: 'several folders and none preferred: no folder chosen yet',
      inspection: inspection(['Delay.vst3/']),
      preferred: null,
      priority,
      profiles: [folder('a', 'Vst3'), folder('b', 'Vst3')],
      expected: [['VST3', true, '']],
    },
    {
      name: 'an inspection not ready for a plan offers nothing',
      inspection: { ...both, status: 'needs-review' },
      preferred: null,
      priority,
      profiles: [],
      expected: [],
    },
  ])('$name', ({ inspection: given, preferred, priority: order, profiles, expected }) => {
    const choices = formatChoicesFor(given, preferred, order, profiles);
    expect(choices.map((c) => [c.format, c.selected, c.path])).toEqual(expected);
    expect(choices.every((c) => c.plan === null)).toBe(true);
  });

  it('keeps the profiles of each format for the saved-folder list', () => {
    const choices = formatChoicesFor(both, null, priority, [folder('a', 'Vst3'), folder('b', 'Vst3'), folder('c', 'Clap')]);
    expect(choices.map((c) => c.profiles.map((p) => p.id))).toEqual([['a', 'b'], ['c']]);
  });
});

describe('choices after a folder change', () => {
  const folder = (id: string, path: string, preferred = true, format: DestinationProfile['format'] = 'Vst3'): DestinationProfile => ({
    id,
    name: id,
    format,
    path,
    enabled: true,
    preferred_install: preferred,
  });
  const plan = { destination_root: '/old/VST3' } as unknown as InstallationPlan;
  const chosen = (path: string, profile: DestinationProfile | null, format: PageFormat = 'VST3'): FormatChoice => ({
    format,
    path,
    profile,
    profiles: profile ? [profile] : [],
    selected: true,
    plan: path ? plan : null,
  });
  const old = folder('vst3', '/old/VST3');

  it.each<[string, FormatChoice, DestinationProfile[], { path: string; profileId: string | null; planned: boolean } | 'same']>([
    ['the folder is where it was', chosen('/old/VST3', old), [old], 'same'],
    ['the same folder written another way', chosen('/old/VST3', old), [folder('vst3', '/OLD/vst3/')], 'same'],
    ['a choice without a folder is left to the user', chosen('', null), [folder('vst3-2', '/new/VST3')], 'same'],
    ['moved: the same profile at its new place', chosen('/old/VST3', old), [folder('vst3', '/new/VST3')], { path: '/new/VST3', profileId: 'vst3', planned: false }],
    [
      'replaced: the preferred folder of the format',
      chosen('/old/VST3', old),
      [folder('clap', '/new/CLAP', true, 'Clap'), folder('vst3-2', '/new/VST3')],
      { path: '/new/VST3', profileId: 'vst3-2', planned: false },
    ],
    ['no folder of the format left', chosen('/old/VST3', old), [folder('clap', '/x', true, 'Clap')], { path: '', profileId: null, planned: false }],
    ['disconnected', chosen('/old/VST3', old), [{ ...old, enabled: false }], { path: '', profileId: null, planned: false }],
  ])('%s', (_name, choice, connected, expected) => {
    const result = choicesWithCurrentFolders([choice], connected);
    if (expected === 'same') {
      expect(result).toEqual({ choices: [choice], changed: false });
      return;
    }
    expect(result.changed).toBe(true);
    const [next] = result.choices;
    expect({ path: next?.path, profileId: next?.profile?.id ?? null, planned: next?.plan !== null }).toEqual(expected);
    expect(next?.selected).toBe(true);
  });
});

describe('derived counts of the choices', () => {
  it.each([
    {
      name: 'only selected plans count',
      choices: [choice('VST3', true, '/a', 3, 1), choice('CLAP', false, '/b', 5, 2)],
      planned: ['VST3'],
      files: 3,
      conflicts: 1,
      missing: null,
    },
    {
      name: 'a selected choice without a folder is the first missing one',
      choices: [choice('VST3', true, '/a', 2, 0), choice('CLAP', true, '  ', null)],
      planned: ['VST3'],
      files: 2,
      conflicts: 0,
      missing: 'CLAP',
    },
    {
      name: 'two planned formats add up',
      choices: [choice('VST3', true, '/a', 2, 2), choice('CLAP', true, '/b', 1, 1)],
      planned: ['VST3', 'CLAP'],
      files: 3,
      conflicts: 3,
      missing: null,
    },
  ])('$name', ({ choices, planned, files, conflicts, missing }) => {
    expect(plannedChoices(choices).map((c) => c.format)).toEqual(planned);
    expect(plannedFileCount(choices)).toBe(files);
    expect(conflictTotal(choices)).toBe(conflicts);
    expect(firstChoiceWithoutFolder(choices)?.format ?? null).toBe(missing);
  });

  it('needs attention when any result is not fully verified', () => {
    const verified: InstallationVerification = {
      items: [{ relative_path: 'a', exists: true, size: 1, sha256: 'x', matches_source: true }],
      missing_count: 0,
      mismatched_count: 0,
      status: 'verified',
    };
    const mismatched = { ...verified, items: [{ ...verified.items[0]!, matches_source: false }] };
    const execution = { transaction_id: 't', copied: ['a'], skipped: [], backed_up: [], status: 'completed' };
    expect(needsAttention([{ format: 'VST3', execution, verification: verified }])).toBe(false);
    expect(
      needsAttention([
        { format: 'VST3', execution, verification: verified },
        { format: 'CLAP', execution, verification: mismatched },
      ]),
    ).toBe(true);
  });
});

describe('labels', () => {
  it.each([
    [conflictLine(1), '1 file from this package already exists in this folder'],
    [conflictLine(4), '4 files from this package already exist in this folder'],
    [pluginFileCount(1), '1 plugin file'],
    [pluginFileCount(0), '0 plugin files'],
    [readySummary(1), '1 plugin ready to continue'],
    [readySummary(3), '3 plugins ready to continue'],
  ])('%s', (actual, expected) => {
    expect(actual).toBe(expected);
  });

  it.each([
    { name: 'folder name and files', item: { destination: folder('VST3', 'Vst3'), plan: plan(2) }, expected: 'VST3 · 2 files' },
    { name: 'conflicts are counted', item: { destination: folder('Mine', 'Vst3'), plan: plan(1, 1) }, expected: 'Mine · 1 file · 1 existing file' },
    { name: 'without a folder, the format', item: { destinationFormat: 'CLAP', plan: plan(3, 2) }, expected: 'CLAP · 3 files · 2 existing files' },
  ])('ready row: $name', ({ item, expected }) => {
    expect(queueRowDetail(item as unknown as InstallQueueItem)).toBe(expected);
  });

  const vst3: ManifestVersion = { releaseId: 'r1', version: '1.0.0', formats: ['VST3'], architecture: ['x64'], installSupport: 'automatic', downloadUrl: 'https://x/1.zip' };
  const clap: ManifestVersion = { releaseId: 'r2', version: '1.0.0', formats: ['CLAP'], architecture: ['x64'], installSupport: 'automatic', downloadUrl: 'https://x/2.zip' };
  const manifest: CatalogManifest = { pluginId: 'p', slug: 'p', name: 'P', formats: ['VST3', 'CLAP'], versions: [clap, vst3] };

  it('marks the best version for the current priority', () => {
    expect(manifest.versions.map((version) => versionOptionLabel(manifest, version, priority))).toEqual([
      'v1.0.0 · CLAP · x64',
      'v1.0.0 · VST3 · x64 · Best match',
    ]);
    expect(versionOptionLabel(manifest, clap, ['CLAP', 'VST3', 'VST2'])).toBe('v1.0.0 · CLAP · x64 · Best match');
  });

  it('selects the version of the key, else the best one', () => {
    expect(pageVersion(manifest, 'release:r2', priority)).toBe(clap);
    expect(pageVersion(manifest, '', priority)).toBe(vst3);
    expect(pageVersion(manifest, 'release:gone', priority)).toBe(vst3);
    expect(pageVersion(null, 'release:r2', priority)).toBeNull();
  });
});

describe('notices of a stopped preparation', () => {
  it.each([
    ['hash-mismatch', 'SHA-256 mismatch: x', 'Download blocked', 'The downloaded file did not match the reviewed package.', false],
    ['offline', 'anything', 'Couldn’t download the package', 'You’re offline. Reconnect to the internet and try again.', true],
    ['source-timeout', 'SOURCE_TIMEOUT: slow', 'Couldn’t download the package', 'The download source is temporarily unavailable. Try again later.', true],
    ['source-unavailable', 'Download returned HTTP 503', 'Couldn’t download the package', 'The download source is temporarily unavailable. Try again later.', true],
    ['download-failed', 'SOURCE_INTERRUPTED:   the stream broke', 'Couldn’t download the package', 'the stream broke', true],
  ] as [PackageOutcomeCode, string, string, string, boolean][])('download %s', (code, text, title, message, retry) => {
    expect(downloadFailureNotice(code, text)).toEqual({ title, message, retry });
  });

  it.each([
    ['unsafe-archive', 'Download blocked', false],
    ['unrecognized-package', 'Package needs review', false],
    ['package-preparation-failed', 'Couldn’t prepare the package', true],
  ] as [PackageOutcomeCode, string, boolean][])('later stage %s', (code, title, retry) => {
    const notice = preparationFailureNotice(code);
    expect([notice.title, notice.retry]).toEqual([title, retry]);
  });

  it('writes the safety limit sentence with the possessive mended', () => {
    expect(preparationFailureNotice('unsafe-archive').message).toBe('The ZIP exceeds Kestrelbloom’s safety limits for compressed files.');
  });
});

describe('the success notice', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  const listing = { id: 'vintage-delay', name: 'Vintage Delay' };

  it('goes after six seconds on the page clock', () => {
    vi.useFakeTimers();
    const app = createAppState();
    app.shell.view = 'install';
    showInstalledNotice(app, listing);
    expect(app.installPage.installStatus).toEqual({
      pluginId: 'vintage-delay',
      pluginName: 'Vintage Delay',
      state: 'installed',
      message: 'Vintage Delay installed successfully.',
    });
    expect(app.discoverShelves.pendingAnchorId).toBe('vintage-delay');
    vi.advanceTimersByTime(successNoticeMs - 1);
    expect(app.installPage.installStatus).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(app.installPage.installStatus).toBeNull();
  });

  it('stays when a newer status replaced it', () => {
    vi.useFakeTimers();
    const app = createAppState();
    showInstalledNotice(app, listing);
    const newer = { pluginId: 'glass-reverb', pluginName: 'Glass Reverb', state: 'installing' as const, message: 'Installing and verifying files' };
    app.installPage.installStatus = newer;
    vi.advanceTimersByTime(successNoticeMs);
    expect(app.installPage.installStatus).toEqual(newer);
    expect(app.discoverShelves.pendingAnchorId).toBeNull();
  });
});
