// The library side against the real host: folders, scans and My plugins, the library identity and
// the sync reports.
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, test } from 'vitest';
import { fail, sequence, startPage, type SeedHome, type StartOptions, type TestPage } from '../harness';

const AGREEMENT = 'kestrelbloom.connected-library-agreement.v1';
const LIBRARY_ID = 'kestrelbloom.connected-library-id.v1';
const PENDING_EVENTS = 'kestrelbloom.pending-install-events.v1';
const PENDING_OUTCOMES = 'kestrelbloom.pending-package-events.v1';
const PENDING_DELETION = 'kestrelbloom.pending-library-deletion.v1';
const SNAPSHOT_TIME = 'kestrelbloom.library-snapshot-time.v1';
const DESKTOP_TERMS = 'kestrelbloom.desktop-terms.v1';

const HOST_ID = 'host-kept-library-0001';
const STORED_ID = 'page-stored-library-0002';

interface Profile {
  id: string;
  name: string;
  format: 'Vst2' | 'Vst3' | 'Clap' | 'Custom';
  path: string;
  enabled: boolean;
  preferred_install: boolean;
}

function sha256(bytes: string): string {
  return createHash('sha256').update(bytes).digest('hex');
}

const DELAY_BYTES = 'vintage delay module bytes';
const DELAY_SHA = sha256(DELAY_BYTES);

// Real plug-in files in the private home: the scanner identifies them by extension.
function plugInFolders(h: SeedHome) {
  const vst3 = join(h.root, 'Plugins', 'VST3');
  const clap = join(h.root, 'Plugins', 'CLAP');
  mkdirSync(join(vst3, 'Vendor'), { recursive: true });
  mkdirSync(clap, { recursive: true });
  writeFileSync(join(vst3, 'Vendor', 'VD-x64.vst3'), DELAY_BYTES);
  writeFileSync(join(vst3, 'Synth.vst3'), 'a synth module');
  writeFileSync(join(vst3, 'Mystery.vst3'), 'something nobody reviewed');
  writeFileSync(join(clap, 'Glass Reverb.clap'), 'glass reverb module');
  writeFileSync(join(clap, 'readme.txt'), 'not a plug-in');
  return { vst3, clap };
}

function profile(id: string, format: Profile['format'], path: string, enabled = true): Profile {
  return { id, name: id, format, path, enabled, preferred_install: true };
}

function inventoryIndex() {
  return [
    { id: 'vintage-delay', name: 'Vintage Delay', formats: ['VST3', 'CLAP'], fingerprints: [{ sha256: DELAY_SHA }], aliases: [] },
    { id: 'glass-reverb', name: 'Glass Reverb', formats: ['VST3', 'CLAP'], fingerprints: [], aliases: [] },
  ];
}

async function stored(t: TestPage, key: string): Promise<string | null> {
  return t.page.evaluate((name) => localStorage.getItem(name), key);
}

async function libraryCommandsSettled(t: TestPage): Promise<void> {
  await t.waitForHostCall('diagnose_inventory');
  await t.waitForQuiet();
}

describe('scanning the connected folders', () => {
  test('scans each folder, matches, persists and diagnoses in order, and lists the plug-ins in My plugins', async () => {
    let folders = { vst3: '', clap: '' };
    const t = await startPage({
      storage: { [AGREEMENT]: 'accepted' },
      home: async (h) => {
        folders = plugInFolders(h);
        await h.host('save_destination_profiles', {
          profiles: [profile('vst3-1', 'Vst3', folders.vst3), profile('clap-1', 'Clap', folders.clap)],
        });
      },
      service: { inventoryIndex: inventoryIndex() },
    });
    await libraryCommandsSettled(t);

    const library = ['scan_folder', 'match_catalog', 'persist_inventory', 'diagnose_inventory'];
    expect(t.hostCommands().filter((cmd) => library.includes(cmd))).toEqual([
      'scan_folder',
      'scan_folder',
      'match_catalog',
      'persist_inventory',
      'diagnose_inventory',
    ]);
    const scans = t.hostLog.filter((call) => call.cmd === 'scan_folder').map((call) => (call.args as { path: string }).path);
    expect(scans).toEqual([folders.vst3, folders.clap]);
    const persisted = JSON.parse(readFileSync(join(t.home.appData, 'inventory.json'), 'utf8')) as { path: string; catalog_id?: string }[];
    expect(persisted.map((entry) => [entry.path.slice(t.home.root.length), entry.catalog_id ?? null])).toEqual([
      ['/Plugins/VST3/Mystery.vst3', null],
      ['/Plugins/VST3/Synth.vst3', 'fixture-synth'],
      ['/Plugins/VST3/Vendor/VD-x64.vst3', 'vintage-delay'],
      ['/Plugins/CLAP/Glass Reverb.clap', 'glass-reverb'],
    ]);

    // The snapshot of a scan with an index carries the recognised ids in character-code order.
    const snapshot = (await t.service.waitForRequest('POST /api/library-sync')).body as Record<string, unknown>;
    expect(snapshot).toMatchObject({
      schemaVersion: 1,
      connected: true,
      recognizedPlugins: [{ pluginId: 'fixture-synth' }, { pluginId: 'glass-reverb' }, { pluginId: 'vintage-delay' }],
    });

    await t.page.getByRole('button', { name: 'My plugins' }).click();
    const rows = t.page.locator('.library-row');
    await expect.poll(() => rows.count()).toBe(4);
    expect(await t.page.locator('.row-name').allTextContents()).toEqual(['Glass Reverb', 'Mystery', 'Synth', 'Vintage Delay']);
    expect(await t.page.locator('.row-status .status-pill').allTextContents()).toEqual([
      'Installed',
      'Not identified',
      'Installed',
      'Installed',
    ]);
    await expect.poll(() => t.page.locator('.library-summary').textContent()).toContain('4 plugins');
    await t.page.getByRole('button', { name: 'Not identified (1)' }).click();
    expect(await t.page.locator('.row-name').allTextContents()).toEqual(['Mystery']);
    await t.page.getByRole('button', { name: 'All' }).click();
    await t.page.getByPlaceholder('Search plugins or developers').fill('clap');
    expect(await t.page.locator('.row-name').allTextContents()).toEqual(['Glass Reverb']);
    await t.page.getByPlaceholder('Search plugins or developers').fill('');
    await t.page.locator('.library-row', { hasText: 'Vintage Delay' }).getByRole('button', { name: 'Details' }).click();
    await expect.poll(() => t.page.locator('.row-details').textContent()).toContain('Architecture not determined');
    await t.screenshot('library-my-plugins');
  });

  test('a missing recognition index keeps earlier identifications of unchanged files and sends no snapshot', async () => {
    let folders = { vst3: '', clap: '' };
    const t = await startPage({
      storage: { [AGREEMENT]: 'accepted' },
      home: async (h) => {
        folders = plugInFolders(h);
        await h.host('save_destination_profiles', { profiles: [profile('vst3-1', 'Vst3', folders.vst3)] });
        const scanned = await h.host<Record<string, unknown>[]>('scan_folder', { path: folders.vst3 });
        h.write(
          'inventory.json',
          scanned.map((entry) =>
            String(entry.path).endsWith('VD-x64.vst3')
              ? { ...entry, catalog_id: 'vintage-delay', catalog_name: 'Vintage Delay', match_method: 'fingerprint' }
              : entry,
          ),
        );
      },
      service: { routes: { 'GET /api/catalog/inventory-index': { networkError: true } } },
    });
    await libraryCommandsSettled(t);
    const persisted = JSON.parse(readFileSync(join(t.home.appData, 'inventory.json'), 'utf8')) as { path: string; catalog_id?: string }[];
    expect(persisted.find((entry) => entry.path.endsWith('VD-x64.vst3'))?.catalog_id).toBe('vintage-delay');
    expect(t.service.requestsTo('/api/library-sync')).toHaveLength(0);
  });
});

describe('connecting a folder', () => {
  function savedFolders(h: SeedHome) {
    const vst2 = join(h.root, 'Plugins', 'VST2');
    const vst3 = join(h.root, 'Plugins', 'VST3');
    const clap = join(h.root, 'Plugins', 'CLAP');
    for (const dir of [vst2, vst3, clap]) mkdirSync(dir, { recursive: true });
    writeFileSync(join(clap, 'Glass Reverb.clap'), 'glass reverb module');
    return { vst2, vst3, clap };
  }

  async function chooseFormatAndSelect(t: TestPage, format: string): Promise<void> {
    await t.page.getByRole('button', { name: 'My folders' }).click();
    await t.page.getByLabel('Plugin format').selectOption(format);
    await t.page.getByRole('button', { name: 'Select folder' }).click();
  }

  test('the first folder of an inactive library disconnects the others and saves the whole list', async () => {
    let paths = { vst2: '', vst3: '', clap: '' };
    const t = await startPage({
      storage: { [DESKTOP_TERMS]: 'accepted' },
      home: async (h) => {
        paths = savedFolders(h);
        await h.host('save_destination_profiles', {
          profiles: [profile('vst2-1', 'Vst2', paths.vst2), profile('vst3-1', 'Vst3', paths.vst3)],
        });
      },
      framework: { 'plugin:dialog|open': (args) => (JSON.stringify(args).includes('CLAP') ? paths.clap : null) },
    });
    await t.waitForQuiet();
    expect(t.hostCommands()).not.toContain('scan_folder');
    await chooseFormatAndSelect(t, 'CLAP');

    const save = await t.waitForHostCall('save_destination_profiles');
    const profiles = (save.args as { profiles: Profile[] }).profiles;
    expect(profiles.map((p) => [p.format, p.path, p.enabled, p.preferred_install])).toEqual([
      ['Vst2', paths.vst2, false, true],
      ['Vst3', paths.vst3, false, true],
      ['Clap', paths.clap, true, true],
    ]);
    expect(profiles[2]?.id).toMatch(/^clap-\d+$/);
    expect(profiles[2]?.name).toBe('CLAP');
    expect(JSON.parse(readFileSync(join(t.home.appData, 'destinations.json'), 'utf8'))).toEqual(profiles);

    const picker = t.hostLog.find((call) => call.cmd === 'plugin:dialog|open');
    expect(picker?.args).toEqual({
      options: { directory: true, multiple: false, title: 'Select your CLAP plugin folder', defaultPath: join(t.home.documents, 'VSTPlugins', 'CLAP') },
    });
    expect(await stored(t, AGREEMENT)).toBe('accepted');
    // The library becomes active and shows what the new folder holds.
    const scan = await t.waitForHostCall('scan_folder');
    expect(scan.args).toEqual({ path: paths.clap });
    await t.waitForHostCall('diagnose_inventory');
    await expect.poll(() => t.page.locator('.row-name').allTextContents()).toEqual(['Glass Reverb']);
    await t.page.getByRole('button', { name: 'My folders' }).click();
    await expect.poll(() => t.page.locator('.folder-card .status-pill').allTextContents()).toEqual([
      'Disconnected',
      'Disconnected',
      'Connected',
    ]);
    await t.screenshot('library-folders-connected');
  });

  test('a failed save of a new connection puts the list back and leaves the library inactive', async () => {
    let paths = { vst2: '', vst3: '', clap: '' };
    const t = await startPage({
      storage: { [DESKTOP_TERMS]: 'accepted' },
      home: async (h) => {
        paths = savedFolders(h);
        await h.host('save_destination_profiles', { profiles: [profile('vst3-1', 'Vst3', paths.vst3)] });
      },
      framework: { 'plugin:dialog|open': () => paths.clap },
    });
    await t.waitForQuiet();
    mkdirSync(join(t.home.appData, 'destinations.json.tmp'));
    await chooseFormatAndSelect(t, 'CLAP');
    const save = await t.waitForHostCall('save_destination_profiles');
    expect(save.err).toBeTruthy();
    await expect.poll(() => t.page.locator('.view-folders .folders-error').textContent()).toBe(save.err);
    expect(await t.page.locator('.folder-card .status-pill').allTextContents()).toEqual(['Saved']);
    expect(await stored(t, AGREEMENT)).toBeNull();
    expect(t.hostCommands()).not.toContain('scan_folder');
  });

  test('a picker that fails with a default path is opened once more without one', async () => {
    let paths = { vst2: '', vst3: '', clap: '' };
    const t = await startPage({
      storage: { [DESKTOP_TERMS]: 'accepted' },
      home: (h) => {
        paths = savedFolders(h);
      },
      framework: { 'plugin:dialog|open': sequence(fail('The folder does not exist.'), () => paths.vst2) },
    });
    await t.waitForQuiet();
    await chooseFormatAndSelect(t, 'VST2');
    await t.waitForHostCall('save_destination_profiles');
    const pickers = t.hostLog.filter((call) => call.cmd === 'plugin:dialog|open').map((call) => call.args);
    expect(pickers).toEqual([
      { options: { directory: true, multiple: false, title: 'Select your VST2 plugin folder', defaultPath: join(t.home.documents, 'VSTPlugins') } },
      { options: { directory: true, multiple: false, title: 'Select your VST2 plugin folder' } },
    ]);
  });

  test('without any acceptance the terms dialog asks first; Cancel opens no picker', async () => {
    const t = await startPage();
    await t.waitForQuiet();
    await chooseFormatAndSelect(t, 'VST3');
    await t.waitForHostCall('accepted_installer_terms');
    await t.page.getByRole('button', { name: 'Cancel' }).click();
    await t.waitForQuiet();
    expect(t.hostLog.some((call) => call.cmd === 'plugin:dialog|open')).toBe(false);
    expect(await stored(t, DESKTOP_TERMS)).toBeNull();
  });
});

describe('saved folders', () => {
  test('a failed save puts the folder list back and shows the host sentence', async () => {
    let vst3 = '';
    const t = await startPage({
      storage: { [AGREEMENT]: 'accepted' },
      home: async (h) => {
        vst3 = plugInFolders(h).vst3;
        await h.host('save_destination_profiles', { profiles: [profile('vst3-1', 'Vst3', vst3)] });
      },
    });
    await libraryCommandsSettled(t);
    await t.page.getByRole('button', { name: 'My folders' }).click();
    await expect.poll(() => t.page.locator('.folder-card .status-pill').textContent()).toBe('Connected');
    // A folder where the record's temporary file goes makes the host's write fail.
    mkdirSync(join(t.home.appData, 'destinations.json.tmp'));
    await t.page.getByRole('button', { name: 'Disconnect' }).click();
    await t.waitForHostCall('save_destination_profiles');
    await expect.poll(() => t.page.locator('.view-folders .folders-error').textContent()).not.toBe('');
    expect(await t.page.locator('.folder-card .status-pill').textContent()).toBe('Connected');
    const saved = t.hostLog.find((call) => call.cmd === 'save_destination_profiles');
    expect(saved?.err).toBeTruthy();
    expect(await t.page.locator('.view-folders .folders-error').textContent()).toBe(saved?.err);
    await t.screenshot('library-folders-save-failed');
  });
});

describe('library identity', () => {
  test("the host's identity file wins over the page's stored id", async () => {
    const t = await startPage({
      storage: { [LIBRARY_ID]: STORED_ID },
      home: (h) => {
        h.write('connected-library-id.txt', `${HOST_ID}\n`);
      },
    });
    const load = await t.waitForHostCall('load_connected_library_identity');
    expect(load.args).toEqual({ candidate: STORED_ID });
    expect(load.ok).toBe(HOST_ID);
    await t.waitForQuiet();
    expect(await stored(t, LIBRARY_ID)).toBe(HOST_ID);
    expect(readFileSync(join(t.home.appData, 'connected-library-id.txt'), 'utf8').trim()).toBe(HOST_ID);
  });

  test('a fresh home stores the candidate on both sides', async () => {
    const t = await startPage();
    const load = await t.waitForHostCall('load_connected_library_identity');
    const candidate = (load.args as { candidate: string }).candidate;
    expect(candidate).toMatch(/^[0-9a-f-]{36}$/);
    await t.waitForQuiet();
    expect(await stored(t, LIBRARY_ID)).toBe(candidate);
    expect(readFileSync(join(t.home.appData, 'connected-library-id.txt'), 'utf8')).toBe(candidate);
  });
});

describe('pending deletions', () => {
  test('a deletion left from an offline disconnect is sent at the next start and cleared', async () => {
    const t = await startPage({ storage: { [PENDING_DELETION]: HOST_ID } });
    const request = await t.service.waitForRequest(`DELETE /api/library-sync/${HOST_ID}`);
    expect(request.method).toBe('DELETE');
    await t.waitForQuiet();
    await expect.poll(() => stored(t, PENDING_DELETION)).toBeNull();
  });

  test('a deletion the service does not take stays for the next start', async () => {
    const t = await startPage({
      storage: { [PENDING_DELETION]: JSON.stringify([HOST_ID, STORED_ID]) },
      service: { routes: { [`DELETE /api/library-sync/${HOST_ID}`]: { status: 503 } } },
    });
    await t.service.waitForRequest(`DELETE /api/library-sync/${STORED_ID}`);
    await t.waitForQuiet();
    await expect.poll(() => stored(t, PENDING_DELETION)).toBe(JSON.stringify([HOST_ID]));
  });
});

describe('sync queues', () => {
  function queuedEvent(eventId: string) {
    return { schemaVersion: 1, anonymousLibraryId: HOST_ID, eventId, pluginId: 'vintage-delay', occurredAt: '2026-12-01T10:00:00.000Z' };
  }

  function connectedLibrary(options: StartOptions = {}): Promise<TestPage> {
    return startPage({
      ...options,
      storage: { [AGREEMENT]: 'accepted', [LIBRARY_ID]: HOST_ID, ...options.storage },
      home: async (h) => {
        h.write('connected-library-id.txt', HOST_ID);
        const { vst3 } = plugInFolders(h);
        await h.host('save_destination_profiles', { profiles: [profile('vst3-1', 'Vst3', vst3)] });
      },
    });
  }

  test('an install event the service refuses for good leaves the queue; one it cannot take now blocks the snapshot', async () => {
    const t = await connectedLibrary({
      storage: { [PENDING_EVENTS]: JSON.stringify([queuedEvent('refused'), queuedEvent('later')]) },
      service: {
        routes: {
          'POST /api/library-sync/install-event': (request) =>
            (request.body as { eventId: string }).eventId === 'refused' ? { status: 422, body: {} } : { status: 503 },
        },
      },
    });
    await libraryCommandsSettled(t);
    await t.service.waitForRequest('POST /api/library-sync/install-event', 2);
    const libraryMessage = () =>
      t.page.evaluate(
        () => (window as unknown as { __kestrelbloomApp: { settings: { libraryMessage: string } } }).__kestrelbloomApp.settings.libraryMessage,
      );
    await expect
      .poll(libraryMessage)
      .toBe('Install attribution is waiting to sync; the library snapshot is paused to protect recommendation quality.');
    expect(t.service.requestsTo('POST /api/library-sync/install-event').map((r) => (r.body as { eventId: string }).eventId)).toEqual([
      'refused',
      'later',
    ]);
    expect(t.service.requestsTo('POST /api/library-sync')).toHaveLength(0);
    const left = JSON.parse((await stored(t, PENDING_EVENTS)) ?? '[]') as { eventId: string }[];
    expect(left.map((event) => event.eventId)).toEqual(['later']);
  });

  test('delivered events clear the queue before the snapshot goes out, with strictly growing snapshot times', async () => {
    const t = await connectedLibrary({
      storage: { [PENDING_EVENTS]: JSON.stringify([queuedEvent('one')]), [SNAPSHOT_TIME]: String(Date.now() + 60_000) },
      service: { inventoryIndex: [] },
    });
    await libraryCommandsSettled(t);
    const snapshot = await t.service.waitForRequest('POST /api/library-sync');
    const before = t.service.requests.findIndex((r) => r.path === '/api/library-sync/install-event');
    expect(before).toBeGreaterThanOrEqual(0);
    expect(t.service.requests.indexOf(snapshot)).toBeGreaterThan(before);
    expect(await stored(t, PENDING_EVENTS)).toBeNull();
    const sent = Date.parse((snapshot.body as { generatedAt: string }).generatedAt);
    expect(String(sent)).toBe(await stored(t, SNAPSHOT_TIME));
    expect(sent).toBeGreaterThan(Date.now());
  });

  test('package outcomes: a 400 is dropped, a 503 stays first', async () => {
    const outcome = (eventId: string) => ({ schemaVersion: 1, anonymousLibraryId: HOST_ID, eventId, pluginId: 'vintage-delay', version: '1.0.0', outcome: 'verified', occurredAt: '2026-12-01T10:00:00.000Z' });
    const t = await connectedLibrary({
      storage: { [PENDING_OUTCOMES]: JSON.stringify([outcome('bad'), outcome('busy'), outcome('after')]) },
      service: { routes: { 'POST /api/package-health/outcome': [{ status: 400 }, { status: 503 }] } },
    });
    await t.service.waitForRequest('POST /api/package-health/outcome', 2);
    await t.waitForQuiet();
    const left = JSON.parse((await stored(t, PENDING_OUTCOMES)) ?? '[]') as { eventId: string }[];
    expect(left.map((item) => item.eventId)).toEqual(['busy', 'after']);
  });
});

describe('leaving the library', () => {
  async function openSettings(t: TestPage) {
    await t.page.getByRole('button', { name: 'Settings' }).click();
  }

  test('an offline disconnect deletes the host file and keeps the deletion; the next online start sends it', async () => {
    const first = await startPage({
      storage: { [AGREEMENT]: 'accepted', [LIBRARY_ID]: HOST_ID },
      home: async (h) => {
        h.write('connected-library-id.txt', HOST_ID);
        const { vst3 } = plugInFolders(h);
        await h.host('save_destination_profiles', { profiles: [profile('vst3-1', 'Vst3', vst3)] });
      },
    });
    await libraryCommandsSettled(first);
    await first.context.setOffline(true);
    await openSettings(first);
    await first.page.getByLabel('Disconnect saved folders and delete this anonymous library record.').check();
    await first.page.getByRole('button', { name: 'Disconnect and delete data' }).click();
    await expect
      .poll(() => first.page.locator('.library-message').textContent())
      .toBe('Library disconnected. Deletion will retry when the service is reachable.');
    expect(existsSync(join(first.home.appData, 'connected-library-id.txt'))).toBe(false);
    const pending = await stored(first, PENDING_DELETION);
    expect(JSON.parse(pending ?? 'null')).toEqual([HOST_ID]);
    for (const key of [AGREEMENT, LIBRARY_ID, SNAPSHOT_TIME, PENDING_EVENTS, PENDING_OUTCOMES]) expect(await stored(first, key)).toBeNull();
    const saved = JSON.parse(readFileSync(join(first.home.appData, 'destinations.json'), 'utf8')) as Profile[];
    expect(saved.map((p) => p.enabled)).toEqual([false]);
    expect(first.service.requestsTo(`DELETE /api/library-sync/${HOST_ID}`)).toHaveLength(0);
    await first.screenshot('library-settings-disconnected-offline');
    await first.close();

    const next = await startPage({ storage: { [PENDING_DELETION]: pending! } });
    await next.service.waitForRequest(`DELETE /api/library-sync/${HOST_ID}`);
    await expect.poll(() => stored(next, PENDING_DELETION)).toBeNull();
  });

  test('an online disconnect deletes the record at once', async () => {
    const t = await startPage({
      storage: { [AGREEMENT]: 'accepted', [LIBRARY_ID]: HOST_ID },
      home: async (h) => {
        h.write('connected-library-id.txt', HOST_ID);
        const { vst3 } = plugInFolders(h);
        await h.host('save_destination_profiles', { profiles: [profile('vst3-1', 'Vst3', vst3)] });
      },
    });
    await libraryCommandsSettled(t);
    await openSettings(t);
    await t.page.getByLabel('Disconnect saved folders and delete this anonymous library record.').check();
    await t.page.getByRole('button', { name: 'Disconnect and delete data' }).click();
    await expect.poll(() => t.page.locator('.library-message').textContent()).toBe('Connected library disconnected and anonymous record deleted.');
    expect(t.service.requestsTo(`DELETE /api/library-sync/${HOST_ID}`)).toHaveLength(1);
    expect(await stored(t, PENDING_DELETION)).toBeNull();
    // The saved folders stay saved, disconnected; the inventory stays.
    await t.page.getByRole('button', { name: 'My folders' }).click();
    expect(await t.page.locator('.folder-card .status-pill').allTextContents()).toEqual(['Saved']);
    expect(existsSync(join(t.home.appData, 'inventory.json'))).toBe(true);
  });

  test('a first-run reset empties folders and inventory, cleans staging and ends on the folder setup', async () => {
    const t = await startPage({
      storage: { [AGREEMENT]: 'accepted', [LIBRARY_ID]: HOST_ID, 'kestrelbloom.format-priority.v1': '["CLAP"]' },
      home: async (h) => {
        h.write('connected-library-id.txt', HOST_ID);
        h.write('staging/leftover.zip', 'left from an earlier install');
        const { vst3 } = plugInFolders(h);
        await h.host('save_destination_profiles', { profiles: [profile('vst3-1', 'Vst3', vst3)] });
      },
    });
    await libraryCommandsSettled(t);
    await openSettings(t);
    await t.page.getByLabel('Reset Kestrelbloom to folder setup').check();
    await t.page.getByRole('button', { name: 'Reset setup and data' }).click();
    await t.waitForHostCall('clean_staging');
    await expect.poll(() => t.page.locator('.view-scan').count()).toBe(1);
    expect(await t.page.locator('.settings-message').count()).toBe(0);
    expect(JSON.parse(readFileSync(join(t.home.appData, 'destinations.json'), 'utf8'))).toEqual([]);
    expect(JSON.parse(readFileSync(join(t.home.appData, 'inventory.json'), 'utf8'))).toEqual([]);
    expect(existsSync(join(t.home.appData, 'staging', 'leftover.zip'))).toBe(false);
    expect(existsSync(join(t.home.appData, 'connected-library-id.txt'))).toBe(false);
    expect(t.service.requestsTo(`DELETE /api/library-sync/${HOST_ID}`)).toHaveLength(1);
    for (const key of [AGREEMENT, LIBRARY_ID, 'kestrelbloom.format-priority.v1']) expect(await stored(t, key)).toBeNull();
    expect(await stored(t, 'kestrelbloom.install-queue.v1')).toBe('[]');
    await openSettings(t);
    expect(await t.page.locator('.settings-message').textContent()).toBe(
      'First-run setup reset. Choose a folder to connect your library again.',
    );
    await t.page.getByRole('button', { name: 'My plugins' }).click();
    await t.page.getByRole('button', { name: 'Add plugin folder' }).last().click();
    await t.screenshot('library-scan-view');
  });

  test('a first-run reset that fails part-way says so', async () => {
    const t = await startPage({
      storage: { [AGREEMENT]: 'accepted', [LIBRARY_ID]: HOST_ID },
      home: async (h) => {
        h.write('connected-library-id.txt', HOST_ID);
        const { vst3 } = plugInFolders(h);
        await h.host('save_destination_profiles', { profiles: [profile('vst3-1', 'Vst3', vst3)] });
      },
    });
    await libraryCommandsSettled(t);
    mkdirSync(join(t.home.appData, 'inventory.json.tmp'));
    await openSettings(t);
    await t.page.getByLabel('Reset Kestrelbloom to folder setup').check();
    await t.page.getByRole('button', { name: 'Reset setup and data' }).click();
    const persist = await t.waitForHostCall('persist_inventory', { count: 2 });
    expect(persist.err).toBeTruthy();
    await expect.poll(() => t.page.locator('.settings-message').textContent()).toBe(`First-run setup reset did not finish: ${persist.err}`);
    await t.screenshot('library-settings-reset-failed');
  });
});
