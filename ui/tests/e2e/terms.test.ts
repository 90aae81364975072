// The terms gate in the real page against the real host's reading of the installer's registry
// record: only exactly "1" counts; the dialog asks otherwise, Escape refuses, I Agree is kept.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, test } from 'vitest';
import { storageKeys } from '../../src/base/storageKeys';
import { startPage, type SeedHome, type TestPage } from '../harness';

// The installer's record, in the registry stand-in's file of the private home.
function installerRecord(value: string | number) {
  return (home: SeedHome) => {
    const folder = join(home.configHome, 'kestrelbloom');
    mkdirSync(folder, { recursive: true });
    const data = typeof value === 'number' ? { type: 'dword', data: value } : { type: 'string', data: value };
    writeFileSync(join(folder, 'registry.json'), JSON.stringify({ 'software\\kestrelbloom\\manager': { accepteddesktopterms: data } }));
  };
}

function askTerms(t: TestPage): Promise<boolean> {
  return t.page.evaluate(() =>
    (window as unknown as { __kestrelbloomWorkflows: { ensureTermsAccepted(): Promise<boolean> } }).__kestrelbloomWorkflows.ensureTermsAccepted(),
  );
}

async function askInBackground(t: TestPage): Promise<() => Promise<boolean>> {
  await t.page.evaluate(() => {
    const w = window as unknown as { __kestrelbloomWorkflows: { ensureTermsAccepted(): Promise<boolean> }; __termsAnswer?: boolean };
    void w.__kestrelbloomWorkflows.ensureTermsAccepted().then((agreed) => {
      w.__termsAnswer = agreed;
    });
  });
  return async () => {
    await t.page.waitForFunction(() => (window as unknown as { __termsAnswer?: boolean }).__termsAnswer !== undefined);
    return t.page.evaluate(() => (window as unknown as { __termsAnswer: boolean }).__termsAnswer);
  };
}

const dialog = (t: TestPage) => t.page.getByRole('dialog', { name: 'Kestrelbloom Terms of Use' });

describe('terms gate', () => {
  test('the installer record "1" passes without a dialog, and is asked again on every call', async () => {
    const t = await startPage({ home: installerRecord('1') });
    await t.waitForQuiet();
    expect(await askTerms(t)).toBe(true);
    expect(await askTerms(t)).toBe(true);
    expect(t.hostCommands().filter((cmd) => cmd === 'accepted_installer_terms')).toHaveLength(2);
    expect(await dialog(t).isVisible()).toBe(false);
  });

  test.each([['1 '], ['yes'], [1]])('the record %j asks; Escape and Cancel refuse without storing', async (value) => {
    const t = await startPage({ home: installerRecord(value) });
    await t.waitForQuiet();
    let answer = await askInBackground(t);
    await dialog(t).waitFor();
    expect((await dialog(t).getByRole('button').allTextContents()).map((s) => s.trim())).toEqual(['Cancel', 'I Agree']);
    // The secondary button has the focus; the text can be scrolled from the keyboard.
    expect(await t.page.evaluate(() => document.activeElement?.textContent?.trim())).toBe('Cancel');
    expect(await dialog(t).locator('.terms-text').getAttribute('tabindex')).toBe('0');
    expect(await dialog(t).locator('.terms-text').textContent()).toContain('Desktop Terms of Use\nVersion 1\n\n1. Using Kestrelbloom');
    await t.page.keyboard.press('Escape');
    expect(await answer()).toBe(false);
    await dialog(t).waitFor({ state: 'hidden' });

    await t.page.evaluate(() => delete (window as unknown as { __termsAnswer?: boolean }).__termsAnswer);
    answer = await askInBackground(t);
    await dialog(t).getByRole('button', { name: 'Cancel' }).click();
    expect(await answer()).toBe(false);
    expect(await t.page.evaluate((key) => localStorage.getItem(key), storageKeys.desktopTerms)).toBeNull();
  });

  test('I Agree stores the acceptance, so the next gate passes without asking the host', async () => {
    const t = await startPage({ home: installerRecord('1 ') });
    await t.waitForQuiet();
    const answer = await askInBackground(t);
    await dialog(t).getByRole('button', { name: 'I Agree' }).click();
    expect(await answer()).toBe(true);
    expect(await t.page.evaluate((key) => localStorage.getItem(key), storageKeys.desktopTerms)).toBe('accepted');
    const asked = t.hostCommands().filter((cmd) => cmd === 'accepted_installer_terms').length;
    expect(await askTerms(t)).toBe(true);
    expect(t.hostCommands().filter((cmd) => cmd === 'accepted_installer_terms')).toHaveLength(asked);
  });

  test('Settings shows the terms to read, with Close only', async () => {
    const t = await startPage();
    await t.page.getByRole('button', { name: 'Settings' }).click();
    await t.page.getByRole('button', { name: 'Terms of Use' }).click();
    await dialog(t).waitFor();
    expect((await dialog(t).getByRole('button').allTextContents()).map((s) => s.trim())).toEqual(['Close']);
    await dialog(t).getByRole('button', { name: 'Close' }).click();
    await dialog(t).waitFor({ state: 'hidden' });
    expect(await t.page.evaluate((key) => localStorage.getItem(key), storageKeys.desktopTerms)).toBeNull();
  });
});
