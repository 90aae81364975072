// Share My Setup and comparison batches: publishing the recognised plug-ins of the library as a
// link, and turning a shared setup or a comparison page's selection into install queue items.
import type { AppState } from '../shell/appState';
import { invokeHost } from '../base/bridge';
import type { CatalogListing } from '../catalog/catalogClient';
import { knownListings } from '../discover/discoverShelves';
import {
  enqueuePlugin,
  installedPluginIds,
  type LinkHoldSource,
  queueItemForPlugin,
  runInstallQueue,
  saveInstallQueue,
  type InstallCohort,
  type InstallQueueItem,
} from '../install/installQueue';
import { queueDestinationFormat, selectBestVersion, type ManifestVersion, type PageFormat } from '../library/packageModel';
import { showView } from '../base/navigation';
import {
  collectionPath,
  comparisonPagePath,
  fetchWithTimeout,
  postJsonWithTimeout,
  randomUuid,
  serviceEndpoints,
  sharedSetupUrl,
  webServiceOrigin,
  withResolvedImage,
} from '../base/webService';

import type { SharedPlugin } from './shareSetupState';

export {
  createShareSetupState,
  rebuildSharedPluginList,
  sharedPluginsOf,
  type SharedPlugin,
  type ShareSetupState,
} from './shareSetupState';

// --- Web API bodies ----------------------------------------------------------------------

export interface SharedCollectionPlugin {
  pluginId: string;
  name: string;
  slug?: string;
  developer?: string;
  description?: string;
  tags?: string[];
  formats?: string[];
  architecture?: string[];
  // "missing" and "unavailable" mean it cannot be installed.
  visibility?: string;
  versions?: ManifestVersion[];
  officialSourceUrl?: string;
  image?: { url: string; alt?: string } | null;
  [key: string]: unknown;
}

export interface SharedCollection {
  collection: { slug: string; [key: string]: unknown };
  plugins: SharedCollectionPlugin[];
}

export interface ComparisonEntry {
  plugin: CatalogListing;
}

export interface ComparisonPage {
  page: { version: string };
  entries: ComparisonEntry[];
}

export const shareSetupTexts = {
  scanFirst: 'Connect and scan a plugin folder first. Only recognized plugins can be shared.',
  otherOrigin: 'Use a collection link from the configured Kestrelbloom website.',
  incompleteLink: 'Collection link is incomplete.',
  invalidIntent: 'This comparison batch intent is invalid.',
  versionChanged: 'This comparison changed after the batch was selected. Return to the page and choose the plugins again.',
  invalidSelection: 'This comparison batch selection is invalid.',
  selectionOutOfRange: 'This comparison batch selection is out of range.',
  nothingSelected: 'This comparison batch does not select any plugins.',
  waitingToPrepare: 'Waiting to prepare the reviewed package.',
  developerDownload: 'Download this plugin from the developer.',
  notAvailable: 'This collection item is not available for automatic installation.',
  createTimedOut: 'The Kestrelbloom website didn’t answer in time, so no link was created. Try again in a moment.',
  collectionTimedOut: 'The shared setup didn’t load in time. Try again in a moment.',
  comparisonTimedOut: 'The comparison page didn’t load in time. Try again in a moment.',
} as const;

// --- The list that can be shared ---------------------------------------------------------

// One entry per catalog plug-in recognised in the scanned inventory, the first entry of an id
// naming it, sorted by name.
// What a row of the list shows: the known listing's image and developer when the page has
// seen the listing, else the name's first two letters and a plain label.
export interface SharedPluginRow {
  pluginId: string;
  name: string;
  imageUrl: string | null;
  imageAlt: string;
  initials: string;
  detail: string;
}

export function sharedPluginRow(entry: SharedPlugin, listing: CatalogListing | undefined): SharedPluginRow {
  const imageUrl = listing?.image?.url || null;
  const formats = listing?.formats ?? [];
  const detail = (listing?.developer || 'Recognized plugin') + (formats.length > 0 ? ` · ${formats.join(' · ')}` : '');
  return {
    pluginId: entry.pluginId,
    name: entry.name,
    imageUrl,
    imageAlt: listing?.image?.alt ?? '',
    initials: entry.name.slice(0, 2).toUpperCase(),
    detail,
  };
}

export function sharedPluginRows(app: AppState): SharedPluginRow[] {
  const known = knownListings(app);
  return app.shareSetup.sharedPluginList.map((entry) => sharedPluginRow(entry, known.get(entry.pluginId)));
}

// --- Requests ----------------------------------------------------------------------------

// The service's answer to a failed request is the message shown; an empty one says the status.
async function failedAnswerText(response: Response): Promise<string> {
  const text = await response.text().catch(() => '');
  return text.trim() !== '' ? text : `The Kestrelbloom website answered with status ${response.status}.`;
}

function isAbort(error: unknown): boolean {
  return error instanceof DOMException && error.name === 'AbortError';
}

// A shared-setup or comparison request: a time-out becomes its own sentence, a failed answer its body text.
async function requestJson(send: () => Promise<Response>, timedOutText: string): Promise<unknown> {
  let response: Response;
  try {
    response = await send();
  } catch (error) {
    if (isAbort(error)) throw new Error(timedOutText);
    throw error;
  }
  if (!response.ok) throw new Error(await failedAnswerText(response));
  return response.json();
}

const requestTimeoutMs = {
  create: serviceEndpoints.createCollection.timeoutMs,
  collection: serviceEndpoints.collection.timeoutMs,
  comparison: serviceEndpoints.comparisonPage.timeoutMs,
};

// The text form of a failure as the notice shows it: errors the page raises read "Error: …",
// host sentences stay as they are.
export function noticeText(error: unknown): string {
  return String(error);
}

// --- Creating a link ---------------------------------------------------------------------

async function copyToClipboard(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // A refused clipboard leaves the link on screen to copy by hand.
  }
}

export async function createShareLink(app: AppState): Promise<void> {
  const state = app.shareSetup;
  if (state.requestRunning) return;
  state.notice = '';
  state.createdLink = '';
  if (state.sharedPluginList.length === 0) {
    state.notice = shareSetupTexts.scanFirst;
    return;
  }
  state.requestRunning = true;
  try {
    const plugins = state.sharedPluginList.map((entry) => ({ pluginId: entry.pluginId }));
    const answer = (await requestJson(
      () => postJsonWithTimeout(serviceEndpoints.createCollection.path, { plugins }, requestTimeoutMs.create),
      shareSetupTexts.createTimedOut,
    )) as { slug?: unknown } | null;
    const slug = answer?.slug;
    if (typeof slug !== 'string' || slug === '') throw new Error('The Kestrelbloom website did not name the new setup.');
    state.createdLink = sharedSetupUrl(slug);
    await copyToClipboard(state.createdLink);
  } catch (error) {
    state.notice = noticeText(error);
  } finally {
    state.requestRunning = false;
  }
}

export function copyCreatedLinkAgain(app: AppState): Promise<void> {
  return copyToClipboard(app.shareSetup.createdLink);
}

// --- Opening a pasted link ---------------------------------------------------------------

const pastedSlugPattern = /^[a-z0-9][a-z0-9-]{0,79}$/;

// The slug of a pasted setup link. Only links of the configured website are taken, so a
// pasted text can never make the page ask another site for anything.
export function pastedSetupSlug(text: string, origin: string = webServiceOrigin): string {
  const url = new URL(text);
  if (url.origin !== new URL(origin).origin) throw new Error(shareSetupTexts.otherOrigin);
  const segments = url.pathname.split('/').filter((segment) => segment !== '');
  const slug = segments[segments.length - 1];
  if (slug === undefined || !pastedSlugPattern.test(slug)) throw new Error(shareSetupTexts.incompleteLink);
  return slug;
}

export async function openPastedSetupLink(app: AppState): Promise<void> {
  const state = app.shareSetup;
  if (state.requestRunning) return;
  state.notice = '';
  state.requestRunning = true;
  try {
    const slug = pastedSetupSlug(state.pastedLink.trim());
    await importSharedCollection(app, slug);
    await queueSharedCollection(app);
    showView(app, 'downloads');
  } catch (error) {
    state.notice = noticeText(error);
  } finally {
    state.requestRunning = false;
  }
}

// --- Importing a shared setup ------------------------------------------------------------

function textList(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string') : [];
}

function versionsOf(plugin: SharedCollectionPlugin): ManifestVersion[] {
  return Array.isArray(plugin.versions) ? plugin.versions : [];
}

function bestVersion(plugin: SharedCollectionPlugin, priority: readonly PageFormat[]): ManifestVersion | null {
  return selectBestVersion(versionsOf(plugin), priority, textList(plugin.formats));
}

function readCollection(answer: unknown): SharedCollection {
  const body = answer as Partial<SharedCollection> | null;
  if (!body || typeof body !== 'object' || !Array.isArray(body.plugins) || typeof body.collection?.slug !== 'string') {
    throw new Error('The shared setup could not be read.');
  }
  return body as SharedCollection;
}

// Loads a shared setup and asks the host to compare it with the library. A requested link's
// origin was checked to be the configured one, so the request always goes there.
export async function importSharedCollection(app: AppState, slug: string): Promise<void> {
  const answer = await requestJson(
    () => fetchWithTimeout(collectionPath(slug), requestTimeoutMs.collection),
    shareSetupTexts.collectionTimedOut,
  );
  const loaded = readCollection(answer);
  const collection: SharedCollection = {
    ...loaded,
    plugins: loaded.plugins.map((plugin) => withResolvedImage(plugin, webServiceOrigin)),
  };
  const cohort: InstallCohort = { id: randomUuid(), source: 'collection', sourceId: collection.collection.slug };
  const priority = app.packageModel.formatPriority;
  const installedIds = app.libraryScan.inventory
    .map((entry) => entry.catalog_id)
    .filter((id): id is string => typeof id === 'string' && id !== '');
  // The host refuses a plug-in that lacks a key it needs; the import then fails with its text.
  await invokeHost('compare_collection', {
    installedIds,
    plugins: collection.plugins.map((plugin) => ({
      plugin_id: plugin.pluginId,
      formats: plugin.formats,
      architectures: plugin.architecture,
      visibility: plugin.visibility,
      install_support: bestVersion(plugin, priority)?.installSupport ?? 'link-only',
    })),
    profiles: app.pluginFolders.destinationProfiles,
  });
  app.shareSetup.loadedCollection = collection;
  app.shareSetup.collectionCohort = cohort;
}

export type CollectionItemState = 'queued' | 'developer-download' | 'failed';

// How a collection plug-in enters the queue with its best version.
export function collectionItemState(
  plugin: SharedCollectionPlugin,
  version: ManifestVersion,
): { state: CollectionItemState; message: string } {
  const downloadable =
    plugin.visibility !== 'missing' &&
    plugin.visibility !== 'unavailable' &&
    (Boolean(version.downloadUrl) || (version.downloadSource !== null && typeof version.downloadSource === 'object'));
  const automatic = downloadable && version.installSupport === 'automatic';
  const guided = downloadable && version.installSupport === 'guided' && version.packageHealth?.status === 'verified';
  if (automatic || guided) return { state: 'queued', message: shareSetupTexts.waitingToPrepare };
  if (version.installSupport === 'link-only') return { state: 'developer-download', message: shareSetupTexts.developerDownload };
  return { state: 'failed', message: shareSetupTexts.notAvailable };
}

// The queue item of one collection plug-in, or null when it has no version to install.
export function collectionQueueItem(
  plugin: SharedCollectionPlugin,
  priority: readonly PageFormat[],
  cohort: InstallCohort,
  now: number,
): InstallQueueItem | null {
  const version = bestVersion(plugin, priority);
  if (!version) return null;
  const formats = textList(plugin.formats);
  const { state, message } = collectionItemState(plugin, version);
  const destinationFormat = queueDestinationFormat(version, formats, priority);
  return {
    id: `${plugin.pluginId}-${now}`,
    plugin: {
      id: plugin.pluginId,
      slug: plugin.slug || plugin.pluginId,
      // Stored as text whatever the setup says, so the item is read back at the next start; the
      // catalog's name replaces it when the package is checked.
      name: typeof plugin.name === 'string' ? plugin.name : '',
      developer: plugin.developer || 'Unknown developer',
      description: plugin.description || '',
      formats,
      categories: [],
      tags: textList(plugin.tags),
      officialSourceUrl: plugin.officialSourceUrl || '',
      versions: versionsOf(plugin) as CatalogListing['versions'],
    },
    version,
    state,
    message,
    ...(destinationFormat ? { destinationFormat } : {}),
    createdAt: now,
    updatedAt: now,
    installCohort: cohort,
  };
}

// Queues what the loaded setup adds: plug-ins already installed or queued are left out. A
// setup link holds its items for the user's confirmation; a pasted link is the user's own act.
export async function queueSharedCollection(app: AppState, hold?: LinkHoldSource): Promise<void> {
  const { loadedCollection: collection, collectionCohort: cohort } = app.shareSetup;
  if (!collection || !cohort) return;
  const installed = new Set(installedPluginIds(app));
  const priority = app.packageModel.formatPriority;
  for (const plugin of collection.plugins) {
    if (installed.has(plugin.pluginId) || queueItemForPlugin(app, plugin.pluginId)) continue;
    const item = collectionQueueItem(plugin, priority, cohort, Date.now());
    if (item && hold) item.awaitingConfirmation = hold;
    if (item) app.installQueue.items.push(item);
  }
  saveInstallQueue(app);
  void runInstallQueue(app);
}

// --- Comparison batches ------------------------------------------------------------------

// A comparison link's value: the page's slug, its version and the selection mask, joined by "~".
export interface ComparisonIntent {
  slug: string;
  version: string;
  selection: string;
}

const comparisonSlugPattern = /^[a-z0-9][a-z0-9-]{0,119}$/;
const comparisonVersionPattern = /^[0-9a-f]{64}$/;
const selectionPattern = /^(?:[0-9a-f]{2}){1,7}$/;
export const comparisonEntryLimit = 50;

export function parseComparisonIntent(value: string): ComparisonIntent {
  const [slug, version, selection, ...rest] = value.split('~');
  if (slug === undefined || version === undefined || selection === undefined || rest.length > 0) {
    throw new Error(shareSetupTexts.invalidIntent);
  }
  if (!comparisonSlugPattern.test(slug) || !comparisonVersionPattern.test(version) || !selectionPattern.test(selection)) {
    throw new Error(shareSetupTexts.invalidIntent);
  }
  return { slug, version, selection };
}

// Entry i is selected by bit i mod 8 of byte i div 8, least significant bit first, over the
// entries already sorted by plug-in id. Throws with the reason the batch is refused.
export function selectComparisonEntries<T>(entries: readonly T[], selection: string): T[] {
  if (entries.length === 0 || entries.length > comparisonEntryLimit || !selectionPattern.test(selection)) {
    throw new Error(shareSetupTexts.invalidSelection);
  }
  const bytes: number[] = [];
  for (let at = 0; at < selection.length; at += 2) bytes.push(Number.parseInt(selection.slice(at, at + 2), 16));
  if (bytes.length > Math.ceil(entries.length / 8)) throw new Error(shareSetupTexts.selectionOutOfRange);
  const selected: T[] = [];
  for (let bit = 0; bit < bytes.length * 8; bit += 1) {
    if (((bytes[bit >> 3] ?? 0) & (1 << (bit & 7))) === 0) continue;
    const entry = entries[bit];
    if (entry === undefined) throw new Error(shareSetupTexts.selectionOutOfRange);
    selected.push(entry);
  }
  if (selected.length === 0) throw new Error(shareSetupTexts.nothingSelected);
  return selected;
}

// The entries of a comparison page answer, sorted by plug-in id, once the page is the version
// the link was made for.
export function comparisonPageEntries(answer: unknown, version: string): ComparisonEntry[] {
  const page = answer as Partial<ComparisonPage> | null;
  if (page?.page?.version !== version) throw new Error(shareSetupTexts.versionChanged);
  const entries: unknown = page.entries;
  if (!Array.isArray(entries)) return [];
  if (!entries.every((entry) => typeof (entry as ComparisonEntry | null)?.plugin?.id === 'string')) {
    throw new Error(shareSetupTexts.invalidSelection);
  }
  return [...(entries as ComparisonEntry[])].sort((a, b) => a.plugin.id.localeCompare(b.plugin.id));
}

// Queues the selected plug-ins of a comparison page; throws with the reason on failure. Gives
// up silently once a newer link has taken over.
export async function importComparisonSelection(app: AppState, value: string, generation: number): Promise<void> {
  const intent = parseComparisonIntent(value);
  const answer = await requestJson(
    () => fetchWithTimeout(`${comparisonPagePath(intent.slug)}?limit=${comparisonEntryLimit}`, requestTimeoutMs.comparison),
    shareSetupTexts.comparisonTimedOut,
  );
  const entries = comparisonPageEntries(answer, intent.version);
  await app.shell.versionQuestionSettled;
  await app.shell.firstLoadsSettled;
  if (app.linkRouter.linkGeneration !== generation) return;

  const selected = selectComparisonEntries(entries, intent.selection);
  const cohort: InstallCohort | undefined =
    selected.length > 1 ? { id: randomUuid(), source: 'comparison', sourceId: intent.slug } : undefined;
  // Only a link asks for this, so each new item waits for the user's confirmation before it
  // is installed; a plug-in already installed or queued is left as it is, since routing to its
  // item could retry or install it unseen.
  const installed = new Set(installedPluginIds(app));
  for (const entry of selected) {
    if (installed.has(entry.plugin.id) || queueItemForPlugin(app, entry.plugin.id)) continue;
    enqueuePlugin(app, entry.plugin, false, cohort, 'comparison');
  }
  saveInstallQueue(app);
  showView(app, 'downloads');
  app.shell.linkError = '';
  if (app.installQueue.items.some((item) => item.state === 'queued')) void runInstallQueue(app);
}
