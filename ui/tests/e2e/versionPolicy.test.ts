// The version policy in the real page: the required-update dialog and notice with their texts,
// the 426 road of a manifest, the signed update through the framework's updater, and a policy
// request that never answers.
import { describe, expect, test } from 'vitest';
import { fail, startPage, type TestPage } from '../harness';

const POLICY = 'GET /api/manager/version-policy';

const required = {
  updateAvailable: true,
  latestVersion: '0.3.0',
  requirement: 'required',
  blockScope: 'catalog-downloads',
  notes: 'Closes a package-check bypass.',
};

interface PageWorkflows {
  fetchCatalogManifest(slug: string): Promise<{ ok: unknown } | { error: string }>;
  passesVersionGate(scope: string): boolean;
}

function workflows<T>(t: TestPage, run: (w: PageWorkflows, arg: string) => T | Promise<T>, arg = ''): Promise<T> {
  return t.page.evaluate(
    ([source, value]) => {
      const w = (window as unknown as { __kestrelbloomWorkflows: PageWorkflows }).__kestrelbloomWorkflows;
      return new Function('w', 'arg', `return (${source})(w, arg);`)(w, value) as T;
    },
    [run.toString(), arg] as const,
  ) as Promise<T>;
}

function dialogTexts(t: TestPage) {
  return t.page.locator('.update-dialog').evaluate((dialog) => ({
    eyebrow: dialog.querySelector('.eyebrow')?.textContent?.trim(),
    title: dialog.querySelector('h2')?.textContent?.trim(),
    text: dialog.querySelector('.update-text')?.textContent?.trim(),
    notes: [...dialog.querySelectorAll('.update-notes > *')].map((e) => e.textContent?.trim()).join(' '),
    close: dialog.querySelector('.dialog-close')?.getAttribute('aria-label'),
    buttons: [...dialog.querySelectorAll('.dialog-actions button')].map((b) => b.textContent?.trim()),
  }));
}

describe('version policy', () => {
  test('a 426 manifest asks for the policy once and raises the required-update dialog', async () => {
    const t = await startPage({
      service: { routes: { 'GET /api/catalog/*/manifest': { status: 426 } } },
    });
    await t.service.waitForRequest(POLICY, 1);
    await t.waitForQuiet();
    t.service.script(POLICY, { body: required });

    const outcome = await workflows(t, (w, slug) => w.fetchCatalogManifest(slug), 'vintage-delay');
    expect(outcome).toEqual({ error: 'Update Kestrelbloom before installing this package.' });
    await t.page.locator('.update-dialog').waitFor();
    expect(t.service.requestsTo(POLICY)).toHaveLength(2);
    expect(t.service.requestsTo('GET /api/catalog/*/manifest')).toHaveLength(1);
    expect(t.service.requestsTo('GET /api/catalog/*/manifest')[0]!.headers['x-kestrelbloom-manager-version']).toBe('0.2.9');

    expect(await dialogTexts(t)).toEqual({
      eyebrow: 'Security update required',
      title: 'Kestrelbloom 0.3.0',
      text: 'Install this update before preparing more catalog downloads. Your existing library and local tools remain available.',
      notes: 'What changed Closes a package-check bypass.',
      close: 'Use local tools without updating',
      buttons: ['Use local tools', 'Update and restart'],
    });
    await expect.poll(() => t.page.locator('.update-notice').textContent()).toContain('Kestrelbloom 0.3.0 is required');
    expect(await t.page.locator('.update-notice').textContent()).toContain(
      'New catalog downloads are paused until the security update is installed.',
    );
    await t.screenshot('version-policy/required-dialog');

    // Catalog work is refused, a staged package may still be installed.
    await t.page.getByRole('button', { name: 'Use local tools', exact: true }).click();
    await t.page.locator('.update-dialog').waitFor({ state: 'detached' });
    expect(await workflows(t, (w) => w.passesVersionGate('catalog-downloads'))).toBe(false);
    await t.page.locator('.update-dialog').waitFor();
    await t.page.getByRole('button', { name: 'Use local tools', exact: true }).click();
    expect(await workflows(t, (w) => w.passesVersionGate('all-installs'))).toBe(true);
    expect(await t.page.locator('.update-dialog').count()).toBe(0);
  });

  test('the signed update downloads with progress and restarts; a refused package shows the updater error', async () => {
    let page: TestPage | undefined;
    const t = await startPage({
      service: { versionPolicy: { updateAvailable: true, latestVersion: '0.3.0' } },
      framework: {
        'plugin:updater|check': { version: '0.3.0', currentVersion: '0.2.9', date: null, body: null },
        'plugin:updater|download_and_install': fail(
          'The update is signed with another key (key id 0000000000000001) than this program\'s update key (key id 6EFF30496AEAF7E1).',
        ),
      },
    });
    page = t;
    await t.page.locator('.update-dialog').waitFor();
    expect((await dialogTexts(t)).eyebrow).toBe('Update available');
    await t.page.getByRole('button', { name: 'Update and restart' }).click();
    await expect.poll(() => t.page.locator('.update-dialog .alert').textContent()).toContain('signed with another key');
    expect(t.hostLog.some((c) => c.cmd === 'plugin:process|restart')).toBe(false);
    expect(await t.page.getByRole('button', { name: 'Update and restart' }).isEnabled()).toBe(true);

    t.framework.set('plugin:updater|download_and_install', async () => {
      await page!.emit('updater://download-progress', { event: 'Started', data: { contentLength: 2000 } });
      await page!.emit('updater://download-progress', { event: 'Progress', data: { chunkLength: 1000 } });
      await new Promise((wake) => setTimeout(wake, 800));
      await page!.emit('updater://download-progress', { event: 'Progress', data: { chunkLength: 1000 } });
      await page!.emit('updater://download-progress', { event: 'Finished' });
      return null;
    });
    await t.page.getByRole('button', { name: 'Update and restart' }).click();
    await expect
      .poll(() => t.page.locator('.update-progress-line').textContent())
      .toBe('Downloading the signed update… 50%');
    await t.waitForHostCall('plugin:process|restart');
    expect(await t.page.locator('.update-progress-line').textContent()).toBe(
      'Update verified. Restarting Kestrelbloom… 100%',
    );
    const order = t.hostLog.filter((c) => c.kind === 'framework' && c.cmd.startsWith('plugin:updater|')).map((c) => c.cmd);
    expect(order).toEqual([
      'plugin:updater|check',
      'plugin:updater|download_and_install',
      'plugin:updater|check',
      'plugin:updater|download_and_install',
    ]);
  });

  test('a policy request that never answers gives up after 15 s and later checks still run', async () => {
    const t = await startPage({ service: { routes: { [POLICY]: [{ hang: true }] } } });
    await t.service.waitForRequest(POLICY, 1);
    await t.page.getByRole('button', { name: 'Settings' }).click();
    await expect.poll(() => t.page.locator('.settings-version-line').textContent()).toBe(
      'Installed version 0.2.9 · Checking for updates…',
    );
    await expect
      .poll(() => t.page.locator('.settings-check-line').textContent(), { timeout: 20_000 })
      .toBe('Last check: The update service did not answer in time.');
    await t.page.getByRole('button', { name: 'Check for updates' }).click();
    await t.service.waitForRequest(POLICY, 2);
    await expect.poll(() => t.page.locator('.settings-check-line').textContent()).toBe('Last check: Kestrelbloom is up to date.');
    expect(await t.page.locator('.settings-version-line').textContent()).toBe('Installed version 0.2.9 · Up to date');
  }, 40_000);
});
