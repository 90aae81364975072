// @vitest-environment happy-dom
// A failed load of the saved folders is no empty list: nothing is saved, persisted or reported from it, and the
// next refresh loads it again. A scripted window bridge stands in for the host.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { reactive } from 'vue';
import { createAppState, type AppState } from '../shell/appState';
import type { DesktopBridge } from '../base/bridge';
import type { DestinationProfile, PluginEntry } from '../base/hostRecords';
import { refreshLibrary, watchLibraryGeneration } from './libraryScan';
import { disconnectLibrary, sendLibrarySnapshot } from './librarySync';
import { chooseAndConnectFolder, FOLDERS_NOT_LOADED, forgetFolder, selectFolderForFormat } from './pluginFolders';

const BUSY = 'Another plugin operation is busy. Wait for the install, folder change, or removal to finish and try again.';

const saved: DestinationProfile = { id: 'vst3-1', name: 'x', format: 'Vst3', path: '/plugins/vst3', enabled: true, preferred_install: true };
const scanned: PluginEntry = {
  path: '/plugins/vst3/Synth.vst3',
  format: 'Vst3',
  architecture: 'X64',
  file_size: 1,
  sha256: 'a'.repeat(64),
  display_name: 'Synth',
  status: 'recognized',
};

interface Host {
  calls: string[];
  lockHeld: boolean;
}

function scriptedHost(): Host {
  const host: Host = { calls: [], lockHeld: true };
  const bridge: DesktopBridge = {
    invoke: async (cmd) => {
      host.calls.push(cmd);
      switch (cmd) {
        case 'load_destination_profiles':
        case 'load_install_history':
        case 'save_destination_profiles':
        case 'persist_inventory':
          if (host.lockHeld) throw BUSY;
          return cmd === 'load_destination_profiles' ? [saved] : cmd === 'load_install_history' ? [] : null;
        case 'scan_folder':
          return [scanned];
        case 'match_catalog':
          return [scanned];
        case 'diagnose_inventory':
          return [];
        case 'load_connected_library_identity':
          return 'library-0123456789abcdef';
        case 'plugin:dialog|open':
          return '/plugins/other';
        default:
          return null;
      }
    },
    listen: async () => async () => undefined,
  };
  window.kestrelbloom = bridge;
  return host;
}

let app: AppState;
let stop: () => void;
let posts: string[];

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem('kestrelbloom.desktop-terms.v1', 'accepted');
  posts = [];
  vi.stubGlobal('fetch', (url: string, init?: RequestInit) => {
    posts.push(`${init?.method ?? 'GET'} ${new URL(url).pathname}`);
    return Promise.resolve(new Response('{"stale":false}', { status: 200 }));
  });
  app = reactive(createAppState()) as AppState;
  stop = watchLibraryGeneration(app);
  // What the start-up leaves after load_destination_profiles failed: an active library, no list, the sentence.
  app.shell.inDesktopWindow = true;
  app.termsGate.connectedLibraryActive = true;
  app.librarySync.work.identity.id = 'library-0123456789abcdef';
  app.libraryScan.inventory = [scanned];
  app.pluginFolders.profilesLoadFailure = BUSY;
  app.packageBackups.historyLoadFailed = true;
});

afterEach(() => {
  stop();
  vi.unstubAllGlobals();
  delete window.kestrelbloom;
});

describe('after a failed load of the saved folders', () => {
  it('a refresh that still cannot load them keeps the inventory, persists nothing and reports nothing', async () => {
    const host = scriptedHost();
    expect(await refreshLibrary(app, { switchView: true })).toBe(false);
    expect(host.calls).toEqual(['load_install_history', 'load_destination_profiles']);
    expect(app.libraryScan.inventory).toEqual([scanned]);
    expect(app.shell.pageError).toBe(BUSY);
    expect(app.shell.view).toBe('discover');
    expect(posts).toEqual([]);
  });

  it('the next refresh that can load them scans the saved folder', async () => {
    const host = scriptedHost();
    host.lockHeld = false;
    expect(await refreshLibrary(app, { switchView: false })).toBe(true);
    expect(host.calls.slice(0, 3)).toEqual(['load_install_history', 'load_destination_profiles', 'scan_folder']);
    expect(app.pluginFolders.destinationProfiles.map((profile) => profile.path)).toEqual(['/plugins/vst3']);
    expect(app.pluginFolders.profilesLoadFailure).toBe('');
    expect(app.packageBackups.historyLoadFailed).toBe(false);
  });

  const edits: [string, (app: AppState) => Promise<unknown>][] = [
    ['connecting a folder from the picker', (a) => chooseAndConnectFolder(a, 'Vst3', true)],
    ['forgetting a folder', (a) => forgetFolder(a, saved)],
    ['disconnecting the library', (a) => ((a.settings.confirmDisconnect = true), disconnectLibrary(a))],
  ];

  it.each(edits)('%s is refused with a sentence and saves nothing', async (_name, edit) => {
    const host = scriptedHost();
    host.lockHeld = false;
    const outcome = await edit(app).then(
      () => '',
      (error: unknown) => (error as Error).message,
    );
    const shown = [outcome, app.pluginFolders.foldersError, app.settings.libraryMessage].filter((text) => text !== '');
    expect(shown).toEqual([FOLDERS_NOT_LOADED]);
    expect(host.calls).not.toContain('save_destination_profiles');
    expect(host.calls).not.toContain('plugin:dialog|open');
  });

  it('"Select folder" shows the refusal where the user is', async () => {
    const host = scriptedHost();
    app.shell.view = 'folders';
    await selectFolderForFormat(app, 'Vst3');
    expect(app.pluginFolders.foldersError).toBe(FOLDERS_NOT_LOADED);
    expect(host.calls).toEqual([]);
  });

  it('"Sync now" sends no snapshot built from the empty list', async () => {
    scriptedHost();
    await sendLibrarySnapshot(app);
    expect(posts).toEqual([]);
    expect(app.settings.libraryMessage).toBe(FOLDERS_NOT_LOADED);
  });
});
