// Service text with an unpaired surrogate, in the real page against the real host: one odd name
// costs nothing, and the scan that carries it to the host goes through.
import { expect, test } from 'vitest';
import { storageKeys } from '../../src/base/storageKeys';
import { seedInstalledPlugin, startPage } from '../harness';

test('a recognition index holding a name with an unpaired surrogate still matches the library', async () => {
  const t = await startPage({
    storage: { [storageKeys.desktopTerms]: 'accepted', [storageKeys.connectedLibraryAgreement]: 'accepted' },
    service: {
      inventoryIndex: [
        { id: 'odd-name', name: 'Odd \ud800 Name', formats: ['VST3'], fingerprints: [], aliases: ['\udc00'] },
        { id: 'vintage-delay', name: 'Vintage Delay', formats: ['VST3'], fingerprints: [], aliases: ['Delay \ud83c\udfb9 \ud800'] },
      ],
    },
    home: async (h) => {
      await seedInstalledPlugin(h);
    },
  });
  const match = await t.waitForHostCall('match_catalog', { timeoutMs: 20_000 });
  expect(match.err).toBeUndefined();
  const sent = JSON.stringify(match.args);
  expect(sent).toContain('Odd \ufffd Name');
  expect(sent).toContain('Delay \ud83c\udfb9 \ufffd');
  const persisted = await t.waitForHostCall('persist_inventory');
  expect(persisted.err).toBeUndefined();
  expect((persisted.args as { entries: { catalog_id?: string }[] }).entries.map((entry) => entry.catalog_id)).toContain('vintage-delay');
  await t.waitForQuiet();
  expect(t.hostLog.filter((call) => call.err !== undefined).map((call) => `${call.cmd}: ${call.err}`)).toEqual([]);
});
