// A start-up whose loads of the saved folders and the history fail (a helper still holds the
// host's plug-in mutation lock), in the real page against the real host: a failed load is never
// read as "nothing saved".
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test } from 'vitest';
import { storageKeys } from '../../src/base/storageKeys';
import { seedInstalledPlugin, startPage, type SeededLibrary } from '../harness';

const BUSY = /^Another plugin operation is busy\. Wait for the install, folder change, or removal to finish and try again\./;
const NOT_LOADED =
  'Your saved plugin folders could not be loaded, so they cannot be changed yet. Refresh the library to load them again.';

test('the library and the saved folders survive a start-up whose loads failed, and the next refresh loads them', async () => {
  let seeded: SeededLibrary | undefined;
  const t = await startPage({
    holdLock: true,
    storage: { [storageKeys.desktopTerms]: 'accepted', [storageKeys.connectedLibraryAgreement]: 'accepted' },
    framework: { 'plugin:dialog|open': '/tmp/another-vst3-folder' },
    home: async (h) => {
      seeded = await seedInstalledPlugin(h);
    },
  });
  const destinations = join(t.home.appData, 'destinations.json');
  const inventory = join(t.home.appData, 'inventory.json');
  const savedBefore = [readFileSync(destinations, 'utf8'), readFileSync(inventory, 'utf8')];

  await t.waitForHostCall('load_install_history');
  await t.waitForQuiet();
  expect(t.hostLog.find((call) => call.cmd === 'load_destination_profiles')?.err).toMatch(BUSY);
  expect(t.hostLog.find((call) => call.cmd === 'load_install_history')?.err).toMatch(BUSY);
  await expect.poll(() => t.page.locator('[role="alert"]').first().textContent()).toMatch(BUSY);
  // Nothing built from the failed loads is persisted or reported.
  expect(t.hostCommands()).not.toContain('persist_inventory');
  expect(t.hostCommands()).not.toContain('save_destination_profiles');
  expect(t.service.requestsTo('POST /api/library-sync')).toEqual([]);

  await t.page.getByRole('button', { name: 'My plugins' }).click();
  await t.page.getByText('Vintage Delay').first().waitFor();

  // A folder edit is refused with a sentence before any picker opens.
  await t.page.getByRole('button', { name: 'My folders' }).click();
  await t.page.getByRole('button', { name: 'Select folder' }).click();
  await t.page.getByText(NOT_LOADED).waitFor();
  expect(t.hostLog.map((call) => call.cmd)).not.toContain('plugin:dialog|open');
  expect([readFileSync(destinations, 'utf8'), readFileSync(inventory, 'utf8')]).toEqual(savedBefore);

  // Once the helper lets go, the next refresh loads both again and scans the saved folder.
  await t.releaseLock();
  await t.page.getByRole('button', { name: 'My plugins' }).click();
  const loadsSoFar = t.hostLog.filter((call) => call.cmd === 'load_destination_profiles').length;
  // With no folder known the header's button reads "Add plugin folder"; it refreshes the library.
  await t.page.getByRole('button', { name: 'Add plugin folder' }).first().click();
  const reloaded = await t.waitForHostCall('load_destination_profiles', { count: loadsSoFar + 1 });
  expect(reloaded.ok).toEqual(seeded?.profiles);
  await t.waitForHostCall('scan_folder');
  await t.waitForQuiet();
  expect(t.hostLog.filter((call) => call.cmd === 'load_install_history').at(-1)?.ok).toHaveLength(1);
  await t.page.getByRole('button', { name: 'My folders' }).click();
  await t.page.getByText(seeded!.pluginsFolder).first().waitFor();
  expect(readFileSync(destinations, 'utf8')).toBe(savedBefore[0]);
});
