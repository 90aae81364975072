// The host-command road of one reviewed package: staging, inspection, extraction, plan, install
// and verification, with the page's own checks, messages and outcome codes between the steps.
import type { AppState } from '../shell/appState';
import { failureText, invokeHost } from '../base/bridge';
import { catalogListings, fetchCatalogManifest, type CatalogListing } from '../catalog/catalogClient';
import { errorText, findProtectedPaths, helperOperationForQueueItem, runElevatedInstall } from './elevatedClient';
import type { DestinationProfile } from '../base/hostRecords';
import type { InstallQueueItem, InstallState } from './installQueue';
import { resetItemPreparation, setItemState, stillQueuedAs } from './installQueue';
import type { StagedPackage } from '../library/libraryScan';
import { queueInstallEvent, queuePackageOutcome } from '../library/librarySync';
import {
  ARCHIVE_LAYOUT_REVISION,
  approvalFingerprint,
  approvedPin,
  canStageApprovedPackage,
  chooseDestinationFormat,
  filesForFormat,
  hasReviewedDownload,
  installEventId,
  isFullyVerified,
  matchManifestVersion,
  normalizeFormat,
  queueDestinationFormat,
  recipePaths,
  versionFormats,
  type ArchiveExtraction,
  type ArchiveInspection,
  type InstallExecution,
  type InstallationVerification,
  type ManifestVersion,
  type PageFormat,
} from '../library/packageModel';
import { connectedFoldersOf, pathCompareKey } from '../library/pluginFolders';
import {
  readStored,
  securityBlockedPackageKey,
  storedValues,
  writeStored,
} from '../base/storageKeys';
import { passesVersionGate } from '../updates/versionPolicy';
import { CatalogTransientError } from '../base/webService';
import { nameInText } from '../base/displayText';
import { digestBlockKey, validDigest } from './installPipelineState';

export {
  createInstallPipelineState,
  digestBlockKey,
  migrateSecurityBlocks,
  validDigest,
  type InstallPipelineState,
} from './installPipelineState';

export interface CopyPlanItem {
  relative_path: string;
  source_path: string;
  destination_path: string;
  conflict: boolean;
}

export interface InstallationPlan {
  source_root: string;
  destination_root: string;
  files: CopyPlanItem[];
  conflict_count: number;
  status: string;
}

export type PackageOutcomeCode =
  | 'verified'
  | 'unsafe-archive'
  | 'guided-installer'
  | 'package-preparation-failed'
  | 'unrecognized-package'
  | 'hash-mismatch'
  | 'source-timeout'
  | 'source-unavailable'
  | 'download-failed'
  | 'download-local-error'
  | 'offline'
  | 'windows-security-download'
  | 'windows-security-install'
  | 'install-verification'
  | 'install-disk-full'
  | 'install-file-in-use'
  | 'install-permission'
  | 'install-failed';

export const pipelineTexts = {
  updateBeforeDownloads: 'Update Kestrelbloom before preparing new downloads.',
  updateBeforePreparing: 'Update Kestrelbloom before preparing this download.',
  securityUpdateRequired: 'A required Kestrelbloom security update must be installed before continuing.',
  // Every refusal of a remembered block uses the longer text: it also says that downloads stay paused.
  previouslyBlocked: 'Windows Security previously blocked this package on this device. Downloads are paused for safety review.',
  securityBlocked: 'Windows Security blocked this package. Kestrelbloom stopped the installation.',
  stagedCleared: 'The staged download and extracted files were cleared.',
  backupUnavailable: 'LOCAL_BACKUP_UNAVAILABLE: No local backup matches the current approved package on this device.',
  noDownload: 'This plugin does not have a reviewed package download yet.',
  noPin: 'This package has no reviewed SHA-256 to check the download against, so Kestrelbloom will not download it.',
  developerDownload: 'This plugin now needs to be downloaded from the developer.',
  packageChanged: 'The reviewed package changed. Kestrelbloom will prepare the current version.',
  noSelectedFiles: 'The reviewed package did not contain any selected plugin files.',
  choosingFolder: 'Choosing the saved plugin folder…',
  readyToInstall: 'Ready to install.',
  offline: 'You’re offline. Reconnect to the internet and try again.',
  recheckingFormat: 'Rechecking package format before installing.',
  folderMoved: 'The plugin folder changed since this install was planned. Kestrelbloom will plan it again.',
  helperPlanIncomplete: 'The protected-folder install plan is incomplete.',
  waitingForHelper: 'Waiting for the Windows administrator helper…',
  helperNoResult: 'The elevated install helper returned no installation result.',
  notVerified: 'Installed files could not all be verified against the reviewed package.',
  installNotCompleted: 'The installation could not be completed.',
} as const;

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

export function folderText(format: string | null | undefined): string {
  return format ? format : 'plugin';
}

export function needsFolderMessage(format: string | null | undefined): string {
  return `Choose a ${folderText(format)} folder to continue.`;
}

export function readyMessage(conflictCount: number): string {
  return conflictCount > 0 ? `Ready with ${conflictCount} existing file(s).` : pipelineTexts.readyToInstall;
}

// ---- Inspection verdicts ----

export function inspectionVerdict(inspection: ArchiveInspection): PackageOutcomeCode | null {
  if (inspection.unsafe_paths.length > 0) return 'unsafe-archive';
  if (inspection.status === 'ready-for-plan') return null;
  if (inspection.installer_candidates.length > 0) return 'guided-installer';
  if (inspection.primary_candidates.length > 0) return 'package-preparation-failed';
  return 'unrecognized-package';
}

// Only a download whose digest was compared with the pin is called verified.
export function inspectionMessage(inspection: ArchiveInspection, digestCompared = true): string {
  if (inspection.unsafe_paths.length > 0) return 'Blocked because the archive contains unsafe paths. Nothing was extracted.';
  if (inspection.installer_candidates.length > 0) {
    if (!digestCompared) {
      return 'The ZIP contains a Windows installer. Kestrelbloom will not launch setup.exe. Show the ZIP in File Explorer, open it, and run the installer yourself.';
    }
    return 'The reviewed ZIP contains a Windows installer. Kestrelbloom verified the download but will not launch setup.exe. Show the ZIP in File Explorer, open it, and run the installer yourself.';
  }
  if (inspection.status === 'needs-review') {
    if (inspection.primary_candidates.length === 0) {
      return 'The reviewed ZIP did not contain a recognizable VST2, VST3, or CLAP plugin file. It may be an installer package that must be run from the developer site.';
    }
    if (inspection.primary_candidates.length > 1) {
      return 'This ZIP contains several plugin files. Kestrelbloom needs a reviewed file selection before it can install the pack automatically.';
    }
    return 'The ZIP needs a reviewed file selection before Kestrelbloom can install it automatically.';
  }
  return 'The package format needs review before it can be installed automatically.';
}

export function archiveErrorVerdict(message: string): PackageOutcomeCode | null {
  if (message.startsWith('ZIP expands beyond') || message.startsWith('ZIP entry has an unsafe compression ratio')) {
    return 'unsafe-archive';
  }
  if (message.startsWith('Could not read ZIP:') || message.startsWith('Could not inspect ZIP entry:')) return 'unrecognized-package';
  return null;
}

// ---- Failure classification ----

function mentionsOsError(message: string, codes: readonly number[]): boolean {
  const pattern = /os error (\d+)(?!\d)/gi;
  for (const match of message.matchAll(pattern)) if (codes.includes(Number(match[1]))) return true;
  return false;
}

export function isWindowsSecurityError(message: string): boolean {
  return /WINDOWS_SECURITY_(?:BLOCKED|REMOVED)/i.test(message) || mentionsOsError(message, [225, 226]);
}

const HTTP_STATUS_FAILURE = /^(?:Download returned HTTP|Plugins4Free returned HTTP|Plugins4Free download request returned HTTP) (\d{3})(?!\d)/i;

export function classifyDownloadFailure(message: string, online: boolean): PackageOutcomeCode {
  if (isWindowsSecurityError(message)) return 'windows-security-download';
  if (message.startsWith('SHA-256 mismatch')) return 'hash-mismatch';
  if (!online) return 'offline';
  if (message.startsWith('SOURCE_TIMEOUT:')) return 'source-timeout';
  if (/^SOURCE_CONNECTION:/i.test(message) || HTTP_STATUS_FAILURE.test(message) || /^Plugins4Free returned an unexpected download response/i.test(message)) {
    return 'source-unavailable';
  }
  if (
    /^SOURCE_INTERRUPTED:/i.test(message) ||
    /^Download (?:failed:|stream failed:)/i.test(message) ||
    /^Plugins4Free .*failed/is.test(message) ||
    /^Could not open the reviewed Plugins4Free page:/i.test(message)
  ) {
    return 'download-failed';
  }
  return 'download-local-error';
}

export function classifyInstallFailure(message: string): PackageOutcomeCode {
  const lower = message.toLowerCase();
  if (isWindowsSecurityError(message)) return 'windows-security-install';
  if (lower.includes('disk_full:') || mentionsOsError(message, [39, 112])) return 'install-disk-full';
  if (lower.includes('file_in_use:') || mentionsOsError(message, [32, 33])) return 'install-file-in-use';
  if (
    lower.includes('elevation_required:') ||
    lower.includes('administrator permission') ||
    lower.includes('access is denied') ||
    lower.includes('permission denied') ||
    mentionsOsError(message, [5])
  ) {
    return 'install-permission';
  }
  return 'install-failed';
}

export function isFallbackEligible(error: unknown): boolean {
  const message = errorText(error);
  const lower = message.toLowerCase();
  const refused = ['windows_security_', 'sha-256', 'integrity', 'quarantin', 'os error', 'permission denied', 'access is denied'];
  if (refused.some((word) => lower.includes(word))) return false;
  if (message.startsWith('SOURCE_CONNECTION:') || message.startsWith('SOURCE_TIMEOUT:') || message.startsWith('SOURCE_INTERRUPTED:')) {
    return true;
  }
  const status = HTTP_STATUS_FAILURE.exec(message);
  if (status && /^(?:Download|Plugins4Free)/.test(message)) {
    const code = Number(status[1]);
    return [403, 404, 408, 410, 429].includes(code) || (code >= 500 && code <= 599);
  }
  return (
    message.startsWith('Plugins4Free returned an unexpected download response:') ||
    message.startsWith('Plugins4Free did not provide a download authorization token.') ||
    message.startsWith('Plugins4Free did not return a package URL.')
  );
}

const UUID_LOWER = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

function normalizedUrl(value: string): string {
  try {
    return new URL(value).href;
  } catch {
    return value;
  }
}

// The maker's hosted copy of a package, usable when the primary source is unreachable.
export function fallbackDownload(version: ManifestVersion): { url: string; pin: string } | null {
  if (version.packageKind !== 'zip') return null;
  const pin = validDigest(version.sha256);
  if (!pin || validDigest(version.artifactEvidence?.sha256) !== pin) return null;
  const raw = text(version.fallbackDownloadUrl).trim();
  const authority = /^https:\/\/([^/?#]*)/i.exec(raw)?.[1];
  // Credentials and an explicit port are refused as written, before the parser tidies them away.
  if (authority === undefined || authority === '' || authority.includes('@') || authority.includes(':')) return null;
  if (raw.includes('?') || raw.includes('#')) return null;
  let url: URL;
  try {
    url = new URL(raw);
  } catch {
    return null;
  }
  if (url.protocol !== 'https:' || url.username !== '' || url.password !== '' || url.port !== '') return null;
  const segments = url.pathname.split('/').slice(1);
  if (segments.length !== 4) return null;
  const [root, uuid, digest, fileName] = segments as [string, string, string, string];
  if (root !== 'hosted-packages' || !UUID_LOWER.test(uuid) || digest !== pin || fileName !== 'package.zip') return null;
  if (normalizedUrl(raw) === normalizedUrl(text(version.downloadUrl).trim())) return null;
  return { url: url.href, pin };
}

// Retries wait 5 s after the first attempt, doubling, at most 300 s.
export function retryDelayMs(attemptCount: number): number {
  return Math.min(300_000, 5000 * 2 ** Math.max(0, attemptCount - 1));
}

export function withoutBackupCode(message: string): string {
  return message.replace(/^LOCAL_BACKUP_(?:INVALID|UNAVAILABLE):\s*/, '');
}

// ---- Security-block memory ----

export function releaseBlockKey(version: ManifestVersion): string {
  const member = (value: unknown) => (value === undefined ? null : value);
  return securityBlockedPackageKey(
    JSON.stringify([
      member(version.packageId),
      member(version.version),
      member(version.sha256),
      member(version.downloadUrl),
      member(version.downloadSource?.fileName),
    ]),
  );
}

export function isSecurityBlocked(version: ManifestVersion): boolean {
  if (readStored(releaseBlockKey(version)) === storedValues.blocked) return true;
  const digest = validDigest(version.sha256);
  return digest !== null && readStored(digestBlockKey(digest)) === storedValues.blocked;
}

export function reportPackageOutcome(app: AppState, pluginId: string, version: ManifestVersion, code: PackageOutcomeCode): void {
  try {
    queuePackageOutcome(app, pluginId, version, code);
  } catch {
    // Reports never fail the workflow that makes them.
  }
}

// Remembers the package as blocked and answers the message to show.
export async function recordSecurityBlock(
  app: AppState,
  pluginId: string,
  version: ManifestVersion,
  outcome: PackageOutcomeCode,
  staged: StagedPackage | null | undefined,
): Promise<string> {
  writeStored(releaseBlockKey(version), storedValues.blocked);
  const digest = validDigest(version.sha256);
  if (digest) writeStored(digestBlockKey(digest), storedValues.blocked);
  reportPackageOutcome(app, pluginId, version, outcome);
  if (!staged) return pipelineTexts.securityBlocked;
  try {
    await invokeHost<null>('discard_staged_package', { path: staged.staged_path });
    return `${pipelineTexts.securityBlocked} ${pipelineTexts.stagedCleared}`;
  } catch {
    return pipelineTexts.securityBlocked;
  }
}

// ---- Staging ----

export async function stageReviewedPackage(
  app: AppState,
  pluginId: string,
  version: ManifestVersion,
  backupOnly = false,
): Promise<StagedPackage> {
  if (!passesVersionGate(app, 'catalog-downloads')) throw new Error(pipelineTexts.updateBeforeDownloads);
  if (isSecurityBlocked(version)) throw new Error(pipelineTexts.previouslyBlocked);
  const networkAllowed = hasReviewedDownload(version) && !backupOnly;
  const pin = approvedPin(version);
  if (canStageApprovedPackage(version)) {
    try {
      const staged = await invokeHost<StagedPackage | null>('stage_package_backup', { pluginId, expectedSha256: pin });
      if (staged) return staged;
    } catch (error) {
      const message = errorText(error);
      if (isWindowsSecurityError(message)) throw error;
      if (!networkAllowed) throw new Error(`LOCAL_BACKUP_INVALID: ${withoutBackupCode(message)}`);
    }
  }
  if (!networkAllowed && (backupOnly || version.localBackupAllowed === true)) throw new Error(pipelineTexts.backupUnavailable);

  const source = version.downloadSource;
  const usesPlugins4Free = source !== null && source !== undefined && source.type === 'plugins4free';
  const downloadUrl = text(version.downloadUrl);
  if (!usesPlugins4Free && downloadUrl === '') throw new Error(pipelineTexts.noDownload);
  // Nothing is fetched for an install without a digest to compare it with.
  const expectedSha256 = validDigest(version.sha256);
  if (!expectedSha256) throw new Error(pipelineTexts.noPin);
  try {
    if (usesPlugins4Free) {
      const evidenceDigest = validDigest(version.artifactEvidence?.sha256);
      const finalUrl = text(version.artifactEvidence?.finalUrl);
      return await invokeHost<StagedPackage>('download_plugins4free_package', {
        source,
        expectedSha256,
        reviewedArtifactUrl: evidenceDigest === expectedSha256 && finalUrl !== '' ? finalUrl : null,
      });
    }
    return await invokeHost<StagedPackage>('download_package', { url: downloadUrl, expectedSha256 });
  } catch (error) {
    const fallback = fallbackDownload(version);
    if (!fallback || !isFallbackEligible(error)) throw error;
    return invokeHost<StagedPackage>('download_package', { url: fallback.url, expectedSha256: fallback.pin });
  }
}

// ---- Queue items ----

function priorityOf(app: AppState): readonly PageFormat[] {
  return app.packageModel.formatPriority;
}

function pluginFormats(item: InstallQueueItem): string[] {
  return Array.isArray(item.plugin.formats) ? item.plugin.formats : [];
}

export function itemFormat(item: InstallQueueItem): PageFormat | null {
  return (
    normalizeFormat(item.destinationFormat) ??
    normalizeFormat(item.version?.recipe?.destinationFormat) ??
    (item.version ? (versionFormats(item.version)[0] ?? null) : null) ??
    normalizeFormat(pluginFormats(item)[0])
  );
}

// The format named in the item's messages: its destination format, else the plug-in's first.
export function itemFormatText(item: InstallQueueItem): string | null {
  return normalizeFormat(item.destinationFormat) ?? normalizeFormat(pluginFormats(item)[0]);
}

export function queueDestinationProfile(app: AppState, item: InstallQueueItem): DestinationProfile | null {
  const format = itemFormat(item);
  if (!format) return null;
  const fitting = connectedFoldersOf(app).filter((profile) => normalizeFormat(profile.format) === format);
  return fitting.find((profile) => profile.preferred_install) ?? fitting[0] ?? null;
}

export function itemFiles(item: InstallQueueItem): string[] {
  const format = normalizeFormat(item.destinationFormat);
  if (!format || !item.inspection || !item.extracted) return [];
  return filesForFormat(item.inspection, item.extracted.files, format);
}

function report(app: AppState, item: InstallQueueItem, code: PackageOutcomeCode): void {
  reportPackageOutcome(app, item.plugin.id, item.version, code);
}

async function countedBackupPin(pluginId: string, version: ManifestVersion): Promise<boolean> {
  const pin = version.localBackupAllowed === true ? approvedPin(version) : null;
  if (!pin) return false;
  const saved = await invokeHost<Record<string, string[]>>('list_package_backups', { pluginIds: [pluginId] });
  const pins = saved && typeof saved === 'object' ? saved[pluginId] : undefined;
  return Array.isArray(pins) && pins.some((entry) => text(entry).toLowerCase() === pin);
}

export async function recheckQueueApproval(app: AppState, item: InstallQueueItem): Promise<boolean> {
  try {
    const manifest = await fetchCatalogManifest(app, text(item.plugin.slug) || item.plugin.id);
    item.awaitingApproval = false;
    const formats = Array.isArray(manifest.formats) && manifest.formats.length > 0 ? manifest.formats : pluginFormats(item);
    const versions = (Array.isArray(manifest.versions) ? manifest.versions : []).filter(
      (version): version is ManifestVersion => version !== null && typeof version === 'object',
    );
    const fresh = matchManifestVersion(versions, item.version ?? {}, formats, priorityOf(app));
    const health = fresh?.packageHealth;
    const automatic = fresh?.installSupport === 'automatic' && health?.automaticInstallAllowed !== false;
    const guided = fresh?.installSupport === 'guided' && health?.status === 'verified';
    const usable =
      fresh !== null &&
      manifest.pluginId === item.plugin.id &&
      (automatic || guided) &&
      (hasReviewedDownload(fresh) || (await countedBackupPin(item.plugin.id, fresh)));
    if (!usable) {
      resetItemPreparation(item);
      const withdrawn = health?.status === 'quarantined' || health?.status === 'unavailable';
      setItemState(app, item, withdrawn ? 'failed' : 'developer-download', text(health?.message) || pipelineTexts.developerDownload);
      return false;
    }
    if (isSecurityBlocked(fresh)) {
      setItemState(app, item, 'failed', pipelineTexts.previouslyBlocked);
      return false;
    }
    // What gets installed is the catalog's plug-in: it goes by the catalog's name, not by the name
    // a shared setup or a comparison page gave it.
    if (typeof manifest.name === 'string' && manifest.name !== item.plugin.name) item.plugin = { ...item.plugin, name: manifest.name };
    const held = item.version ?? {};
    if (Object.prototype.hasOwnProperty.call(held, 'hasDownload')) {
      item.version = fresh;
      item.destinationFormat = queueDestinationFormat(fresh, pluginFormats(item), priorityOf(app)) ?? undefined;
      return true;
    }
    if (approvalFingerprint(held) !== approvalFingerprint(fresh)) {
      item.version = fresh;
      item.destinationFormat = queueDestinationFormat(fresh, pluginFormats(item), priorityOf(app)) ?? undefined;
      resetItemPreparation(item);
      setItemState(app, item, 'queued', pipelineTexts.packageChanged);
      return false;
    }
    return true;
  } catch (error) {
    item.awaitingApproval = error instanceof CatalogTransientError;
    setItemState(app, item, 'failed', errorText(error));
    return false;
  }
}

export async function prepareQueueItem(app: AppState, item: InstallQueueItem): Promise<void> {
  if (!passesVersionGate(app, 'catalog-downloads')) {
    setItemState(app, item, 'failed', pipelineTexts.updateBeforePreparing);
    return;
  }
  if (!(await recheckQueueApproval(app, item))) return;
  const name = nameInText(item.plugin.name, item.plugin.id);
  // Each step first checks that the item is still queued as the step before left it: a removed item is
  // never downloaded, extracted, planned or reported.
  const goOn = (...states: InstallState[]) => {
    if (!stillQueuedAs(app, item, ...states)) throw new ItemLeftQueue();
  };
  try {
    goOn('queued');
    if (!item.extracted || item.archiveLayoutRevision !== ARCHIVE_LAYOUT_REVISION) {
      item.extracted = undefined;
      item.attemptCount = (item.attemptCount ?? 0) + 1;
      item.retryAfter = undefined;
      setItemState(app, item, 'downloading', `Downloading ${name}…`);
      const staged = await stageReviewedPackage(app, item.plugin.id, item.version);
      goOn('downloading');
      item.downloaded = staged;

      setItemState(app, item, 'checking', `Checking ${name}…`);
      const inspection = await invokeHost<ArchiveInspection>('inspect_archive', {
        path: staged.staged_path,
        recipePaths: recipePaths(item.version),
      });
      goOn('checking');
      item.inspection = inspection;
      const verdict = inspectionVerdict(inspection);
      if (verdict) {
        report(app, item, verdict);
        setItemState(app, item, verdict === 'unsafe-archive' ? 'failed' : 'developer-download', inspectionMessage(inspection));
        return;
      }

      item.destinationFormat = chooseDestinationFormat(inspection, item.destinationFormat, priorityOf(app)) ?? undefined;
      item.archiveLayoutRevision = ARCHIVE_LAYOUT_REVISION;
      setItemState(app, item, 'extracting', `Preparing ${name}…`);
      const extracted = await invokeHost<ArchiveExtraction>('extract_archive', { path: staged.staged_path });
      goOn('extracting');
      item.extracted = extracted;
      if (itemFiles(item).length === 0) {
        report(app, item, 'unrecognized-package');
        setItemState(app, item, 'failed', pipelineTexts.noSelectedFiles);
        return;
      }
      if (staged.source_url !== 'local-reviewed-backup') report(app, item, 'verified');
    }

    setItemState(app, item, 'resolving-destination', pipelineTexts.choosingFolder);
    const destination = queueDestinationProfile(app, item);
    if (!destination) {
      item.destination = undefined;
      setItemState(app, item, 'needs-folder', needsFolderMessage(itemFormatText(item)));
      return;
    }
    item.destination = { ...destination };
    const files = itemFiles(item);
    const extracted = item.extracted;
    if (files.length === 0 || !extracted) throw new Error(pipelineTexts.noSelectedFiles);
    const plan = await invokeHost<InstallationPlan>('plan_install_transaction', {
      extractionRoot: extracted.extraction_root,
      destinationRoot: destination.path,
      relativeFiles: files,
    });
    goOn('resolving-destination');
    item.plan = plan;
    app.installPipeline.plannedThisSession.add(item.id);
    item.retryAfter = undefined;
    setItemState(app, item, 'ready', readyMessage(item.plan.conflict_count));
  } catch (error) {
    if (error instanceof ItemLeftQueue || !app.installQueue.items.some((entry) => entry.id === item.id)) return;
    await preparationFailed(app, item, errorText(error));
  }
}

class ItemLeftQueue extends Error {}

async function preparationFailed(app: AppState, item: InstallQueueItem, message: string): Promise<void> {
  if (isWindowsSecurityError(message)) {
    const shown = await recordSecurityBlock(app, item.plugin.id, item.version, 'windows-security-download', item.downloaded);
    resetItemPreparation(item);
    setItemState(app, item, 'failed', shown);
    return;
  }
  const online = app.shell.online;
  if (!isSecurityBlocked(item.version) && !message.startsWith('LOCAL_BACKUP_')) {
    report(app, item, item.state === 'downloading' ? classifyDownloadFailure(message, online) : (archiveErrorVerdict(message) ?? 'package-preparation-failed'));
  }
  item.retryAfter = Date.now() + retryDelayMs(item.attemptCount ?? 0);
  setItemState(app, item, 'failed', online ? withoutBackupCode(message) : pipelineTexts.offline);
}

function sameFolderPath(a: string, b: string): boolean {
  const key = (path: string) => pathCompareKey(path).replace(/[\\/]+$/, '');
  return key(a) === key(b);
}

// The listing the page holds for the plug-in, else the one the item carries.
function listingFor(app: AppState, item: InstallQueueItem): CatalogListing {
  return catalogListings(app).find((listing) => listing.id === item.plugin.id) ?? item.plugin;
}

// Answers false when the runner must stop.
export async function installQueueItem(app: AppState, item: InstallQueueItem): Promise<boolean> {
  if (!passesVersionGate(app, 'all-installs')) {
    setItemState(app, item, 'failed', pipelineTexts.securityUpdateRequired);
    return false;
  }
  if (item.archiveLayoutRevision !== ARCHIVE_LAYOUT_REVISION) {
    resetItemPreparation(item);
    setItemState(app, item, 'queued', pipelineTexts.recheckingFormat);
    return true;
  }
  if (!item.plan || !item.destination) {
    setItemState(app, item, 'needs-folder', needsFolderMessage(itemFormatText(item)));
    return true;
  }
  if (isSecurityBlocked(item.version)) {
    setItemState(app, item, 'failed', pipelineTexts.previouslyBlocked);
    return true;
  }
  if (!stillQueuedAs(app, item, 'ready')) return true;
  if (!(await recheckQueueApproval(app, item))) return true;
  // Removed while its approval was confirmed: nothing is copied.
  if (!stillQueuedAs(app, item, 'ready')) return true;
  const name = nameInText(item.plugin.name, item.plugin.id);
  const chosen = item.destination;
  const connected = connectedFoldersOf(app);
  const stillConnected = connected.some((profile) => profile.id === chosen.id && profile.path === chosen.path);
  const plan = item.plan;
  // A folder moved by a folder change, or a plan read back from storage that predates such a
  // move, is planned again for the folder as it is now; choosing a folder would only start
  // another folder change.
  const moved = !stillConnected && queueDestinationProfile(app, item) !== null;
  const stalePlan = stillConnected && !app.installPipeline.plannedThisSession.has(item.id) && !sameFolderPath(plan.destination_root, chosen.path);
  if (moved || stalePlan) {
    item.plan = undefined;
    item.destination = undefined;
    setItemState(app, item, 'queued', pipelineTexts.folderMoved);
    return true;
  }
  if (!stillConnected) {
    item.plan = undefined;
    item.destination = undefined;
    setItemState(app, item, 'needs-folder', needsFolderMessage(itemFormatText(item)));
    return true;
  }

  let protectedFolder = false;
  try {
    setItemState(app, item, 'installing', `Installing ${name}...`);
    protectedFolder = (await findProtectedPaths([plan.destination_root]))[0] === true;
    let execution: InstallExecution;
    let verification: InstallationVerification;
    if (protectedFolder) {
      const operation = helperOperationForQueueItem(item, 'skip');
      if (!operation) throw new Error(pipelineTexts.helperPlanIncomplete);
      setItemState(app, item, 'installing', pipelineTexts.waitingForHelper);
      const result = await runElevatedInstall(app, [operation], () => {
        setItemState(app, item, 'installing', `Installing ${name} with administrator permission…`);
      });
      const first = result.items[0];
      if (!first) throw new Error(pipelineTexts.helperNoResult);
      execution = first.execution;
      verification = first.verification;
    } else {
      execution = await invokeHost<InstallExecution>('execute_install_transaction', {
        plan,
        conflictPolicy: 'skip',
        confirmed: true,
        pluginId: item.plugin.id,
        pluginName: item.plugin.name,
      });
      setItemState(app, item, 'verifying', `Checking ${name}...`);
      verification = await invokeHost<InstallationVerification>('verify_install_transaction', { plan });
    }
    item.execution = execution;
    item.verification = verification;
    if (!isFullyVerified(verification)) {
      report(app, item, 'install-verification');
      setItemState(app, item, 'failed', pipelineTexts.notVerified);
      return true;
    }
    setItemState(app, item, 'installed', `${name} installed successfully.`);
  } catch (error) {
    const message = errorText(error);
    // Classified before the code is taken off the text: a permission refusal is told by it.
    const code = classifyInstallFailure(failureText(error));
    let shown: string;
    if (code === 'windows-security-install') {
      shown = await recordSecurityBlock(app, item.plugin.id, item.version, code, item.downloaded);
      resetItemPreparation(item);
    } else {
      shown = message;
      report(app, item, code);
    }
    setItemState(app, item, 'failed', shown || pipelineTexts.installNotCompleted);
    return !protectedFolder;
  }
  afterVerifiedInstall(app, item);
  return true;
}

// The install event and the success steps; their failures never undo the install.
function afterVerifiedInstall(app: AppState, item: InstallQueueItem): void {
  const execution = item.execution;
  const verification = item.verification;
  const eventId = execution && verification ? installEventId([{ execution, verification }], item.inspection?.primary_candidates ?? []) : null;
  void queueInstallEvent(app, item.plugin.id, eventId, item.campaignId ?? null, item.installCohort ?? null).catch(() => undefined);
  const listing = listingFor(app, item);
  const onInstallPage = app.shell.view === 'install' && app.installPage.shownQueueItemId === item.id;
  try {
    if (!item.installCohort || onInstallPage) {
      void app.wiring.finishInstall(app, listing, onInstallPage).catch((error: unknown) => {
        app.shell.pageError = errorText(error);
      });
    } else {
      app.wiring.showInstalledNotice(app, listing);
    }
  } catch (error) {
    app.shell.pageError = errorText(error);
  }
}
