// The page's modal dialogs from the keyboard: each takes the focus when it opens, Tab and
// Shift+Tab stay inside it, and the focus goes back to what opened it when it closes.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Locator } from 'playwright-core';
import { describe, expect, test } from 'vitest';
import { startPage, type SeededLibrary, type TestPage } from '../harness';
import { installedLibrary } from './packageBackups.fixtures';

const required = {
  updateAvailable: true,
  latestVersion: '0.3.0',
  requirement: 'required',
  blockScope: 'catalog-downloads',
  notes: 'Closes a package-check bypass.',
  manualDownloadUrl: 'https://kestrelbloom.example.test/installer.exe',
};

// A short description of what has the focus, for messages that say where it went.
function focused(t: TestPage): Promise<string> {
  return t.page.evaluate(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return 'the page itself';
    const label = element.getAttribute('aria-label') ?? element.textContent?.trim().slice(0, 40) ?? '';
    return `${element.tagName.toLowerCase()} "${label}"`;
  });
}

function focusIsInside(dialog: Locator): Promise<boolean> {
  return dialog.evaluate((element) => element.contains(document.activeElement));
}

// Presses Tab (or Shift+Tab) more often than the dialog has stops and answers every element the
// focus went to; each must be inside the dialog.
async function walk(t: TestPage, dialog: Locator, key: 'Tab' | 'Shift+Tab', presses = 12): Promise<string[]> {
  const visited: string[] = [];
  for (let press = 0; press < presses; press += 1) {
    await t.page.keyboard.press(key);
    const where = await focused(t);
    visited.push(where);
    expect(await focusIsInside(dialog), `${key} ${press + 1} went to ${where}`).toBe(true);
  }
  return visited;
}

describe('the update dialog', () => {
  test('opened from the notice it takes the focus, keeps Tab inside and gives the focus back', async () => {
    const t = await startPage({ service: { versionPolicy: required } });
    const dialog = t.page.getByRole('dialog', { name: 'Kestrelbloom 0.3.0' });
    await dialog.waitFor();
    // Raised at start: the safe way out has the focus.
    expect(await focused(t)).toBe('button "Use local tools"');
    await dialog.getByRole('button', { name: 'Use local tools', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });

    const updateNow = t.page.locator('.update-notice').getByRole('button', { name: 'Update now' });
    await updateNow.focus();
    await t.page.keyboard.press('Enter');
    await dialog.waitFor();
    expect(await focusIsInside(dialog)).toBe(true);
    const forwards = await walk(t, dialog, 'Tab');
    // Every stop of the dialog comes round: close, the two actions and the installer link.
    expect(new Set(forwards)).toEqual(
      new Set([
        'button "Use local tools without updating"',
        'button "Use local tools"',
        'button "Update and restart"',
        'a "Download the signed installer instead"',
      ]),
    );
    expect(new Set(await walk(t, dialog, 'Shift+Tab'))).toEqual(new Set(forwards));

    await t.page.keyboard.press('Escape');
    await dialog.getByRole('button', { name: 'Use local tools', exact: true }).focus();
    await t.page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    expect(await focused(t)).toBe('button "Update now"');
  });

  test('while the update installs and every control is disabled, the dialog itself keeps the focus', async () => {
    let finish: () => void = () => undefined;
    const t = await startPage({
      service: { versionPolicy: required },
      framework: {
        'plugin:updater|check': { version: '0.3.0', currentVersion: '0.2.9', date: null, body: null },
        'plugin:updater|download_and_install': () => new Promise<null>((resolve) => (finish = () => resolve(null))),
      },
    });
    const dialog = t.page.getByRole('dialog', { name: 'Kestrelbloom 0.3.0' });
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Update and restart' }).click();
    await dialog.getByRole('button', { name: 'Updating…' }).waitFor();
    await walk(t, dialog, 'Tab', 3);
    await walk(t, dialog, 'Shift+Tab', 3);
    finish();
  });
});

describe('the terms dialog', () => {
  test('opened from Settings it keeps Tab inside and gives the focus back to Terms of Use', async () => {
    const t = await startPage();
    await t.page.getByRole('button', { name: 'Settings' }).click();
    const opener = t.page.getByRole('button', { name: 'Terms of Use' });
    await opener.focus();
    await t.page.keyboard.press('Enter');
    const dialog = t.page.getByRole('dialog', { name: 'Kestrelbloom Terms of Use' });
    await dialog.waitFor();
    expect(await focused(t)).toBe('button "Close"');
    const forwards = await walk(t, dialog, 'Tab');
    expect(forwards.filter((where) => where === 'button "Close"').length).toBeGreaterThanOrEqual(5);
    expect(forwards.some((where) => where.startsWith('div'))).toBe(true);
    await walk(t, dialog, 'Shift+Tab');

    await t.page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
    expect(await focused(t)).toBe('button "Terms of Use"');

    // Closed by its button, the same.
    await t.page.keyboard.press('Enter');
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Close' }).click();
    await dialog.waitFor({ state: 'hidden' });
    expect(await focused(t)).toBe('button "Terms of Use"');
  });
});

describe('the folder-change dialog', () => {
  test('keeps Tab inside while it is open and gives the focus back to Change folder when cancelled', async () => {
    const seeded: { value?: SeededLibrary } = {};
    const newFolder = { path: '' };
    const t = await startPage({
      ...installedLibrary(seeded, (h) => {
        newFolder.path = join(h.root, 'Music', 'VST3');
        mkdirSync(newFolder.path, { recursive: true });
      }),
      framework: { 'plugin:dialog|open': () => newFolder.path },
    });
    await t.waitForHostCall('diagnose_inventory');
    await t.waitForQuiet();
    await t.page.getByRole('button', { name: 'My folders' }).click();
    const change = t.page.locator('.folder-card').getByRole('button', { name: 'Change folder' });
    await change.focus();
    await t.page.keyboard.press('Enter');
    const dialog = t.page.getByRole('dialog', { name: 'Change your VST3 folder' });
    await dialog.waitFor();
    await expect.poll(() => focusIsInside(dialog)).toBe(true);

    const forwards = await walk(t, dialog, 'Tab', 16);
    for (const stop of ['button "Cancel"', 'input ""']) expect(forwards).toContain(stop);
    await walk(t, dialog, 'Shift+Tab', 16);

    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    await expect.poll(() => focused(t)).toBe('button "Change folder"');
  });
});
