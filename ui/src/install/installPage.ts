// The install page: one plug-in installed with the user watching. It stages and checks the selected
// reviewed package at once, offers one choice per plug-in format, and copies files only when the
// user presses Install. Everything it holds lives in memory; a reset forgets it.
import type { AppState } from '../shell/appState';
import { failureText, invokeHost, revealItemInDir } from '../base/bridge';
import { fetchCatalogManifest, lookup, search, type CatalogListing } from '../catalog/catalogClient';
import { buildHelperOperation, errorText, findProtectedPaths, runElevatedInstall } from './elevatedClient';
import type { DestinationProfile } from '../base/hostRecords';
import { nameInText } from '../base/displayText';
import {
  archiveErrorVerdict,
  classifyDownloadFailure,
  classifyInstallFailure,
  inspectionMessage,
  inspectionVerdict,
  isSecurityBlocked,
  isWindowsSecurityError,
  recordSecurityBlock,
  reportPackageOutcome,
  stageReviewedPackage,
  type InstallationPlan,
  type PackageOutcomeCode,
} from './installPipeline';
import {
  firstInstallExperience,
  installedOrQueuedPluginIds as installedOrQueuedIds,
  queueItemForPlugin,
  resetItemPreparation,
  runInstallQueue,
  saveInstallQueue,
  setItemState,
  type InstallQueueItem,
} from './installQueue';
import { refreshLibrary, refreshLibraryAndHistory } from '../library/libraryScan';
import { queueInstallEvent, reportInstallFailure, reportSponsoredOpen } from '../library/librarySync';
import {
  ARCHIVE_LAYOUT_REVISION,
  approvedPin,
  approvalFingerprint,
  canStageApprovedPackage,
  chooseDestinationFormat,
  differentReleaseInstalled,
  filesForFormat,
  hasReviewedDownload,
  inspectionFormats,
  installEventId,
  isFullyVerified,
  matchManifestVersion,
  normalizeFormat,
  promoteFormatPriority,
  queueDestinationFormat,
  recipePaths,
  selectBestVersion,
  versionFormats,
  versionKey,
  versionLabel,
  type ArchiveExtraction,
  type ArchiveInspection,
  type CatalogManifest,
  type InstallationVerification,
  type InstallExecution,
  type ManifestVersion,
  type PageFormat,
} from '../library/packageModel';
import { asFolderFormat, chooseAndConnectFolder, connectedFoldersOf, folderDisplayName, pathCompareKey } from '../library/pluginFolders';
import { showView } from '../base/navigation';
import { readStored, removeStored, storageKeys } from '../base/storageKeys';
import { endFirstDiscoverMode, markVerifiedPluginSeen } from '../terms/termsGate';
import { allInstallsBlocked, catalogDownloadsBlocked, passesVersionGate } from '../updates/versionPolicy';
import { whenStartup } from '../base/startupState';
import { CatalogTransientError } from '../base/webService';
import {
  clearInstallNoticeTimer,
  endLibraryView,
  type FormatChoice,
  type InstallPageState,
  type PageInstallResult,
  type PageInstallStatus,
  type PageNotice,
} from './installPageState';

export {
  clearInstallNoticeTimer,
  createInstallPageState,
  leaveInstallPage,
  type FormatChoice,
  type InstallPageBookkeeping,
  type InstallPageState,
  type PageInstallResult,
  type PageInstallStatus,
  type PageNotice,
  type PostInstallLibraryView,
  type PreparationStage,
} from './installPageState';

export const installPageTexts = {
  noLongerInCatalog: 'The selected package is no longer in the reviewed catalog.',
  differentRelease:
    'A different release is already installed. Kestrelbloom does not replace plugin versions or assume they can safely coexist. Your existing installation is unchanged.',
  noFormat: 'Select at least one plugin format.',
  folderMissing: 'Choose a folder for each selected format, or uncheck that format.',
  chooseDownload: 'Choose a plugin download first.',
  missingCatalogDetails: 'This install request is missing its reviewed catalog details.',
  packageChanged: 'The reviewed package changed. Open the plugin again to prepare the current package.',
  paused: 'Automatic installation is paused for this package.',
  securityBlocked: 'Windows Security previously blocked this package.',
  destinationChanged: 'The install destination changed. Select the plugin folder again.',
  missingHelperResults:
    'Windows did not return a verification result for every selected format. Check My plugins before retrying.',
  noSavedBackup: 'No saved backup matches the current approved package. Save an updated backup when the download is available.',
  offline: 'You’re offline. Reconnect to the internet and try again.',
  sourceUnavailable: 'The download source is temporarily unavailable. Try again later.',
} as const;

export const successNoticeMs = 6000;

// ---- Derived, pure ----

export function selectedChoices(choices: readonly FormatChoice[]): FormatChoice[] {
  return choices.filter((choice) => choice.selected);
}

export function plannedChoices(choices: readonly FormatChoice[]): (FormatChoice & { plan: InstallationPlan })[] {
  return choices.filter((choice): choice is FormatChoice & { plan: InstallationPlan } => choice.selected && choice.plan !== null);
}

export function plannedFileCount(choices: readonly FormatChoice[]): number {
  return plannedChoices(choices).reduce((sum, choice) => sum + choice.plan.files.length, 0);
}

export function conflictTotal(choices: readonly FormatChoice[]): number {
  return plannedChoices(choices).reduce((sum, choice) => sum + choice.plan.conflict_count, 0);
}

export function firstChoiceWithoutFolder(choices: readonly FormatChoice[]): FormatChoice | null {
  return selectedChoices(choices).find((choice) => choice.path.trim() === '') ?? null;
}

export function needsAttention(results: readonly PageInstallResult[]): boolean {
  return results.some((result) => !isFullyVerified(result.verification));
}

export function conflictLine(count: number): string {
  return count === 1
    ? '1 file from this package already exists in this folder'
    : `${count} files from this package already exist in this folder`;
}

export function pluginFileCount(count: number): string {
  return `${count} plugin ${count === 1 ? 'file' : 'files'}`;
}

export function readySummary(count: number): string {
  return `${count} ${count === 1 ? 'plugin' : 'plugins'} ready to continue`;
}

function fileCount(count: number, word: string): string {
  return `${count} ${word}${count === 1 ? '' : 's'}`;
}

// A ready row: where it goes and how much it copies.
export function queueRowDetail(item: InstallQueueItem): string {
  const where = item.destination?.path ? folderDisplayName(item.destination.path) : item.destinationFormat || 'Plugin';
  const parts = [`${where} · ${fileCount(item.plan?.files.length ?? 0, 'file')}`];
  const conflicts = item.plan?.conflict_count ?? 0;
  if (conflicts > 0) parts.push(fileCount(conflicts, 'existing file'));
  return parts.join(' · ');
}

// The enabled connected folders of a format; a profile records "Vst3", the page "VST3".
export function folderProfilesFor(profiles: readonly DestinationProfile[], format: PageFormat): DestinationProfile[] {
  return profiles.filter((profile) => profile.enabled && normalizeFormat(profile.format) === format);
}

// One choice per format of the package. The preferred format is selected; with one format that one is.
export function formatChoicesFor(
  inspection: ArchiveInspection | null,
  preferredFormat: PageFormat | null,
  priority: readonly PageFormat[],
  profiles: readonly DestinationProfile[],
): FormatChoice[] {
  const formats = inspectionFormats(inspection);
  const preferred = chooseDestinationFormat(inspection, preferredFormat, priority);
  return formats.map((format) => {
    const own = folderProfilesFor(profiles, format);
    const profile = own.find((candidate) => candidate.preferred_install === true) ?? (own.length === 1 ? own[0]! : null);
    return {
      format,
      path: profile?.path ?? '',
      profile,
      profiles: own,
      selected: formats.length === 1 || format === preferred,
      plan: null,
    };
  });
}

// The choices with the folders as they are now. A folder change moves a profile (same id, new path) or replaces
// it; a choice whose folder is no longer connected where it was takes its format's folder as it is now and loses
// its plan, so nothing is ever copied into a folder the user has left.
export function choicesWithCurrentFolders(
  choices: readonly FormatChoice[],
  connected: readonly DestinationProfile[],
): { choices: FormatChoice[]; changed: boolean } {
  let changed = false;
  const next = choices.map((choice) => {
    if (choice.path.trim() === '') return choice;
    const own = folderProfilesFor(connected, choice.format);
    const held = choice.profile ? own.find((profile) => profile.id === choice.profile?.id) : undefined;
    if (held && pathCompareKey(held.path) === pathCompareKey(choice.path)) return choice;
    changed = true;
    const profile = held ?? own.find((candidate) => candidate.preferred_install === true) ?? (own.length === 1 ? own[0]! : null);
    return { ...choice, profile, path: profile?.path ?? '', profiles: own, plan: null };
  });
  return { choices: next, changed };
}

export function pageVersion(manifest: CatalogManifest | null, key: string, priority: readonly PageFormat[]): ManifestVersion | null {
  if (!manifest) return null;
  return manifest.versions.find((version) => versionKey(version) === key) ?? selectBestVersion(manifest.versions, priority, manifest.formats);
}

export function versionOptionLabel(manifest: CatalogManifest, version: ManifestVersion, priority: readonly PageFormat[]): string {
  const label = versionLabel(version, manifest.formats);
  return selectBestVersion(manifest.versions, priority, manifest.formats) === version ? `${label} · Best match` : label;
}

// A listing for the queue and the notices when the page holds none: what the manifest says.
export function listingFromManifest(manifest: CatalogManifest): CatalogListing {
  return {
    id: manifest.pluginId,
    slug: manifest.slug,
    name: manifest.name,
    officialSourceUrl: manifest.officialSourceUrl ?? '',
    formats: manifest.formats,
    description: '',
    developer: '',
    categories: [],
    tags: [],
    versions: manifest.versions as CatalogListing['versions'],
  };
}

// The text of a download that stopped, for the notice.
export function downloadFailureNotice(code: PackageOutcomeCode, text: string): PageNotice {
  if (code === 'hash-mismatch') {
    return { title: 'Download blocked', message: 'The downloaded file did not match the reviewed package.', retry: false };
  }
  const message =
    code === 'offline'
      ? installPageTexts.offline
      : code === 'source-unavailable' || code === 'source-timeout'
        ? installPageTexts.sourceUnavailable
        : text.replace(/^SOURCE_INTERRUPTED:\s*/, '');
  return { title: 'Couldn’t download the package', message, retry: true };
}

export function preparationFailureNotice(code: PackageOutcomeCode): PageNotice {
  if (code === 'unsafe-archive') {
    return { title: 'Download blocked', message: 'The ZIP exceeds Kestrelbloom’s safety limits for compressed files.', retry: false };
  }
  if (code === 'unrecognized-package') {
    return { title: 'Package needs review', message: 'The downloaded file could not be read as a plugin ZIP.', retry: false };
  }
  return {
    title: 'Couldn’t prepare the package',
    message: 'Kestrelbloom couldn’t open or extract the download. Try again or check the installation details.',
    retry: true,
  };
}

export function inspectionNoticeTitle(verdict: PackageOutcomeCode): string {
  if (verdict === 'unsafe-archive') return 'Download blocked';
  if (verdict === 'guided-installer') return 'Use the developer’s installer';
  return 'Package needs review';
}

// ---- Page state ----

function page(app: AppState): InstallPageState {
  return app.installPage;
}

export function currentVersion(app: AppState): ManifestVersion | null {
  const state = page(app);
  return pageVersion(state.manifest, state.selectedVersionKey, app.packageModel.formatPriority);
}

function pageListing(app: AppState): CatalogListing | null {
  const state = page(app);
  if (state.listing && (!state.manifest || state.listing.id === state.manifest.pluginId)) return state.listing;
  return state.manifest ? listingFromManifest(state.manifest) : null;
}

function libraryConnected(app: AppState): boolean {
  return app.termsGate.connectedLibraryActive && !app.librarySync.libraryResetRunning;
}

// The queue runner, Try install, an elevated operation, a folder change or a removal: the page does not install meanwhile.
export function otherInstallWorkRuns(app: AppState): boolean {
  return (
    app.installQueue.runnerRunning ||
    app.installQueue.installAllRunning ||
    app.elevated.elevatedOperationRunning ||
    app.folderChange.folderChangeApplying ||
    app.pluginFolders.folderOperationBusy
  );
}

// Forgets everything the page prepared; steps still running drop their results.
export function resetInstallPage(app: AppState): void {
  const state = page(app);
  endLibraryView(app);
  state.book.awaitedRefresh = null;
  state.generation += 1;
  state.busy = false;
  state.notice = null;
  state.stagedPackage = null;
  state.archivePath = '';
  state.inspection = null;
  state.extraction = null;
  state.choices = [];
  state.results = [];
  state.error = '';
}

// "Install a ZIP" and "Use a ZIP I have": the blank page for a ZIP the user picks.
export function openBlankInstallPage(app: AppState): void {
  const state = page(app);
  if (state.installRunning || allInstallsBlocked(app)) return;
  state.shownQueueItemId = null;
  app.wiring.takeLinkGeneration(app);
  state.manifest = null;
  state.listing = null;
  state.loading = false;
  state.fromBackup = false;
  app.shell.linkError = '';
  state.selectedVersionKey = '';
  state.campaign = null;
  resetInstallPage(app);
  showView(app, 'install');
}

// The library refresh the page waits for after a first install; one at a time.
export function startAwaitedLibraryRefresh(app: AppState, rescan = false): Promise<boolean> {
  const book = page(app).book;
  const refresh = refreshLibrary(app, { switchView: false, force: rescan, waitForResults: true });
  book.awaitedRefresh = refresh;
  return refresh;
}

// ---- After an install ----

export function showInstalledNotice(app: AppState, listing: CatalogListing): void {
  if (readStored(storageKeys.firstVerifiedPlugin) === null) markVerifiedPluginSeen(app);
  endFirstDiscoverMode(app);
  const status: PageInstallStatus = {
    pluginId: listing.id,
    pluginName: listing.name,
    state: 'installed',
    message: `${nameInText(listing.name, listing.id)} installed successfully.`,
  };
  const state = page(app);
  state.installStatus = status;
  if (app.shell.view !== 'discover') app.discoverShelves.pendingAnchorId = listing.id;
  clearInstallNoticeTimer(app);
  state.book.noticeTimer = setTimeout(() => {
    state.book.noticeTimer = null;
    // Compared by content: the reactive copy is not the object built here.
    const shown = state.installStatus;
    if (shown && shown.state === status.state && shown.pluginId === status.pluginId && shown.message === status.message) {
      state.installStatus = null;
    }
  }, successNoticeMs);
}

export async function finishInstall(app: AppState, listing: CatalogListing, onInstallPage: boolean): Promise<void> {
  // The queue marks its item installed before this runs; the first verified install is then
  // still told by the key the notice below writes.
  const firstInstall = firstInstallExperience(app) || readStored(storageKeys.firstVerifiedPlugin) === null;
  app.discoverShelves.focusPluginId = listing.id;
  app.discoverShelves.pendingAnchorId = listing.id;
  showInstalledNotice(app, listing);
  void app.wiring.prefetchAnchor(app, listing.id, installedOrQueuedIds(app)).catch(() => undefined);
  if (!onInstallPage) return;
  if (firstInstall || page(app).book.awaitedRefresh !== null) await connectLibraryAfterInstall(app, false);
  else returnToDiscoverAfterInstall(app, listing.id);
}

// The step after a first install: the library is matched so Discover can show picks for it.
export async function connectLibraryAfterInstall(app: AppState, retry: boolean): Promise<void> {
  const state = page(app);
  state.libraryViewGeneration += 1;
  const mine = state.libraryViewGeneration;
  state.libraryView = 'connecting';
  const pending = state.book.awaitedRefresh;
  const refresh = retry || pending === null ? startAwaitedLibraryRefresh(app, retry) : pending;
  let connected = false;
  try {
    connected = await refresh;
  } catch (error) {
    app.shell.pageError = errorText(error);
  }
  if (app.shell.view !== 'install' || state.libraryViewGeneration !== mine) return;
  if (connected) {
    state.libraryView = null;
    returnToDiscoverAfterInstall(app, state.installStatus?.pluginId ?? null);
  } else {
    state.libraryView = 'failed';
  }
}

export function returnToDiscoverAfterInstall(app: AppState, pluginId: string | null = page(app).installStatus?.pluginId ?? null): void {
  app.wiring.closeQuickView(app);
  const view = app.discoverView;
  const filtered = view.searchText !== '' || view.category !== 'All';
  view.searchText = '';
  view.category = 'All';
  if (filtered) search(app, app.wiring.currentCatalogQuery(app));
  if (pluginId !== null) app.discoverShelves.pendingAnchorId = pluginId;
  view.homeScrollTop = 0;
  showView(app, 'discover');
}

// ---- Preparing ----

type Report = (code: PackageOutcomeCode) => void;

function reportFor(app: AppState, pluginId: string, version: ManifestVersion): Report {
  return (code) => reportPackageOutcome(app, pluginId, version, code);
}

// Stages, checks and extracts the selected reviewed package; plans at once when every folder is known.
export async function preparePackageForPage(app: AppState, freshManifest: CatalogManifest | null = null): Promise<void> {
  resetInstallPage(app);
  const state = page(app);
  const generation = state.generation;
  const current = () => state.generation === generation;
  let manifest = state.manifest;
  let version = currentVersion(app);
  if (!manifest || !version) return;
  if (catalogDownloadsBlocked(app)) {
    state.notice = {
      title: 'Update Kestrelbloom to continue',
      message: 'This version of Kestrelbloom can no longer prepare catalog downloads.',
      retry: false,
    };
    return;
  }
  state.busy = true;
  state.stage = 'approval';
  const pluginId = manifest.pluginId;
  let report = reportFor(app, pluginId, version);
  try {
    if (!freshManifest) {
      const fetched = (await fetchCatalogManifest(app, manifest.slug || pluginId)) as unknown as CatalogManifest;
      if (!current()) return;
      const fresh = matchManifestVersion(fetched.versions, version, fetched.formats, app.packageModel.formatPriority);
      if (fetched.pluginId !== pluginId || !fresh) throw new Error(installPageTexts.noLongerInCatalog);
      manifest = fetched;
      version = fresh;
      state.manifest = fetched;
      state.selectedVersionKey = versionKey(fresh);
      report = reportFor(app, pluginId, fresh);
    }
    const health = version.packageHealth;
    if (health?.automaticInstallAllowed === false && health.status !== 'verified') {
      state.notice = {
        title: 'Automatic installation is paused',
        message: health.message || 'This download needs another review.',
        retry: false,
      };
      return;
    }
    if (!hasReviewedDownload(version) && version.localBackupAllowed !== true && !state.fromBackup) return;
    if (differentReleaseInstalled(app.libraryScan.inventory, pluginId, version.releaseId)) {
      throw new Error(installPageTexts.differentRelease);
    }

    state.stage = 'download';
    const staged = await stageReviewedPackage(app, pluginId, version, state.fromBackup);
    if (!current()) return;
    state.stagedPackage = staged;
    state.archivePath = staged.staged_path;

    state.stage = 'inspect';
    const inspection = await invokeHost<ArchiveInspection>('inspect_archive', {
      path: staged.staged_path,
      recipePaths: recipePaths(version),
    });
    if (!current()) return;
    state.inspection = inspection;
    const verdict = inspectionVerdict(inspection);
    if (verdict) {
      report(verdict);
      state.notice = {
        title: inspectionNoticeTitle(verdict),
        message:
          verdict === 'guided-installer'
            ? 'This ZIP contains a Windows installer. Open the developer’s website for installation instructions.'
            : inspectionMessage(inspection),
        retry: false,
      };
      return;
    }

    state.stage = 'prepare';
    const extraction = await invokeHost<ArchiveExtraction>('extract_archive', { path: staged.staged_path });
    if (!current()) return;
    state.extraction = extraction;
    buildFormatChoices(app);
    const yields = state.choices.some((choice) => filesForFormat(inspection, extraction.files, choice.format).length > 0);
    if (!yields) {
      report('unrecognized-package');
      state.notice = {
        title: 'Package needs review',
        message: 'The download did not contain any of the reviewed plugin files.',
        retry: false,
      };
      return;
    }
    if (staged.source_url !== 'local-reviewed-backup') report('verified');
    if (firstChoiceWithoutFolder(state.choices) === null) await planSelectedFormats(app);
  } catch (error) {
    if (!current()) return;
    await showPreparationFailure(app, pluginId, version, errorText(error), report);
  } finally {
    if (current()) state.busy = false;
  }
}

async function showPreparationFailure(
  app: AppState,
  pluginId: string,
  version: ManifestVersion,
  text: string,
  report: Report,
): Promise<void> {
  const state = page(app);
  const generation = state.generation;
  if (isWindowsSecurityError(text)) {
    const staged = state.stagedPackage;
    const message = await recordSecurityBlock(app, pluginId, version, 'windows-security-download', staged);
    if (state.generation !== generation) return;
    state.stagedPackage = null;
    state.extraction = null;
    state.notice = { title: 'Download blocked by Windows Security', message, retry: false };
    state.error = message;
    return;
  }
  if (isSecurityBlocked(version)) {
    state.notice = { title: 'Download blocked by Windows Security', message: text, retry: false };
    return;
  }
  if (state.stage === 'approval') {
    state.notice = { title: 'Package approval unavailable', message: text, retry: true };
    return;
  }
  if (text.startsWith('LOCAL_BACKUP_')) {
    state.notice = { title: 'Local backup unavailable', message: text.replace(/^LOCAL_BACKUP_[A-Z_]*:\s*/, ''), retry: true };
    return;
  }
  state.error = text;
  if (state.stage === 'download') {
    const code = classifyDownloadFailure(text, app.shell.online);
    report(code);
    state.notice = downloadFailureNotice(code, text);
    return;
  }
  const code = archiveErrorVerdict(text) ?? 'package-preparation-failed';
  report(code);
  state.notice = preparationFailureNotice(code);
}

// ---- Format choices, folders, versions ----

export function buildFormatChoices(app: AppState): void {
  const state = page(app);
  const version = currentVersion(app);
  const priority = app.packageModel.formatPriority;
  const preferred = queueDestinationFormat(version, state.manifest?.formats ?? [], priority);
  state.choices = formatChoicesFor(state.inspection, preferred, priority, connectedFoldersOf(app));
}

export async function planSelectedFormats(app: AppState): Promise<void> {
  const state = page(app);
  const extraction = state.extraction;
  if (!extraction) return;
  const choices = state.choices;
  const selected = selectedChoices(choices);
  if (selected.length === 0) {
    state.error = installPageTexts.noFormat;
    return;
  }
  if (firstChoiceWithoutFolder(choices) !== null) {
    state.error = installPageTexts.folderMissing;
    return;
  }
  const generation = state.generation;
  const inspection = state.inspection;
  try {
    for (const choice of choices) if (!choice.selected) choice.plan = null;
    for (const choice of selected) {
      const files = filesForFormat(inspection, extraction.files, choice.format);
      if (files.length === 0) {
        choice.plan = null;
        continue;
      }
      const plan = await invokeHost<InstallationPlan>('plan_install_transaction', {
        extractionRoot: extraction.extraction_root,
        destinationRoot: choice.path.trim(),
        relativeFiles: files,
      });
      if (state.generation !== generation || state.choices !== choices) return;
      choice.plan = plan;
    }
    state.error = '';
  } catch (error) {
    if (state.generation === generation) state.error = errorText(error);
  }
}

// Ticking or unticking a format plans the selection again.
export async function setChoiceSelected(app: AppState, choice: FormatChoice, selected: boolean): Promise<void> {
  choice.selected = selected;
  if (!selected) choice.plan = null;
  await planSelectedFormats(app);
}

export async function chooseFolderForFormat(app: AppState, format: PageFormat): Promise<void> {
  const state = page(app);
  const folderFormat = asFolderFormat(format);
  const choice = state.choices.find((candidate) => candidate.format === format);
  if (!folderFormat || !choice) return;
  const generation = state.generation;
  const choices = state.choices;
  const hadFolder = connectedFoldersOf(app).length > 0;
  try {
    const profile = await chooseAndConnectFolder(app, folderFormat, true, choice.path || null);
    if (!profile) return;
    if (state.generation !== generation || state.choices !== choices || app.shell.view !== 'install') {
      void refreshLibrary(app, { switchView: false }).catch((error: unknown) => {
        app.shell.pageError = errorText(error);
      });
      return;
    }
    if (firstInstallExperience(app) || !hadFolder) {
      void startAwaitedLibraryRefresh(app).catch(() => false);
    } else {
      void refreshLibrary(app, { switchView: false }).catch((error: unknown) => {
        app.shell.pageError = errorText(error);
      });
    }
    choice.profile = profile;
    choice.path = profile.path;
    choice.profiles = folderProfilesFor(connectedFoldersOf(app), format);
    await planSelectedFormats(app);
  } catch (error) {
    state.error = errorText(error);
  }
}

// After a folder change: the choices take the folders as they are now and are planned again. True when a
// chosen folder had changed.
export async function rereadChoiceFolders(app: AppState): Promise<boolean> {
  const state = page(app);
  const { choices, changed } = choicesWithCurrentFolders(state.choices, connectedFoldersOf(app));
  if (!changed) return false;
  state.choices = choices;
  if (state.extraction && selectedChoices(choices).length > 0 && firstChoiceWithoutFolder(choices) === null) {
    await planSelectedFormats(app);
  }
  return true;
}

export async function chooseSavedFolder(app: AppState, choice: FormatChoice, path: string): Promise<void> {
  const profile = choice.profiles.find((candidate) => candidate.path === path);
  if (!profile) return;
  choice.profile = profile;
  choice.path = profile.path;
  choice.plan = null;
  await planSelectedFormats(app);
}

export async function chooseVersion(app: AppState, key: string): Promise<void> {
  const state = page(app);
  const manifest = state.manifest;
  const version = manifest?.versions.find((candidate) => versionKey(candidate) === key);
  if (!manifest || !version || key === state.selectedVersionKey) return;
  state.selectedVersionKey = key;
  const formats = versionFormats(version, manifest.formats);
  if (formats.length === 1) promoteFormatPriority(app, formats[0]);
  await preparePackageForPage(app);
}

// "Try again" on a stopped preparation: the manifest is fetched afresh.
export function retryPreparation(app: AppState): Promise<void> {
  return preparePackageForPage(app);
}

// ---- A ZIP the user picked ----

export async function checkLocalArchive(app: AppState): Promise<void> {
  const state = page(app);
  const path = state.archivePath.trim();
  if (path === '') {
    state.error = installPageTexts.chooseDownload;
    return;
  }
  const version = currentVersion(app);
  const generation = state.generation;
  try {
    const inspection = await invokeHost<ArchiveInspection>('inspect_archive', {
      path,
      recipePaths: version ? recipePaths(version) : [],
    });
    if (state.generation !== generation) return;
    state.inspection = inspection;
    state.extraction = null;
    state.choices = [];
    state.results = [];
    state.error = '';
  } catch (error) {
    if (state.generation === generation) state.error = errorText(error);
  }
}

export async function continueLocalArchive(app: AppState): Promise<void> {
  const state = page(app);
  if (state.inspection?.status !== 'ready-for-plan' || inspectionVerdict(state.inspection)) return;
  const generation = state.generation;
  try {
    const extraction = await invokeHost<ArchiveExtraction>('extract_archive', { path: state.archivePath.trim() });
    if (state.generation !== generation) return;
    state.extraction = extraction;
    buildFormatChoices(app);
    if (firstChoiceWithoutFolder(state.choices) === null) await planSelectedFormats(app);
  } catch (error) {
    if (state.generation === generation) state.error = errorText(error);
  }
}

// ---- Installing ----

// The queue shows the page's install as the plug-in's item.
export function mirrorPageInstallInQueue(app: AppState): InstallQueueItem | null {
  const state = page(app);
  const listing = pageListing(app);
  if (!listing) return null;
  const version = currentVersion(app);
  const now = Date.now();
  const message = `Installing ${nameInText(listing.name, listing.id)}…`;
  let item = queueItemForPlugin(app, listing.id);
  if (!item && version) {
    app.installQueue.items.push({
      id: `${listing.id}-${now}`,
      plugin: listing,
      version,
      state: 'installing',
      message,
      destinationFormat: queueDestinationFormat(version, state.manifest?.formats ?? [], app.packageModel.formatPriority) ?? undefined,
      createdAt: now,
      updatedAt: now,
    } as InstallQueueItem);
    item = queueItemForPlugin(app, listing.id);
  }
  if (!item) return null;
  const planned = plannedChoices(state.choices)[0];
  const first = selectedChoices(state.choices)[0];
  if (planned) item.plan = planned.plan;
  item.archiveLayoutRevision = ARCHIVE_LAYOUT_REVISION;
  if (first) {
    item.destinationFormat = first.format;
    if (first.profile) item.destination = first.profile;
  }
  setItemState(app, item, 'installing', message);
  return item;
}

export async function installSelectedFormats(app: AppState): Promise<void> {
  const state = page(app);
  if (!passesVersionGate(app, 'all-installs')) return;
  if (otherInstallWorkRuns(app) || !libraryConnected(app) || state.installRunning) return;
  if (plannedChoices(state.choices).length === 0 || firstChoiceWithoutFolder(state.choices) !== null) return;
  const manifest = state.manifest;
  const version = currentVersion(app);
  if (!manifest || !version) {
    state.error = installPageTexts.missingCatalogDetails;
    return;
  }
  // A folder change since the plan was made: the page shows the folder as it is now, and the user installs again.
  if (await rereadChoiceFolders(app)) {
    state.error = installPageTexts.destinationChanged;
    return;
  }
  const listing = pageListing(app) ?? listingFromManifest(manifest);
  const name = listing.name;
  const shownName = nameInText(name, listing.id);
  const pluginId = manifest.pluginId;
  const generation = state.generation;
  const campaign = state.campaign;

  if (firstInstallExperience(app) && app.shell.view === 'install' && state.book.awaitedRefresh === null) {
    void startAwaitedLibraryRefresh(app).catch(() => false);
  }
  const selected = selectedChoices(state.choices);
  if (selected.length === 1) promoteFormatPriority(app, selected[0]!.format);
  removeStored(storageKeys.pendingElevatedInstall);
  state.installRunning = true;
  state.installStatus = { pluginId, pluginName: name, state: 'installing', message: 'Checking current package approval…' };
  clearInstallNoticeTimer(app);
  state.error = '';
  state.results = [];
  let mirror: InstallQueueItem | null = null;
  try {
    const fetched = (await fetchCatalogManifest(app, manifest.slug || pluginId)) as unknown as CatalogManifest;
    const fresh = matchManifestVersion(fetched.versions, version, fetched.formats, app.packageModel.formatPriority);
    if (fetched.pluginId !== pluginId || !fresh || approvalFingerprint(fresh) !== approvalFingerprint(version)) {
      throw new Error(installPageTexts.packageChanged);
    }
    if (fresh.packageHealth?.automaticInstallAllowed === false) {
      throw new Error(fresh.packageHealth.message || installPageTexts.paused);
    }
    if (isSecurityBlocked(fresh)) throw new Error(installPageTexts.securityBlocked);
    if (state.generation !== generation || !libraryConnected(app)) throw new Error(installPageTexts.destinationChanged);

    state.installStatus = { ...state.installStatus, message: 'Installing and verifying files' };
    mirror = mirrorPageInstallInQueue(app);

    const planned = plannedChoices(state.choices);
    const protectedFlags = await findProtectedPaths(planned.map((choice) => choice.plan.destination_root));
    const protectedChoices = planned.filter((_, index) => protectedFlags[index] === true);
    const directChoices = planned.filter((_, index) => protectedFlags[index] !== true);
    const results: PageInstallResult[] = [];
    if (protectedChoices.length > 0) {
      const operation = buildHelperOperation(
        `focused-${pluginId}-${Date.now()}`.toLowerCase(),
        pluginId,
        name,
        'skip',
        protectedChoices.map((choice) => ({ format: choice.format, plan: choice.plan })),
      );
      const outcome = await runElevatedInstall(app, [operation]);
      for (const item of outcome.items) {
        results.push({ format: item.format, execution: item.execution, verification: item.verification });
      }
      state.results = [...results];
      if (outcome.items.length < protectedChoices.length) throw new Error(installPageTexts.missingHelperResults);
    }
    for (const choice of directChoices) {
      const execution = await invokeHost<InstallExecution>('execute_install_transaction', {
        plan: choice.plan,
        conflictPolicy: 'skip',
        confirmed: true,
        pluginId,
        pluginName: name,
      });
      const verification = await invokeHost<InstallationVerification>('verify_install_transaction', { plan: choice.plan });
      results.push({ format: choice.format, execution, verification });
      state.results = [...results];
    }

    const attention = needsAttention(results);
    const first = results[0];
    if (mirror) {
      if (first) {
        mirror.execution = first.execution;
        mirror.verification = first.verification;
      }
      setItemState(app, mirror, attention ? 'failed' : 'installed', attention ? `${shownName} needs attention.` : `${shownName} installed successfully.`);
    }
    if (attention) {
      reportPackageOutcome(app, pluginId, fresh, 'install-verification');
      state.installStatus = { pluginId, pluginName: name, state: 'failed', message: `${shownName} needs attention.` };
      if (campaign) reportInstallFailure(app, pluginId, campaign);
    } else {
      const eventId = installEventId(results, state.inspection?.primary_candidates ?? []);
      void queueInstallEvent(app, pluginId, eventId, campaign, undefined).catch(() => false);
      state.installRunning = false;
      void finishInstall(app, listing, app.shell.view === 'install');
    }
    void refreshLibraryAndHistory(app);
  } catch (error) {
    const text = errorText(error);
    // The code the host puts in front (ELEVATION_REQUIRED:) still counts for the class.
    const code = classifyInstallFailure(failureText(error));
    let message = text;
    if (code === 'windows-security-install') {
      message = await recordSecurityBlock(app, pluginId, version, code, state.stagedPackage);
      state.stagedPackage = null;
      state.extraction = null;
      state.choices = [];
      if (mirror) resetItemPreparation(mirror);
    } else if (mirror) {
      reportPackageOutcome(app, pluginId, version, code);
    }
    const transient = error instanceof CatalogTransientError;
    state.error = message;
    const statusMessage =
      code === 'windows-security-install'
        ? message
        : transient
          ? `${shownName} is ready. Retry the approval check.`
          : `${shownName} could not be installed.`;
    state.installStatus = { pluginId, pluginName: name, state: 'failed', message: statusMessage };
    if (!transient && campaign) reportInstallFailure(app, pluginId, campaign);
    if (mirror) setItemState(app, mirror, 'failed', message || statusMessage);
  } finally {
    state.installRunning = false;
    if (app.installQueue.items.some((item) => item.state === 'queued' || item.state === 'ready')) {
      saveInstallQueue(app);
      runInstallQueue(app);
    }
  }
}

// ---- Downloads view ----

export async function showReviewedZip(app: AppState, item: InstallQueueItem): Promise<void> {
  const staged = item.downloaded;
  if (!staged) return;
  try {
    await revealItemInDir(staged.staged_path);
  } catch (error) {
    setItemState(app, item, 'developer-download', `The installer was downloaded, but File Explorer could not be opened: ${failureText(error)}`);
  }
}

// ---- Plug-in links ----

// What a plug-in link asks of the install page.
export interface PluginLinkRequest {
  slug: string;
  campaign: string | null;
  packageId: string | null;
  fromBackup: boolean;
  // False once a newer link or a blank install page took over: drop every later result.
  isCurrent: () => boolean;
}

async function savedBackupPinsOf(pluginId: string): Promise<string[]> {
  const pins = await invokeHost<Record<string, string[]>>('list_package_backups', { pluginIds: [pluginId] });
  return pins[pluginId] ?? [];
}

// Opens the install page for a plug-in link; the router has shown the install view and owns the
// failure text.
export async function openPluginFromLink(app: AppState, request: PluginLinkRequest): Promise<void> {
  const state = page(app);
  state.shownQueueItemId = null;
  resetInstallPage(app);
  state.manifest = null;
  state.listing = null;
  state.selectedVersionKey = '';
  state.fromBackup = request.fromBackup;
  state.campaign = request.campaign;
  state.loading = true;
  try {
    await app.shell.versionQuestionSettled;
    if (!request.isCurrent()) return;
    const manifest = (await fetchCatalogManifest(app, request.slug)) as unknown as CatalogManifest;
    if (!request.isCurrent()) return;
    state.manifest = manifest;
    const pluginId = manifest.pluginId;
    void app.wiring.prefetchAnchor(app, pluginId, installedOrQueuedIds(app)).catch(() => undefined);
    const known = app.wiring.knownListings(app).get(pluginId);
    if (known) state.listing = known;
    else {
      void lookup([pluginId])
        .then((found) => {
          const listing = found.find((candidate) => candidate.id === pluginId);
          if (listing && request.isCurrent()) state.listing = listing;
        })
        .catch(() => undefined);
    }
    if (request.campaign) reportSponsoredOpen(app, pluginId, request.campaign);
    await app.shell.firstLoadsSettled;
    // Preparing a download is install work: it waits for the run's first policy check.
    await whenStartup(app.startup, (startup) => startup.policy !== 'loading');
    if (!request.isCurrent()) return;

    const priority = app.packageModel.formatPriority;
    const named = request.packageId ? (manifest.versions.find((version) => version.packageId === request.packageId) ?? null) : null;
    let chosen = named ?? selectBestVersion(manifest.versions, priority, manifest.formats);
    const mayUseBackup =
      request.fromBackup ||
      (named === null &&
        (chosen === null || !hasReviewedDownload(chosen)) &&
        manifest.versions.some((version) => version.localBackupAllowed === true));
    if (mayUseBackup) {
      const pins = await savedBackupPinsOf(pluginId);
      if (!request.isCurrent()) return;
      const candidates = manifest.versions.filter((version) => {
        const pin = approvedPin(version);
        return pin !== null && pins.includes(pin) && canStageApprovedPackage(version) && !isSecurityBlocked(version);
      });
      if (request.fromBackup && candidates.length === 0) throw new Error(installPageTexts.noSavedBackup);
      const best = selectBestVersion(candidates, priority, manifest.formats);
      if (best) chosen = best;
    }
    state.selectedVersionKey = chosen ? versionKey(chosen) : '';
    if (chosen && (request.fromBackup || hasReviewedDownload(chosen) || chosen.localBackupAllowed === true)) {
      await preparePackageForPage(app, manifest);
    }
  } finally {
    if (request.isCurrent()) state.loading = false;
  }
}
