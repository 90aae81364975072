// @vitest-environment happy-dom
// The identity store, the report queues and leaving the library, with a scripted window bridge for the
// host and a scripted service answering by path.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { reactive } from 'vue';
import { createAppState, type AppState } from '../shell/appState';
import type { DesktopBridge } from '../base/bridge';
import type { DestinationProfile } from '../base/hostRecords';
import {
  disconnectLibrary,
  flushPackageOutcomes,
  libraryIdentityReady,
  queueInstallEvent,
  queuePackageOutcome,
  resetFirstRun,
  sendLibrarySnapshot,
} from './librarySync';
import { storageKeys } from '../base/storageKeys';

const HOST_ID = 'host-kept-library-id-0001';

interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

function scriptedHost(overrides: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const calls: Call[] = [];
  const bridge: DesktopBridge = {
    invoke: async (cmd, args = {}) => {
      calls.push({ cmd, args });
      const override = overrides[cmd];
      if (override) return override(args);
      if (cmd === 'load_connected_library_identity') return args.candidate;
      return null;
    },
    listen: async () => async () => undefined,
  };
  window.kestrelbloom = bridge;
  return calls;
}

interface Request {
  method: string;
  path: string;
  body: unknown;
}

// Statuses per "METHOD path", taken in turn; the last one repeats. "network" fails the request.
function scriptedService(statuses: Record<string, (number | 'network')[]>) {
  const requests: Request[] = [];
  vi.stubGlobal('fetch', async (url: string, init: RequestInit = {}) => {
    const path = new URL(url).pathname;
    const method = init.method ?? 'GET';
    requests.push({ method, path, body: init.body ? JSON.parse(String(init.body)) : null });
    const list = statuses[`${method} ${path}`] ?? [200];
    const status = list.length > 1 ? list.shift()! : list[0]!;
    if (status === 'network') throw new TypeError('Failed to fetch');
    return new Response(JSON.stringify({ stale: false }), { status, headers: { 'content-type': 'application/json' } });
  });
  return requests;
}

function folder(enabled: boolean): DestinationProfile {
  return { id: 'vst3-1', name: 'VST3', format: 'Vst3', path: '/plugins/vst3', enabled, preferred_install: true };
}

let app: AppState;

async function activeLibrary(): Promise<void> {
  await libraryIdentityReady(app);
  localStorage.setItem(storageKeys.connectedLibraryAgreement, 'accepted');
  app.termsGate.connectedLibraryActive = true;
  app.pluginFolders.destinationProfiles = [folder(true)];
  app.startup.folders = 'loaded';
}

beforeEach(() => {
  localStorage.clear();
  app = reactive(createAppState()) as AppState;
});

afterEach(() => {
  vi.unstubAllGlobals();
  delete window.kestrelbloom;
});

describe('identity', () => {
  it('offers a fresh UUID instead of a stored id that breaks the rule, and keeps what the host answers', async () => {
    localStorage.setItem(storageKeys.connectedLibraryId, 'fifteen-chars-x');
    const calls = scriptedHost({ load_connected_library_identity: () => HOST_ID });
    await libraryIdentityReady(app);
    const candidate = String(calls[0]?.args.candidate);
    expect(candidate).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(localStorage.getItem(storageKeys.connectedLibraryId)).toBe(HOST_ID);
    await libraryIdentityReady(app);
    expect(calls).toHaveLength(1);
  });

  it('refuses a host answer that breaks the rule, and tries afresh next time', async () => {
    let answer = 'short';
    scriptedHost({ load_connected_library_identity: () => answer });
    await expect(libraryIdentityReady(app)).rejects.toThrow('The saved anonymous library identity is invalid.');
    answer = HOST_ID;
    await libraryIdentityReady(app);
    expect(localStorage.getItem(storageKeys.connectedLibraryId)).toBe(HOST_ID);
  });
});

describe('install events', () => {
  it.each([
    [400, true, null],
    [404, true, null],
    [408, false, 1],
    [429, false, 1],
    [503, false, 1],
    ['network', false, 1],
  ] as const)('answered %s: queue emptied %s', async (status, emptied, left) => {
    scriptedHost();
    scriptedService({ 'POST /api/library-sync/install-event': [status] });
    await activeLibrary();
    expect(await queueInstallEvent(app, 'synth', 'tx-1', 'promo', { kind: 'collection' })).toBe(emptied);
    const stored = localStorage.getItem(storageKeys.pendingInstallEvents);
    expect(stored === null ? null : (JSON.parse(stored) as unknown[]).length).toBe(left);
  });

  it('a refused event no longer blocks the snapshot; a waiting one does', async () => {
    scriptedHost();
    const requests = scriptedService({ 'POST /api/library-sync/install-event': [400] });
    await activeLibrary();
    app.libraryScan.inventory = [
      { path: '/p', format: 'Vst3', architecture: 'X64', file_size: 1, sha256: 'a'.repeat(64), display_name: 'p', status: 'recognized', catalog_id: 'synth' },
    ];
    localStorage.setItem(storageKeys.pendingInstallEvents, JSON.stringify([{ eventId: 'old', pluginId: 'x' }]));
    await sendLibrarySnapshot(app);
    expect(app.settings.libraryMessage).toBe('Synced 1 recognized plugin across one connected library');
    expect(requests.map((request) => `${request.method} ${request.path}`)).toEqual([
      'POST /api/library-sync/install-event',
      'POST /api/library-sync',
    ]);

    scriptedService({ 'POST /api/library-sync/install-event': [503] });
    localStorage.setItem(storageKeys.pendingInstallEvents, JSON.stringify([{ eventId: 'late', pluginId: 'x' }]));
    await sendLibrarySnapshot(app);
    expect(app.settings.libraryMessage).toBe(
      'Install attribution is waiting to sync; the library snapshot is paused to protect recommendation quality.',
    );
  });

  it('stores the same event once and leaves out absent campaign and cohort', async () => {
    scriptedHost();
    const requests = scriptedService({ 'POST /api/library-sync/install-event': ['network'] });
    await activeLibrary();
    await queueInstallEvent(app, 'synth', 'tx-1');
    await queueInstallEvent(app, 'synth', 'tx-1');
    const queue = JSON.parse(localStorage.getItem(storageKeys.pendingInstallEvents)!) as Record<string, unknown>[];
    expect(queue).toHaveLength(1);
    expect(Object.keys(queue[0]!)).toEqual(['schemaVersion', 'anonymousLibraryId', 'eventId', 'pluginId', 'occurredAt']);
    expect(requests).toHaveLength(2);
    expect(await queueInstallEvent(app, 'synth', '')).toBe(false);
  });
});

describe('snapshots', () => {
  it('only writes the waiting message while a scan runs', async () => {
    scriptedHost();
    const requests = scriptedService({});
    await activeLibrary();
    app.libraryScan.scanRunning = true;
    await sendLibrarySnapshot(app);
    expect(app.settings.libraryMessage).toBe('Waiting for the current folder scan before synchronizing the library.');
    expect(requests).toEqual([]);
  });

  it('keeps generatedAt strictly growing, also when the clock stands still', async () => {
    scriptedHost();
    const requests = scriptedService({});
    await activeLibrary();
    vi.spyOn(Date, 'now').mockReturnValue(1_700_000_000_000);
    await sendLibrarySnapshot(app);
    await sendLibrarySnapshot(app);
    vi.restoreAllMocks();
    const times = requests.map((request) => (request.body as { generatedAt: string }).generatedAt);
    expect(times).toEqual(['2023-11-14T22:13:20.000Z', '2023-11-14T22:13:20.001Z']);
    expect(localStorage.getItem(storageKeys.librarySnapshotTime)).toBe('1700000000001');
  });

  it('says a failed snapshot is kept locally, and a stale one asks for a refresh', async () => {
    scriptedHost();
    scriptedService({ 'POST /api/library-sync': [500] });
    await activeLibrary();
    await sendLibrarySnapshot(app);
    expect(app.settings.libraryMessage).toBe('Library saved locally; aggregate sync will retry next time.');
    vi.stubGlobal('fetch', async () => new Response('{"stale":true}', { status: 200 }));
    await sendLibrarySnapshot(app);
    expect(app.settings.libraryMessage).toBe(
      'A newer library snapshot is already recorded. Refresh the library to send the current folders.',
    );
  });
});

describe('package outcomes', () => {
  it('drops an outcome answered 400, keeps one answered 503 first, and sends a Windows Security block first', async () => {
    scriptedHost();
    const requests = scriptedService({ 'POST /api/package-health/outcome': ['network'] });
    await activeLibrary();
    for (const version of ['1', '2', '3']) queuePackageOutcome(app, 'synth', { version }, 'verified');
    queuePackageOutcome(app, 'synth', { version: '4', packageId: 'pkg' }, 'windows-security-download');
    queuePackageOutcome(app, 'synth', { version: '' }, 'verified');
    await flushPackageOutcomes(app);
    const queued = JSON.parse(localStorage.getItem(storageKeys.pendingPackageEvents)!) as { version: string }[];
    expect(queued.map((outcome) => outcome.version)).toEqual(['4', '1', '2', '3']);

    requests.length = 0;
    scriptedService({ 'POST /api/package-health/outcome': [400, 503] });
    await flushPackageOutcomes(app);
    const left = JSON.parse(localStorage.getItem(storageKeys.pendingPackageEvents)!) as { version: string }[];
    expect(left.map((outcome) => outcome.version)).toEqual(['1', '2', '3']);
  });
});

describe('leaving the library', () => {
  it('disconnects offline: keys removed, inactive, deletion pending', async () => {
    scriptedService({ [`DELETE /api/library-sync/${HOST_ID}`]: ['network'] });
    scriptedHost({ load_connected_library_identity: () => HOST_ID });
    await activeLibrary();
    app.settings.confirmDisconnect = true;
    await disconnectLibrary(app);
    expect(app.termsGate.connectedLibraryActive).toBe(false);
    expect(app.settings.libraryMessage).toBe('Library disconnected. Deletion will retry when the service is reachable.');
    expect(localStorage.getItem(storageKeys.connectedLibraryAgreement)).toBeNull();
    expect(localStorage.getItem(storageKeys.connectedLibraryId)).toBeNull();
    expect(JSON.parse(localStorage.getItem(storageKeys.pendingLibraryDeletion)!)).toEqual([HOST_ID]);
    expect(app.pluginFolders.destinationProfiles.map((profile) => profile.enabled)).toEqual([false]);
    expect(app.settings.confirmDisconnect).toBe(false);
  });

  it.each([
    ['the save fails: the list held before comes back', { save_destination_profiles: 'busy' }, [true], false],
    ['the erase fails: the host is asked for its list', { erase_connected_library_identity: 'Library identity is busy.' }, [false], true],
  ] as const)('%s', async (_, failures, enabled, reloaded) => {
    const hostList = [folder(false)];
    const calls = scriptedHost({
      ...Object.fromEntries(
        Object.entries(failures).map(([cmd, text]) => [
          cmd,
          () => {
            throw text;
          },
        ]),
      ),
      load_destination_profiles: () => hostList,
    });
    scriptedService({});
    await activeLibrary();
    app.settings.confirmDisconnect = true;
    await disconnectLibrary(app);
    expect(app.settings.libraryMessage).toBe(Object.values(failures)[0]);
    expect(app.pluginFolders.destinationProfiles.map((profile) => profile.enabled)).toEqual(enabled);
    expect(calls.some((call) => call.cmd === 'load_destination_profiles')).toBe(reloaded);
    expect(app.librarySync.libraryResetRunning).toBe(false);
    expect(app.settings.confirmDisconnect).toBe(true);
  });

  it('says so when a first-run reset fails part-way', async () => {
    scriptedHost({
      persist_inventory: () => {
        throw 'Another plugin operation is busy. Wait for the install, folder change, or removal to finish and try again. locked';
      },
    });
    scriptedService({});
    await activeLibrary();
    app.settings.confirmReset = true;
    await resetFirstRun(app);
    expect(app.settings.settingsMessage).toBe(
      'First-run setup reset did not finish: Another plugin operation is busy. Wait for the install, folder change, or removal to finish and try again. locked',
    );
    expect(app.settings.confirmReset).toBe(true);
    expect(app.librarySync.libraryResetRunning).toBe(false);
  });

  it('resets the first run: folders and inventory emptied, staging cleaned, priority forgotten, scan view shown', async () => {
    const calls = scriptedHost();
    scriptedService({});
    await activeLibrary();
    localStorage.setItem(storageKeys.formatPriority, '["CLAP"]');
    app.packageModel.formatPriority = ['CLAP', 'VST3', 'VST2'];
    app.settings.confirmReset = true;
    await resetFirstRun(app);
    expect(calls.map((call) => call.cmd)).toEqual([
      'load_connected_library_identity',
      'erase_connected_library_identity',
      'save_destination_profiles',
      'persist_inventory',
      'clean_staging',
    ]);
    expect(app.shell.view).toBe('scan');
    expect(app.settings.settingsMessage).toBe('First-run setup reset. Choose a folder to connect your library again.');
    expect(app.packageModel.formatPriority).toEqual(['VST3', 'CLAP', 'VST2']);
    expect(localStorage.getItem(storageKeys.formatPriority)).toBeNull();
    expect(localStorage.getItem(storageKeys.installQueue)).toBe('[]');
    expect(app.termsGate.connectedLibraryActive).toBe(false);
  });
});
