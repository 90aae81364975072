// Managed removal and local backups from My plugins against the real host: a plug-in installed
// through the host's own install commands, its reviewed ZIP on the package server.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Locator } from 'playwright-core';
import { describe, expect, test } from 'vitest';
import { makeZip, sha256Hex, startPage, type SeededLibrary, type TestPage } from '../harness';
import {
  AGREEMENT,
  FILES,
  filesIn,
  helperDriver,
  installedLibrary,
  NAME,
  PIN,
  PLUGIN_ID,
  protectedPluginsFolder,
  reviewedManifest,
  savedBackups,
  saveRestorePackage,
  throughHelper,
  zip,
  ZIP_PATH,
  type InstallRecord,
} from './packageBackups.fixtures';

// A locator's text without waiting for it to appear: polls ask again instead.
async function textOf(locator: Locator): Promise<string> {
  return (await locator.allTextContents()).join('');
}

async function openRow(t: TestPage) {
  await t.waitForHostCall('diagnose_inventory');
  await t.page.getByRole('button', { name: 'My plugins' }).click();
  const row = t.page.locator('.library-row', { hasText: NAME });
  await row.getByRole('button', { name: 'Uninstall' }).waitFor();
  return row;
}

function installedFiles(seeded: SeededLibrary): boolean[] {
  return filesIn(seeded.pluginsFolder);
}

describe('Uninstall in My plugins', () => {
  test('accepting the prompt removes the files, marks the record undone and keeps the verified backup', async () => {
    const seeded: { value?: SeededLibrary } = {};
    const t = await startPage(installedLibrary(seeded));
    const row = await openRow(t);
    await t.screenshot('package-backups-before-uninstall');

    const prompts: string[] = [];
    t.page.on('dialog', (dialog) => {
      prompts.push(dialog.message());
      void dialog.accept();
    });
    await row.getByRole('button', { name: 'Uninstall' }).click();
    await t.waitForHostCall('undo_install_transaction');
    await expect
      .poll(() => textOf(t.page.locator('.row-backup-status').first()), { timeout: 15_000 })
      .toBe('Managed files removed. The verified restore package remains available in Local backups.');
    await t.waitForQuiet();

    expect(prompts).toEqual([
      [
        `Uninstall the Kestrelbloom-managed files for ${NAME}?`,
        '',
        '2 recorded files in:',
        seeded.value!.pluginsFolder,
        '',
        'A verified restore ZIP is saved on this device. Recorded replacement backups will be restored. Other plugin installations are left untouched.',
      ].join('\n'),
    ]);
    expect(installedFiles(seeded.value!)).toEqual([false, false]);
    const history = await t.host<InstallRecord[]>('load_install_history');
    expect(history.map((record) => [record.transaction_id, record.status])).toEqual([[seeded.value!.transactionId, 'undone']]);
    expect(savedBackups(t)).toEqual([`${PIN}.zip`]);
    // The package came from the reviewed download once, was saved, then accepted for this record.
    expect(t.packages.requests.map((request) => request.path)).toEqual([ZIP_PATH]);
    const order = t.hostCommands().filter((cmd) =>
      ['save_package_backup', 'authorize_managed_removal', 'undo_install_transaction', 'load_install_history'].includes(cmd),
    );
    expect(order.slice(-4)).toEqual([
      'save_package_backup',
      'authorize_managed_removal',
      'undo_install_transaction',
      'load_install_history',
    ]);
    expect(await t.page.locator('.alert.error').count()).toBe(0);
    await t.screenshot('package-backups-after-uninstall');
  });

  test('dismissing the prompt changes no file but still reloads history, backups and library', async () => {
    const seeded: { value?: SeededLibrary } = {};
    const t = await startPage(installedLibrary(seeded));
    const row = await openRow(t);
    await t.waitForQuiet();

    let promptAt = -1;
    t.page.on('dialog', (dialog) => {
      promptAt = t.hostLog.length;
      void dialog.dismiss();
    });
    await row.getByRole('button', { name: 'Uninstall' }).click();
    await expect.poll(() => promptAt, { timeout: 15_000 }).toBeGreaterThan(-1);
    await t.waitForHostCall('scan_folder', { count: 2 });
    await t.waitForQuiet();

    const after = t.hostLog.slice(promptAt).filter((call) => call.kind === 'host').map((call) => call.cmd);
    expect(after).not.toContain('undo_install_transaction');
    expect(after.slice(0, 3)).toEqual(['load_install_history', 'package_backup_inventory', 'scan_folder']);
    expect(installedFiles(seeded.value!)).toEqual([true, true]);
    const history = await t.host<InstallRecord[]>('load_install_history');
    expect(history.map((record) => record.status)).toEqual(['completed']);
    // The restore package was still saved before the question: the next try needs no download.
    expect(savedBackups(t)).toEqual([`${PIN}.zip`]);
    await expect.poll(() => row.getByRole('checkbox', { name: `Local backup for ${NAME}` }).isChecked(), { timeout: 15_000 }).toBe(true);
    expect(await row.getByRole('button', { name: 'Uninstall' }).isEnabled()).toBe(true);
  });
});

describe('Uninstall when the saved packages do not fit', () => {
  test('a saved backup whose version is no longer restorable is not tried; the current package is saved instead', async () => {
    const oldZip = makeZip({ [FILES[0]!]: 'an older build' });
    const oldPin = sha256Hex(oldZip);
    const manifest = reviewedManifest() as { versions: Record<string, unknown>[] };
    const quarantined = {
      ...manifest.versions[0],
      releaseId: 'vintage-delay-0.9.0',
      packageId: 'vintage-delay-0.9.0-win-x64',
      version: '0.9.0',
      preferred: false,
      sha256: oldPin,
      downloadUrl: 'https://packages.example.test/vintage-delay-0.9.0.zip',
      artifactEvidence: { ...(manifest.versions[0]!.artifactEvidence as object), sha256: oldPin, size: oldZip.length },
      packageHealth: { status: 'quarantined', automaticInstallAllowed: false, message: 'Withdrawn.' },
    };
    const seeded: { value?: SeededLibrary } = {};
    const options = installedLibrary(seeded, (h) =>
      saveRestorePackage(h, { path: '/vintage-delay-0.9.0.zip', pin: oldPin }),
    );
    const t = await startPage({
      ...options,
      packages: { ...options.packages, '/vintage-delay-0.9.0.zip': oldZip },
      service: { ...options.service, manifests: { [PLUGIN_ID]: { ...manifest, versions: [quarantined, manifest.versions[0]] } } },
    });
    const row = await openRow(t);
    t.page.on('dialog', (dialog) => void dialog.accept());
    await row.getByRole('button', { name: 'Uninstall' }).click();
    await t.waitForHostCall('undo_install_transaction');
    await t.waitForQuiet();

    const pins = t.hostLog
      .filter((call) => call.cmd === 'authorize_managed_removal')
      .map((call) => (call.args as { restoreSha256: string }).restoreSha256);
    expect(pins).toEqual([PIN]);
    expect(savedBackups(t).sort()).toEqual([`${oldPin}.zip`, `${PIN}.zip`].sort());
    expect(filesIn(seeded.value!.pluginsFolder)).toEqual([false, false]);
  });

  test('an installed file that no longer matches the package is refused before any question, and the page still reloads', async () => {
    const seeded: { value?: SeededLibrary } = {};
    const t = await startPage(
      installedLibrary(seeded, (_h, library) => {
        writeFileSync(join(library.pluginsFolder, FILES[1]!), '{"edited": true}\n');
      }),
    );
    const row = await openRow(t);
    await t.waitForQuiet();
    let prompted = false;
    t.page.on('dialog', (dialog) => {
      prompted = true;
      void dialog.dismiss();
    });
    const before = t.hostLog.length;
    await row.getByRole('button', { name: 'Uninstall' }).click();
    const alert = t.page.locator('.alert.error');
    await alert.waitFor({ timeout: 15_000 });
    await t.waitForQuiet();

    expect(await alert.textContent()).toBe(
      'An installed file no longer matches the verified restore package. It may belong to another version or product; no files were removed.',
    );
    expect(prompted).toBe(false);
    const after = t.hostLog.slice(before).filter((call) => call.kind === 'host').map((call) => call.cmd);
    expect(after).not.toContain('undo_install_transaction');
    const reload = after.indexOf('load_install_history');
    expect(after.slice(reload, reload + 3)).toEqual(['load_install_history', 'package_backup_inventory', 'scan_folder']);
    expect(filesIn(seeded.value!.pluginsFolder)).toEqual([true, true]);
  });
});

describe('Uninstall through the administrator helper', () => {
  const driver = helperDriver();
  test.skipIf(!driver)('a record under the program-files folder is undone by the helper', async () => {
    let folder = '';
    const seeded: { value?: SeededLibrary } = {};
    const t = await startPage({
      ...installedLibrary(seeded, () => undefined, (h) => (folder = protectedPluginsFolder(h.root))),
      ...throughHelper(driver!),
    });
    const row = await openRow(t);
    t.page.on('dialog', (dialog) => void dialog.accept());
    await row.getByRole('button', { name: 'Uninstall' }).click();
    await expect
      .poll(() => textOf(row.locator('.row-backup-status')), { timeout: 30_000 })
      .toBe('Managed files removed. The verified restore package remains available in Local backups.');
    await t.waitForQuiet();

    expect(t.hostCommands()).not.toContain('undo_install_transaction');
    const launch = t.hostLog.find((call) => call.cmd === 'launch_elevated_removal');
    expect(launch?.args).toEqual({
      removal: { kind: 'undo', transactionId: seeded.value!.transactionId, restoreSha256: PIN },
      confirmed: true,
    });
    expect(filesIn(folder)).toEqual([false, false]);
    const history = await t.host<InstallRecord[]>('load_install_history');
    expect(history.map((record) => record.status)).toEqual(['undone']);
    expect(savedBackups(t)).toEqual([`${PIN}.zip`]);
  });
});

describe('Local backups', () => {
  test('the row checkbox saves the reviewed ZIP, then removes it while the installed files stay', async () => {
    const seeded: { value?: SeededLibrary } = {};
    const t = await startPage({ ...installedLibrary(seeded), viewport: { width: 960, height: 620 } });
    const row = await openRow(t);
    const checkbox = row.getByRole('checkbox', { name: `Local backup for ${NAME}` });

    await checkbox.click();
    await expect.poll(() => textOf(row.locator('.row-backup-status')), { timeout: 15_000 }).toBe('v1.0.0 · VST3 · x64 saved on this device.');
    await expect.poll(() => checkbox.isChecked(), { timeout: 15_000 }).toBe(true);
    expect(savedBackups(t)).toEqual([`${PIN}.zip`]);
    await row.getByRole('button', { name: 'Details' }).click();
    await row.getByRole('button', { name: 'Prepare backup install' }).waitFor();
    await t.screenshot('package-backups-saved-small');

    await checkbox.click();
    await expect
      .poll(() => textOf(row.locator('.row-backup-status')), { timeout: 15_000 })
      .toBe('Local backups removed from this device. Installed files were not changed.');
    await expect.poll(() => checkbox.isChecked(), { timeout: 15_000 }).toBe(false);
    expect(savedBackups(t)).toEqual([]);
    expect(installedFiles(seeded.value!)).toEqual([true, true]);
  });

  test('Prepare backup install opens the install page on the saved package through the plug-in link', async () => {
    const seeded: { value?: SeededLibrary } = {};
    const t = await startPage(installedLibrary(seeded, (h) => saveRestorePackage(h)));
    const row = await openRow(t);
    await row.getByRole('button', { name: 'Details' }).click();
    await row.getByRole('button', { name: 'Prepare backup install' }).click();
    await expect
      .poll(() => t.page.evaluate(() => (window as unknown as { __kestrelbloomApp: { shell: { view: string } } }).__kestrelbloomApp.shell.view), { timeout: 15_000 })
      .toBe('install');
  });

  test('an unrecognised plug-in\'s backup is removed without the catalog while catalog downloads are blocked', async () => {
    const t = await startPage({
      storage: { [AGREEMENT]: 'accepted' },
      packages: { [ZIP_PATH]: zip },
      service: {
        versionPolicy: { updateAvailable: true, latestVersion: '0.3.0', requirement: 'required', blockScope: 'catalog-downloads' },
      },
      home: (h) => saveRestorePackage(h, { pluginId: 'glass-reverb', pluginName: 'Glass Reverb' }),
    });
    await t.page.getByRole('button', { name: 'Use local tools without updating' }).click();
    await t.page.getByRole('button', { name: 'My plugins' }).click();
    const section = t.page.locator('.local-backups');
    const entry = section.locator('.local-backup', { hasText: 'Glass Reverb' });
    await entry.waitFor();
    expect(await entry.textContent()).toContain('1 saved package');
    expect(await entry.getByRole('button', { name: 'Prepare backup install' }).isDisabled()).toBe(true);
    await t.screenshot('package-backups-local-backups');

    await entry.getByRole('button', { name: 'Remove backup' }).click();
    // With no package left the host lists no backup for the plug-in, so the entry goes.
    await expect.poll(() => section.count(), { timeout: 15_000 }).toBe(0);
    expect(t.hostCommands().filter((cmd) => cmd === 'remove_package_backups')).toHaveLength(1);
    expect(savedBackups(t, 'glass-reverb')).toEqual([]);
    expect(t.service.requests.filter((request) => request.path.endsWith('/manifest'))).toEqual([]);
  });
});
