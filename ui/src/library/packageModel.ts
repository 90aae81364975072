// Reviewed packages as installable choices: formats, version choice, approval, archive selection.
// Pure functions over the service's and the host's JSON records; only the format priority touches storage.
import { toRaw } from 'vue';
import type { AppState } from '../shell/appState';
import { readStored, removeStored, storageKeys, writeStored } from '../base/storageKeys';

export type PageFormat = 'VST3' | 'CLAP' | 'VST2';
export type HostFormat = 'Vst3' | 'Clap' | 'Vst2';

export const defaultFormatPriority: readonly PageFormat[] = ['VST3', 'CLAP', 'VST2'];

export interface PackageModelState {
  formatPriority: PageFormat[];
}

export function createPackageModelState(): PackageModelState {
  return { formatPriority: [...defaultFormatPriority] };
}

// Bumped whenever the file selection rules change, so queue items prepared earlier are prepared again.
export const ARCHIVE_LAYOUT_REVISION = 1;

export interface Plugins4FreeDownloadSource {
  type: string;
  pageUrl: string;
  pluginId: string;
  fileName: string;
}

export interface ArtifactEvidence {
  sha256?: string | null;
  size?: number | null;
  inspectedAt?: string | null;
  archiveEntries?: unknown;
  fileKind?: string | null;
  finalUrl?: string | null;
}

export interface PackageHealth {
  status?: string | null;
  automaticInstallAllowed?: boolean | null;
  message?: string | null;
}

export interface PackageRecipe {
  destinationFormat?: string | null;
  entries?: { path: string }[] | null;
}

export interface ManifestVersion {
  releaseId?: string | null;
  packageId?: string | null;
  version?: string | null;
  formats?: string[] | null;
  architecture?: string[] | null;
  installSupport?: string | null;
  packageKind?: string | null;
  sha256?: string | null;
  downloadUrl?: string | null;
  fallbackDownloadUrl?: string | null;
  downloadSource?: Plugins4FreeDownloadSource | null;
  localBackupAllowed?: boolean | null;
  recipe?: PackageRecipe | null;
  artifactEvidence?: ArtifactEvidence | null;
  packageHealth?: PackageHealth | null;
  preferred?: boolean | null;
  // Listing summaries carry this in place of the download fields.
  hasDownload?: boolean | null;
}

export interface CatalogManifest {
  pluginId: string;
  slug: string;
  name: string;
  formats: string[];
  versions: ManifestVersion[];
  officialSourceUrl?: string | null;
}

export interface ArchiveEntry {
  archive_path: string;
  size: number;
  is_directory: boolean;
  role: string;
  safe: boolean;
}

export interface ArchiveInspection {
  archive_path: string;
  entries: ArchiveEntry[];
  primary_candidates: string[];
  companion_candidates: string[];
  installer_candidates: string[];
  unsafe_paths: string[];
  selected_paths: string[];
  total_uncompressed_size: number;
  status: string;
}

export interface ArchiveExtraction {
  archive_path: string;
  extraction_root: string;
  files: string[];
  total_uncompressed_size: number;
}

export interface VerificationItem {
  relative_path: string;
  exists: boolean;
  size: number;
  sha256?: string | null;
  matches_source?: boolean | null;
}

export interface InstallationVerification {
  items: VerificationItem[];
  missing_count: number;
  mismatched_count?: number | null;
  status: string;
}

export interface InstallExecution {
  transaction_id: string;
  copied: string[];
  skipped: string[];
  backed_up: string[];
  status: string;
}

export interface PluginRoot {
  root: string;
  format: PageFormat;
  bundle: boolean;
}

// The few fields of a scanned entry this module reads.
export interface ScannedEntryFields {
  format: string;
  architecture: string;
  catalog_id?: string | null;
  release_id?: string | null;
}

export interface WeightedFormat {
  format: unknown;
  weight?: number | null;
}

const BUNDLE_ARCHITECTURE_FOLDERS: Readonly<Record<string, string>> = {
  'x86-win': 'x86',
  'x86_64-win': 'x64',
  'arm64-win': 'arm64',
  'arm64ec-win': 'arm64',
};

const HEX_64 = /^[0-9a-fA-F]{64}$/;
const NON_WINDOWS_SEGMENT = /^(?:mac|macos|osx|linux)(?:$|[-_ ])|-(?:mac|linux)$/;
const VST2_TOKEN = /(?:^|[ ._-])vst[ ._-]*2(?:$|[ ._-])/;

function isText(value: unknown): value is string {
  return typeof value === 'string';
}

function isSetText(value: unknown): value is string {
  return typeof value === 'string' && value.length > 0;
}

function textList(value: unknown): string[] {
  return Array.isArray(value) ? value.filter(isText) : [];
}

function unique<T>(values: readonly T[]): T[] {
  return [...new Set(values)];
}

// ---- Formats and priority ----

export function normalizeFormat(value: unknown): PageFormat | null {
  if (!isText(value)) return null;
  const upper = value.trim().toUpperCase();
  return upper === 'VST3' || upper === 'CLAP' || upper === 'VST2' ? upper : null;
}

export function toHostFormat(format: PageFormat): HostFormat {
  return format === 'VST3' ? 'Vst3' : format === 'CLAP' ? 'Clap' : 'Vst2';
}

function normalizeFormats(values: readonly unknown[]): PageFormat[] {
  const formats: PageFormat[] = [];
  for (const value of values) {
    const format = normalizeFormat(value);
    if (format && !formats.includes(format)) formats.push(format);
  }
  return formats;
}

export function normalizeFormatPriority(value: unknown): PageFormat[] {
  if (!Array.isArray(value)) return [...defaultFormatPriority];
  return normalizeFormats([...value, ...defaultFormatPriority]);
}

export function promoteFormat(priority: unknown, format: unknown): PageFormat[] {
  const normalized = normalizeFormatPriority(priority);
  const chosen = normalizeFormat(format);
  if (!chosen) return normalized;
  return [chosen, ...normalized.filter((item) => item !== chosen)];
}

export function rankFormatsByLibrary(
  weightedFormats: readonly WeightedFormat[],
  order: readonly PageFormat[] = defaultFormatPriority,
): PageFormat[] {
  const normalizedOrder = normalizeFormatPriority(order);
  const totals = new Map<PageFormat, number>(normalizedOrder.map((format) => [format, 0]));
  for (const item of weightedFormats) {
    const format = normalizeFormat(item.format);
    if (!format) continue;
    const weight = typeof item.weight === 'number' ? Math.max(0, item.weight) : 1;
    totals.set(format, (totals.get(format) ?? 0) + weight);
  }
  // Array.prototype.sort is stable, so ties keep the given order.
  return [...normalizedOrder].sort((a, b) => (totals.get(b) ?? 0) - (totals.get(a) ?? 0));
}

// Swaps two neighbours of the priority; an index pair outside the list leaves it unchanged.
export function moveFormatInPriority(priority: readonly PageFormat[], index: number, delta: number): PageFormat[] {
  const next = [...priority];
  const other = index + delta;
  if (index < 0 || index >= next.length || other < 0 || other >= next.length || other === index) return next;
  const a = next[index] as PageFormat;
  next[index] = next[other] as PageFormat;
  next[other] = a;
  return next;
}

// Stored text → priority: unreadable JSON reads as the default order.
export function parseStoredFormatPriority(text: string): PageFormat[] {
  try {
    return normalizeFormatPriority(JSON.parse(text));
  } catch {
    return [...defaultFormatPriority];
  }
}

// Reads the stored priority into the page; answers whether one was stored.
export function loadFormatPriority(app: AppState): boolean {
  const stored = readStored(storageKeys.formatPriority);
  if (stored === null) return false;
  app.packageModel.formatPriority = parseStoredFormatPriority(stored);
  return true;
}

export function saveFormatPriority(app: AppState, priority: readonly unknown[]): void {
  app.packageModel.formatPriority = normalizeFormatPriority(priority);
  writeStored(storageKeys.formatPriority, JSON.stringify(app.packageModel.formatPriority));
}

// Without a stored priority, the library decides once: scanned plug-ins and enabled folders weigh their formats.
export function decideFormatPriorityFromLibrary(app: AppState): void {
  const weights = libraryFormatWeights(app.libraryScan.inventory, app.pluginFolders.destinationProfiles);
  saveFormatPriority(app, rankFormatsByLibrary(weights));
}

export function moveFormat(app: AppState, index: number, delta: number): void {
  const current = app.packageModel.formatPriority;
  const other = index + delta;
  if (other < 0 || other >= current.length || index < 0 || index >= current.length) return;
  saveFormatPriority(app, moveFormatInPriority(current, index, delta));
}

// An explicit single-format choice moves that format first; stored only when the order changed.
export function promoteFormatPriority(app: AppState, format: unknown): void {
  const next = promoteFormat(app.packageModel.formatPriority, format);
  if (next.some((item, position) => item !== app.packageModel.formatPriority[position])) saveFormatPriority(app, next);
}

export function resetFormatPriority(app: AppState): void {
  removeStored(storageKeys.formatPriority);
  app.packageModel.formatPriority = [...defaultFormatPriority];
}

export function libraryFormatWeights(
  entries: readonly { format: string }[],
  profiles: readonly { format: string; enabled: boolean; preferred_install?: boolean | null }[],
): WeightedFormat[] {
  return [
    ...entries.map((entry) => ({ format: entry.format, weight: 1 })),
    ...profiles
      .filter((profile) => profile.enabled)
      .map((profile) => ({ format: profile.format, weight: profile.preferred_install ? 2 : 1 })),
  ];
}

// ---- Versions ----

export function versionHasDownload(version: ManifestVersion): boolean {
  if (Object.prototype.hasOwnProperty.call(version, 'hasDownload')) return version.hasDownload === true;
  return hasReviewedDownload(version);
}

export function hasReviewedDownload(version: ManifestVersion): boolean {
  return isSetText(version.downloadUrl) || (version.downloadSource !== null && typeof version.downloadSource === 'object');
}

export function versionFormats(version: ManifestVersion, fallbackFormats: readonly unknown[] = []): PageFormat[] {
  const fromEvidence = evidenceFormats(version);
  if (fromEvidence.length > 0) return fromEvidence;
  const own = normalizeFormats([version.recipe?.destinationFormat, ...textList(version.formats)]);
  if (own.length > 0) return own;
  return normalizeFormats(fallbackFormats);
}

export function installSupportRank(version: ManifestVersion): number {
  const download = versionHasDownload(version);
  const support = version.installSupport;
  if (support === 'automatic' && download && version.packageHealth?.automaticInstallAllowed !== false) return 4;
  if (support === 'guided' && download && version.packageHealth?.status === 'verified') return 3;
  if (support === 'automatic' && download) return 2;
  return download ? 1 : 0;
}

export function architectureRank(version: ManifestVersion): number {
  const architectures = textList(version.architecture).map((item) => item.toLowerCase());
  if (architectures.includes('x64')) return 3;
  if (architectures.includes('arm64')) return 2;
  if (architectures.length === 0 || architectures.includes('unknown')) return 1;
  return 0;
}

export function versionScore(
  version: ManifestVersion,
  priority: readonly unknown[],
  fallbackFormats: readonly unknown[] = [],
): number {
  const order = normalizeFormatPriority(priority);
  const formats = versionFormats(version, fallbackFormats);
  const position = order.findIndex((format) => formats.includes(format));
  const formatScore = position < 0 ? 0 : 3 - position;
  return installSupportRank(version) * 10000 + formatScore * 100 + architectureRank(version) * 10 + (version.preferred === true ? 1 : 0);
}

export function selectBestVersion<V extends ManifestVersion>(
  versions: readonly V[],
  priority: readonly unknown[],
  fallbackFormats: readonly unknown[] = [],
): V | null {
  let best: V | null = null;
  let bestScore = -1;
  for (const version of versions) {
    const score = versionScore(version, priority, fallbackFormats);
    if (score > bestScore) {
      best = version;
      bestScore = score;
    }
  }
  return best;
}

// A listing's versions are replaced with the listing, never changed in place, so its best
// version is worked out once per format priority rather than for every card on every render.
// The priority is compared as the array it is first (the page replaces it, never changes it in
// place), then by its formats.
const bestVersions = new WeakMap<object, { order: readonly unknown[]; priority: string; version: ManifestVersion | null }>();

export function listingBestVersion(
  listing: { versions?: unknown; formats?: unknown },
  priority: readonly unknown[],
): ManifestVersion | null {
  const raw = toRaw(listing);
  const order = toRaw(priority);
  const known = bestVersions.get(raw);
  if (known && known.order === order) return known.version;
  const key = order.map(String).join(',');
  if (known && known.priority === key) {
    known.order = order;
    return known.version;
  }
  const versions = (Array.isArray(raw.versions) ? raw.versions : []) as ManifestVersion[];
  const version = selectBestVersion(versions, order, Array.isArray(raw.formats) ? raw.formats : []);
  bestVersions.set(raw, { order, priority: key, version });
  return version;
}

export function versionKey(version: ManifestVersion): string {
  if (isSetText(version.releaseId)) return `release:${version.releaseId}`;
  if (isSetText(version.packageId)) return `package:${version.packageId}`;
  const source = version.downloadSource;
  return `legacy:${JSON.stringify({
    version: version.version ?? 'unknown',
    formats: version.formats ?? [],
    architecture: version.architecture ?? [],
    downloadUrl: version.downloadUrl ?? '',
    fallbackDownloadUrl: version.fallbackDownloadUrl ?? '',
    source: source ? [source.type, source.pluginId, source.fileName] : [],
  })}`;
}

export function versionLabel(version: ManifestVersion, fallbackFormats: readonly unknown[] = []): string {
  const parts: string[] = [];
  parts.push(isSetText(version.version) && version.version !== 'unknown' ? `v${version.version}` : 'Version not specified');
  const formats = versionFormats(version, fallbackFormats);
  parts.push(formats.length > 0 ? formats.join(' + ') : 'Format not specified');
  const architectures = textList(version.architecture).filter((item) => item.toLowerCase() !== 'unknown');
  if (architectures.length > 0) parts.push(architectures.join(' + '));
  return parts.join(' · ');
}

export function matchManifestVersion<V extends ManifestVersion>(
  versions: readonly V[],
  held: ManifestVersion,
  fallbackFormats: readonly unknown[],
  priority: readonly unknown[],
): V | null {
  if (isSetText(held.releaseId)) return versions.find((version) => version.releaseId === held.releaseId) ?? null;
  if (isSetText(held.packageId)) return versions.find((version) => version.packageId === held.packageId) ?? null;
  if (Object.prototype.hasOwnProperty.call(held, 'hasDownload')) return selectBestVersion(versions, priority, fallbackFormats);
  const key = versionKey(held);
  const byKey = versions.find((version) => versionKey(version) === key);
  if (byKey) return byKey;
  const sameText = versions.filter((version) => version.version === held.version);
  if (sameText.length === 1) return sameText[0] ?? null;
  return selectBestVersion(versions, priority, fallbackFormats);
}

// The review state (packageHealth) is deliberately not part of it: a review alone is no package change.
export function approvalFingerprint(version: ManifestVersion): string {
  const present = <T>(value: T | null | undefined): T | undefined => (value === null ? undefined : value);
  return JSON.stringify({
    releaseId: present(version.releaseId),
    packageId: present(version.packageId),
    version: present(version.version),
    preferred: present(version.preferred),
    architecture: present(version.architecture) ?? [],
    packageKind: present(version.packageKind),
    installSupport: present(version.installSupport),
    formats: present(version.formats) ?? [],
    downloadUrl: present(version.downloadUrl),
    fallbackDownloadUrl: present(version.fallbackDownloadUrl),
    downloadSource: present(version.downloadSource),
    localBackupAllowed: present(version.localBackupAllowed),
    sha256: present(version.sha256),
    recipe: present(version.recipe),
    artifactEvidence: present(version.artifactEvidence),
  });
}

export function queueDestinationFormat(
  version: ManifestVersion | null | undefined,
  pluginFormats: readonly unknown[],
  priority: readonly unknown[],
): PageFormat | null {
  if (!version) return normalizeFormats(pluginFormats)[0] ?? null;
  const recipeFormat = normalizeFormat(version.recipe?.destinationFormat);
  if (recipeFormat && (version.recipe?.entries?.length ?? 0) > 0) return recipeFormat;
  const formats = versionFormats(version, pluginFormats);
  return normalizeFormatPriority(priority).find((format) => formats.includes(format)) ?? formats[0] ?? null;
}

// ---- Approval ----

export function approvedPin(version: ManifestVersion): string | null {
  if (version.packageKind !== 'zip' || version.installSupport !== 'automatic') return null;
  if (version.packageHealth?.status !== 'verified' || version.packageHealth.automaticInstallAllowed !== true) return null;
  if (!isText(version.sha256)) return null;
  const pin = version.sha256.trim().toLowerCase();
  return HEX_64.test(pin) ? pin : null;
}

export function canStageApprovedPackage(version: ManifestVersion): boolean {
  return approvedPin(version) !== null && (hasReviewedDownload(version) || version.localBackupAllowed === true);
}

export function backupVersionForEntries<V extends ManifestVersion>(
  versions: readonly V[],
  entries: readonly ScannedEntryFields[],
  priority: readonly unknown[],
  fallbackFormats: readonly unknown[] = [],
): V | null {
  const candidates = versions.filter((version) => approvedPin(version) !== null && hasReviewedDownload(version));
  if (!entries.some((entry) => normalizeFormat(entry.format))) return selectBestVersion(candidates, priority, fallbackFormats);
  const fitting = candidates.filter((candidate) => {
    const formats = versionFormats(candidate, fallbackFormats);
    const architectures = textList(candidate.architecture).map((item) => item.toLowerCase());
    return entries.some((entry) => {
      const format = normalizeFormat(entry.format);
      if (!format || !formats.includes(format)) return false;
      const architecture = entry.architecture.toLowerCase();
      return (
        architecture === 'unknown' ||
        architectures.length === 0 ||
        architectures.includes('unknown') ||
        architectures.includes(architecture)
      );
    });
  });
  return selectBestVersion(fitting, priority, fallbackFormats);
}

export function differentReleaseInstalled(
  entries: readonly ScannedEntryFields[],
  pluginId: string,
  releaseId: string | null | undefined,
): boolean {
  if (!isSetText(releaseId)) return false;
  return entries.some((entry) => entry.catalog_id === pluginId && isSetText(entry.release_id) && entry.release_id !== releaseId);
}

// ---- Archive evidence ----

function lowerSlashed(path: string): string {
  return path.toLowerCase().replace(/\\/g, '/');
}

function isUnsafeArchivePath(lowered: string): boolean {
  return lowered.startsWith('/') || /^[a-z]:\//.test(lowered) || lowered.split('/').includes('..');
}

function isInstallerPath(lowered: string): boolean {
  return lowered.endsWith('.exe') || lowered.endsWith('.msi');
}

export function evidenceIsSafe(evidence: ArtifactEvidence | null | undefined): boolean {
  if (!evidence || typeof evidence !== 'object' || !Array.isArray(evidence.archiveEntries)) return false;
  const paths = (evidence.archiveEntries as unknown[]).filter(isText).map(lowerSlashed);
  if (paths.some((path) => isUnsafeArchivePath(path) || isInstallerPath(path))) return false;
  const hasModule = paths.some(
    (path) => path.endsWith('.dll') || path.endsWith('.vst3') || path.endsWith('.clap') || path.includes('.vst3/'),
  );
  return hasModule && isText(evidence.sha256) && HEX_64.test(evidence.sha256);
}

export function detectArchiveFormats(entryPaths: readonly string[], architectures: readonly unknown[]): PageFormat[] {
  const paths = entryPaths.map(lowerSlashed);
  if (paths.some((path) => isUnsafeArchivePath(path) || isInstallerPath(path))) return [];
  const allowed = architectures.filter((item): item is string => item === 'x86' || item === 'x64' || item === 'arm64');
  const found: PageFormat[] = [];
  for (const path of paths) {
    if (path === '' || path.endsWith('/')) continue;
    const segments = path.split('/').filter((segment) => segment !== '' && segment !== '.');
    if (segments.some((segment) => segment === '__macosx' || NON_WINDOWS_SEGMENT.test(segment))) continue;
    const fileName = segments[segments.length - 1] ?? '';
    if (fileName === '' || fileName.startsWith('._')) continue;
    const candidate: PageFormat | null = fileName.endsWith('.vst3') ? 'VST3' : fileName.endsWith('.clap') ? 'CLAP' : null;
    const folders = segments.slice(0, -1);
    const bundleIndex = folders.findIndex((segment) => segment.endsWith('.vst3') || segment.endsWith('.clap'));
    let format: PageFormat | null = null;
    if (bundleIndex >= 0) {
      const bundle = folders[bundleIndex] as string;
      const architectureFolder = segments[bundleIndex + 2] ?? '';
      const architecture = BUNDLE_ARCHITECTURE_FOLDERS[architectureFolder];
      const bundleFormat: PageFormat = bundle.endsWith('.vst3') ? 'VST3' : 'CLAP';
      if (
        segments.length === bundleIndex + 4 &&
        segments[bundleIndex + 1] === 'contents' &&
        architecture !== undefined &&
        (allowed.length === 0 || allowed.includes(architecture)) &&
        candidate === bundleFormat
      ) {
        format = candidate;
      }
    } else if (candidate) {
      format = candidate;
    } else if (fileName.endsWith('.dll') && segments.some((segment) => VST2_TOKEN.test(segment))) {
      format = 'VST2';
    }
    if (format && !found.includes(format)) found.push(format);
  }
  return found;
}

function evidenceEntries(evidence: ArtifactEvidence | null | undefined): string[] | null {
  if (!evidence || evidence.fileKind !== 'zip' || !Array.isArray(evidence.archiveEntries)) return null;
  const entries = evidence.archiveEntries as unknown[];
  if (entries.length === 0 || !entries.every(isText)) return null;
  return entries as string[];
}

export function evidenceFormats(version: ManifestVersion): PageFormat[] {
  if (version.packageKind !== 'zip' || version.installSupport !== 'automatic' || version.recipe) return [];
  if (version.packageHealth?.status !== 'verified' || version.packageHealth.automaticInstallAllowed !== true) return [];
  const evidence = version.artifactEvidence;
  if (!evidence || !isText(version.sha256) || !isText(evidence.sha256)) return [];
  if (version.sha256.toLowerCase() !== evidence.sha256.toLowerCase() || !HEX_64.test(evidence.sha256)) return [];
  const entries = evidenceEntries(evidence);
  if (!entries) return [];
  return detectArchiveFormats(entries, textList(version.architecture));
}

export function recipePaths(version: ManifestVersion): string[] {
  const recipeEntries = version.recipe?.entries;
  if (Array.isArray(recipeEntries) && recipeEntries.length > 0) {
    return recipeEntries.map((entry) => entry?.path).filter(isText);
  }
  if (version.packageKind !== 'zip') return [];
  const entries = evidenceEntries(version.artifactEvidence);
  if (!entries) return [];
  // VST3 bundles are left to the host's own roles.
  if (entries.some((entry) => pathFormat(entry) === 'VST3')) return [];
  const kept = entries.filter((entry) => {
    const normalized = normalizeArchivePath(entry);
    return !isUnsafeArchivePath(normalized) && !isInstallerPath(normalized);
  });
  const pluginFiles = kept.filter((entry) => pathFormat(entry) !== null);
  if (pluginFiles.length === 0) return [];
  const companions = kept.filter((entry) => {
    const normalized = normalizeArchivePath(entry);
    return normalized.endsWith('.mse') || normalized.includes('.instruments/');
  });
  return unique([...pluginFiles, ...companions]);
}

// ---- Archive paths and inspection results ----

export function normalizeArchivePath(path: string): string {
  const slashed = path.replace(/\\/g, '/');
  const segments = slashed.split('/').filter((segment) => segment !== '' && segment !== '.');
  return `${slashed.startsWith('/') ? '/' : ''}${segments.join('/')}`.toLowerCase();
}

export function pathFormat(path: string): PageFormat | null {
  const segments = normalizeArchivePath(path).split('/').filter((segment) => segment !== '');
  for (const segment of segments) {
    if (segment.endsWith('.vst3')) return 'VST3';
    if (segment.endsWith('.clap')) return 'CLAP';
  }
  return (segments[segments.length - 1] ?? '').endsWith('.dll') ? 'VST2' : null;
}

export function pluginRoots(inspection: ArchiveInspection | null | undefined): PluginRoot[] {
  if (!inspection || inspection.status !== 'ready-for-plan') return [];
  if (inspection.unsafe_paths.length > 0 || inspection.installer_candidates.length > 0) return [];
  const roots: PluginRoot[] = [];
  for (const candidate of inspection.primary_candidates) {
    const format = pathFormat(candidate);
    if (!format) continue;
    roots.push({ root: normalizeArchivePath(candidate), format, bundle: candidate.endsWith('/') || candidate.endsWith('\\') });
  }
  const selected = inspection.selected_paths.map(normalizeArchivePath);
  if (selected.length === 0) return roots;
  return roots.filter((root) => selected.some((path) => path === root.root || isPluginModule(path, root)));
}

export function inspectionFormats(inspection: ArchiveInspection | null | undefined): PageFormat[] {
  return unique(pluginRoots(inspection).map((root) => root.format));
}

function liesInRoot(normalizedPath: string, root: PluginRoot): boolean {
  if (!root.bundle) return normalizedPath === root.root;
  return normalizedPath === root.root || normalizedPath.startsWith(`${root.root}/`);
}

export function isPluginModule(path: string, root: PluginRoot): boolean {
  const normalized = normalizeArchivePath(path);
  if (!liesInRoot(normalized, root)) return false;
  if (root.format !== 'VST3' || !root.bundle) return true;
  const relative = normalized === root.root ? [] : normalized.slice(root.root.length + 1).split('/');
  return (
    relative.length === 3 &&
    relative[0] === 'contents' &&
    BUNDLE_ARCHITECTURE_FOLDERS[relative[1] as string] !== undefined &&
    (relative[2] as string).endsWith('.vst3')
  );
}

export function chooseDestinationFormat(
  inspection: ArchiveInspection | null | undefined,
  preferredFormat: unknown,
  priority: readonly unknown[],
): PageFormat | null {
  const formats = inspectionFormats(inspection);
  const preferred = normalizeFormat(preferredFormat);
  if (preferred && formats.includes(preferred)) return preferred;
  return normalizeFormatPriority(priority).find((format) => formats.includes(format)) ?? formats[0] ?? null;
}

function withoutModuleExtension(root: string): string {
  return root.replace(/\.(?:dll|vst3|clap)$/, '');
}

function companionOfRoot(normalizedPath: string, root: PluginRoot): boolean {
  const stem = withoutModuleExtension(root.root);
  if (normalizedPath === `${stem}.mse` || normalizedPath.startsWith(`${stem}.instruments/`)) return true;
  const slash = root.root.lastIndexOf('/');
  // A root at the archive's top level has no folder of its own to share.
  if (slash <= 0) return false;
  return normalizedPath.startsWith(`${root.root.slice(0, slash)}/`);
}

export function filesForFormat(
  inspection: ArchiveInspection | null | undefined,
  extractedFiles: readonly string[],
  format: PageFormat,
): string[] {
  if (!inspection) return [];
  const roots = pluginRoots(inspection);
  const ownRoots = roots.filter((root) => root.format === format);
  if (ownRoots.length === 0) return [];
  const index = new Map<string, ArchiveEntry>();
  for (const entry of inspection.entries) {
    if (entry.safe && !entry.is_directory) index.set(normalizeArchivePath(entry.archive_path), entry);
  }
  const selected = new Set(inspection.selected_paths.map(normalizeArchivePath));
  const otherRootsExist = roots.some((root) => root.format !== format);
  const kept = extractedFiles.filter((file) => {
    const normalized = normalizeArchivePath(file);
    const entry = index.get(normalized);
    if (!entry) return false;
    if (
      ownRoots.some((root) => liesInRoot(normalized, root)) &&
      (entry.role === 'primary-plugin' || entry.role === 'companion-content')
    ) {
      return true;
    }
    if (pathFormat(normalized)) return false;
    if (selected.size > 0) return selected.has(normalized);
    if (entry.role !== 'companion-content') return false;
    if (otherRootsExist) return ownRoots.some((root) => companionOfRoot(normalized, root));
    return true;
  });
  if (!kept.some((file) => ownRoots.some((root) => isPluginModule(file, root)))) return [];
  return kept;
}

// ---- Verification and install events ----

export function isFullyVerified(verification: InstallationVerification | null | undefined): boolean {
  if (!verification || verification.status !== 'verified' || verification.missing_count !== 0) return false;
  if (verification.mismatched_count !== undefined && verification.mismatched_count !== null && verification.mismatched_count !== 0) {
    return false;
  }
  return (
    Array.isArray(verification.items) &&
    verification.items.length > 0 &&
    verification.items.every((item) => item.exists === true && item.matches_source === true)
  );
}

export interface InstallResult {
  execution: InstallExecution;
  verification: InstallationVerification;
}

function copiedModule(relativePath: string, primaryCandidates: readonly string[]): boolean {
  const normalized = normalizeArchivePath(relativePath);
  return primaryCandidates.some((candidate) => {
    const format = pathFormat(candidate);
    if (!format) return false;
    const root = normalizeArchivePath(candidate);
    if (normalized === root) return true;
    return root.endsWith('.vst3') && isPluginModule(normalized, { root, format: 'VST3', bundle: true });
  });
}

export function installEventId(results: readonly InstallResult[], primaryCandidates: readonly string[]): string | null {
  if (results.length === 0) return null;
  if (!results.every((result) => result.execution.status === 'completed' && isFullyVerified(result.verification))) return null;
  let smallest: string | null = null;
  for (const { execution, verification } of results) {
    const verifiedModule = execution.copied.some(
      (path) =>
        copiedModule(path, primaryCandidates) &&
        verification.items.some(
          (item) => normalizeArchivePath(item.relative_path) === normalizeArchivePath(path) && item.matches_source === true,
        ),
    );
    const id = execution.transaction_id;
    if (verifiedModule && isSetText(id) && (smallest === null || id < smallest)) smallest = id;
  }
  return smallest;
}
