// Package backups and managed removal: the reviewed ZIPs kept on this device, the installation
// history, and "Uninstall" of the files Kestrelbloom installed and recorded.
import type { AppState } from '../shell/appState';
import { invokeHost } from '../base/bridge';
import { fetchCatalogManifest } from '../catalog/catalogClient';
import { knownListings } from '../discover/discoverShelves';
import { errorText, findProtectedPaths, runElevatedRemoval } from '../install/elevatedClient';
import type { InstallationRecord, PackageBackupSummary, PluginEntry } from '../base/hostRecords';
import { isSecurityBlocked, isWindowsSecurityError, recordSecurityBlock, stageReviewedPackage } from '../install/installPipeline';
import { runInstallQueue, saveInstallQueue } from '../install/installQueue';
import { libraryBusy, refreshLibrary, type StagedPackage } from '../library/libraryScan';
import {
  approvedPin,
  backupVersionForEntries,
  evidenceIsSafe,
  hasReviewedDownload,
  matchManifestVersion,
  versionLabel,
  type CatalogManifest,
  type ManifestVersion,
} from '../library/packageModel';
import { catalogDownloadsBlocked, passesVersionGate } from '../updates/versionPolicy';

export type { InstallationRecord, PackageBackupSummary };
export { createPackageBackupsState, type PackageBackupsState } from './packageBackupsState';

// What a removal or a backup action needs of a library row.
export interface BackupRow {
  catalogId: string | null;
  name?: string;
  entries: readonly Pick<PluginEntry, 'path' | 'format' | 'architecture'>[];
  transactions?: readonly InstallationRecord[];
}

export const backupTexts = {
  checking: 'Checking the reviewed package…',
  removing: 'Removing local backup…',
  removed: 'Local backups removed from this device. Installed files were not changed.',
  otherPlugin: 'The catalog response did not match this scanned plugin.',
  noVerifiedZip: 'No verified ZIP with an approved file hash is available for the scanned format and architecture.',
  saving: 'Saving the verified ZIP on this device…',
  approvalChanged: 'The package approval changed while saving. Try again when the current download is available.',
  savedSuffix: ' saved on this device.',
  noRestoreZip: 'No matching approved restore ZIP is available for these managed files. Installed files were left untouched.',
  savingRestore: 'Saving a verified restore package…',
  restoreApprovalChanged:
    'The package approval changed while preparing the restore copy. Installed files were left untouched.',
  removalOtherPlugin: 'The reviewed restore package did not match this plugin. Nothing was removed.',
  noRestorableVersion:
    'No currently approved automatic restore package is available. Use the original installer to manage this plugin. Nothing was removed.',
  nothingManaged: 'Only files installed and recorded by Kestrelbloom can be removed here.',
  removalApprovalChanged: 'The restore approval changed. Nothing was removed.',
  removalDone: 'Managed files removed. The verified restore package remains available in Local backups.',
  confirmClosing:
    'A verified restore ZIP is saved on this device. Recorded replacement backups will be restored. Other plugin installations are left untouched.',
} as const;

const MAX_PACKAGE_BYTES = 2_147_483_648;
const HEX_64 = /^[0-9a-f]{64}$/;

function isText(value: unknown): value is string {
  return typeof value === 'string';
}

// ---- Pure rules ----

// A catalog version that can serve as the verified restore package of a managed install.
export function isRestorableVersion(version: ManifestVersion): boolean {
  const evidence = version.artifactEvidence;
  if (!evidence || typeof evidence !== 'object' || Array.isArray(evidence)) return false;
  const size = evidence.size;
  if (!isText(evidence.sha256) || evidence.fileKind !== 'zip') return false;
  if (typeof size !== 'number' || !Number.isInteger(size) || size <= 0 || size > MAX_PACKAGE_BYTES) return false;
  if (!isText(evidence.inspectedAt) || Number.isNaN(Date.parse(evidence.inspectedAt))) return false;
  if (!Array.isArray(evidence.archiveEntries) || !evidence.archiveEntries.every(isText)) return false;
  if (version.installSupport !== 'automatic' || version.packageKind !== 'zip') return false;
  if (version.packageHealth?.status !== 'verified' || version.packageHealth.automaticInstallAllowed !== true) return false;
  if (!isText(version.sha256)) return false;
  const pin = version.sha256.trim().toLowerCase();
  if (!HEX_64.test(pin) || pin !== evidence.sha256.toLowerCase()) return false;
  const { sha256, inspectedAt, archiveEntries } = evidence;
  if (!evidenceIsSafe({ sha256, size, inspectedAt, archiveEntries })) return false;
  return hasReviewedDownload(version) || version.localBackupAllowed === true;
}

function fileKey(path: string): string {
  return path.replace(/\\/g, '/').replace(/\/+$/, '').toLowerCase();
}

// The completed installs of the row's plug-in whose files are the row's, newest first. A file
// claimed by a newer record belongs to that record alone.
export function managedRecordsOf(row: BackupRow): InstallationRecord[] {
  const catalogId = row.catalogId;
  if (!catalogId) return [];
  const entryKeys = row.entries.map((entry) => fileKey(entry.path));
  const bundleKeys = entryKeys.filter((key) => key.endsWith('.vst3')).map((key) => `${key}/`);
  const seen = new Set<string>();
  const managed: InstallationRecord[] = [];
  for (const record of row.transactions ?? []) {
    if (record.status !== 'completed') continue;
    const keys = record.copied.map((file) => fileKey(`${record.destination_root}/${file}`));
    const claimedBefore = keys.some((key) => seen.has(key));
    const onRow = keys.some((key) => entryKeys.includes(key) || bundleKeys.some((bundle) => key.startsWith(bundle)));
    if (!claimedBefore && onRow && record.plugin_id === catalogId) managed.push(record);
    for (const key of keys) seen.add(key);
  }
  return managed;
}

export function removalConfirmationText(name: string, records: readonly InstallationRecord[]): string {
  const files = records.reduce((sum, record) => sum + record.copied.length, 0);
  return [
    `Uninstall the Kestrelbloom-managed files for ${name}?`,
    '',
    `${files} recorded files in:`,
    ...records.map((record) => record.destination_root),
    '',
    backupTexts.confirmClosing,
  ].join('\n');
}

// The status line of a failed backup action: the host's code is for the page, not the user.
export function backupFailureLine(text: string): string {
  return text.replace(/^(?:LOCAL_BACKUP_INVALID|LOCAL_BACKUP_UNAVAILABLE):\s*/, '');
}

export function savedPackagesLine(count: number): string {
  return `${count} saved ${count === 1 ? 'package' : 'packages'}`;
}

// ---- Derived state ----

export function savedPins(app: AppState, pluginId: string): string[] {
  return app.packageBackups.backupInventory.find((entry) => entry.plugin_id === pluginId)?.pins ?? [];
}

export function hasSavedBackup(app: AppState, pluginId: string): boolean {
  return savedPins(app, pluginId).length > 0;
}

export function unmatchedBackups(app: AppState): PackageBackupSummary[] {
  const known = new Set(app.libraryScan.inventory.map((entry) => entry.catalog_id).filter(isText));
  return app.packageBackups.backupInventory.filter((entry) => !known.has(entry.plugin_id));
}

export function backupBusy(app: AppState, pluginId: string): boolean {
  return app.packageBackups.backupBusyPlugins.includes(pluginId);
}

export function canUninstall(app: AppState, row: BackupRow): boolean {
  if (!row.catalogId || managedRecordsOf(row).length === 0) return false;
  const versions = knownListings(app).get(row.catalogId)?.versions ?? [];
  return versions.some((version) => {
    const health = version.packageHealth as { automaticInstallAllowed?: unknown } | null | undefined;
    return version.installSupport === 'automatic' && version.hasDownload === true && health?.automaticInstallAllowed !== false;
  });
}

function installPageInstalling(app: AppState): boolean {
  return app.installPage.installStatus?.state === 'installing';
}

// The library's busy test with every install road in it: Try install and the install page's own
// install run outside the queue runner.
export function libraryWorkRunning(app: AppState): boolean {
  return libraryBusy(app) || app.installQueue.installAllRunning || installPageInstalling(app);
}

export function uninstallDisabled(app: AppState): boolean {
  return libraryWorkRunning(app);
}

export function prepareBackupInstallDisabled(app: AppState, pluginId: string): boolean {
  return backupBusy(app, pluginId) || catalogDownloadsBlocked(app) || installPageInstalling(app);
}

export function saveCurrentPackageDisabled(app: AppState, pluginId: string): boolean {
  return backupBusy(app, pluginId) || catalogDownloadsBlocked(app);
}

// The "Local backup" checkbox: a save is blocked with catalog downloads, a removal never.
export function localBackupToggleDisabled(app: AppState, pluginId: string): boolean {
  return backupBusy(app, pluginId) || (!hasSavedBackup(app, pluginId) && catalogDownloadsBlocked(app));
}

// ---- Host records ----

export async function refreshBackupInventory(app: AppState): Promise<void> {
  const state = app.packageBackups;
  state.inventoryRequest += 1;
  const request = state.inventoryRequest;
  try {
    const inventory = await invokeHost<PackageBackupSummary[]>('package_backup_inventory');
    if (request === state.inventoryRequest) state.backupInventory = inventory;
  } catch {
    // The list stays as it was; the next action asks again.
  }
}

export async function savedBackupPins(pluginIds: readonly string[]): Promise<Record<string, string[]>> {
  if (pluginIds.length === 0) return {};
  return invokeHost<Record<string, string[]>>('list_package_backups', { pluginIds: [...pluginIds] });
}

// A failure keeps the list shown before.
export async function reloadInstallHistory(app: AppState): Promise<void> {
  try {
    app.packageBackups.installHistory = await invokeHost<InstallationRecord[]>('load_install_history');
    app.packageBackups.historyLoadFailed = false;
  } catch {
    // kept
  }
}

async function manifestOf(app: AppState, pluginId: string): Promise<CatalogManifest> {
  return (await fetchCatalogManifest(app, pluginId)) as unknown as CatalogManifest;
}

function setStatus(app: AppState, pluginId: string, status: string): void {
  app.packageBackups.backupStatus[pluginId] = status;
}

// ---- Local backups ----

// The row's "Local backup" checkbox, "Save current package" and "Remove backup".
export async function toggleLocalBackup(app: AppState, row: BackupRow, save: boolean): Promise<void> {
  const pluginId = row.catalogId;
  const state = app.packageBackups;
  if (!pluginId || backupBusy(app, pluginId)) return;
  if (save && !passesVersionGate(app, 'catalog-downloads')) return;
  state.backupBusyPlugins.push(pluginId);
  setStatus(app, pluginId, save ? backupTexts.checking : backupTexts.removing);
  let version: ManifestVersion | null = null;
  let staged: StagedPackage | null = null;
  try {
    if (!save) {
      await invokeHost<null>('remove_package_backups', { pluginId });
      setStatus(app, pluginId, backupTexts.removed);
      return;
    }
    await app.shell.versionQuestionSettled;
    const manifest = await manifestOf(app, pluginId);
    if (manifest.pluginId !== pluginId) throw new Error(backupTexts.otherPlugin);
    const priority = app.packageModel.formatPriority;
    version = backupVersionForEntries(manifest.versions, row.entries, priority, manifest.formats);
    const pin = version ? approvedPin(version) : null;
    if (!version || !pin) throw new Error(backupTexts.noVerifiedZip);
    setStatus(app, pluginId, backupTexts.saving);
    const stagedNow = await stageReviewedPackage(app, pluginId, version);
    staged = stagedNow;
    const fresh = await manifestOf(app, pluginId);
    const same = matchManifestVersion(fresh.versions, version, fresh.formats, priority);
    if (
      fresh.pluginId !== pluginId ||
      !same ||
      approvedPin(same) !== pin ||
      !hasReviewedDownload(same) ||
      isSecurityBlocked(same)
    ) {
      throw new Error(backupTexts.approvalChanged);
    }
    await invokeHost<null>('save_package_backup', {
      pluginId,
      pluginName: manifest.name,
      expectedSha256: pin,
      stagedPath: stagedNow.staged_path,
    });
    setStatus(app, pluginId, versionLabel(version, manifest.formats) + backupTexts.savedSuffix);
  } catch (error) {
    const text = errorText(error);
    if (version && isWindowsSecurityError(text)) {
      setStatus(app, pluginId, await recordSecurityBlock(app, pluginId, version, 'windows-security-download', staged));
    } else {
      setStatus(app, pluginId, backupFailureLine(text));
    }
  } finally {
    await refreshBackupInventory(app);
    state.backupBusyPlugins = state.backupBusyPlugins.filter((id) => id !== pluginId);
  }
}

// "Prepare backup install": the install page, opened on the saved backup.
export async function prepareBackupInstall(app: AppState, pluginId: string | null): Promise<void> {
  if (!pluginId || backupBusy(app, pluginId) || !passesVersionGate(app, 'catalog-downloads')) return;
  const slug = knownListings(app).get(pluginId)?.slug ?? pluginId;
  await app.wiring.routeDeepLink(app, `kestrelbloom://plugin/${encodeURIComponent(slug)}`, true);
}

// The SHA-256 of a restore package the host accepted for the record, saving one first when none
// of the saved packages fits.
export async function ensureRestorePin(
  app: AppState,
  pluginId: string,
  manifest: CatalogManifest,
  entries: BackupRow['entries'],
  record: InstallationRecord,
): Promise<string> {
  const restorable = manifest.versions.filter(isRestorableVersion);
  const saved = new Set(savedPins(app, pluginId));
  for (const version of restorable) {
    const pin = (version.sha256 as string).toLowerCase();
    if (!saved.has(pin)) continue;
    try {
      await invokeHost<null>('authorize_managed_removal', { transactionId: record.transaction_id, restoreSha256: version.sha256 });
      return version.sha256 as string;
    } catch {
      // This saved package does not cover the record; the next may.
    }
  }
  const priority = app.packageModel.formatPriority;
  const version = backupVersionForEntries(restorable, entries, priority, manifest.formats);
  if (!version || !isText(version.sha256)) throw new Error(backupTexts.noRestoreZip);
  setStatus(app, pluginId, backupTexts.savingRestore);
  const staged = await stageReviewedPackage(app, pluginId, version);
  const fresh = await manifestOf(app, pluginId);
  const same = matchManifestVersion(fresh.versions, version, fresh.formats, priority);
  if (fresh.pluginId !== pluginId || !same || !isRestorableVersion(same)) throw new Error(backupTexts.restoreApprovalChanged);
  await invokeHost<null>('save_package_backup', {
    pluginId,
    pluginName: manifest.name,
    expectedSha256: version.sha256,
    stagedPath: staged.staged_path,
  });
  await refreshBackupInventory(app);
  await invokeHost<null>('authorize_managed_removal', { transactionId: record.transaction_id, restoreSha256: version.sha256 });
  return version.sha256;
}

interface KeptRemoval {
  record: InstallationRecord;
  pin: string;
}

// "Uninstall": undoes every managed install of the row, each with a verified restore package saved.
export async function uninstallManagedFiles(app: AppState, row: BackupRow): Promise<void> {
  const pluginId = row.catalogId;
  const records = managedRecordsOf(row);
  if (libraryWorkRunning(app) || !pluginId || records.length === 0) return;
  app.pluginFolders.folderOperationBusy = true;
  app.shell.pageError = '';
  let failure = '';
  try {
    await app.shell.versionQuestionSettled;
    const manifest = await manifestOf(app, pluginId);
    if (manifest.pluginId !== pluginId) throw new Error(backupTexts.removalOtherPlugin);
    if (!manifest.versions.some(isRestorableVersion)) throw new Error(backupTexts.noRestorableVersion);
    const kept: KeptRemoval[] = [];
    for (const record of records) {
      kept.push({ record, pin: await ensureRestorePin(app, pluginId, manifest, row.entries, record) });
    }
    if (kept.length === 0) throw new Error(backupTexts.nothingManaged);
    const name = row.name ?? manifest.name;
    if (!window.confirm(removalConfirmationText(name, kept.map((item) => item.record)))) return;
    const fresh = await manifestOf(app, pluginId);
    const stillApproved = kept.every(({ pin }) =>
      fresh.versions.some((version) => version.sha256 === pin && isRestorableVersion(version)),
    );
    if (fresh.pluginId !== pluginId || !stillApproved) throw new Error(backupTexts.removalApprovalChanged);
    for (const { record, pin } of kept) {
      const [isProtected] = await findProtectedPaths([record.destination_root]);
      if (isProtected) {
        await runElevatedRemoval(app, { kind: 'undo', transactionId: record.transaction_id, restoreSha256: pin });
      } else {
        await invokeHost<InstallationRecord>('undo_install_transaction', {
          transactionId: record.transaction_id,
          restoreSha256: pin,
          confirmed: true,
        });
      }
    }
    app.installQueue.items = app.installQueue.items.filter((item) => !(item.plugin.id === pluginId && item.state === 'installed'));
    saveInstallQueue(app);
    setStatus(app, pluginId, backupTexts.removalDone);
  } catch (error) {
    failure = errorText(error);
    app.shell.pageError = failure;
  } finally {
    await reloadInstallHistory(app);
    await refreshBackupInventory(app);
    try {
      await refreshLibrary(app, { switchView: false });
    } catch {
      // The rows keep their last scan.
    }
    // A scan clears the page's error line when it starts; the removal's failure must stay seen.
    if (failure) app.shell.pageError = failure;
    app.pluginFolders.folderOperationBusy = false;
    void runInstallQueue(app);
  }
}
