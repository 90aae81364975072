// The folder change from My folders against the real host: the preview, the dialog, preparing
// restore packages, and both ways of applying a change.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Locator } from 'playwright-core';
import { describe, expect, test } from 'vitest';
import { startPage, type SeededLibrary, type TestPage } from '../harness';
import {
  filesIn,
  helperDriver,
  installedLibrary,
  NAME,
  PIN,
  protectedPluginsFolder,
  savedBackups,
  saveRestorePackage,
  throughHelper,
  type InstallRecord,
} from './packageBackups.fixtures';

interface Profile {
  id: string;
  path: string;
  enabled: boolean;
  preferred_install: boolean;
}

const CLOSE_DAW = 'Close your DAW before moving plugins, then add the new folder in its plugin settings and rescan.';
const NO_DELETION = 'Changing the folder for future installs does not move or delete any existing files.';
const retained = (count: number) =>
  `${count} untracked or excluded file(s) stay in the original folder. The old folder stays saved as a disconnected location. Your DAW may still need its old path for those external files.`;

// A library with the managed install, one plug-in file nobody recorded beside it, and an empty
// folder to move to, which the folder picker answers.
async function startWithNewFolder(seeded: { value?: SeededLibrary }, newFolder: { path: string }): Promise<TestPage> {
  const t = await startPage({
    ...installedLibrary(seeded, (h, library) => {
      writeFileSync(join(library.pluginsFolder, 'Other.vst3'), 'a plug-in someone else installed');
      newFolder.path = join(h.root, 'Music', 'VST3');
      mkdirSync(newFolder.path, { recursive: true });
    }),
    framework: { 'plugin:dialog|open': () => newFolder.path },
  });
  await t.waitForHostCall('diagnose_inventory');
  await t.waitForQuiet();
  await t.page.getByRole('button', { name: 'My folders' }).click();
  await t.page.locator('.folder-card').getByRole('button', { name: 'Change folder' }).click();
  return t;
}

// A locator's text without waiting for it to appear: polls ask again instead.
async function textOf(locator: Locator): Promise<string> {
  return (await locator.allTextContents()).join('');
}

function dialogOf(t: TestPage) {
  return t.page.getByRole('dialog', { name: 'Change your VST3 folder' });
}

// The dialog of a change to the empty folder, shown.
async function shownDialog(): Promise<{ t: TestPage; dialog: Locator; seeded: { value?: SeededLibrary } }> {
  const seeded: { value?: SeededLibrary } = {};
  const t = await startWithNewFolder(seeded, { path: '' });
  const dialog = dialogOf(t);
  await dialog.waitFor();
  return { t, dialog, seeded };
}

function profiles(t: TestPage): Profile[] {
  return JSON.parse(readFileSync(join(t.home.appData, 'destinations.json'), 'utf8')) as Profile[];
}

function lines(texts: string[]): string[] {
  return texts.map((text) => text.trim());
}

describe('the folder-change dialog', () => {
  test('an install without a restore package opens for future installs; preparing it opens a fresh move dialog that moves the files', async () => {
    const seeded: { value?: SeededLibrary } = {};
    const newFolder = { path: '' };
    const t = await startWithNewFolder(seeded, newFolder);
    const oldFolder = seeded.value!.pluginsFolder;
    const dialog = dialogOf(t);
    await dialog.waitFor();

    // The picker starts at the host's suggestion, not at the folder being replaced.
    const suggestions = await t.host<{ format: string; path: string }[]>('plugin_folder_suggestions');
    const picker = t.hostLog.find((call) => call.cmd === 'plugin:dialog|open');
    expect(picker?.args).toEqual({
      options: {
        directory: true,
        multiple: false,
        title: 'Choose the new VST3 folder',
        defaultPath: suggestions.find((item) => item.format.toUpperCase() === 'VST3')?.path,
      },
    });
    const move = dialog.getByRole('radio', { name: /Bring my Kestrelbloom installs/ });
    const futureOnly = dialog.getByRole('radio', { name: /Use the new folder for future installs/ });
    const checkbox = dialog.getByRole('checkbox');
    expect(await move.isDisabled()).toBe(true);
    expect(await futureOnly.isChecked()).toBe(true);
    expect(await dialog.locator('dd').allTextContents()).toEqual([oldFolder, newFolder.path]);
    expect(lines(await dialog.locator('.folder-change-note').allTextContents())).toEqual([
      'No movable Kestrelbloom installs were found here. Changing the saved folder leaves all existing files untouched.',
    ]);
    expect(lines(await dialog.locator('.folder-change-blockers p').allTextContents())).toEqual([
      'No eligible files from completed Kestrelbloom installations were found in this folder.',
      `${NAME} needs a verified restore package matching every recorded file before it can move. Save its current reviewed local backup and preview again. Modified or externally replaced files stay untouched.`,
    ]);
    expect(lines(await dialog.locator('.folder-change-warning').allTextContents())).toEqual([CLOSE_DAW, retained(3), NO_DELETION]);
    expect(await dialog.locator('.folder-change-confirm').textContent()).toContain(
      'Use this new folder and leave my existing files untouched.',
    );
    const primary = dialog.getByRole('button', { name: 'Change folder only' });
    expect(await primary.isDisabled()).toBe(true);
    await checkbox.check();
    expect(await primary.isEnabled()).toBe(true);
    await t.screenshot('folder-change-needs-backup');

    await dialog.getByRole('button', { name: 'Prepare restore packages and review again' }).click();
    await t.waitForHostCall('preview_folder_change', { count: 2 });
    await move.waitFor();
    await expect.poll(() => move.isChecked(), { timeout: 15_000 }).toBe(true);
    expect(savedBackups(t)).toEqual([`${PIN}.zip`]);
    // A fresh dialog: its own default mode and an unchecked box.
    expect(await checkbox.isChecked()).toBe(false);
    expect(await dialog.locator('.folder-change-blockers').count()).toBe(0);
    expect(await move.locator('xpath=..').textContent()).toContain(
      'Move 1 plugin · 2 recorded files, including supporting files. Other plugins stay in their current location.',
    );
    expect(lines(await dialog.locator('.folder-change-warning').allTextContents())).toEqual([CLOSE_DAW, retained(1), NO_DELETION]);
    expect(lines(await dialog.locator('.folder-change-note').allTextContents())).toEqual([
      'Other files will remain in the original folder. That location stays saved but disconnected. Keep it in your DAW’s search paths if you still use the plugins left there.',
    ]);
    expect(await dialog.locator('.folder-change-confirm').textContent()).toContain(
      'I reviewed these plugins and folders and want Kestrelbloom to move the listed files.',
    );
    const movePrimary = dialog.getByRole('button', { name: 'Move plugins and change folder' });
    expect(await movePrimary.isDisabled()).toBe(true);
    await t.screenshot('folder-change-move');

    await checkbox.check();
    await movePrimary.click();
    const notice = t.page.locator('.folder-notice');
    await expect.poll(() => textOf(notice), { timeout: 20_000 }).toContain('New install folder saved.');
    await t.waitForQuiet();
    expect(await dialog.count()).toBe(0);
    expect((await notice.textContent())?.trim()).toBe(
      [
        'New install folder saved. 2 recorded files were brought to the new folder.',
        'Files left in the original location were not moved; keep that location in your DAW’s search paths if you still use them.',
        CLOSE_DAW,
        retained(1),
        NO_DELETION,
        'The old folder is disconnected in Kestrelbloom. Keep its DAW search path if it still contains plugins that were not moved.',
        'Update your DAW’s plugin folders and rescan.',
      ].join(' '),
    );
    expect(filesIn(oldFolder)).toEqual([false, false]);
    expect(filesIn(newFolder.path)).toEqual([true, true]);
    expect(profiles(t).map((profile) => [profile.path, profile.enabled, profile.preferred_install])).toEqual([
      [oldFolder, false, false],
      [newFolder.path, true, true],
    ]);
    const history = await t.host<InstallRecord[]>('load_install_history');
    expect(history.map((record) => [record.destination_root, record.status])).toEqual([[newFolder.path, 'completed']]);
    // The page holds the host's new state: the history it shows and a rescan of the new folder.
    const pageHistory = await t.page.evaluate(() =>
      (window as unknown as { __kestrelbloomApp: { packageBackups: { installHistory: InstallRecord[] } } }).__kestrelbloomApp.packageBackups.installHistory.map(
        (record) => record.destination_root,
      ),
    );
    expect(pageHistory).toEqual([newFolder.path]);
    const lastScan = t.hostLog.filter((call) => call.cmd === 'scan_folder').at(-1);
    expect(lastScan?.args).toEqual({ path: newFolder.path });
    await t.screenshot('folder-change-moved');
  });

  test('future installs only: every file stays and the old folder is kept as a previous location', async () => {
    const seeded: { value?: SeededLibrary } = {};
    const newFolder = { path: '' };
    const t = await startWithNewFolder(seeded, newFolder);
    const oldFolder = seeded.value!.pluginsFolder;
    const dialog = dialogOf(t);
    await dialog.waitFor();

    await dialog.getByRole('checkbox').check();
    await dialog.getByRole('button', { name: 'Change folder only' }).click();
    const notice = t.page.locator('.folder-notice');
    await expect.poll(() => textOf(notice), { timeout: 20_000 }).toContain('New install folder saved.');
    await t.waitForQuiet();

    expect((await notice.textContent())?.trim()).toBe(
      'New install folder saved. Existing plugin files were left untouched. Keep the old location in your DAW’s search paths if you still use those plugins. You can switch back from Previous locations.',
    );
    const apply = t.hostLog.find((call) => call.cmd === 'apply_folder_change');
    expect(apply?.args).toMatchObject({ mode: 'future-only', confirmed: true });
    expect(t.hostCommands()).not.toContain('protected_plugin_paths');
    expect(filesIn(oldFolder)).toEqual([true, true]);
    expect(profiles(t).map((profile) => [profile.path, profile.enabled, profile.preferred_install])).toEqual([
      [oldFolder, false, false],
      [newFolder.path, true, true],
    ]);
    await t.page.getByText('Previous locations · 1 saved').waitFor();
    await t.screenshot('folder-change-future-only');
  });

  test('a failed apply keeps the dialog open with its error and the host state; Escape cancels', async () => {
    const { t, dialog, seeded } = await shownDialog();

    // Another change of the saved folders after the preview: the host refuses the old plan.
    const saved = profiles(t);
    await t.host('save_destination_profiles', { profiles: saved.map((profile) => ({ ...profile, name: 'Renamed' })) });
    await dialog.getByRole('checkbox').check();
    await dialog.getByRole('button', { name: 'Change folder only' }).click();
    const error = dialog.getByRole('alert');
    await error.waitFor();
    expect(await error.textContent()).toBe(
      'Your folders or installation history changed. Preview this folder change again. Review the folders before trying again. Cancel and choose Change folder again if the preview is out of date.',
    );
    await t.waitForQuiet();
    const afterApply = t.hostCommands().slice(t.hostCommands().lastIndexOf('apply_folder_change'));
    expect(afterApply).toEqual(['apply_folder_change', 'load_destination_profiles', 'load_install_history']);
    expect(await dialog.getByRole('checkbox').isChecked()).toBe(true);
    await t.page.setViewportSize({ width: 960, height: 620 });
    await t.screenshot('folder-change-failed-small');

    await t.page.keyboard.press('Escape');
    await expect.poll(() => dialog.count(), { timeout: 15_000 }).toBe(0);
    expect(await t.page.evaluate(() => (window as unknown as { __kestrelbloomApp: { pluginFolders: { folderOperationBusy: boolean } } }).__kestrelbloomApp.pluginFolders.folderOperationBusy)).toBe(false);
    expect(profiles(t).map((profile) => profile.path)).toEqual([seeded.value!.pluginsFolder]);
  });
});

describe('a folder change that runs', () => {
  test('cannot be closed by Escape however often it is pressed, and the page behind stays out of reach until it ends', async () => {
    const { t, dialog } = await shownDialog();
    await dialog.getByRole('checkbox').check();
    t.holdAnswers('apply_folder_change');
    await dialog.getByRole('button', { name: 'Change folder only' }).click();
    await t.waitForHostCall('apply_folder_change', { settled: false });

    for (let press = 0; press < 5; press += 1) await t.page.keyboard.press('Escape');
    const element = t.page.locator('dialog.folder-change-dialog');
    expect(await element.evaluate((node) => (node as HTMLDialogElement).open && node.matches(':modal'))).toBe(true);
    // The pointer reaches nothing behind a modal dialog.
    const navigation = t.page.locator('.nav-item').first();
    expect(
      await navigation.evaluate((button) => {
        const box = button.getBoundingClientRect();
        return button.contains(document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2));
      }),
    ).toBe(false);

    t.releaseAnswers('apply_folder_change');
    await element.waitFor({ state: 'detached', timeout: 20_000 });
    await expect.poll(() => textOf(t.page.locator('.folder-notice')), { timeout: 20_000 }).toContain('New install folder saved.');
  });
});

describe('through the administrator helper', () => {
  const driver = helperDriver();
  test.skipIf(!driver)(
    'a move into a protected folder never applies directly: the helper moves the files and the page says Windows did',
    async () => {
      let newFolder = '';
      const seeded: { value?: SeededLibrary } = {};
      const t = await startPage({
        ...installedLibrary(seeded, async (h) => {
          newFolder = protectedPluginsFolder(h.root);
          mkdirSync(newFolder, { recursive: true });
          await saveRestorePackage(h);
        }),
        framework: { 'plugin:dialog|open': () => newFolder },
        ...throughHelper(driver!),
      });
      await t.waitForHostCall('diagnose_inventory');
      await t.waitForQuiet();
      await t.page.getByRole('button', { name: 'My folders' }).click();
      await t.page.locator('.folder-card').getByRole('button', { name: 'Change folder' }).click();
      const dialog = dialogOf(t);
      await dialog.waitFor();
      expect(await dialog.getByRole('radio', { name: /Bring my Kestrelbloom installs/ }).isChecked()).toBe(true);

      await dialog.getByRole('checkbox').check();
      await dialog.getByRole('button', { name: 'Move plugins and change folder' }).click();
      const notice = t.page.locator('.folder-notice');
      await expect.poll(() => textOf(notice), { timeout: 30_000 }).toContain('New install folder saved.');
      await t.waitForQuiet();

      expect((await notice.textContent())?.trim()).toBe(
        'New install folder saved. Windows completed the requested move. Any files remaining in the original location were left there; keep that location in your DAW’s search paths if you still use them.  Update your DAW’s plugin folders and rescan.',
      );
      expect(t.hostCommands()).not.toContain('apply_folder_change');
      const plan = t.hostLog.find((call) => call.cmd === 'preview_folder_change')?.ok as { plan_id: string; plan_sha256: string };
      expect(plan.plan_sha256).toMatch(/^[0-9a-f]{64}$/);
      const launch = t.hostLog.find((call) => call.cmd === 'launch_elevated_removal');
      // The helper applies the plan as previewed, named by its digest, and no other.
      expect(launch?.args).toEqual({
        removal: { kind: 'folderChange', planId: plan.plan_id, planSha256: plan.plan_sha256 },
        confirmed: true,
      });
      expect(filesIn(seeded.value!.pluginsFolder)).toEqual([false, false]);
      expect(filesIn(newFolder)).toEqual([true, true]);
      expect(profiles(t).find((profile) => profile.enabled)?.path).toBe(newFolder);
    },
  );

  test.skipIf(!driver)(
    'a move interrupted in protected folders is finished from My folders through the helper',
    async () => {
      let newFolder = '';
      const seeded: { value?: SeededLibrary } = {};
      let planId = '';
      const t = await startPage({
        ...installedLibrary(seeded, async (h) => {
          newFolder = protectedPluginsFolder(h.root);
          mkdirSync(newFolder, { recursive: true });
          await saveRestorePackage(h);
          planId = (await h.host<{ plan_id: string }>('preview_folder_change', { profileId: 'vst3', newPath: newFolder })).plan_id;
        }),
        ...throughHelper(driver!),
      });
      await t.waitForHostCall('diagnose_inventory');
      await t.waitForQuiet();
      // A host without administrator rights refuses every load with this sentence while such a
      // move is unfinished; this run's host has the rights, so the page is handed the sentence.
      const refusal =
        `ELEVATION_REQUIRED: The folder move ${planId} from ${seeded.value!.pluginsFolder} to ${newFolder} was interrupted, ` +
        'and only Windows administrator permission can finish or undo it. No file was removed. Finish the move with ' +
        'administrator permission; until then the folders and the installation history cannot be loaded.';
      await t.page.evaluate((text) => {
        (window as unknown as { __kestrelbloomApp: { shell: { pageError: string } } }).__kestrelbloomApp.shell.pageError = text;
      }, refusal);
      await t.page.getByRole('button', { name: 'My folders' }).click();
      const finish = t.page.getByRole('button', { name: 'Finish with administrator permission' });
      await finish.waitFor();
      await t.screenshot('folder-change-interrupted');

      await finish.click();
      const notice = t.page.locator('.folder-notice');
      await expect.poll(() => textOf(notice), { timeout: 30_000 }).toContain('interrupted folder move was completed');
      await t.waitForQuiet();

      const launch = t.hostLog.find((call) => call.cmd === 'launch_elevated_removal');
      expect(launch?.args).toEqual({ removal: { kind: 'folderChange', planId }, confirmed: true });
      expect(existsSync(join(t.home.appData, 'folder-change-journal.json'))).toBe(false);
      expect(filesIn(newFolder)).toEqual([true, true]);
      expect(filesIn(seeded.value!.pluginsFolder)).toEqual([false, false]);
      expect(await finish.count()).toBe(0);
      expect(await t.page.locator('.alert.error').count()).toBe(0);
      expect(profiles(t).find((profile) => profile.enabled)?.path).toBe(newFolder);
    },
  );
});
