// Links of the kestrelbloom: scheme in Chromium against the real host: a newer link overtakes
// one that still waits, and a malformed link only says so.
import { expect, test } from 'vitest';
import { storageKeys } from '../../src/base/storageKeys';
import { APP_VERSION, startPage, type TestPage } from '../harness';

const settled = { [storageKeys.firstDiscoverShown]: 'shown', [storageKeys.desktopTerms]: 'accepted' };

interface LinkState {
  view: string;
  linkError: string;
  linkGeneration: number;
}

function linkState(t: TestPage): Promise<LinkState> {
  return t.page.evaluate(() => {
    const app = (window as unknown as { __kestrelbloomApp: { shell: LinkState; linkRouter: LinkState } }).__kestrelbloomApp;
    return { view: app.shell.view, linkError: app.shell.linkError, linkGeneration: app.linkRouter.linkGeneration };
  });
}

async function linksSubscribed(t: TestPage): Promise<void> {
  await expect.poll(() => t.framework.listeners.get('deep-link://new-url')?.length ?? 0, { timeout: 15_000 }).toBeGreaterThan(0);
}

test('a link handed over while the start-up link still waits drops the older one', async () => {
  let answerVersion: () => void = () => {};
  const versionHeld = new Promise<void>((resolve) => (answerVersion = resolve));
  const t = await startPage({
    storage: settled,
    framework: {
      'plugin:deep-link|get_current': ['kestrelbloom://setup/studio-a'],
      // The setup link waits for the version answer before it imports anything.
      'plugin:app|version': async () => {
        await versionHeld;
        return APP_VERSION;
      },
    },
  });
  await linksSubscribed(t);
  await expect.poll(async () => (await linkState(t)).linkGeneration).toBe(1);

  await t.deliverLink(['kestrelbloom://plugin/Not-A-Slug', 'kestrelbloom://plugin/vintage-delay']);
  await expect.poll(async () => (await linkState(t)).view).toBe('install');
  answerVersion();
  await t.waitForQuiet(750);

  // Had the setup link still been current it would have gone on to the Downloads view.
  expect(await linkState(t)).toEqual({ view: 'install', linkError: '', linkGeneration: 2 });
  expect(t.pageErrors).toEqual([]);
});

test('a malformed link shows its alert and leaves the view as it was', async () => {
  const t = await startPage({ storage: settled });
  await linksSubscribed(t);
  await t.page.getByRole('button', { name: 'My plugins' }).click();
  await t.waitForQuiet(500);

  await t.deliverLink(['kestrelbloom://plugin/vintage-delay?campaign=x']);
  const alert = t.page.getByRole('alert').filter({ hasText: 'This Kestrelbloom campaign link is malformed.' });
  await alert.waitFor({ timeout: 5_000 });
  expect(await linkState(t)).toEqual({
    view: 'library',
    linkError: 'This Kestrelbloom campaign link is malformed.',
    linkGeneration: 0,
  });
});
