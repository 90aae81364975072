// @vitest-environment happy-dom
// How overlapping library refreshes merge, with a scripted window bridge standing in for the host.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { reactive } from 'vue';
import { createAppState, type AppState } from '../shell/appState';
import type { DesktopBridge } from '../base/bridge';
import type { DestinationProfile, PluginEntry } from '../base/hostRecords';
import { pickLocalZip, refreshLibrary, watchLibraryGeneration } from './libraryScan';

interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

// scan_folder waits on a gate the test opens, so requests can arrive while a scan runs.
function scriptedHost() {
  const calls: Call[] = [];
  const gates: Array<() => void> = [];
  const bridge: DesktopBridge = {
    invoke: async (cmd, args = {}) => {
      calls.push({ cmd, args });
      switch (cmd) {
        case 'scan_folder': {
          await new Promise<void>((open) => gates.push(open));
          const path = String(args.path);
          const entry: PluginEntry = {
            path: `${path}/Synth.vst3`,
            format: 'Vst3',
            architecture: 'X64',
            file_size: 1,
            sha256: 'a'.repeat(64),
            display_name: 'Synth',
            status: 'recognized',
          };
          return [entry];
        }
        case 'match_catalog':
          return args.entries;
        case 'diagnose_inventory':
          return [];
        default:
          return null;
      }
    },
    listen: async () => async () => undefined,
  };
  window.kestrelbloom = bridge;
  const openGate = async () => {
    for (let tries = 0; gates.length === 0 && tries < 100; tries += 1) await new Promise((wake) => setTimeout(wake, 1));
    gates.shift()?.();
  };
  const scans = () => calls.filter((call) => call.cmd === 'scan_folder').map((call) => call.args.path);
  return { calls, openGate, scans };
}

function folder(id: string, path: string): DestinationProfile {
  return { id, name: id, format: 'Vst3', path, enabled: true, preferred_install: true };
}

let app: AppState;
let stop: () => void;

beforeEach(() => {
  localStorage.clear();
  vi.stubGlobal('fetch', () => Promise.reject(new TypeError('offline')));
  app = reactive(createAppState()) as AppState;
  stop = watchLibraryGeneration(app);
  app.termsGate.connectedLibraryActive = true;
  app.pluginFolders.destinationProfiles = [folder('a', '/plugins/a')];
});

afterEach(() => {
  stop();
  vi.unstubAllGlobals();
  delete window.kestrelbloom;
});

describe('refresh merging', () => {
  it('merges three forced requests during one scan into exactly one more pass', async () => {
    const host = scriptedHost();
    const first = refreshLibrary(app, { switchView: false });
    const later = [1, 2, 3].map(() => refreshLibrary(app, { force: true, switchView: false }));
    await host.openGate();
    await host.openGate();
    expect(await first).toBe(true);
    expect(await Promise.all(later)).toEqual([true, true, true]);
    expect(host.scans()).toEqual(['/plugins/a', '/plugins/a']);
    expect(app.libraryScan.scanRunning).toBe(false);
  });

  it('asks for no further pass when the same folders are requested unforced', async () => {
    const host = scriptedHost();
    const first = refreshLibrary(app, { switchView: false });
    const again = refreshLibrary(app, { switchView: false });
    await host.openGate();
    await Promise.all([first, again]);
    expect(host.scans()).toEqual(['/plugins/a']);
  });

  it('stops a scan of the old folders when a folder is connected and scans the new set', async () => {
    const host = scriptedHost();
    const running = refreshLibrary(app, { switchView: false });
    await new Promise((wake) => setTimeout(wake, 1));
    app.pluginFolders.destinationProfiles = [folder('a', '/plugins/a'), { ...folder('b', '/plugins/b'), format: 'Clap' }];
    await host.openGate();
    await host.openGate();
    await host.openGate();
    await running;
    expect(host.scans()).toEqual(['/plugins/a', '/plugins/a', '/plugins/b']);
    // Only the scan of the current folders was matched and kept.
    expect(host.calls.filter((call) => call.cmd === 'match_catalog')).toHaveLength(1);
    expect(host.calls.filter((call) => call.cmd === 'persist_inventory')).toHaveLength(1);
    expect(app.libraryScan.inventory.map((entry) => entry.path)).toEqual(['/plugins/a/Synth.vst3', '/plugins/b/Synth.vst3']);
  });

  it('gives the results promise at once when asked to wait for results', async () => {
    const host = scriptedHost();
    const running = refreshLibrary(app, { switchView: false });
    const results = refreshLibrary(app, { switchView: false, waitForResults: true });
    await host.openGate();
    expect(await results).toBe(true);
    await running;
  });

  it('empties the inventory when the last connected folder goes, and shows My folders', async () => {
    const host = scriptedHost();
    app.libraryScan.inventory = [
      { path: '/x', format: 'Vst3', architecture: 'X64', file_size: 1, sha256: 'a'.repeat(64), display_name: 'x', status: 'unknown' },
    ];
    app.pluginFolders.destinationProfiles = [{ ...folder('a', '/plugins/a'), enabled: false }];
    expect(await refreshLibrary(app)).toBe(false);
    expect(app.libraryScan.inventory).toEqual([]);
    expect(host.calls.find((call) => call.cmd === 'persist_inventory')?.args).toEqual({ entries: [] });
    expect(app.shell.view).toBe('folders');
  });

  it('does nothing at all for an inactive library', async () => {
    const host = scriptedHost();
    app.termsGate.connectedLibraryActive = false;
    expect(await refreshLibrary(app)).toBe(false);
    expect(host.calls).toEqual([]);
  });
});

describe('pickLocalZip', () => {
  function pickerHost(picked: string | null, staging: (path: string) => unknown) {
    const calls: Call[] = [];
    window.kestrelbloom = {
      invoke: async (cmd, args = {}) => {
        calls.push({ cmd, args });
        if (cmd === 'plugin:dialog|open') return picked;
        if (cmd === 'stage_selected_archive') return staging(String(args.path));
        return null;
      },
      listen: async () => async () => undefined,
    };
    return calls;
  }

  const staged = { source_url: 'local-user-selection', staged_path: '/staging/abc-a.zip', file_name: 'a.zip', size: 3, sha256: 'a'.repeat(64) };

  it('stages the picked ZIP into the install page', async () => {
    const calls = pickerHost('/home/u/a.zip', () => staged);
    const target = { stagedPackage: null, archivePath: '', error: 'old' };
    await pickLocalZip(app, target);
    expect(calls[0]?.args).toEqual({
      options: { multiple: false, directory: false, title: 'Choose a plugin ZIP', filters: [{ name: 'ZIP archives', extensions: ['zip'] }] },
    });
    expect(calls[1]).toEqual({ cmd: 'stage_selected_archive', args: { path: '/home/u/a.zip' } });
    expect(target).toEqual({ stagedPackage: staged, archivePath: '/staging/abc-a.zip', error: '' });
  });

  it('shows the host sentence and stops on a cancelled picker', async () => {
    pickerHost('/home/u/a.txt', () => {
      throw 'Choose a local .zip archive.';
    });
    const target = { stagedPackage: null, archivePath: '', error: '' };
    await pickLocalZip(app, target);
    expect(target.error).toBe('Choose a local .zip archive.');
    const calls = pickerHost(null, () => staged);
    await pickLocalZip(app, target);
    expect(calls.map((call) => call.cmd)).toEqual(['plugin:dialog|open']);
  });

  it('opens the update dialog instead when a required update blocks all installs', async () => {
    const calls = pickerHost('/home/u/a.zip', () => staged);
    app.versionPolicy.versionPolicy = {
      updateAvailable: true,
      requirement: 'required',
      blockScope: 'all-installs',
      latestVersion: '9.0.0',
    };
    const target = { stagedPackage: null, archivePath: '', error: '' };
    await pickLocalZip(app, target);
    expect(calls).toEqual([]);
    expect(app.versionPolicy.updateDialogOpen).toBe(true);
  });
});
