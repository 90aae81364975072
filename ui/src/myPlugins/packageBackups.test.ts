import { describe, expect, it } from 'vitest';
import type { InstallationRecord } from '../base/hostRecords';
import {
  backupFailureLine,
  isRestorableVersion,
  managedRecordsOf,
  removalConfirmationText,
  savedPackagesLine,
} from './packageBackups';
import type { ManifestVersion } from '../library/packageModel';

const PIN = 'ab'.repeat(32);

function restorable(change: (version: ManifestVersion & Record<string, unknown>) => void = () => undefined): ManifestVersion {
  const version: ManifestVersion & Record<string, unknown> = {
    version: '1.0.0',
    installSupport: 'automatic',
    packageKind: 'zip',
    sha256: ` ${PIN.toUpperCase()} `,
    downloadUrl: 'https://packages.example.test/delay.zip',
    packageHealth: { status: 'verified', automaticInstallAllowed: true },
    artifactEvidence: {
      sha256: PIN,
      fileKind: 'zip',
      size: 1024,
      inspectedAt: '2026-11-02T10:00:00.000Z',
      archiveEntries: ['Delay.vst3/Contents/x86_64-win/Delay.vst3'],
    },
  };
  change(version);
  return version;
}

function evidence(version: ManifestVersion): Record<string, unknown> {
  return version.artifactEvidence as Record<string, unknown>;
}

describe('isRestorableVersion', () => {
  it.each<[string, (version: ManifestVersion & Record<string, unknown>) => void, boolean]>([
    ['a verified automatic ZIP with safe evidence', () => undefined, true],
    ['evidence of exactly 2 GiB', (v) => (evidence(v).size = 2_147_483_648), true],
    ['evidence one byte over 2 GiB', (v) => (evidence(v).size = 2_147_483_649), false],
    ['a size of zero', (v) => (evidence(v).size = 0), false],
    ['a fractional size', (v) => (evidence(v).size = 10.5), false],
    ['a size as text', (v) => (evidence(v).size = '1024'), false],
    ['no evidence', (v) => (v.artifactEvidence = null), false],
    ['evidence of another file kind', (v) => (evidence(v).fileKind = 'exe'), false],
    ['an inspection date that does not parse', (v) => (evidence(v).inspectedAt = 'yesterday'), false],
    ['archive entries that are not all texts', (v) => (evidence(v).archiveEntries = ['Delay.vst3', 7]), false],
    ['an installer inside the archive', (v) => (evidence(v).archiveEntries = ['Delay.vst3', 'setup.exe']), false],
    ['an archive without a plug-in module', (v) => (evidence(v).archiveEntries = ['readme.txt']), false],
    ['guided support', (v) => (v.installSupport = 'guided'), false],
    ['another package kind', (v) => (v.packageKind = 'installer'), false],
    ['a review that is not verified', (v) => (v.packageHealth = { status: 'pending', automaticInstallAllowed: true }), false],
    ['automatic install not allowed', (v) => (v.packageHealth = { status: 'verified', automaticInstallAllowed: false }), false],
    ['a pin that differs from the evidence', (v) => (v.sha256 = 'cd'.repeat(32)), false],
    ['a pin that is not 64 hex digits', (v) => (v.sha256 = 'xyz'), false],
    ['an evidence digest in upper case', (v) => (evidence(v).sha256 = PIN.toUpperCase()), true],
    ['only a local backup allowed', (v) => ((v.downloadUrl = null), (v.localBackupAllowed = true)), true],
    [
      'only a Plugins4Free source',
      (v) => ((v.downloadUrl = null), (v.downloadSource = { type: 'plugins4free', pageUrl: '', pluginId: '1', fileName: 'a.zip' })),
      true,
    ],
    ['no way to get the package', (v) => (v.downloadUrl = null), false],
  ])('%s', (_name, change, expected) => {
    expect(isRestorableVersion(restorable(change))).toBe(expected);
  });
});

function record(
  transactionId: string,
  root: string,
  copied: string[],
  change: Partial<InstallationRecord> = {},
): InstallationRecord {
  return {
    transaction_id: transactionId,
    plugin_id: 'vintage-delay',
    plugin_name: 'Vintage Delay',
    created_at: 1_790_000_000,
    destination_root: root,
    copied,
    skipped: [],
    backed_up: [],
    conflict_policy: 'skip',
    status: 'completed',
    ...change,
  };
}

function entry(path: string) {
  return { path, format: 'Vst3' as const, architecture: 'X64' as const };
}

const BUNDLE = 'Vintage Delay.vst3/Contents/x86_64-win/Vintage Delay.vst3';

describe('managedRecordsOf', () => {
  it.each<[string, string | null, string[], InstallationRecord[], string[]]>([
    ['no catalog id', null, ['C:\\VST3\\Delay.vst3'], [record('t1', 'C:\\VST3', ['Delay.vst3'])], []],
    ['a record of the row', 'vintage-delay', ['C:\\VST3\\Delay.vst3'], [record('t1', 'C:\\VST3', ['Delay.vst3'])], ['t1']],
    [
      'two installs that copied the same file: only the newer',
      'vintage-delay',
      ['C:\\VST3\\Delay.vst3'],
      [record('new', 'C:\\VST3', ['Delay.vst3']), record('old', 'c:/vst3/', ['DELAY.vst3'])],
      ['new'],
    ],
    [
      'an undone newer record does not claim the file',
      'vintage-delay',
      ['C:\\VST3\\Delay.vst3'],
      [record('new', 'C:\\VST3', ['Delay.vst3'], { status: 'undone' }), record('old', 'C:\\VST3', ['Delay.vst3'])],
      ['old'],
    ],
    [
      'a record of another plug-in claims the file but is not taken',
      'vintage-delay',
      ['C:\\VST3\\Delay.vst3'],
      [record('other', 'C:\\VST3', ['Delay.vst3'], { plugin_id: 'glass-reverb' }), record('mine', 'C:\\VST3', ['Delay.vst3'])],
      [],
    ],
    [
      'a file inside a scanned bundle folder',
      'vintage-delay',
      ['/home/a/VST3/Vintage Delay.vst3/'],
      [record('t1', '/home/a/VST3', [BUNDLE, 'Vintage Delay.vst3/Contents/Resources/moduleinfo.json'])],
      ['t1'],
    ],
    [
      'a record of files the row does not hold',
      'vintage-delay',
      ['C:\\VST3\\Delay.vst3'],
      [record('t1', 'D:\\Elsewhere', ['Delay.vst3'])],
      [],
    ],
    [
      'two installs of the plug-in in two folders, both managed',
      'vintage-delay',
      ['C:\\VST3\\Delay.vst3', 'C:\\CLAP\\Delay.clap'],
      [record('clap', 'C:\\CLAP', ['Delay.clap']), record('vst3', 'C:\\VST3', ['Delay.vst3'])],
      ['clap', 'vst3'],
    ],
  ])('%s', (_name, catalogId, paths, transactions, expected) => {
    const records = managedRecordsOf({ catalogId, entries: paths.map(entry), transactions });
    expect(records.map((item) => item.transaction_id)).toEqual(expected);
  });
});

describe('texts', () => {
  it('asks for the removal with the recorded files and folders', () => {
    const text = removalConfirmationText('Vintage Delay', [
      record('a', 'C:\\VST3', ['a', 'b']),
      record('b', 'C:\\Program Files\\Common Files\\CLAP', ['c']),
    ]);
    expect(text).toBe(
      [
        'Uninstall the Kestrelbloom-managed files for Vintage Delay?',
        '',
        '3 recorded files in:',
        'C:\\VST3',
        'C:\\Program Files\\Common Files\\CLAP',
        '',
        'A verified restore ZIP is saved on this device. Recorded replacement backups will be restored. Other plugin installations are left untouched.',
      ].join('\n'),
    );
  });

  it.each([
    ['LOCAL_BACKUP_INVALID: The saved bytes do not match the approved SHA-256.', 'The saved bytes do not match the approved SHA-256.'],
    ['LOCAL_BACKUP_UNAVAILABLE:No local backup.', 'No local backup.'],
    ['Download returned HTTP 404.', 'Download returned HTTP 404.'],
    ['The cause: LOCAL_BACKUP_INVALID: stays', 'The cause: LOCAL_BACKUP_INVALID: stays'],
  ])('backup status of %j', (text, line) => {
    expect(backupFailureLine(text)).toBe(line);
  });

  it.each([
    [1, '1 saved package'],
    [2, '2 saved packages'],
    [0, '0 saved packages'],
  ])('%i pins read %j', (count, line) => {
    expect(savedPackagesLine(count)).toBe(line);
  });
});
