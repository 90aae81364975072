// @vitest-environment happy-dom
import { mount } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AppState } from './appState';
import type { DesktopBridge } from '../base/bridge';

// The window's bridge as the page sees it: answers by command name, optionally late or failing.
interface HostScript {
  answers?: Record<string, unknown>;
  failures?: Record<string, string>;
  delays?: Record<string, number>;
}

const emptyHome: Record<string, unknown> = {
  'plugin:app|version': '0.2.9',
  'plugin:deep-link|get_current': null,
  load_destination_profiles: [],
  load_inventory: [],
  plugin_folder_suggestions: [],
  package_backup_inventory: [],
  load_install_history: [],
  maintenance_status: {
    staging_bytes: 0,
    staging_files: 0,
    backup_bytes: 0,
    backup_transactions: 0,
    interrupted_install: false,
  },
};

function installBridge(script: HostScript): string[] {
  const log: string[] = [];
  const bridge: DesktopBridge = {
    invoke: async (command, args) => {
      log.push(command);
      const delay = script.delays?.[command] ?? 0;
      if (delay > 0) await new Promise((resolve) => setTimeout(resolve, delay));
      const failure = script.failures?.[command];
      if (failure !== undefined) throw failure;
      // A fresh home keeps the candidate it is offered.
      if (command === 'load_connected_library_identity' && !(command in (script.answers ?? {}))) return args?.candidate;
      return { ...emptyHome, ...script.answers }[command] ?? null;
    },
    listen: async () => async () => undefined,
  };
  window.kestrelbloom = bridge;
  return log;
}

async function freshModules() {
  vi.resetModules();
  const appState = await import('./appState');
  const navigation = await import('../base/navigation');
  const shell = await import('./shell');
  return { ...appState, ...navigation, ...shell };
}

async function startInWindow(script: HostScript = {}) {
  const log = installBridge(script);
  const modules = await freshModules();
  const app: AppState = modules.createAppState();
  const session = modules.startPage(app);
  await session.done;
  return { app, log, session, ...modules };
}

let fetches: string[];

// Mounting the whole page imports every view the first time; a busy machine needs a while.
const mountTimeoutMs = 30_000;

beforeEach(() => {
  localStorage.clear();
  delete window.kestrelbloom;
  delete (window as Window & { __kestrelbloomApp?: AppState }).__kestrelbloomApp;
  fetches = [];
  vi.stubGlobal('fetch', (url: string) => {
    fetches.push(String(url));
    return Promise.reject(new TypeError('no network in unit tests'));
  });
});

afterEach(() => {
  vi.unstubAllGlobals();
  delete window.kestrelbloom;
});

describe('outside the desktop window', () => {
  it('shows the notice, runs no start-up step and makes no request', async () => {
    const { default: App } = await (async () => {
      vi.resetModules();
      return import('./App.vue');
    })();
    const wrapper = mount(App, { attachTo: document.body });
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(wrapper.find('h1').text()).toBe('Open the Kestrelbloom desktop manager');
    expect(wrapper.text()).not.toContain('Discover free plugins');
    expect(localStorage.length).toBe(0);

    await wrapper.findAll('nav button').find((button) => button.text() === 'My plugins')?.trigger('click');
    // The other views' code loads when it is first needed.
    await vi.waitFor(() => expect(wrapper.find('.view-library h1').exists()).toBe(true), { timeout: 10_000 });
    expect(wrapper.find('.view-library h1').text()).toBe('My plugins');
    expect(wrapper.find('.view-library .empty-state').exists()).toBe(true);
    window.dispatchEvent(new Event('online'));
    expect(fetches).toEqual([]);
    wrapper.unmount();
  }, mountTimeoutMs);
});

describe('start-up in the desktop window', () => {
  it('takes the application version for the manager version', async () => {
    const { app } = await startInWindow();
    expect(app.versionPolicy.managerVersion).toBe('0.2.9');
    expect(app.shell.pageError).toBe('');
  });

  it('keeps 0.1.0 when the version question fails', async () => {
    const { app } = await startInWindow({ failures: { 'plugin:app|version': 'no version' } });
    expect(app.versionPolicy.managerVersion).toBe('0.1.0');
  });

  it('fills the loaded records into their groups', async () => {
    const profile = { id: 'p', name: 'p', format: 'Vst3', path: '/p', enabled: true, preferred_install: true };
    const record = { transaction_id: 't', created_at: 1, destination_root: '/p', copied: [], skipped: [], backed_up: [], conflict_policy: 'skip', status: 'completed' };
    const { app } = await startInWindow({
      answers: { load_destination_profiles: [profile], load_install_history: [record] },
    });
    expect(app.pluginFolders.destinationProfiles).toEqual([profile]);
    expect(app.packageBackups.installHistory).toEqual([record]);
    expect(app.settings.maintenanceStatus?.interrupted_install).toBe(false);
  });

  it.each<{ name: string; failures: Record<string, string>; delays: Record<string, number>; pageError: string }>([
    {
      name: 'profiles before inventory, even when the inventory fails first',
      failures: { load_inventory: 'inventory broke', load_destination_profiles: 'profiles broke' },
      delays: { load_destination_profiles: 30 },
      pageError: 'profiles broke',
    },
    {
      name: 'inventory before suggestions',
      failures: { plugin_folder_suggestions: 'no documents folder', load_inventory: 'inventory broke' },
      delays: {},
      pageError: 'inventory broke',
    },
    {
      name: 'a failure of the last loads is written after the first loads',
      failures: { load_inventory: 'inventory broke', maintenance_status: 'no app data' },
      delays: {},
      pageError: 'no app data',
    },
    {
      name: 'history before maintenance',
      failures: { load_install_history: 'history broke', maintenance_status: 'no app data' },
      delays: { load_install_history: 30 },
      pageError: 'history broke',
    },
  ])('pageError: $name', async ({ failures, delays, pageError }) => {
    const { app } = await startInWindow({ failures, delays });
    expect(app.shell.pageError).toBe(pageError);
  });

  it('still asks for history and maintenance after the first loads failed', async () => {
    const { log } = await startInWindow({ failures: { load_destination_profiles: 'x', load_inventory: 'y' } });
    expect(log).toContain('load_install_history');
    expect(log).toContain('maintenance_status');
    expect(log.indexOf('maintenance_status')).toBeGreaterThan(log.indexOf('load_inventory'));
  });

  it.each([
    { name: 'a fresh profile stores the first Discover visit', stored: {}, shown: 'shown' },
    {
      name: 'a profile that installed before does not',
      stored: { 'kestrelbloom.first-verified-plugin.v1': 'installed' },
      shown: null,
    },
    {
      name: 'a connected library does not',
      stored: { 'kestrelbloom.connected-library-agreement.v1': 'accepted' },
      shown: null,
    },
  ])('$name', async ({ stored, shown }) => {
    for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
    await startInWindow();
    expect(localStorage.getItem('kestrelbloom.first-discover-shown.v1')).toBe(shown);
  });

  it('does not store the first Discover visit when the user already left Discover', async () => {
    installBridge({ delays: { load_inventory: 20 } });
    const { createAppState, startPage, handleViewChange } = await freshModules();
    const app = createAppState();
    const session = startPage(app);
    app.shell.view = 'library';
    handleViewChange(app, 'discover', 'library');
    await session.done;
    expect(app.termsGate.firstDiscoverMode).toBe(false);
    expect(localStorage.getItem('kestrelbloom.first-discover-shown.v1')).toBeNull();
  });
});

describe('connectivity, visibility and teardown', () => {
  it('follows offline and online notifications until torn down', async () => {
    const { app, session, stopPage } = await startInWindow();
    window.dispatchEvent(new Event('offline'));
    expect(app.shell.online).toBe(false);
    window.dispatchEvent(new Event('online'));
    expect(app.shell.online).toBe(true);
    stopPage(app, session);
    window.dispatchEvent(new Event('offline'));
    expect(app.shell.online).toBe(true);
  });

  it('advances the promotion refresh only while the document is visible', async () => {
    const { app, session, stopPage } = await startInWindow();
    const visibility = vi.spyOn(document, 'visibilityState', 'get');
    visibility.mockReturnValue('hidden');
    document.dispatchEvent(new Event('visibilitychange'));
    expect(app.promotions.refreshCounter).toBe(0);
    visibility.mockReturnValue('visible');
    document.dispatchEvent(new Event('visibilitychange'));
    expect(app.promotions.refreshCounter).toBe(1);
    stopPage(app, session);
    document.dispatchEvent(new Event('visibilitychange'));
    expect(app.promotions.refreshCounter).toBe(1);
    visibility.mockRestore();
  });

  it('ticks every 60 s while visible', async () => {
    vi.useFakeTimers();
    try {
      const log = installBridge({});
      const { createAppState, startPage, stopPage } = await freshModules();
      const app = createAppState();
      const session = startPage(app);
      await vi.advanceTimersByTimeAsync(59_999);
      expect(app.promotions.refreshCounter).toBe(0);
      await vi.advanceTimersByTimeAsync(1);
      expect(app.promotions.refreshCounter).toBe(1);
      await vi.advanceTimersByTimeAsync(120_000);
      expect(app.promotions.refreshCounter).toBe(3);
      stopPage(app, session);
      await vi.advanceTimersByTimeAsync(600_000);
      expect(app.promotions.refreshCounter).toBe(3);
      expect(log).toContain('maintenance_status');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('views', () => {
  it('leaving Discover ends the first-run wording for good', async () => {
    const { createAppState, handleViewChange, viewHeading } = await freshModules();
    const app = createAppState();
    expect(viewHeading(app, 'discover')).toBe('Find your plugin');
    handleViewChange(app, 'discover', 'settings');
    handleViewChange(app, 'settings', 'discover');
    expect(viewHeading(app, 'discover')).toBe('Discover free plugins');
  });

  it.each([
    ['library', 'My plugins'],
    ['scan', 'Add a plugin folder'],
    ['folders', 'My folders'],
    ['downloads', 'Downloads'],
    ['setups', 'Share My Setup'],
    ['settings', 'Settings'],
  ] as const)('%s is headed %s', async (view, heading) => {
    const { createAppState, viewHeading } = await freshModules();
    expect(viewHeading(createAppState(), view)).toBe(heading);
  });

  it('heads the install view with the plug-in name', async () => {
    const { createAppState, viewHeading } = await freshModules();
    const app = createAppState();
    app.installPage.listing = { id: 'tal-noizemaker', name: 'TAL-NoiseMaker' };
    expect(viewHeading(app, 'install')).toBe('TAL-NoiseMaker');
  });
});

describe('the shell in the desktop window', () => {
  it('shows banners and alerts where they belong', async () => {
    installBridge({});
    vi.resetModules();
    const { default: App } = await import('./App.vue');
    const wrapper = mount(App, { attachTo: document.body });
    await new Promise((resolve) => setTimeout(resolve, 20));
    const app = (window as Window & { __kestrelbloomApp?: AppState }).__kestrelbloomApp;
    if (!app) throw new Error('test builds expose the page state');
    expect(wrapper.find('.desktop-only-notice').exists()).toBe(false);
    expect(wrapper.find('.view-discover h1').text()).toBe('Find your plugin');
    expect(wrapper.find('nav[aria-label="Manager sections"] [aria-current="page"]').text()).toBe('Discover');

    app.shell.online = false;
    app.shell.pageError = 'Could not read inventory.json.';
    app.shell.linkError = 'The link could not be opened.';
    await wrapper.vm.$nextTick();
    expect(wrapper.find('.offline-banner').text()).toContain('No internet connection');
    expect(wrapper.findAll('[role="alert"]').map((alert) => alert.text())).toEqual([
      'Could not read inventory.json.',
      'The link could not be opened.',
    ]);

    // The install page shows a link's failure in its own panel instead of the alert line.
    app.shell.view = 'install';
    await vi.waitFor(() => expect(wrapper.find('.view-install').exists()).toBe(true), { timeout: 10_000 });
    expect(wrapper.findAll('.main-column > [role="alert"]').map((alert) => alert.text())).toEqual(['Could not read inventory.json.']);
    expect(wrapper.find('.view-install [role="alert"]').text()).toContain('The link could not be opened.');

    await wrapper.find('.offline-banner button').trigger('click');
    expect(app.shell.online).toBe(navigator.onLine);
    wrapper.unmount();
  }, mountTimeoutMs);
});
