import { describe, expect, it } from 'vitest';
import { createAppState, type AppState } from './appState';
import type { Unlisten } from '../base/bridge';
import type { InstallQueueItem } from '../install/installQueue';
import {
  confirmLinkInstall,
  linkConfirmation,
  listedCountText,
  replanHeldItems,
  linkTexts,
  parseDeepLink,
  pluginLink,
  postponeLinkInstall,
  routeDeepLink,
  routeParkedLink,
  subscribeToDeepLinks,
} from './linkRouter';

const version = 'a'.repeat(64);
const batchInvalid = linkTexts.batchFailurePrefix + 'This comparison batch intent is invalid.';

describe('parseDeepLink', () => {
  const plugin = (slug: string, campaign: string | null = null, packageId: string | null = null) => ({
    ok: true,
    link: { kind: 'plugin', slug, campaign, packageId },
  });
  const refused = (error: string) => ({ ok: false, error });

  it.each([
    ['kestrelbloom://plugin/aurora-verb', plugin('aurora-verb')],
    ['kestrelbloom://plugin/a', plugin('a')],
    [`kestrelbloom://plugin/${'a'.repeat(120)}`, plugin('a'.repeat(120))],
    [`kestrelbloom://plugin/${'a'.repeat(121)}`, refused(linkTexts.invalidIdentifier)],
    ['kestrelbloom://plugin/Aurora', refused(linkTexts.invalidIdentifier)],
    ['kestrelbloom://plugin/-aurora', refused(linkTexts.invalidIdentifier)],
    ['kestrelbloom://plugin/aur%20ora', refused(linkTexts.invalidIdentifier)],
    ['kestrelbloom://plugin/', refused(linkTexts.unsupported)],
    ['kestrelbloom://plugin', refused(linkTexts.unsupported)],
    ['kestrelbloom://plugin/aurora/extra/parts?action=install', plugin('aurora')],
    ['kestrelbloom:plugin/aurora', plugin('aurora')],
    ['kestrelbloom://plugin//aurora', plugin('aurora')],
    ['kestrelbloom://plugin/aurora?campaign=spring-26', plugin('aurora', 'spring-26')],
    ['kestrelbloom://plugin/aurora?campaign=s', refused(linkTexts.malformedCampaign)],
    ['kestrelbloom://plugin/aurora?campaign=', plugin('aurora')],
    [`kestrelbloom://plugin/aurora?campaign=${'c'.repeat(140)}`, plugin('aurora', 'c'.repeat(140))],
    [`kestrelbloom://plugin/aurora?campaign=${'c'.repeat(141)}`, refused(linkTexts.malformedCampaign)],
    ['kestrelbloom://plugin/aurora?campaign=Spring', refused(linkTexts.malformedCampaign)],
    ['kestrelbloom://plugin/aurora?package=aurora-vst3-2', plugin('aurora', null, 'aurora-vst3-2')],
    ['kestrelbloom://plugin/aurora?package=a', refused(linkTexts.malformedPackage)],
    [`kestrelbloom://plugin/aurora?package=${'p'.repeat(160)}`, plugin('aurora', null, 'p'.repeat(160))],
    [`kestrelbloom://plugin/aurora?package=${'p'.repeat(161)}`, refused(linkTexts.malformedPackage)],
    ['kestrelbloom://plugin/aurora?campaign=x&package=a', refused(linkTexts.malformedCampaign)],
    ['kestrelbloom://setup/studio-a', { ok: true, link: { kind: 'setup', slug: 'studio-a' } }],
    ['kestrelbloom://setup/studio-a?action=import', { ok: true, link: { kind: 'setup', slug: 'studio-a' } }],
    ['kestrelbloom://setup/Studio', refused(linkTexts.invalidIdentifier)],
    ['kestrelbloom://comparison/eq~x~01', { ok: true, link: { kind: 'comparison', value: 'eq~x~01' } }],
    ['kestrelbloom://collection/studio-a', refused(linkTexts.unsupported)],
    ['kestrelbloom://Plugin/aurora', refused(linkTexts.unsupported)],
    ['kestrelbloom://collection/Studio', refused(linkTexts.invalidIdentifier)],
    ['https://plugin/aurora', refused(linkTexts.unsupported)],
    ['kestrel://plugin/aurora', refused(linkTexts.unsupported)],
    ['plugin/aurora', refused(linkTexts.malformed)],
    ['', refused(linkTexts.malformed)],
    ['kestrelbloom://plu gin/aurora', refused(linkTexts.malformed)],
  ])('%s', (link, outcome) => {
    expect(parseDeepLink(link)).toEqual(outcome);
  });

  it('builds the backup link of a plug-in the way the router reads it back', () => {
    expect(parseDeepLink(pluginLink('aurora-verb'))).toEqual(plugin('aurora-verb'));
    expect(parseDeepLink(pluginLink('Vendor Id'))).toEqual(refused(linkTexts.invalidIdentifier));
  });
});

describe('routeDeepLink', () => {
  function startedApp(): AppState {
    const app = createAppState();
    app.shell.view = 'library';
    return app;
  }

  it.each([
    ['kestrelbloom://plugin/Aurora', linkTexts.invalidIdentifier],
    ['kestrelbloom://plugin/aurora?campaign=s', linkTexts.malformedCampaign],
    ['kestrelbloom://setup/', linkTexts.unsupported],
    ['not a link', linkTexts.malformed],
  ])('%s shows its text and changes nothing else', async (link, text) => {
    const app = startedApp();
    await routeDeepLink(app, link);
    expect(app.shell.linkError).toBe(text);
    expect(app.shell.view).toBe('library');
    expect(app.linkRouter.linkGeneration).toBe(0);
  });

  it.each([
    [`eq~${version}~01~ff`, batchInvalid],
    [`eq~${version}~010`, batchInvalid],
    [`eq~${version.toUpperCase()}~01`, batchInvalid],
    [`eq~${version.slice(1)}~01`, batchInvalid],
    [`eq~${version}~${'01'.repeat(8)}`, batchInvalid],
    [`eq~${version}~`, batchInvalid],
    ['%E0%A4%A', linkTexts.batchFailurePrefix + 'URI malformed'],
  ])('comparison value %s', async (value, text) => {
    const app = startedApp();
    await routeDeepLink(app, `kestrelbloom://comparison/${value}`);
    expect(app.shell.linkError).toBe(text);
    expect(app.linkRouter.linkGeneration).toBe(1);
  });

  it('opens the install view for a plug-in link and clears an earlier failure', async () => {
    const app = startedApp();
    app.shell.linkError = linkTexts.malformed;
    const routed = routeDeepLink(app, 'kestrelbloom://plugin/aurora?action=install');
    expect(app.shell.view).toBe('install');
    expect(app.shell.linkError).toBe('');
    expect(app.linkRouter.linkGeneration).toBe(1);
    // No catalog here: the manifest request fails after the page was opened.
    await routed;
    expect(app.shell.linkError.startsWith(linkTexts.pluginFailurePrefix)).toBe(true);
  });

  it('an older link that is overtaken while it waits keeps its failure to itself', async () => {
    const app = startedApp();
    let settleVersion: () => void = () => {};
    app.shell.versionQuestionSettled = new Promise<void>((resolve) => (settleVersion = resolve));
    const older = routeDeepLink(app, 'kestrelbloom://setup/first');
    const newer = routeDeepLink(app, 'kestrelbloom://plugin/second');
    expect(app.linkRouter.linkGeneration).toBe(2);
    settleVersion();
    await Promise.all([older, newer]);
    // The setup link would have gone on to the Downloads view had it still been current.
    expect(app.shell.view).toBe('install');
  });

  it('parks links while the install page installs and routes only the last one after', async () => {
    const app = startedApp();
    app.installPage.installStatus = { pluginId: 'p', pluginName: 'P', state: 'installing', message: '' };
    await routeDeepLink(app, 'kestrelbloom://plugin/first');
    await routeDeepLink(app, 'kestrelbloom://plugin/Second');
    expect(app.linkRouter.parkedLink).toBe('kestrelbloom://plugin/Second');
    expect(app.shell.view).toBe('library');
    expect(app.shell.linkError).toBe('');

    await routeParkedLink(app);
    expect(app.linkRouter.parkedLink).toBe('kestrelbloom://plugin/Second');

    app.installPage.installStatus = { pluginId: 'p', pluginName: 'P', state: 'installed', message: '' };
    await routeParkedLink(app);
    expect(app.linkRouter.parkedLink).toBeNull();
    expect(app.shell.linkError).toBe(linkTexts.invalidIdentifier);
  });
});

describe('subscribeToDeepLinks', () => {
  interface Run {
    routed: string[];
    errors: unknown[];
    unlisten: Unlisten | undefined;
  }

  // The framework's two operations: `notify` runs once the subscription is in place and before
  // the current-link answer; `current` answers or fails.
  interface FrameworkScript {
    subscribeFails?: boolean;
    notify?: (deliver: (links: string[]) => void) => void;
    current: () => Promise<string[] | null>;
  }

  async function subscribeWith(options: FrameworkScript): Promise<Run> {
    const run: Run = { routed: [], errors: [], unlisten: undefined };
    let deliver: (links: string[]) => void = () => {};
    const unlisten: Unlisten = async () => {};
    run.unlisten = await subscribeToDeepLinks(
      async (handler) => {
        if (options.subscribeFails) throw 'listen refused';
        deliver = handler;
        return unlisten;
      },
      async () => {
        options.notify?.(deliver);
        return options.current();
      },
      (link) => {
        run.routed.push(link);
      },
      (error) => run.errors.push(error),
    );
    return run;
  }

  it.each<[string, FrameworkScript, string[], unknown[]]>([
    ['routes the last current link', { current: async () => ['kestrelbloom://setup/a', 'kestrelbloom://setup/b'] }, ['kestrelbloom://setup/b'], []],
    ['routes nothing without a current link', { current: async () => null }, [], []],
    ['routes nothing for an empty list', { current: async () => [] }, [], []],
    [
      'routes a link once when it is both notified and current',
      { notify: (deliver) => deliver(['kestrelbloom://plugin/a']), current: async () => ['kestrelbloom://plugin/a'] },
      ['kestrelbloom://plugin/a'],
      [],
    ],
    [
      'keeps a current-link failure quiet after a notification',
      { notify: (deliver) => deliver(['kestrelbloom://plugin/a']), current: () => Promise.reject('no link') },
      ['kestrelbloom://plugin/a'],
      [],
    ],
    [
      'an empty notification does not count as delivered',
      { notify: (deliver) => deliver([]), current: async () => ['kestrelbloom://plugin/b'] },
      ['kestrelbloom://plugin/b'],
      [],
    ],
    ['reports a current-link failure', { current: () => Promise.reject('no link') }, [], ['no link']],
    [
      'still asks for the current link when subscribing fails',
      { subscribeFails: true, current: async () => ['kestrelbloom://plugin/a'] },
      ['kestrelbloom://plugin/a'],
      ['listen refused'],
    ],
  ])('%s', async (_name, options, routed, errors) => {
    const run = await subscribeWith(options);
    expect(run.routed).toEqual(routed);
    expect(run.errors).toEqual(errors);
    expect(run.unlisten === undefined).toBe(options.subscribeFails === true);
  });

  it('routes the last link of every later notification', async () => {
    let deliver: (links: string[]) => void = () => {};
    const routed: string[] = [];
    await subscribeToDeepLinks(
      async (handler) => {
        deliver = handler;
        return async () => {};
      },
      async () => null,
      (link) => {
        routed.push(link);
      },
      () => {},
    );
    deliver(['kestrelbloom://plugin/a', 'kestrelbloom://plugin/b']);
    deliver(['kestrelbloom://plugin/c']);
    expect(routed).toEqual(['kestrelbloom://plugin/b', 'kestrelbloom://plugin/c']);
  });
});

describe('the confirmation of what links queued', () => {
  type Hold = 'setup' | 'comparison' | undefined;
  const vst3Folder = { id: 'vst3-1', name: 'VST3', format: 'Vst3' as const, path: '/plugins/VST3', enabled: true, preferred_install: true };
  const item = (id: string, state: string, hold: Hold, files = 1): InstallQueueItem =>
    ({
      id: `${id}-1`,
      plugin: { id, name: id.toUpperCase() },
      version: {},
      state,
      message: '',
      createdAt: 1,
      updatedAt: 1,
      destinationFormat: 'VST3',
      destination: vst3Folder,
      plan: { destination_root: '/plugins/VST3', files: Array.from({ length: files }, () => ({})) },
      ...(hold ? { awaitingConfirmation: hold } : {}),
    }) as unknown as InstallQueueItem;
  // After the start-up loads: the VST3 folder the items were planned against is connected.
  const appWith = (items: InstallQueueItem[]): AppState => {
    const app = createAppState();
    app.installQueue.items = items;
    app.termsGate.connectedLibraryActive = true;
    app.pluginFolders.destinationProfiles = [vst3Folder];
    Object.assign(app.startup, { folders: 'loaded', history: 'loaded', policy: 'loaded' });
    return app;
  };

  it.each([
    { case: 'nothing held', items: [item('a', 'ready', undefined)], title: null },
    { case: 'one held item still preparing', items: [item('a', 'ready', 'setup'), item('b', 'extracting', 'setup')], title: null },
    { case: 'held items that need the user only', items: [item('a', 'needs-folder', 'setup')], title: null },
    { case: 'one ready setup item', items: [item('a', 'ready', 'setup', 3)], title: 'Install 1 plugin from this shared setup' },
    { case: 'two ready comparison items', items: [item('a', 'ready', 'comparison'), item('b', 'ready', 'comparison')], title: 'Install 2 plugins from this comparison' },
    { case: 'items of both kinds', items: [item('a', 'ready', 'setup'), item('b', 'ready', 'comparison')], title: 'Install 2 plugins from these links' },
    { case: 'a ready item beside one that failed', items: [item('a', 'ready', 'setup'), item('b', 'failed', 'setup'), item('c', 'installed', 'setup')], title: 'Install 1 plugin from this shared setup' },
  ])('$case', ({ items, title }) => {
    expect(linkConfirmation(appWith(items))?.title ?? null).toBe(title);
  });

  it.each([
    {
      case: 'the folder was changed for future installs',
      profiles: [
        { ...vst3Folder, enabled: false, preferred_install: false },
        { ...vst3Folder, id: 'folder-change-1', path: '/new/VST3' },
      ],
    },
    { case: 'the folder moved', profiles: [{ ...vst3Folder, path: '/new/VST3' }] },
    { case: 'the folder was disconnected', profiles: [{ ...vst3Folder, enabled: false }] },
  ])('waits for a new plan when $case', ({ profiles }) => {
    const app = appWith([item('a', 'ready', 'setup'), item('b', 'ready', 'setup')]);
    app.pluginFolders.destinationProfiles = profiles;
    expect(linkConfirmation(app)).toBeNull();
    app.installQueue.runnerRunning = true;
    confirmLinkInstall(app);
    expect(app.installQueue.items.map((entry) => entry.awaitingConfirmation)).toEqual(['setup', 'setup']);
  });

  it.each([
    ['a plain name', 'Glass Reverb', 'Glass Reverb'],
    ['a name of zero-width characters', '\u200B\u200B\u200D', 'Unnamed plugin (a)'],
    ['an empty name', '', 'Unnamed plugin (a)'],
    ['a name that is not text', 7, 'Unnamed plugin (a)'],
    ['an open right-to-left override', 'Reverb \u202E', '\u2068Reverb \u202E\u202C\u2069'],
    ['a name of 400 characters', 'Long '.repeat(80), `${'Long '.repeat(16).slice(0, 79)}…`],
  ])('names %s', (_case, name, shown) => {
    const held = item('a', 'ready', 'setup');
    held.plugin = { ...held.plugin, name: name as string };
    expect(linkConfirmation(appWith([held]))?.rows.map((row) => row.name)).toEqual([shown]);
  });

  it.each([
    [1, '1 plugin in this list. Scroll to see them all.'],
    [5, '5 plugins in this list. Scroll to see them all.'],
  ])('counts %i listed plug-ins', (count, text) => {
    expect(listedCountText(count)).toBe(text);
  });

  it.each<{ case: string; change: (app: AppState) => void }>([
    { case: 'the saved folders still loading', change: (app) => (app.startup.folders = 'loading') },
    { case: 'the saved folders failed to load', change: (app) => (app.startup.folders = 'failed') },
    { case: 'the history still loading', change: (app) => (app.startup.history = 'loading') },
    { case: 'the first policy check still running', change: (app) => (app.startup.policy = 'loading') },
    {
      case: 'the item planned against a folder that is no longer the connected one',
      change: (app) => (app.pluginFolders.destinationProfiles = [{ ...vst3Folder, id: 'vst3-2', path: '/elsewhere/VST3' }]),
    },
  ])('waits with $case', ({ change }) => {
    const app = appWith([item('a', 'ready', 'setup')]);
    change(app);
    expect(linkConfirmation(app)).toBeNull();
  });

  it('plans again the held items whose folder is not the connected one, and only those', () => {
    const app = appWith([item('a', 'ready', 'setup'), item('b', 'ready', 'comparison'), item('c', 'needs-folder', 'setup'), item('d', 'ready', undefined)]);
    app.installQueue.runnerRunning = true;
    app.installQueue.items[1]!.destination = { ...vst3Folder, id: 'vst3-old', path: '/old/VST3' };
    replanHeldItems(app);
    expect(app.installQueue.items.map((entry) => [entry.id, entry.state, entry.plan === undefined])).toEqual([
      ['a-1', 'ready', false],
      ['b-1', 'queued', true],
      ['c-1', 'queued', true],
      ['d-1', 'ready', false],
    ]);
  });

  it('names each plug-in with its folder and the ones that wait elsewhere', () => {
    const view = linkConfirmation(appWith([item('a', 'ready', 'setup', 3), item('b', 'developer-download', 'setup'), item('c', 'ready', undefined)]))!;
    expect(view.rows).toEqual([{ id: 'a-1', name: 'A', detail: 'VST3 · 3 files', folder: '/plugins/VST3' }]);
    expect(view.elsewhere).toBe('1 more plugin needs your help in Downloads.');
    expect(view.primary).toBe('Install 1 plugin');
  });

  it('waits while postponed or while another dialog is open; yes lifts the hold of the ready items only', () => {
    const app = appWith([item('a', 'ready', 'setup'), item('b', 'needs-folder', 'setup')]);
    postponeLinkInstall(app);
    expect(linkConfirmation(app)).toBeNull();
    app.linkRouter.confirmationPostponed = false;
    app.termsGate.termsDialogOpen = true;
    expect(linkConfirmation(app)).toBeNull();
    app.termsGate.termsDialogOpen = false;
    // The runner cannot start here (no window), so the items stay as they are.
    app.installQueue.runnerRunning = true;
    confirmLinkInstall(app);
    expect(app.installQueue.items.map((entry) => entry.awaitingConfirmation)).toEqual([undefined, 'setup']);
    expect(linkConfirmation(app)).toBeNull();
  });
});
