// The harness itself, as the page sees it: the bridge to the real host, the scripted framework,
// the service stand-in's CORS, entity tags and scripted statuses, and the package server.
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test } from 'vitest';
import { SERVICE_ORIGIN, fail, makeZip, sequence, sha256Hex, startPage, testPageDir } from '../harness';

type Bridge = {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (e: { event: string; payload: unknown }) => void): Promise<() => Promise<void>>;
};
declare const window: Window & { kestrelbloom: Bridge; seen?: unknown[] };

test('the bridge answers host commands from the driver and framework operations from the script', async () => {
  const t = await startPage({
    framework: {
      'plugin:dialog|open': sequence('/tmp/first.zip', null),
      'plugin:updater|check': fail('The update feed could not be reached.'),
    },
  });
  const answers = await t.page.evaluate(async () => {
    const settle = (p: Promise<unknown>) => p.then((ok) => ({ ok }), (err: unknown) => ({ err, type: typeof err }));
    const k = window.kestrelbloom;
    return [
      await settle(k.invoke('greet', { name: 'Harness' })),
      await settle(k.invoke('scan_folder', { path: '/no/such/folder' })),
      await settle(k.invoke('plugin:dialog|open', { options: {} })),
      await settle(k.invoke('plugin:dialog|open', { options: {} })),
      await settle(k.invoke('plugin:dialog|open', { options: {} })),
      await settle(k.invoke('plugin:updater|check')),
      await settle(k.invoke('plugin:dialog|message', { message: 'hi' })),
    ];
  });
  expect(answers).toEqual([
    { ok: "Hello, Harness! You've been greeted from Kestrelbloom Manager." },
    { err: 'scan path is not a directory: /no/such/folder', type: 'string' },
    { ok: '/tmp/first.zip' },
    { ok: null },
    { ok: null },
    { err: 'The update feed could not be reached.', type: 'string' },
    { err: 'plugin:dialog|message not allowed on window main', type: 'string' },
  ]);
  const greet = t.hostLog.find((call) => call.cmd === 'greet')!;
  expect(greet).toMatchObject({ kind: 'host', args: { name: 'Harness' }, settled: true });

  // A link handed over reaches the page's listeners until they unlisten.
  await t.page.evaluate(async () => {
    window.seen = [];
    const unlisten = await window.kestrelbloom.listen('deep-link://new-url', (e) => window.seen!.push(e));
    (window as unknown as { stop: () => Promise<void> }).stop = unlisten;
  });
  await t.deliverLink(['kestrelbloom://plugin/vintage-delay']);
  await t.page.evaluate(() => (window as unknown as { stop: () => Promise<void> }).stop());
  await t.deliverLink(['kestrelbloom://plugin/late']);
  expect(await t.page.evaluate(() => window.seen)).toEqual([
    { event: 'deep-link://new-url', payload: ['kestrelbloom://plugin/vintage-delay'] },
  ]);
});

test('the stand-in answers the page across origins with entity tags and scripted statuses', async () => {
  const t = await startPage({
    service: { routes: { 'GET /api/catalog/*/manifest': [{ status: 503 }, { status: 429, headers: { 'retry-after': '5' } }] } },
  });
  const seen = await t.page.evaluate(async (origin) => {
    const first = await fetch(`${origin}/api/manager/catalog?limit=24&oneClick=false`, { cache: 'no-store' });
    const etag = first.headers.get('etag');
    const body = (await first.json()) as { total: number; plugins: unknown[] };
    const again = await fetch(`${origin}/api/manager/catalog?limit=24&oneClick=false`, {
      cache: 'no-store',
      headers: { 'if-none-match': etag ?? '' },
    });
    const manifest = async () => {
      const r = await fetch(`${origin}/api/catalog/vintage-delay/manifest`, {
        cache: 'no-store',
        headers: { 'x-kestrelbloom-manager-version': '0.2.9' },
      });
      return [r.status, r.headers.get('retry-after')];
    };
    const statuses = [await manifest(), await manifest(), await manifest()];
    const refused = await fetch(`${origin}/api/manager/catalog?limit=24`, { headers: { 'x-other': '1' } }).then(
      () => 'answered',
      () => 'refused',
    );
    return { etag, total: body.total, count: body.plugins.length, revalidated: again.status, statuses, refused };
  }, SERVICE_ORIGIN);
  expect(seen.etag).toMatch(/^".+"$/);
  expect(seen).toMatchObject({ total: 4, count: 4, revalidated: 304, refused: 'refused' });
  expect(seen.statuses).toEqual([
    [503, null],
    [429, '5'],
    [200, null],
  ]);
  expect(t.service.requestsTo('/api/catalog/vintage-delay/manifest').map((r) => r.headers['x-kestrelbloom-manager-version'])).toEqual(['0.2.9', '0.2.9', '0.2.9']);
  // The page's own first catalog request asks for one-click listings; these two are the test's.
  expect(t.service.requestsTo('GET /api/manager/catalog').filter((r) => r.query.oneClick === 'false').length).toBe(2);
});

test('the driver downloads from the package server under its name, trusting only the test authority', async () => {
  const zip = makeZip({ 'Vintage Delay.vst3/Contents/x86_64-win/Vintage Delay.vst3': 'module' });
  const t = await startPage({ packages: { '/vintage-delay-1.0.0.zip': zip } });
  const staged = await t.page.evaluate(
    ([url, sha]) => window.kestrelbloom.invoke('download_package', { url, expectedSha256: sha }),
    [t.packages.url('/vintage-delay-1.0.0.zip'), sha256Hex(zip)] as const,
  );
  expect(staged).toMatchObject({ sha256: sha256Hex(zip) });
  expect(t.packages.requests.map((r) => [r.host, r.path])).toEqual([['packages.example.test', '/vintage-delay-1.0.0.zip']]);
});

test('a held host answer reaches the page only when released, and a lazy chunk fails or waits by rule', async () => {
  const t = await startPage({ holdAnswers: ['greet'], chunks: { SettingsView: { hold: true }, FolderChangeDialog: { fail: 1 } } });
  const greeting = t.page.evaluate(() => window.kestrelbloom.invoke('greet', { name: 'Held' }));
  const call = await t.waitForHostCall('greet', { settled: false });
  await t.page.waitForTimeout(200);
  expect(call.settled).toBe(false);
  t.releaseAnswers('greet');
  expect(await greeting).toContain('Hello, Held!');
  expect(call.settled).toBe(true);

  // The page fetches its views after its first frame: this one waits for its release.
  await t.page.waitForTimeout(300);
  expect(t.chunks.requests.filter((r) => r.name === 'SettingsView')).toEqual([]);
  t.chunks.release('SettingsView');
  await expect.poll(() => t.chunks.requests.filter((r) => r.name === 'SettingsView').map((r) => r.outcome)).toEqual(['served']);

  // Only the folder change's dialog waits for its first use: the first request for it fails, the next is served.
  const dialog = readdirSync(join(testPageDir, 'assets')).find((file) => /^FolderChangeDialog-.{8}\.js$/.test(file))!;
  // Written as text: the test runner would rewrite an import() in a function.
  const load = () => t.page.evaluate(`import('/assets/${dialog}').then(() => 'loaded', (error) => error.message)`);
  expect(await load()).toContain('Failed to fetch dynamically imported module');
  expect(await load()).toBe('loaded');
  expect(t.chunks.requests.filter((r) => r.name === 'FolderChangeDialog').map((r) => r.outcome)).toEqual(['failed', 'served']);
});
