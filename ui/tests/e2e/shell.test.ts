// The page shell in Chromium against the real host: outside the window, the security policy,
// the start-up's calls in order, and every view.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Locator } from 'playwright-core';
import { describe, expect, test } from 'vitest';
import { storageKeys } from '../../src/base/storageKeys';
import {
  APP_VERSION,
  SERVICE_ORIGIN,
  programPolicy,
  scriptHashSources,
  seedInstalledPlugin,
  sha256Source,
  startPage,
  testPageDir,
  type HostCall,
  type TestPage,
} from '../harness';

// The shell's own host commands of the start-up; other modules' commands may come between.
const FIRST_LOADS = ['load_destination_profiles', 'load_inventory', 'plugin_folder_suggestions'];
const LAST_LOADS = ['load_install_history', 'maintenance_status'];

async function text(locator: Locator): Promise<string> {
  return ((await locator.textContent({ timeout: 5_000 }).catch(() => null)) ?? '').trim();
}

function call(t: TestPage, cmd: string): HostCall {
  const found = t.hostLog.find((entry) => entry.cmd === cmd);
  if (!found) throw new Error(`${cmd} was not called; calls: ${t.hostLog.map((c) => c.cmd).join(', ')}`);
  return found;
}

async function startUpSettled(t: TestPage): Promise<void> {
  await t.waitForHostCall('maintenance_status');
  await t.waitForQuiet(750);
}

function appState<T>(t: TestPage, read: (app: Record<string, any>) => T): Promise<T> {
  return t.page.evaluate(
    (source) => {
      const app = (window as unknown as { __kestrelbloomApp: Record<string, unknown> }).__kestrelbloomApp;
      return new Function('app', `return (${source})(app);`)(app) as unknown;
    },
    read.toString(),
  ) as Promise<T>;
}

function expectStartUpOrder(t: TestPage, failing: string[] = []): void {
  const shellCommands = t.hostCommands().filter((cmd) => FIRST_LOADS.includes(cmd) || LAST_LOADS.includes(cmd));
  expect(shellCommands).toEqual([...FIRST_LOADS, ...LAST_LOADS]);
  for (const cmd of [...FIRST_LOADS, ...LAST_LOADS]) {
    if (failing.includes(cmd)) expect(call(t, cmd).err, cmd).toBeTruthy();
    else expect(call(t, cmd).err, cmd).toBeUndefined();
  }

  // The version question starts before the first loads; history and maintenance wait for the
  // first loads and the version answer to settle.
  const version = call(t, 'plugin:app|version');
  expect(t.hostLog.indexOf(version)).toBeLessThan(t.hostLog.indexOf(call(t, 'load_destination_profiles')));
  const firstSettled = Math.max(...FIRST_LOADS.map((cmd) => call(t, cmd).settledAt ?? Infinity), version.settledAt ?? Infinity);
  for (const cmd of LAST_LOADS) expect(call(t, cmd).at).toBeGreaterThanOrEqual(firstSettled);

  // The policy is asked for the version the framework answered, once that answer is in.
  for (const request of t.service.requestsTo('GET /api/manager/version-policy')) {
    expect(request.query).toEqual({ version: APP_VERSION });
    expect(request.at).toBeGreaterThanOrEqual(version.settledAt!);
  }
}

describe('outside the desktop window', () => {
  test('the page shows the desktop-only notice, runs no start-up step and asks the service nothing', async () => {
    const t = await startPage({ inWindow: false });
    await expect.poll(() => text(t.page.getByRole('heading', { level: 1 }))).toBe('Open the Kestrelbloom desktop manager');
    await t.page.getByText('work only inside the Kestrelbloom app').waitFor();
    await t.screenshot('shell/outside-window-1680x900');

    // Views show their empty states when navigated to; Discover is never shown here.
    await t.page.getByRole('button', { name: 'My plugins' }).click();
    await t.page.getByRole('heading', { name: 'My plugins' }).waitFor();
    await t.page.getByRole('button', { name: 'Discover' }).click();
    await expect.poll(() => t.page.locator('.view').count()).toBe(0);

    await t.page.waitForTimeout(1500);
    expect(t.service.requests).toEqual([]);
    expect(t.service.preflights).toEqual([]);
    expect(t.hostLog).toEqual([]);
    expect(await t.page.evaluate(() => Object.keys(localStorage))).toEqual([]);
  });
});

describe('the security policy', () => {
  test('the page comes with the configured policy, runs its own script and refuses inline and foreign scripts', async () => {
    const t = await startPage();
    const response = await fetch(`${t.origin}/`);
    const markup = await response.text();
    const scriptPath = /<script type="module"[^>]* src="([^"]+)"/.exec(markup)?.[1];
    expect(scriptPath).toMatch(/^\/assets\/index-[\w-]+\.js$/);
    const script = Buffer.from(await (await fetch(`${t.origin}${scriptPath}`)).arrayBuffer());
    const hash = sha256Source(script);
    expect(hash).toHaveLength(53);
    // The entry script and the chunks of the views loaded later, each named by its hash.
    const hashes = scriptHashSources(testPageDir);
    expect(hashes).toContain(hash);
    expect(hashes.length).toBeGreaterThan(1);
    expect(response.headers.get('content-security-policy')).toBe(
      "default-src 'self'; " +
        `connect-src 'self' https: ${SERVICE_ORIGIN}; ` +
        `img-src 'self' asset: https: data: ${SERVICE_ORIGIN}; ` +
        "style-src 'self' 'unsafe-inline'; " +
        `script-src 'self' ${hashes.join(' ')}`,
    );
    // The program's own policy over the same page is that one without the stand-in's origin.
    expect(programPolicy(testPageDir)).toBe(
      `default-src 'self'; connect-src 'self' https:; img-src 'self' asset: https: data:; ` +
        `style-src 'self' 'unsafe-inline'; script-src 'self' ${hashes.join(' ')}`,
    );
    expect(readFileSync(join(testPageDir, scriptPath!.slice(1))).equals(script)).toBe(true);

    // The built script ran: the shell is there and nothing was refused on the way.
    await t.page.getByRole('navigation', { name: 'Manager sections' }).waitFor();
    const refusals = () => t.console.filter((m) => /Content Security Policy/i.test(m.text));
    expect(refusals()).toEqual([]);
    // Another view's code, loaded when it is needed, runs under the same policy.
    await t.page.getByRole('button', { name: 'My plugins' }).click();
    await t.page.locator('.view-library h1').waitFor();
    expect(refusals()).toEqual([]);

    const outcome = await t.page.evaluate(async (origin) => {
      const violations: string[] = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(`${e.effectiveDirective} ${e.blockedURI}`));
      const inline = document.createElement('script');
      inline.textContent = 'window.__inlineRan = true;';
      document.head.append(inline);
      const foreign = document.createElement('script');
      foreign.src = `${origin}/assets/foreign.js`;
      const foreignFailed = new Promise<boolean>((done) => {
        foreign.onerror = () => done(true);
        foreign.onload = () => done(false);
      });
      document.head.append(foreign);
      const failed = await foreignFailed;
      await new Promise((wake) => setTimeout(wake, 100));
      return { inlineRan: (window as unknown as { __inlineRan?: boolean }).__inlineRan === true, foreignFailed: failed, violations };
    }, SERVICE_ORIGIN);
    expect(outcome.inlineRan).toBe(false);
    expect(outcome.foreignFailed).toBe(true);
    expect(outcome.violations).toEqual(['script-src-elem inline', `script-src-elem ${SERVICE_ORIGIN}/assets/foreign.js`]);
    expect(t.service.requestsTo('/assets/foreign.js')).toEqual([]);
  });
});

describe('start-up', () => {
  test('against a fresh home: the shell loads in order, finds nothing and marks the first Discover visit', async () => {
    const t = await startPage();
    await startUpSettled(t);
    expectStartUpOrder(t);
    for (const cmd of ['load_destination_profiles', 'load_inventory', 'load_install_history']) expect(call(t, cmd).ok).toEqual([]);
    expect(call(t, 'maintenance_status').ok).toMatchObject({});

    await expect.poll(() => text(t.page.getByRole('heading', { level: 1 }))).toBe('Find your plugin');
    await expect.poll(() => t.page.getByRole('alert').count()).toBe(0);
    expect(await t.page.evaluate((key) => localStorage.getItem(key), storageKeys.firstDiscoverShown)).toBe('shown');
    expect(t.pageErrors).toEqual([]);
  });

  test('against a home with profiles, inventory and history: the shell holds what the host answered', async () => {
    let seeded: Awaited<ReturnType<typeof seedInstalledPlugin>> | undefined;
    const t = await startPage({
      storage: { [storageKeys.firstDiscoverShown]: 'shown', [storageKeys.desktopTerms]: 'accepted' },
      home: async (h) => {
        seeded = await seedInstalledPlugin(h);
      },
    });
    await startUpSettled(t);
    expectStartUpOrder(t);

    expect(call(t, 'load_destination_profiles').ok).toEqual(seeded!.profiles);
    expect(call(t, 'load_inventory').ok).toEqual(seeded!.inventory);
    const history = call(t, 'load_install_history').ok as Array<{ transaction_id: string; plugin_id: string }>;
    expect(history.map((record) => [record.transaction_id, record.plugin_id])).toEqual([[seeded!.transactionId, 'vintage-delay']]);

    const held = await appState(t, (app) => ({
      profiles: app.pluginFolders.destinationProfiles.length,
      inventory: app.libraryScan.inventory.length,
      history: app.packageBackups.installHistory.length,
      pageError: app.shell.pageError,
    }));
    expect(held).toEqual({ profiles: 1, inventory: seeded!.inventory.length, history: 1, pageError: '' });
    expect(seeded!.inventory.length).toBeGreaterThan(0);
    await expect.poll(() => text(t.page.getByRole('heading', { level: 1 }))).toBe('Discover free plugins');
  });

  test('a start-up step that fails leaves its text in the page error and the rest still runs', async () => {
    const t = await startPage({
      home: (h) => {
        h.write('inventory.json', '{ not json');
      },
    });
    await startUpSettled(t);
    expectStartUpOrder(t, ['load_inventory']);
    const failure = call(t, 'load_inventory').err;
    expect(failure).toBeTruthy();
    await expect.poll(() => text(t.page.getByRole('alert'))).toBe(failure!);
  });
});

const VIEWS = [
  { view: 'discover', button: 'Discover', heading: 'Discover free plugins' },
  { view: 'library', button: 'My plugins', heading: 'My plugins' },
  { view: 'downloads', button: 'Downloads', heading: 'Downloads' },
  { view: 'folders', button: 'My folders', heading: 'My folders' },
  { view: 'setups', button: 'Share My Setup', heading: 'Share My Setup' },
  { view: 'settings', button: 'Settings', heading: 'Settings' },
] as const;

describe('views', () => {
  test('every view is reachable, at the window size and at the minimum size', async () => {
    const t = await startPage({ storage: { [storageKeys.firstDiscoverShown]: 'shown' } });
    await startUpSettled(t);
    const nav = t.page.getByRole('navigation', { name: 'Manager sections' });
    expect((await nav.getByRole('button').allTextContents()).map((label) => label.trim())).toEqual(VIEWS.map((v) => v.button));

    for (const size of [
      { width: 1680, height: 900 },
      { width: 960, height: 620 },
    ]) {
      await t.page.setViewportSize(size);
      for (const { view, button, heading } of VIEWS) {
        await nav.getByRole('button', { name: button, exact: true }).click();
        await expect.poll(() => text(t.page.getByRole('heading', { level: 1 }))).toBe(heading);
        await expect.poll(() => nav.getByRole('button', { name: button, exact: true }).getAttribute('aria-current')).toBe('page');
        await t.screenshot(`shell/${view}-${size.width}x${size.height}`);
      }
      // The scan and install views are entered from other views' actions, not the sidebar.
      for (const [view, heading] of [
        ['scan', 'Add a plugin folder'],
        ['install', 'Install a plugin'],
      ] as const) {
        await t.page.evaluate((key) => {
          (window as unknown as { __kestrelbloomApp: { shell: { view: string } } }).__kestrelbloomApp.shell.view = key;
        }, view);
        await expect.poll(() => text(t.page.getByRole('heading', { level: 1 }))).toBe(heading);
        await t.screenshot(`shell/${view}-${size.width}x${size.height}`);
      }
    }
    expect(t.pageErrors).toEqual([]);
  });

  test('offline shows the banner until the page is online again', async () => {
    const t = await startPage({ storage: { [storageKeys.firstDiscoverShown]: 'shown' } });
    await startUpSettled(t);
    await t.context.setOffline(true);
    await t.page.getByRole('status').filter({ hasText: 'No internet connection' }).waitFor();
    await t.screenshot('shell/offline-1680x900');
    await t.context.setOffline(false);
    await expect.poll(() => t.page.getByText('No internet connection').count()).toBe(0);
  });
});
