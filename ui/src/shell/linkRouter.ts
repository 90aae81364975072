// The kestrelbloom: link router. A link starts the program, arrives while it runs or is built
// by the page; only the newest link's results reach the page, and links that arrive while the
// install page installs wait for that install to end.
import type { AppState } from './appState';
import { failureText, type Unlisten } from '../base/bridge';
import type { PluginLinkRequest } from '../install/installPage';
import {
  awaitsConfirmation,
  queueTexts,
  runInstallQueue,
  saveInstallQueue,
  setItemState,
  type InstallQueueItem,
  type InstallState,
} from '../install/installQueue';
import { nameInText, pluginDisplayName, shortenedText } from '../base/displayText';
import { normalizeFormat } from '../library/packageModel';
import { connectedFoldersOf, pathCompareKey } from '../library/pluginFolders';
import { installWorkMayStart } from '../base/startupState';
import { showView } from '../base/navigation';
import { lazyPart } from '../base/lazyPart';

export interface LinkRouterState {
  linkGeneration: number;
  // At most one link, the newest, kept while the install page's install runs.
  parkedLink: string | null;
  // "Not now" on the confirmation of what links queued; the next link or Try install asks again.
  confirmationPostponed: boolean;
}

export function createLinkRouterState(): LinkRouterState {
  return { linkGeneration: 0, parkedLink: null, confirmationPostponed: false };
}

export const linkTexts = {
  malformed: 'This Kestrelbloom link is malformed.',
  unsupported: 'This Kestrelbloom link is not supported.',
  invalidIdentifier: 'This Kestrelbloom link contains an invalid catalog identifier.',
  malformedCampaign: 'This Kestrelbloom campaign link is malformed.',
  malformedPackage: 'This Kestrelbloom package link is malformed.',
  pluginFailurePrefix: 'Could not load the requested plugin: ',
  batchFailurePrefix: 'Could not load the selected plugin batch: ',
  setupFailurePrefix: 'Could not load the shared setup: ',
} as const;

const linkScheme = 'kestrelbloom:';
export const catalogSlugPattern = /^[a-z0-9][a-z0-9-]{0,119}$/;
const campaignPattern = /^[a-z0-9][a-z0-9-]{1,139}$/;
const packageIdPattern = /^[a-z0-9][a-z0-9-]{1,159}$/;

export type DeepLink =
  | { kind: 'plugin'; slug: string; campaign: string | null; packageId: string | null }
  | { kind: 'setup'; slug: string }
  // Still URL-component encoded: a value that does not decode fails as a batch, not as a form.
  | { kind: 'comparison'; value: string };

export type LinkParse = { ok: true; link: DeepLink } | { ok: false; error: string };

function refused(error: string): LinkParse {
  return { ok: false, error };
}

// The form checks of a link; nothing here touches the page.
export function parseDeepLink(text: string): LinkParse {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return refused(linkTexts.malformed);
  }
  const [kind, value] = [url.host, ...url.pathname.split('/')].filter((part) => part !== '');
  if (url.protocol !== linkScheme || kind === undefined || value === undefined) return refused(linkTexts.unsupported);
  if (kind === 'comparison') return { ok: true, link: { kind, value } };
  if (!catalogSlugPattern.test(value)) return refused(linkTexts.invalidIdentifier);
  if (kind === 'setup') return { ok: true, link: { kind, slug: value } };
  if (kind !== 'plugin') return refused(linkTexts.unsupported);
  const campaign = url.searchParams.get('campaign') || null;
  const packageId = url.searchParams.get('package') || null;
  if (campaign !== null && !campaignPattern.test(campaign)) return refused(linkTexts.malformedCampaign);
  if (packageId !== null && !packageIdPattern.test(packageId)) return refused(linkTexts.malformedPackage);
  return { ok: true, link: { kind, slug: value, campaign, packageId } };
}

// The link a library entry opens to install from its saved backup.
export function pluginLink(slugOrId: string): string {
  return `kestrelbloom://plugin/${encodeURIComponent(slugOrId)}`;
}

export type NewLinkSubscription = (handler: (urls: string[]) => void) => Promise<Unlisten>;
export type CurrentLinkQuery = () => Promise<string[] | null>;

// Subscribes before asking for the link that started the program, so that no link falls
// between the two; a notification that already delivered a link wins over the start-up answer,
// which is then usually the same link. Answers the unsubscribe operation, or nothing when
// subscribing failed.
export async function subscribeToDeepLinks(
  subscribe: NewLinkSubscription,
  current: CurrentLinkQuery,
  onLink: (link: string) => void | Promise<void>,
  onError: (error: unknown) => void,
): Promise<Unlisten | undefined> {
  let delivered = false;
  const handle = (links: unknown): void => {
    if (!Array.isArray(links) || links.length === 0) return;
    const last: unknown = links[links.length - 1];
    if (typeof last !== 'string') return;
    try {
      void Promise.resolve(onLink(last)).catch(onError);
    } catch (error) {
      onError(error);
    }
  };

  let unlisten: Unlisten | undefined;
  try {
    unlisten = await subscribe((links) => {
      if (!Array.isArray(links) || links.length === 0) return;
      delivered = true;
      handle(links);
    });
  } catch (error) {
    onError(error);
  }

  try {
    const links = await current();
    if (!delivered) handle(links);
  } catch (error) {
    if (!delivered) onError(error);
  }
  return unlisten;
}

// Every routed link takes a new number; a step that awaited compares its own number with the
// current one and drops its results when a newer link (or a blank install page) came since.
export function takeLinkGeneration(app: AppState): number {
  app.linkRouter.linkGeneration += 1;
  return app.linkRouter.linkGeneration;
}

function isCurrent(app: AppState, generation: number): boolean {
  return app.linkRouter.linkGeneration === generation;
}

function installPageInstalling(app: AppState): boolean {
  return app.installPage.installStatus?.state === 'installing';
}

export async function routeDeepLink(app: AppState, link: string, fromBackup = false): Promise<void> {
  if (installPageInstalling(app)) {
    app.linkRouter.parkedLink = link;
    return;
  }
  const parsed = parseDeepLink(link);
  if (!parsed.ok) {
    app.shell.linkError = parsed.error;
    return;
  }
  const target = parsed.link;
  switch (target.kind) {
    case 'comparison':
      return routeComparison(app, target.value);
    case 'setup':
      return routeSetup(app, target.slug);
    case 'plugin':
      return routePlugin(app, { slug: target.slug, campaign: target.campaign, packageId: target.packageId, fromBackup });
  }
}

// Called whenever the install page's install status changes: the parked link goes once that
// install is over.
export function routeParkedLink(app: AppState): Promise<void> {
  const link = app.linkRouter.parkedLink;
  if (link === null || installPageInstalling(app)) return Promise.resolve();
  app.linkRouter.parkedLink = null;
  return routeDeepLink(app, link);
}

// The install page and the sharing workflows load with the first link that needs them.
const installPage = lazyPart(() => import('../install/installPage'));
const shareSetup = lazyPart(() => import('../sharing/shareSetup'));

async function routeComparison(app: AppState, value: string): Promise<void> {
  const generation = takeLinkGeneration(app);
  try {
    await (await shareSetup()).importComparisonSelection(app, decodeURIComponent(value), generation);
    if (isCurrent(app, generation)) app.linkRouter.confirmationPostponed = false;
  } catch (error) {
    if (isCurrent(app, generation)) app.shell.linkError = linkTexts.batchFailurePrefix + failureText(error);
  }
}

async function routeSetup(app: AppState, slug: string): Promise<void> {
  const generation = takeLinkGeneration(app);
  try {
    await app.shell.versionQuestionSettled;
    await app.shell.firstLoadsSettled;
    if (!isCurrent(app, generation)) return;
    const sharing = await shareSetup();
    await sharing.importSharedCollection(app, slug);
    if (!isCurrent(app, generation)) return;
    await sharing.queueSharedCollection(app, 'setup');
    app.linkRouter.confirmationPostponed = false;
    showView(app, 'downloads');
    // An earlier setup's failure no longer describes what the page shows.
    app.shell.linkError = '';
  } catch (error) {
    if (isCurrent(app, generation)) app.shell.linkError = linkTexts.setupFailurePrefix + failureText(error);
  }
}

async function routePlugin(app: AppState, request: Omit<PluginLinkRequest, 'isCurrent'>): Promise<void> {
  const generation = takeLinkGeneration(app);
  showView(app, 'install');
  app.shell.linkError = '';
  try {
    await (await installPage()).openPluginFromLink(app, { ...request, isCurrent: () => isCurrent(app, generation) });
  } catch (error) {
    if (isCurrent(app, generation)) app.shell.linkError = linkTexts.pluginFailurePrefix + failureText(error);
  }
}

// --- Confirming what links queued -------------------------------------------------------------

const preparingStates: readonly InstallState[] = ['queued', 'downloading', 'checking', 'extracting', 'resolving-destination'];

export interface LinkConfirmationRow {
  id: string;
  // The catalog's name, shortened, with a stand-in when it is empty or draws nothing, and set
  // apart so that its direction controls stay inside it.
  name: string;
  detail: string;
  folder: string;
}

// A name this long already says which plug-in it is; the rest would push the others out of view.
export const confirmationNameLimit = 80;

// The primary button takes no click for this long after the question appears or changes: a click
// already on its way was meant for something else. Browsers do the same for their permission prompts.
export const confirmationArmDelayMs = 500;

export function confirmationRowName(item: Pick<InstallQueueItem, 'plugin'>): string {
  return nameInText(shortenedText(pluginDisplayName(item.plugin.name, item.plugin.id), confirmationNameLimit), item.plugin.id);
}

// Said under the list when it holds more rows than it shows at once.
export function listedCountText(count: number): string {
  return `${pluginCount(count)} in this list. Scroll to see them all.`;
}

export interface LinkConfirmationView {
  title: string;
  lead: string;
  rows: LinkConfirmationRow[];
  // Items of these links that wait for the user in Downloads instead.
  elsewhere: string;
  primary: string;
}

function pluginCount(count: number): string {
  return `${count} ${count === 1 ? 'plugin' : 'plugins'}`;
}

function heldItems(app: AppState): InstallQueueItem[] {
  return app.installQueue.items.filter((item) => awaitsConfirmation(item) && item.state !== 'installed' && item.state !== 'cancelled');
}

function otherDialogOpen(app: AppState): boolean {
  return (
    (app.versionPolicy.updateDialogOpen && app.versionPolicy.versionPolicy?.updateAvailable === true) ||
    app.termsGate.termsDialogOpen ||
    app.folderChange.folderChangePlan !== null
  );
}

// A plan holds only while its folder is still the connected folder it was made for.
function plannedForConnectedFolder(app: AppState, item: InstallQueueItem): boolean {
  const destination = item.destination;
  if (!destination || !item.plan) return false;
  const key = pathCompareKey(destination.path);
  return connectedFoldersOf(app).some((profile) => profile.id === destination.id && pathCompareKey(profile.path) === key);
}

function hasConnectedFolderFor(app: AppState, item: InstallQueueItem): boolean {
  const format = item.destinationFormat ?? normalizeFormat(item.plugin.formats?.[0]);
  return connectedFoldersOf(app).some((profile) => normalizeFormat(profile.format) === format);
}

// Held items planned against folders the page no longer has (the last run's, or none while the
// folders were unread) are planned again against the connected ones; what they staged is kept.
export function replanHeldItems(app: AppState): void {
  if (!installWorkMayStart(app.startup)) return;
  let replanned = false;
  for (const item of heldItems(app)) {
    const stale =
      (item.state === 'ready' && !plannedForConnectedFolder(app, item)) ||
      (item.state === 'needs-folder' && hasConnectedFolderFor(app, item));
    if (!stale) continue;
    item.destination = undefined;
    item.plan = undefined;
    setItemState(app, item, 'queued', queueTexts.waitingToPrepare);
    replanned = true;
  }
  if (replanned) void runInstallQueue(app);
}

// What the confirmation shows, once the start-up loads are in, every item the links queued is
// prepared against the connected folders and one of them is ready: one question for the whole
// batch, never one per item.
export function linkConfirmation(app: AppState): LinkConfirmationView | null {
  if (!installWorkMayStart(app.startup)) return null;
  const held = heldItems(app);
  if (held.length === 0 || app.linkRouter.confirmationPostponed || otherDialogOpen(app)) return null;
  if (held.some((item) => preparingStates.includes(item.state))) return null;
  const ready = held.filter((item) => item.state === 'ready');
  // A plan for a folder that is no longer connected is being made again for the one in use now.
  if (ready.length === 0 || ready.some((item) => !plannedForConnectedFolder(app, item))) return null;
  const sources = new Set(ready.map((item) => item.awaitingConfirmation));
  const from =
    sources.size > 1 ? 'from these links' : sources.has('comparison') ? 'from this comparison' : 'from this shared setup';
  const waiting = held.length - ready.length;
  return {
    title: `Install ${pluginCount(ready.length)} ${from}`,
    lead: 'A link opened outside Kestrelbloom added these plugins to Downloads. Their reviewed packages are downloaded and checked; nothing is installed until you confirm.',
    rows: ready.map((item) => {
      const format = item.destinationFormat ?? normalizeFormat(item.destination?.format) ?? 'Plugin';
      const files = item.plan?.files.length ?? 0;
      return {
        id: item.id,
        name: confirmationRowName(item),
        detail: `${format} · ${files} ${files === 1 ? 'file' : 'files'}`,
        folder: item.plan?.destination_root ?? item.destination?.path ?? '',
      };
    }),
    elsewhere: waiting === 0 ? '' : `${waiting} more ${waiting === 1 ? 'plugin needs' : 'plugins need'} your help in Downloads.`,
    primary: `Install ${pluginCount(ready.length)}`,
  };
}

// The user's yes: the ready items go to the runner like any other.
export function confirmLinkInstall(app: AppState): void {
  const ready = heldItems(app).filter((item) => item.state === 'ready' && plannedForConnectedFolder(app, item));
  if (ready.length === 0) return;
  for (const item of ready) delete item.awaitingConfirmation;
  saveInstallQueue(app);
  void runInstallQueue(app);
}

// "Not now": the items stay prepared in Downloads and wait.
export function postponeLinkInstall(app: AppState): void {
  app.linkRouter.confirmationPostponed = true;
}
