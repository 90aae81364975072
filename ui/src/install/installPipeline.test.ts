// @vitest-environment happy-dom
// The pipeline's verdicts, classifiers, fallback rules, back-off and security-block memory; the
// staging road with a scripted window bridge standing in for the host.
import { beforeEach, describe, expect, it } from 'vitest';
import { reactive } from 'vue';
import { createAppState, type AppState } from '../shell/appState';
import type { DesktopBridge } from '../base/bridge';
import {
  archiveErrorVerdict,
  classifyDownloadFailure,
  classifyInstallFailure,
  digestBlockKey,
  fallbackDownload,
  inspectionMessage,
  inspectionVerdict,
  isFallbackEligible,
  isSecurityBlocked,
  isWindowsSecurityError,
  migrateSecurityBlocks,
  pipelineTexts,
  recordSecurityBlock,
  releaseBlockKey,
  retryDelayMs,
  stageReviewedPackage,
} from './installPipeline';
import type { ArchiveInspection, ManifestVersion } from '../library/packageModel';
import { securityBlockedPackagePrefix } from '../base/storageKeys';

const digest = 'ab'.repeat(32);

function inspection(fields: Partial<ArchiveInspection>): ArchiveInspection {
  return {
    archive_path: '/staging/x.zip',
    entries: [],
    primary_candidates: [],
    companion_candidates: [],
    installer_candidates: [],
    unsafe_paths: [],
    selected_paths: [],
    total_uncompressed_size: 0,
    status: 'ready-for-plan',
    ...fields,
  };
}

describe('inspection verdicts and messages', () => {
  it.each<[string, Partial<ArchiveInspection>, string | null, string]>([
    ['unsafe paths', { unsafe_paths: ['../evil.dll'], status: 'unsafe-paths' }, 'unsafe-archive', 'Blocked because the archive contains unsafe paths. Nothing was extracted.'],
    ['an installer', { installer_candidates: ['setup.exe'], status: 'needs-review' }, 'guided-installer', 'The reviewed ZIP contains a Windows installer. Kestrelbloom verified the download but will not launch setup.exe. Show the ZIP in File Explorer, open it, and run the installer yourself.'],
    ['nothing recognisable', { status: 'needs-review' }, 'unrecognized-package', 'The reviewed ZIP did not contain a recognizable VST2, VST3, or CLAP plugin file. It may be an installer package that must be run from the developer site.'],
    ['several plug-ins', { status: 'needs-review', primary_candidates: ['a.dll', 'b.dll'] }, 'package-preparation-failed', 'This ZIP contains several plugin files. Kestrelbloom needs a reviewed file selection before it can install the pack automatically.'],
    ['one plug-in to review', { status: 'needs-review', primary_candidates: ['a.dll'] }, 'package-preparation-failed', 'The ZIP needs a reviewed file selection before Kestrelbloom can install it automatically.'],
    ['ready', { primary_candidates: ['a.dll'] }, null, 'The package format needs review before it can be installed automatically.'],
  ])('%s', (_case, fields, verdict, message) => {
    expect(inspectionVerdict(inspection(fields))).toBe(verdict);
    expect(inspectionMessage(inspection(fields))).toBe(message);
  });

  it('calls a ZIP verified only when its digest was compared', () => {
    const installer = inspection({ installer_candidates: ['setup.exe'], status: 'needs-review' });
    expect(inspectionMessage(installer)).toContain('verified');
    expect(inspectionMessage(installer, false)).toBe(
      'The ZIP contains a Windows installer. Kestrelbloom will not launch setup.exe. Show the ZIP in File Explorer, open it, and run the installer yourself.',
    );
  });

  it.each([
    ['ZIP expands beyond the 2 GB safety limit.', 'unsafe-archive'],
    ['ZIP entry has an unsafe compression ratio: bomb.bin', 'unsafe-archive'],
    ['Could not read ZIP: bad central directory', 'unrecognized-package'],
    ['Could not inspect ZIP entry: a.dll', 'unrecognized-package'],
    ['Archive expands beyond the 2 GB safety limit.', null],
  ])('archive error %j', (message, verdict) => {
    expect(archiveErrorVerdict(message)).toBe(verdict);
  });
});

describe('failure classification', () => {
  it.each([
    ['WINDOWS_SECURITY_BLOCKED: blocked', true],
    ['could not write: windows_security_removed', true],
    ['Operation did not complete (os error 225)', true],
    ['Operation did not complete (os error 226)', true],
    ['Operation did not complete (os error 2250)', false],
    ['os error 22', false],
  ])('Windows Security in %j: %s', (message, blocked) => {
    expect(isWindowsSecurityError(message)).toBe(blocked);
  });

  it.each<[string, boolean, string]>([
    ['WINDOWS_SECURITY_BLOCKED: x', false, 'windows-security-download'],
    ['SHA-256 mismatch. Expected a, received b.', false, 'hash-mismatch'],
    ['SOURCE_TIMEOUT: The download source did not respond in time.', false, 'offline'],
    ['SOURCE_TIMEOUT: The download source did not respond in time.', true, 'source-timeout'],
    ['SOURCE_CONNECTION: Could not connect to the download source.', true, 'source-unavailable'],
    ['Download returned HTTP 404.', true, 'source-unavailable'],
    ['Plugins4Free download request returned HTTP 500.', true, 'source-unavailable'],
    ['Plugins4Free returned an unexpected download response: {}', true, 'source-unavailable'],
    ['SOURCE_INTERRUPTED: The download ended before the complete package arrived. Try again.', true, 'download-failed'],
    ['Download failed: TLS handshake', true, 'download-failed'],
    ['Download stream failed: reset', true, 'download-failed'],
    ['Plugins4Free page request failed', true, 'download-failed'],
    ['Could not open the reviewed Plugins4Free page: x', true, 'download-failed'],
    ['DISK_FULL: No space left on device (os error 28)', true, 'download-local-error'],
  ])('download failure %j (online %s) is %s', (message, online, code) => {
    expect(classifyDownloadFailure(message, online)).toBe(code);
  });

  it.each([
    ['WINDOWS_SECURITY_REMOVED: gone', 'windows-security-install'],
    ['DISK_FULL: No space left on device (os error 28)', 'install-disk-full'],
    ['Could not install the plugin: (os error 112)', 'install-disk-full'],
    ['FILE_IN_USE: busy', 'install-file-in-use'],
    ['Could not install the plugin: (os error 33)', 'install-file-in-use'],
    ['ELEVATION_REQUIRED: needs rights', 'install-permission'],
    ['Could not create the plugin destination: Permission denied (os error 13)', 'install-permission'],
    ['Could not install the plugin: Access is denied. (os error 5)', 'install-permission'],
    ['Could not install the plugin: (os error 5)', 'install-permission'],
    ['Could not install the plugin: (os error 50)', 'install-failed'],
    ['Another plugin operation is busy.', 'install-failed'],
  ])('install failure %j is %s', (message, code) => {
    expect(classifyInstallFailure(message)).toBe(code);
  });

  it.each([
    ['SOURCE_CONNECTION: Could not connect to the download source.', true],
    ['SOURCE_TIMEOUT: slow', true],
    ['SOURCE_INTERRUPTED: cut', true],
    ['Download returned HTTP 404.', true],
    ['Download returned HTTP 403.', true],
    ['Download returned HTTP 429.', true],
    ['Download returned HTTP 503.', true],
    ['Download returned HTTP 401.', false],
    ['Download returned HTTP 400.', false],
    ['Plugins4Free did not return a package URL.', true],
    ['SHA-256 mismatch. Expected a, received b.', false],
    ['SOURCE_INTERRUPTED: integrity check', false],
    ['Could not write (os error 28)', false],
    ['WINDOWS_SECURITY_BLOCKED: x', false],
  ])('fallback after %j: %s', (message, eligible) => {
    expect(isFallbackEligible(message)).toBe(eligible);
  });
});

describe('the hosted fallback', () => {
  const uuid = '0f0e0d0c-0b0a-4908-8706-050403020100';
  const hosted = `https://kestrelbloom.app/hosted-packages/${uuid}/${digest}/package.zip`;
  const version = (fields: Partial<ManifestVersion>): ManifestVersion => ({
    packageKind: 'zip',
    sha256: digest.toUpperCase(),
    downloadUrl: 'https://packages.example.test/echo.zip',
    fallbackDownloadUrl: hosted,
    artifactEvidence: { sha256: ` ${digest} ` },
    ...fields,
  });

  it('answers the URL with the pin', () => {
    expect(fallbackDownload(version({}))).toEqual({ url: hosted, pin: digest });
  });

  it.each<[string, Partial<ManifestVersion>]>([
    ['not a ZIP', { packageKind: 'exe' }],
    ['evidence of another digest', { artifactEvidence: { sha256: 'cd'.repeat(32) } }],
    ['no pin', { sha256: null }],
    ['plain http', { fallbackDownloadUrl: hosted.replace('https:', 'http:') }],
    ['credentials', { fallbackDownloadUrl: hosted.replace('https://', 'https://user@') }],
    ['an explicit port', { fallbackDownloadUrl: hosted.replace('.app/', '.app:443/') }],
    ['a query', { fallbackDownloadUrl: `${hosted}?x=1` }],
    ['a fragment', { fallbackDownloadUrl: `${hosted}#x` }],
    ['an upper-case UUID', { fallbackDownloadUrl: hosted.replace(uuid, uuid.toUpperCase()) }],
    ['another digest in the path', { fallbackDownloadUrl: hosted.replace(digest, 'cd'.repeat(32)) }],
    ['another file name', { fallbackDownloadUrl: hosted.replace('package.zip', 'package.exe') }],
    ['a fifth segment', { fallbackDownloadUrl: hosted.replace('package.zip', 'x/package.zip') }],
    ['the primary URL itself', { downloadUrl: hosted }],
  ])('none for %s', (_case, fields) => {
    expect(fallbackDownload(version(fields))).toBeNull();
  });
});

it('waits 5 s after the first attempt, doubling up to 300 s', () => {
  expect([0, 1, 2, 3, 4, 5, 6, 7, 12].map(retryDelayMs)).toEqual([5000, 5000, 10000, 20000, 40000, 80000, 160000, 300000, 300000]);
});

describe('security-block memory', () => {
  let app: AppState;
  let calls: { cmd: string; args: Record<string, unknown> }[];
  let answer: (cmd: string, args: Record<string, unknown>) => unknown;

  beforeEach(() => {
    localStorage.clear();
    app = reactive(createAppState()) as AppState;
    calls = [];
    answer = () => null;
    const bridge: DesktopBridge = {
      invoke: async (cmd, args = {}) => {
        calls.push({ cmd, args });
        return answer(cmd, args);
      },
      listen: async () => async () => undefined,
    };
    window.kestrelbloom = bridge;
  });

  const version: ManifestVersion = { packageId: 'p1', version: '1.0', sha256: digest, downloadUrl: 'https://x.test/a.zip', downloadSource: null };

  it('remembers both key forms and clears the staged package', async () => {
    const message = await recordSecurityBlock(app, 'echo', version, 'windows-security-download', {
      source_url: 'https://x.test/a.zip',
      staged_path: '/staging/a.zip',
      file_name: 'a.zip',
      size: 1,
      sha256: digest,
    });
    expect(message).toBe(`${pipelineTexts.securityBlocked} ${pipelineTexts.stagedCleared}`);
    expect(calls).toEqual([{ cmd: 'discard_staged_package', args: { path: '/staging/a.zip' } }]);
    expect(localStorage.getItem(releaseBlockKey(version))).toBe('blocked');
    expect(releaseBlockKey(version)).toBe(`${securityBlockedPackagePrefix}["p1","1.0","${digest}","https://x.test/a.zip",null]`);
    expect(isSecurityBlocked({ sha256: digest.toUpperCase() })).toBe(true);
    expect(isSecurityBlocked({ sha256: 'cd'.repeat(32) })).toBe(false);
  });

  it('keeps the message without the addition when the discard fails', async () => {
    answer = () => {
      throw 'Cleanup is limited to Kestrelbloom staging.';
    };
    const staged = { source_url: '', staged_path: '/x', file_name: 'x', size: 0, sha256: digest };
    expect(await recordSecurityBlock(app, 'echo', version, 'windows-security-install', staged)).toBe(pipelineTexts.securityBlocked);
  });

  it('moves old release keys to the digest form and keeps them', () => {
    const old = `${securityBlockedPackagePrefix}["p1","1.0","${digest}",null,null]`;
    localStorage.setItem(old, 'blocked');
    localStorage.setItem(`${securityBlockedPackagePrefix}["p2","1.0","not-a-digest",null,null]`, 'blocked');
    localStorage.setItem(`${securityBlockedPackagePrefix}["p3","1.0","${'cd'.repeat(32)}",null,null]`, 'other');
    localStorage.setItem(`${securityBlockedPackagePrefix}[broken`, 'blocked');
    migrateSecurityBlocks(app);
    expect(localStorage.getItem(digestBlockKey(digest))).toBe('blocked');
    expect(localStorage.getItem(digestBlockKey('cd'.repeat(32)))).toBeNull();
    expect(localStorage.getItem(old)).toBe('blocked');
  });

  it('never downloads a remembered package', async () => {
    localStorage.setItem(digestBlockKey(digest), 'blocked');
    await expect(stageReviewedPackage(app, 'echo', version)).rejects.toThrow(pipelineTexts.previouslyBlocked);
    expect(calls).toHaveLength(0);
  });
});

describe('staging a reviewed package', () => {
  let app: AppState;
  let calls: { cmd: string; args: Record<string, unknown> }[];
  let answers: Record<string, Array<unknown>>;

  beforeEach(() => {
    localStorage.clear();
    app = reactive(createAppState()) as AppState;
    calls = [];
    answers = {};
    const bridge: DesktopBridge = {
      invoke: async (cmd, args = {}) => {
        calls.push({ cmd, args });
        const next = answers[cmd]?.shift();
        if (next instanceof Error) throw next.message;
        return next ?? null;
      },
      listen: async () => async () => undefined,
    };
    window.kestrelbloom = bridge;
  });

  const staged = (url: string) => ({ source_url: url, staged_path: '/s', file_name: 'f', size: 1, sha256: digest });

  it('never downloads a version without a 64-hex pin', async () => {
    for (const sha256 of [null, '', 'abc', `${digest}0`]) {
      await expect(stageReviewedPackage(app, 'echo', { downloadUrl: 'https://x.test/a.zip', sha256 })).rejects.toThrow(pipelineTexts.noPin);
    }
    expect(calls).toHaveLength(0);
  });

  it('sends the pin trimmed and in lower case', async () => {
    answers.download_package = [staged('https://x.test/a.zip')];
    await stageReviewedPackage(app, 'echo', { downloadUrl: 'https://x.test/a.zip', sha256: ` ${digest.toUpperCase()} ` });
    expect(calls).toEqual([{ cmd: 'download_package', args: { url: 'https://x.test/a.zip', expectedSha256: digest } }]);
  });

  it('falls back to the hosted copy after a 404, not after a 401 or a digest mismatch', async () => {
    const hosted = `https://kestrelbloom.app/hosted-packages/0f0e0d0c-0b0a-4908-8706-050403020100/${digest}/package.zip`;
    const version: ManifestVersion = {
      packageKind: 'zip',
      sha256: digest,
      downloadUrl: 'https://x.test/a.zip',
      fallbackDownloadUrl: hosted,
      artifactEvidence: { sha256: digest },
    };
    answers.download_package = [new Error('Download returned HTTP 404.'), staged(hosted)];
    await expect(stageReviewedPackage(app, 'echo', version)).resolves.toMatchObject({ source_url: hosted });
    expect(calls.map((call) => call.args.url)).toEqual(['https://x.test/a.zip', hosted]);
    expect(calls[1]?.args.expectedSha256).toBe(digest);

    for (const refusal of ['Download returned HTTP 401.', `SHA-256 mismatch. Expected ${digest}, received ${'cd'.repeat(32)}.`]) {
      calls.length = 0;
      answers.download_package = [new Error(refusal)];
      await expect(stageReviewedPackage(app, 'echo', version)).rejects.toBe(refusal);
      expect(calls).toHaveLength(1);
    }
  });

  it('uses a saved backup first and reports a missing one when only the backup may be used', async () => {
    const version: ManifestVersion = {
      packageKind: 'zip',
      installSupport: 'automatic',
      packageHealth: { status: 'verified', automaticInstallAllowed: true },
      sha256: digest,
      localBackupAllowed: true,
    };
    answers.stage_package_backup = [staged('local-reviewed-backup')];
    await expect(stageReviewedPackage(app, 'echo', version)).resolves.toMatchObject({ source_url: 'local-reviewed-backup' });
    expect(calls[0]).toEqual({ cmd: 'stage_package_backup', args: { pluginId: 'echo', expectedSha256: digest } });

    answers.stage_package_backup = [null];
    await expect(stageReviewedPackage(app, 'echo', version)).rejects.toThrow(pipelineTexts.backupUnavailable);
    answers.stage_package_backup = [new Error('LOCAL_BACKUP_INVALID: The saved bytes do not match the approved SHA-256.')];
    await expect(stageReviewedPackage(app, 'echo', version)).rejects.toThrow(
      'LOCAL_BACKUP_INVALID: The saved bytes do not match the approved SHA-256.',
    );
    expect(calls.filter((call) => call.cmd !== 'stage_package_backup')).toHaveLength(0);
  });
});
