// Settings in the real page against the real host: the storage figures, a clean-up refused
// while a second process holds the plug-in mutation lock, and the diagnostics export.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, truncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, onTestFinished, test } from 'vitest';
import { startPage, type TestPage } from '../harness';

const BUSY =
  'Another plugin operation is busy. Wait for the install, folder change, or removal to finish and try again. lock acquisition failed because the operation would block';

function figures(t: TestPage): Promise<string[]> {
  return t.page.locator('.figure-card').evaluateAll((cards) =>
    cards.map((card) => `${card.querySelector('.figure-value')?.textContent} ${card.querySelector('.figure-label')?.textContent}`),
  );
}

async function openSettings(t: TestPage): Promise<void> {
  await t.waitForHostCall('maintenance_status');
  await t.page.getByRole('button', { name: 'Settings' }).click();
  await t.page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
}

// A second process that holds the lock until it is killed.
async function holdLock(file: string): Promise<ChildProcess> {
  const child = spawn('python3', [
    '-c',
    'import fcntl, sys, time\nf = open(sys.argv[1], "a+")\nfcntl.lockf(f, fcntl.LOCK_EX)\nprint("locked", flush=True)\ntime.sleep(120)',
    file,
  ]);
  onTestFinished(() => {
    child.kill();
  });
  await new Promise<void>((ready, failed) => {
    child.stdout.on('data', (data: Buffer) => {
      if (data.toString().includes('locked')) ready();
    });
    child.on('exit', (code) => failed(new Error(`the lock holder ended with ${code}`)));
  });
  return child;
}

describe('settings', () => {
  test('the staging figures read in B, KB and MB, with no unit above MB', async () => {
    const t = await startPage();
    await openSettings(t);
    expect(await figures(t)).toEqual(['0 B Private staging', '0 Staged files', '0 B Restorable backups', '0 Backup transactions']);

    const staged = join(t.home.appData, 'staging', 'package.zip');
    mkdirSync(join(t.home.appData, 'staging'), { recursive: true });
    writeFileSync(staged, '');
    for (const [bytes, shown] of [
      [1023, '1023 B'],
      [1024, '1.0 KB'],
      [1_572_864, '1.5 MB'],
      [5 * 1024 ** 3, '5120.0 MB'],
    ] as const) {
      truncateSync(staged, bytes); // sparse: the size without the disk space
      await t.page.getByRole('button', { name: 'Refresh' }).click();
      await expect.poll(() => figures(t)).toEqual([`${shown} Private staging`, '1 Staged files', '0 B Restorable backups', '0 Backup transactions']);
    }
  });

  test('clearing staging while another process holds the lock shows the busy text and keeps the box checked', async () => {
    const t = await startPage({
      home: (h) => {
        h.write('staging/package.zip', 'x'.repeat(2048));
      },
    });
    await openSettings(t);
    await expect.poll(() => figures(t)).toContain('2.0 KB Private staging');
    const holder = await holdLock(join(t.home.appData, 'plugin-mutation.lock'));

    const box = t.page.getByRole('checkbox', { name: 'Clear private staging files' });
    const clear = t.page.getByRole('button', { name: 'Clear staging' });
    expect(await clear.isDisabled()).toBe(true);
    await box.check();
    await clear.click();
    await expect.poll(() => t.page.locator('.settings-message').first().textContent()).toBe(BUSY);
    expect(await box.isChecked()).toBe(true);
    expect(existsSync(join(t.home.appData, 'staging', 'package.zip'))).toBe(true);

    // Once the other process has let go, the same click clears staging.
    holder.kill();
    await new Promise((done) => holder.once('exit', done));
    await clear.click();
    await expect.poll(() => t.page.locator('.settings-message').first().textContent()).toBe(
      'Removed 2.0 KB of private staging files.',
    );
    expect(await box.isChecked()).toBe(false);
    await expect.poll(() => figures(t)).toContain('0 B Private staging');
  });

  test('diagnostics go only to a .json file; a cancelled dialog still updates the last report', async () => {
    const t = await startPage();
    await openSettings(t);
    const text = join(t.home.documents, 'kestrelbloom-diagnostics.txt');
    const json = join(t.home.documents, 'kestrelbloom-diagnostics.json');
    mkdirSync(t.home.documents, { recursive: true });
    const exportButton = t.page.getByRole('button', { name: 'Export diagnostics JSON' });
    const message = t.page.locator('.settings-message').first();
    const lastReport = t.page.locator('.settings-last-report');

    t.framework.set('plugin:dialog|save', null);
    await exportButton.click();
    await expect.poll(() => lastReport.textContent()).toBe('Last report: Kestrelbloom 0.2.9 · 0 inventory records · 0 history records.');
    expect(await message.count()).toBe(0);

    t.framework.set('plugin:dialog|save', text);
    await exportButton.click();
    await expect.poll(() => message.textContent()).toBe('Support diagnostics must be saved as a .json file.');
    expect(existsSync(text)).toBe(false);

    t.framework.set('plugin:dialog|save', json);
    await exportButton.click();
    await expect.poll(() => message.textContent()).toBe('Privacy-safe diagnostics exported.');
    const report = JSON.parse(readFileSync(json, 'utf8')) as Record<string, unknown>;
    expect(report.app_version).toBe('0.2.9');
    const save = t.hostLog.filter((c) => c.cmd === 'plugin:dialog|save').at(-1)!;
    expect(save.args).toEqual({
      options: {
        title: 'Save Kestrelbloom support diagnostics',
        defaultPath: 'kestrelbloom-diagnostics.json',
        filters: [{ name: 'JSON', extensions: ['json'] }],
      },
    });
  });

  test('the interrupted-install alert shows exactly when the host reports the marker', async () => {
    const t = await startPage({ home: (h) => void h.write('install-in-progress.json', { destinationKind: 'user-selected-plugin-folder', startedAt: 1 }) });
    await openSettings(t);
    await expect
      .poll(() => t.page.locator('.view-settings .alert.error').textContent())
      .toBe(
        'An installation was interrupted. Do not retry blindly. Review My plugins and the chosen destination first; export diagnostics if you need help.',
      );
  });
});
