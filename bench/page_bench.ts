// Discover in headless Chromium with the real host (the driver) and the stand-in serving 1,000
// catalog listings: how soon a start with the first catalog pages already cached draws its first
// cards, and the longest frame, the layout shifts and the list's height while scrolling through
// all 1,000 results down and up again. Run by bench/page_bench.sh, never by the test commands.
import { spawn } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { crc32, deflateSync } from 'node:zlib';
import { test } from 'vitest';
import { listing, SERVICE_ORIGIN, startPage, type Listing, type ServiceRequest, type ServiceScript } from '../ui/tests/harness';
import { catalogCachePrefix, storageKeys, storedValues } from '../ui/src/base/storageKeys';
import { profileWhile, summarizeTrace, traceLoad } from './page_trace';

const LISTINGS = 1_000;
const SEARCH = 'free';
const SCROLL_STEP_PX = 120; // per frame: about 7,000 px/s, a quick fling
const rounds = Math.max(1, Number(process.env.KB_BENCH_ROUNDS || 5));
const resultFile = process.env.KB_BENCH_RESULT || '';
// The first cards only, without the scrolling and the real window: a quick look at the start.
const firstCardsOnly = process.env.KB_BENCH_FIRST_ONLY === '1';
const viewport = { width: 1680, height: 900 };

// --- The catalog -------------------------------------------------------------------------

const categories = ['Delay', 'Reverb', 'Synth', 'Distortion', 'Compressor', 'Equalizer', 'Chorus', 'Sampler', 'Filter', 'Limiter', 'Drum machine', 'Utility'];
const adjectives = ['Amber', 'Basalt', 'Cobalt', 'Dusty', 'Ember', 'Frosted', 'Golden', 'Hollow', 'Ivory', 'Juniper', 'Kinetic', 'Lunar', 'Molten', 'Neon', 'Opal', 'Prism', 'Quartz', 'Rusty', 'Silver', 'Tidal'];
const studios = ['Tape Works', 'Prism Audio', 'Oscillator Lab', 'Warm Circuits', 'Northfield DSP', 'Little Signal', 'Harbor Sound', 'Copper Tone', 'Blue Anvil', 'Quiet Room'];
const formatSets = [['VST3'], ['VST3', 'CLAP'], ['VST2', 'VST3'], ['VST3', 'CLAP', 'VST2']];
const palette: [number, number, number][] = [[59, 110, 165], [165, 83, 59], [59, 165, 110], [138, 59, 165], [165, 143, 59], [59, 152, 165], [94, 94, 110], [176, 71, 111]];

function benchListing(index: number): Listing {
  const category = categories[index % categories.length]!;
  const developer = studios[(index * 7) % studios.length]!;
  const name = `${adjectives[index % adjectives.length]} ${category} ${index + 1}`;
  const id = `bench-${index + 1}`;
  const formats = formatSets[index % formatSets.length]!;
  const lines = ['', ' Light on the processor, with presets for mixing and sound design.', ' Recorded presets and a resizable interface.'];
  return {
    ...listing(id, name, developer, category, formats, 'automatic'),
    description: `${name} is a free ${category.toLowerCase()} from ${developer}.${lines[index % lines.length]}`,
  };
}

const catalog = Array.from({ length: LISTINGS }, (_, index) => benchListing(index));

// Every listing has a picture of its own, as the real catalog does: a PNG the browser may keep.
function png(width: number, height: number, pixel: (x: number, y: number) => [number, number, number]): Buffer {
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y += 1) {
    const row = y * (width * 3 + 1);
    for (let x = 0; x < width; x += 1) rows.set(pixel(x, y), row + 1 + x * 3);
  }
  const chunk = (type: string, data: Buffer) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const typed = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(typed));
    return Buffer.concat([length, typed, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8); // 8-bit RGB
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header), chunk('IDAT', deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

const pictures = new Map<number, Buffer>();
function picture(request: ServiceRequest) {
  const digits = Number((request.path.split('/').pop() ?? '').replace(/\D/g, '')) || 0;
  let bytes = pictures.get(digits);
  if (!bytes) {
    const [r, g, b] = palette[digits % palette.length]!;
    const cx = 60 + (digits % 200);
    bytes = png(320, 180, (x, y) => ((x - cx) ** 2 + (y - 90) ** 2 < 44 ** 2 ? [r + 60, g + 60, b + 60] : [r, g, b]));
    pictures.set(digits, bytes);
  }
  return { bytes, headers: { 'content-type': 'image/png', 'cache-control': 'public, max-age=86400' } };
}

const service: ServiceScript = { catalog, routes: { 'GET /images/*': picture } };

const returningUser = {
  [storageKeys.desktopTerms]: storedValues.accepted,
  [storageKeys.firstDiscoverShown]: storedValues.shown,
};

// --- Scripts run in the page ----------------------------------------------------------------

// Notes when the first card enters the document and when its title is painted (element timing),
// with two animation frames later as the fallback.
const firstCardProbe = `(() => {
  if (location.pathname !== '/') return;
  const mark = { mounted: null, inserted: null, painted: null, framed: null };
  window.__kbFirstCard = mark;
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries())
      if (entry.identifier === 'first-card' && mark.painted === null) mark.painted = entry.renderTime || entry.loadTime;
  }).observe({ type: 'element', buffered: true });
  const observer = new MutationObserver(() => {
    if (mark.mounted === null && document.querySelector('#app > *')) mark.mounted = performance.now();
    const card = document.querySelector('.discover-card');
    if (!card) return;
    observer.disconnect();
    mark.inserted = performance.now();
    const title = card.querySelector('h3') || card;
    title.setAttribute('elementtiming', 'first-card');
    requestAnimationFrame(() => requestAnimationFrame((now) => { mark.framed = now; }));
  });
  observer.observe(document, { childList: true, subtree: true });
})()`;

interface FrameStats {
  longestFrameMs: number;
  longestAt: { phase: string; scrollTop: number };
  frames: number;
  over50: number;
  longAnimationFrames: { duration: number; blocking: number; script: number; render: number; styleAndLayout: number; scripts: string[] }[];
  shiftTotal: number;
  shifts: { value: number; at: number; phase: string; scrollTop: number; sources: string[] }[];
  heightsDown: { shrank: number; first: number; last: number };
  heightsUp: { min: number; max: number; samples: number };
  listHeight: number;
  loaded: number;
  pagesRendered: number;
  seconds: number;
}

// Scrolls the Discover content by a fixed step every frame down to the end of all results (the
// paging control loads the next page on the way), then back up to the top. Measures the time
// between frames, the long animation frames, every layout shift and every size of the list.
async function scrollThrough({ step, expected }: { step: number; expected: number }): Promise<FrameStats> {
  const app = (window as any).__kestrelbloomApp as { catalog: { main: { pages: unknown[][]; nextOffset: number | null; loadingMore: boolean } } };
  const content = document.querySelector<HTMLElement>('.discover-content')!;
  const list = document.querySelector<HTMLElement>('.discover-results')!;
  const loaded = () => app.catalog.main.pages.reduce((n, page) => n + page.length, 0);
  let phase: 'down' | 'up' = 'down';
  const shifts: FrameStats['shifts'] = [];
  type Shift = { value: number; hadRecentInput: boolean; startTime: number; sources?: { node?: Node | null; previousRect: DOMRectReadOnly; currentRect: DOMRectReadOnly }[] };
  const describe = (node: Node | null | undefined) =>
    node instanceof Element ? `${node.tagName.toLowerCase()}.${[...node.classList].join('.')}` : (node?.nodeName ?? 'gone');
  const shiftObserver = new PerformanceObserver((entries) => {
    for (const e of entries.getEntries() as unknown as Shift[])
      if (!e.hadRecentInput)
        shifts.push({
          value: e.value,
          at: e.startTime,
          phase,
          scrollTop: Math.round(content.scrollTop),
          sources: (e.sources ?? []).map((s) => `${describe(s.node)} y ${Math.round(s.previousRect.y)} -> ${Math.round(s.currentRect.y)}, h ${Math.round(s.previousRect.height)} -> ${Math.round(s.currentRect.height)}`),
        });
  });
  shiftObserver.observe({ type: 'layout-shift' });
  const longFrames: FrameStats['longAnimationFrames'] = [];
  type Script = { duration: number; invoker?: string; sourceFunctionName?: string; sourceURL?: string; sourceCharPosition?: number };
  type Frame = { startTime: number; duration: number; blockingDuration?: number; renderStart?: number; styleAndLayoutStart?: number; scripts?: Script[] };
  const loafObserver = new PerformanceObserver((entries) => {
    for (const e of entries.getEntries() as unknown as Frame[]) {
      const end = e.startTime + e.duration;
      const render = e.renderStart || end;
      const layout = e.styleAndLayoutStart || end;
      longFrames.push({
        duration: Math.round(e.duration),
        blocking: Math.round(e.blockingDuration ?? 0),
        script: Math.round((e.scripts ?? []).reduce((n, s) => n + s.duration, 0)),
        render: Math.round(layout - render),
        styleAndLayout: Math.round(end - layout),
        scripts: (e.scripts ?? []).map(
          (s) => `${Math.round(s.duration)} ms ${s.invoker ?? ''} ${s.sourceFunctionName ?? ''} ${(s.sourceURL ?? '').split('/').pop()}:${s.sourceCharPosition ?? ''}`,
        ),
      });
    }
  });
  try {
    loafObserver.observe({ type: 'long-animation-frame' });
  } catch {
    // Older engines have no long animation frames; the frame gaps still count.
  }
  const heights: Record<'down' | 'up', number[]> = { down: [], up: [] };
  const resize = new ResizeObserver((entries) => {
    for (const e of entries) heights[phase].push(e.borderBoxSize?.[0]?.blockSize ?? e.contentRect.height);
  });
  resize.observe(list);
  content.scrollTop = 0;
  const started = performance.now();
  let last: number | null = null;
  let longest = 0;
  let longestAt = { phase: 'down', scrollTop: 0 };
  let frames = 0;
  let over50 = 0;
  let stalledSince: number | null = null;
  await new Promise<void>((done, failed) => {
    const tick = (now: number) => {
      if (last !== null) {
        const gap = now - last;
        frames += 1;
        if (gap > 50) over50 += 1;
        if (gap > longest) {
          longest = gap;
          longestAt = { phase, scrollTop: Math.round(content.scrollTop) };
        }
      }
      last = now;
      const bottom = content.scrollHeight - content.clientHeight;
      if (phase === 'down') {
        if (content.scrollTop < bottom - 1) {
          stalledSince = null;
          content.scrollTop = Math.min(bottom, content.scrollTop + step);
        } else if (loaded() >= expected && app.catalog.main.nextOffset === null && !app.catalog.main.loadingMore) {
          phase = 'up';
          heights.up.push(list.getBoundingClientRect().height);
        } else {
          stalledSince ??= now;
          if (now - stalledSince > 20_000) {
            failed(new Error(`the results stopped loading at ${loaded()}`));
            return;
          }
        }
      } else if (content.scrollTop > 0) {
        content.scrollTop = Math.max(0, content.scrollTop - step);
      } else {
        done();
        return;
      }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  // Let the observers deliver what the last frames produced.
  await new Promise((wake) => setTimeout(wake, 300));
  shiftObserver.disconnect();
  loafObserver.disconnect();
  resize.disconnect();
  let shrank = 0;
  heights.down.forEach((h, i) => {
    if (i > 0 && h < heights.down[i - 1]! - 0.5) shrank += 1;
  });
  return {
    longestFrameMs: Math.round(longest * 10) / 10,
    longestAt,
    frames,
    over50,
    longAnimationFrames: longFrames.sort((a, b) => b.duration - a.duration).slice(0, 5),
    shiftTotal: shifts.reduce((sum, s) => sum + s.value, 0),
    shifts,
    heightsDown: { shrank, first: heights.down[0] ?? 0, last: heights.down.at(-1) ?? 0 },
    heightsUp: { min: heights.up.length ? Math.min(...heights.up) : 0, max: heights.up.length ? Math.max(...heights.up) : 0, samples: heights.up.length },
    listHeight: list.getBoundingClientRect().height,
    loaded: loaded(),
    pagesRendered: list.querySelectorAll('.discover-grid').length,
    seconds: Math.round((performance.now() - started) / 100) / 10,
  };
}

// --- Rounds ---------------------------------------------------------------------------------

interface FirstCards {
  mounted: number | null;
  inserted: number;
  painted: number | null;
  framed: number | null;
  firstCatalogAnswer: number | null;
  scriptLoaded: number | null;
  contentLoaded: number | null;
}

interface Round {
  firstCardsMs: number;
  firstCards: FirstCards;
  scroll: FrameStats | null;
}

// A first start without a cache fills it through the page's own catalog client, as a user's
// earlier start would; its entries seed every measured start.
async function cachedCatalog(): Promise<Record<string, string>> {
  const t = await startPage({ service, storage: returningUser, viewport });
  await t.page
    .locator('.discover-library .discover-card')
    .first()
    .waitFor()
    .catch(async (error: unknown) => {
      await t.screenshot('page-bench-warm-up');
      throw error;
    });
  await t.waitForQuiet(500);
  const entries = await t.page.evaluate(
    (prefix) =>
      Object.fromEntries(
        Object.keys(localStorage)
          .filter((key) => key.startsWith(prefix))
          .map((key) => [key, localStorage.getItem(key) ?? '']),
      ),
    catalogCachePrefix,
  );
  await t.close();
  const pages = Object.keys(entries).filter((key) => key.includes('/api/manager/catalog?'));
  if (pages.length < 2) throw new Error(`the warm-up start cached ${pages.length} catalog pages, not the main and the shuffled first pages`);
  return entries;
}

const began = Date.now();
const note = (what: string) => console.error(`${((Date.now() - began) / 1000).toFixed(1)} s: ${what}`);

async function measureRound(cache: Record<string, string>): Promise<Round> {
  note('round starts');
  const t = await startPage({ service, storage: { ...returningUser, ...cache }, viewport, initScripts: [firstCardProbe] });
  const handle = await t.page.waitForFunction(
    () => {
      const m = (window as unknown as { __kbFirstCard?: Omit<FirstCards, 'firstCatalogAnswer'> }).__kbFirstCard;
      if (!m || m.framed === null) return null;
      if (m.painted === null && performance.now() - m.framed < 1_000) return null;
      const answers = performance
        .getEntriesByType('resource')
        .filter((e) => e.name.includes('/api/manager/catalog?'))
        .map((e) => (e as PerformanceResourceTiming).responseEnd);
      const script = performance.getEntriesByType('resource').find((e) => e.name.endsWith('.js')) as PerformanceResourceTiming | undefined;
      const navigation = performance.getEntriesByType('navigation')[0] as PerformanceNavigationTiming | undefined;
      return {
        ...m,
        firstCatalogAnswer: answers.length > 0 ? Math.min(...answers) : null,
        scriptLoaded: script?.responseEnd ?? null,
        contentLoaded: navigation?.domContentLoadedEventEnd ?? null,
      };
    },
    undefined,
    { timeout: 30_000 },
  );
  const firstCards = (await handle.jsonValue()) as FirstCards;
  const firstCardsMs = firstCards.painted ?? firstCards.framed ?? firstCards.inserted;
  note(`first cards after ${firstCardsMs} ms`);
  await t.waitForQuiet(300);
  if (firstCardsOnly) {
    const errors = [...t.pageErrors];
    await t.close();
    if (errors.length > 0) throw new Error(`the page failed: ${errors.join('\n')}`);
    return { firstCardsMs, firstCards, scroll: null };
  }

  await t.page.getByRole('searchbox', { name: 'Search the catalog' }).fill(SEARCH);
  await t.page.locator('.discover-results .discover-card').first().waitFor();
  await t.page.waitForTimeout(300);
  note('scrolling');
  const scroll = await t.page.evaluate(scrollThrough, { step: SCROLL_STEP_PX, expected: LISTINGS });
  note(`scrolled: longest frame ${scroll.longestFrameMs} ms`);
  const errors = [...t.pageErrors];
  await t.close();
  if (errors.length > 0) throw new Error(`the page failed: ${errors.join('\n')}`);
  return { firstCardsMs, firstCards, scroll };
}

// A start like a round's, then a reload of it under a Chromium trace: the trace goes to `file`,
// its main-thread tasks to the output.
async function traceRound(cache: Record<string, string>, file: string): Promise<void> {
  const t = await startPage({ service, storage: { ...returningUser, ...cache }, viewport, initScripts: [firstCardProbe] });
  await t.page.locator('.discover-card').first().waitFor();
  await t.waitForQuiet(300);
  const events = await traceLoad(t.page, file, async () => {
    await t.page.reload();
    await t.page.waitForFunction(() => (window as unknown as { __kbFirstCard?: { framed: number | null } }).__kbFirstCard?.framed != null);
    await t.waitForQuiet(300);
  });
  const firstCards = await t.page.evaluate(() => (window as unknown as { __kbFirstCard?: unknown }).__kbFirstCard);
  await t.page.getByRole('searchbox', { name: 'Search the catalog' }).fill(SEARCH);
  await t.page.locator('.discover-results .discover-card').first().waitFor();
  await t.page.waitForTimeout(300);
  let scroll: FrameStats | undefined;
  const profile = await profileWhile(t.page, async () => {
    scroll = await t.page.evaluate(scrollThrough, { step: SCROLL_STEP_PX, expected: LISTINGS });
  });
  await t.close();
  const text = [
    `first cards: ${JSON.stringify(firstCards)}`,
    summarizeTrace(events),
    `scrolling: longest frame ${scroll?.longestFrameMs} ms, ${scroll?.over50} frames over 50 ms; self time by function:`,
    profile,
  ].join('\n');
  if (resultFile !== '') {
    writeFileSync(resultFile, `${text}\n`);
    writeFileSync(resultFile.replace(/\.txt$/, '') + '.json', `${JSON.stringify({ firstCards }, null, 2)}\n`);
  } else console.log(text);
}

// --- The real window -------------------------------------------------------------------------

// The program with its timing probe (bench/page_window_probe.cpp); without it the real window is
// not measured. Its floor, a bare web view with one card and the same probe
// (bench/page_bare_window.cpp), runs interleaved with it when it is built.
const windowProbe = process.env.KB_WINDOW_PROBE || '';
const bareWindow = process.env.KB_BARE_WINDOW || '';
// The release page asks the maker's service; the cache the warm-up start filled is keyed by the
// stand-in's address.
const RELEASE_ORIGIN = 'https://kestrelbloom.app';

async function startDisplay(): Promise<{ name: string; stop: () => void }> {
  const server = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '1920x1080x24'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const name = await new Promise<string>((done, failed) => {
    let text = '';
    const pipe = server.stdio[3] as NodeJS.ReadableStream;
    pipe.on('data', (chunk: Buffer) => {
      text += chunk.toString();
      if (text.includes('\n')) done(`:${text.trim()}`);
    });
    server.on('error', failed);
    server.on('exit', (code) => failed(new Error(`Xvfb ended with ${code}`)));
  });
  return { name, stop: () => server.kill('SIGTERM') };
}

// One start's first cards, and the marks of its start (host, toolkit and page), all in
// milliseconds from starting the process.
interface WindowStart {
  ms: number;
  marks: Record<string, number>;
}

// The marks the probes print: "host mark <name> at <ms>" and "page marks {...}" (epoch ms).
function startMarks(out: string, started: number, painted: number): Record<string, number> {
  const marks: Record<string, number> = {};
  for (const [, name, at] of out.matchAll(/host mark (\S+) at ([\d.]+)/g)) marks[name!] ??= Number(at) - started;
  const page = /page marks (\{.*\})/.exec(out);
  if (page) {
    const values = JSON.parse(page[1]!) as Record<string, unknown>;
    // Every mark is a moment but the count of cards the first frame held.
    for (const [name, at] of Object.entries(values)) if (typeof at === 'number') marks[name] = name === 'cards' ? at : at - started;
  }
  marks.painted = painted;
  return marks;
}

// A home of its own for one start, a copy of `template` when given (its runtime folder, which
// holds the last start's sockets, is made new).
function freshHome(template: string | null): string {
  const home = mkdtempSync(join(tmpdir(), 'kb-page-window-'));
  if (template !== null) cpSync(template, home, { recursive: true, filter: (source) => source !== join(template, 'run') });
  mkdirSync(join(home, 'run'), { recursive: true, mode: 0o700 });
  return home;
}

interface StartOptions {
  home: string;
  // The probe writes these stored texts into the page's storage before the page's own script.
  storageFile?: string;
  // How long the start runs on after its paint, so that the web view has written its storage.
  settleMs?: number;
}

// One start of `program` in `home`: the milliseconds from starting the process to the first
// cards' paint as the page reports it, and the marks of its start.
async function windowRound(program: string, display: string, { home, storageFile, settleMs = 0 }: StartOptions): Promise<WindowStart> {
  const env: Record<string, string> = {
    PATH: '/usr/local/bin:/usr/bin:/bin',
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_RUNTIME_DIR: join(home, 'run'),
    DISPLAY: display,
    NO_AT_BRIDGE: '1',
    GTK_USE_PORTAL: '0',
    GSETTINGS_BACKEND: 'memory',
    ASAN_OPTIONS: 'detect_leaks=0',
  };
  if (storageFile !== undefined) env.KB_PAGE_PROBE_STORAGE = storageFile;
  const started = Date.now();
  // A process group of its own, so the web view's helper processes end with the program.
  const child = spawn(program, [], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  const signal = (name: NodeJS.Signals) => {
    try {
      if (child.pid !== undefined) process.kill(-child.pid, name);
    } catch {
      // Already gone.
    }
  };
  const ended = new Promise<void>((done) => child.on('exit', () => done()));
  const endedWithin = (ms: number) => Promise.race([ended.then(() => true), new Promise<boolean>((wake) => setTimeout(() => wake(false), ms))]);
  try {
    const start = await new Promise<WindowStart>((done, failed) => {
      let out = '';
      let painted: number | null = null;
      const timer = setTimeout(() => failed(new Error(`the window drew no cards in 60 s:\n${out.slice(-2000)}`)), 60_000);
      const finish = () => {
        clearTimeout(timer);
        done({ ms: painted!, marks: startMarks(out, started, painted!) });
      };
      const read = (chunk: Buffer) => {
        out += chunk.toString();
        if (painted === null) {
          const line = /first cards painted at ([\d.]+)/.exec(out);
          if (!line) return;
          painted = Number(line[1]) - started;
          // The page's marks follow the paint at once; a start without them still counts.
          setTimeout(finish, 1_000);
        }
        if (/page marks \{.*\}/.test(out)) finish();
      };
      child.stdout.on('data', read);
      child.stderr.on('data', read);
      child.on('exit', (code) => {
        clearTimeout(timer);
        failed(new Error(`${program} ended with ${code} before drawing cards:\n${out.slice(-2000)}`));
      });
    });
    await new Promise((wake) => setTimeout(wake, settleMs));
    return start;
  } finally {
    signal('SIGTERM');
    if (!(await endedWithin(5_000))) {
      signal('SIGKILL');
      await endedWithin(5_000);
    }
    signal('SIGKILL');
    await new Promise((wake) => setTimeout(wake, 200));
  }
}

const removeHome = (home: string) => rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });

interface WindowStarts {
  program: WindowStart[];
  bare: WindowStart[];
}

// The program's window and the bare web view, one start of each a round, taking turns at going
// first so that a machine getting busier or quieter weighs on both alike. Each measured start is
// a returning user's: its home is a copy of one that a first start left (for the program, with
// the scheme registered and the cached catalog in the page's storage on disk).
async function measureWindow(cache: Record<string, string>): Promise<WindowStarts> {
  const entries = Object.fromEntries(
    Object.entries({ ...returningUser, ...cache }).map(([key, value]) => [
      key.split(SERVICE_ORIGIN).join(RELEASE_ORIGIN),
      value.split(SERVICE_ORIGIN).join(RELEASE_ORIGIN),
    ]),
  );
  const storageFile = join(mkdtempSync(join(tmpdir(), 'kb-page-storage-')), 'storage.json');
  writeFileSync(storageFile, JSON.stringify(entries));
  const display = await startDisplay();
  const templates = { program: freshHome(null), bare: freshHome(null) };
  try {
    await windowRound(windowProbe, display.name, { home: templates.program, storageFile, settleMs: 3_000 });
    if (bareWindow !== '') await windowRound(bareWindow, display.name, { home: templates.bare, settleMs: 3_000 });
    note('first starts done');
    const starts: WindowStarts = { program: [], bare: [] };
    for (let round = 0; round < rounds; round += 1) {
      const order: ('program' | 'bare')[] = round % 2 === 0 ? ['program', 'bare'] : ['bare', 'program'];
      for (const which of order) {
        if (which === 'bare' && bareWindow === '') continue;
        const home = freshHome(templates[which]);
        try {
          const start = await windowRound(which === 'program' ? windowProbe : bareWindow, display.name, { home });
          starts[which].push(start);
          note(`${which === 'program' ? 'real window' : 'bare web view'}: first cards after ${fixed(start.ms)} ms`);
        } finally {
          removeHome(home);
        }
      }
    }
    return starts;
  } finally {
    display.stop();
    removeHome(templates.program);
    removeHome(templates.bare);
    rmSync(dirname(storageFile), { recursive: true, force: true });
  }
}

// The window's start in its steps, as median marks from starting the process.
const windowSteps: [string, string][] = [
  ['main', 'main'],
  ['plug-ins-started', 'plug-ins'],
  ['display-opened', 'display opened'],
  ['web-process-asked', 'web process asked'],
  ['window-mapped', 'window mapped'],
  ['load-started', 'load started'],
  ['navigationStart', 'navigation'],
  ['documentStart', 'document start'],
  ['documentResponse', 'document'],
  ['load-committed', 'committed'],
  ['ready_interactive', 'parsed'],
  ['scriptRunning', 'script running'],
  ['renderStart', 'render start'],
  ['mounted', 'mounted'],
  ['cardInserted', 'card inserted'],
  ['domContentLoaded', 'content loaded'],
  ['cardFrame', 'card frame'],
  ['painted', 'painted'],
];

function windowBreakdown(starts: WindowStart[]): string {
  const cards = starts.map((s) => s.marks.cards).filter((v): v is number => v !== undefined);
  return [
    ...windowSteps.map(([key, label]) => {
      const values = starts.map((s) => s.marks[key]).filter((v): v is number => v !== undefined);
      return values.length > 0 ? `${label} ${Math.round(median(values))}` : '';
    }),
    cards.length > 0 ? `(${median(cards)} cards drawn)` : '',
  ]
    .filter((text) => text !== '')
    .join(', ');
}

function windowSummary(starts: WindowStarts): string[] {
  const program = starts.program.map((s) => s.ms);
  if (program.length === 0) return ['real window:        not measured (KB_WINDOW_PROBE names no program)'];
  const lines = [
    `real window:        first cards painted ${fixed(median(program))} ms median after the program's start, worst ${fixed(Math.max(...program))} ms (WebKitGTK under Xvfb, ${program.length} starts: ${program.map(fixed).join(' ')})`,
  ];
  const bare = starts.bare.map((s) => s.ms);
  if (bare.length === 0) {
    lines.push('bare web view:      not measured (KB_BARE_WINDOW names no program)');
  } else {
    const ratio = median(program) / median(bare);
    const perRound = program.map((ms, index) => (bare[index] ? ms / bare[index]! : NaN)).filter((r) => !Number.isNaN(r));
    lines.push(
      `bare web view:      one card painted ${fixed(median(bare))} ms median after its start, worst ${fixed(Math.max(...bare))} ms (${bare.length} starts: ${bare.map(fixed).join(' ')})`,
      `window / bare:      ${ratio.toFixed(2)}x  (goal at most 1.15x: ${ratio <= 1.15 ? 'met' : 'MISSED'}); per round ${perRound.map((r) => r.toFixed(2)).join(' ')}, their median ${median(perRound).toFixed(2)}x`,
      `                    bare web view, median marks (ms from its start): ${windowBreakdown(starts.bare)}`,
    );
  }
  lines.push(`                    real window, median marks (ms from its start): ${windowBreakdown(starts.program)}`);
  return lines;
}

const median = (values: number[]) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 === 1 ? sorted[middle]! : (sorted[middle - 1]! + sorted[middle]!) / 2;
};
const fixed = (n: number) => n.toFixed(1);

// Where the first cards' time goes, as medians of the rounds' marks (ms from the navigation).
function firstCardsBreakdown(results: Round[]): string {
  const mark = (pick: (f: FirstCards) => number | null) => {
    const values = results.map((r) => pick(r.firstCards)).filter((v): v is number => v !== null);
    return values.length > 0 ? fixed(median(values)) : '-';
  };
  return `                    median marks: script loaded ${mark((f) => f.scriptLoaded)}, cards inserted ${mark((f) => f.inserted)}, two frames later ${mark((f) => f.framed)}, painted ${mark((f) => f.painted)}, first catalog answer ${mark((f) => f.firstCatalogAnswer)}`;
}

// The first cards only (KB_BENCH_FIRST_ONLY=1).
function firstCardsSummary(results: Round[]): string {
  const first = results.map((r) => r.firstCardsMs);
  return [
    `Discover page, first cards only, ${viewport.width}x${viewport.height}, ${results.length} rounds`,
    `first cards drawn:  median ${fixed(median(first))} ms, worst ${fixed(Math.max(...first))} ms  (goal < 300 ms: ${median(first) < 300 ? 'met' : 'MISSED'})`,
    firstCardsBreakdown(results),
    `per round (first cards ms): ${first.map(fixed).join('  ')}`,
  ].join('\n');
}

function summary(rounds: Round[], windowStarts: WindowStarts): string {
  const results = rounds as (Round & { scroll: FrameStats })[];
  const first = results.map((r) => r.firstCardsMs);
  const frames = results.map((r) => r.scroll.longestFrameMs);
  // The paging control moving down when the next page arrives while the list is scrolled to its
  // end is the list growing; anything else that moves is a jump.
  const pagerOnly = (shift: FrameStats['shifts'][number]) => shift.sources.length > 0 && shift.sources.every((s) => s.startsWith('div.discover-pager '));
  const jumps = (r: Round) => r.scroll.shifts.filter((shift) => !pagerOnly(shift));
  const shiftWorst = Math.max(...results.map((r) => jumps(r).reduce((sum, shift) => sum + shift.value, 0)));
  const pagerMoves = results.reduce((n, r) => n + r.scroll.shifts.filter(pagerOnly).length, 0);
  const shrinks = results.reduce((n, r) => n + r.scroll.heightsDown.shrank, 0);
  const heightSpread = Math.max(...results.map((r) => r.scroll.heightsUp.max - r.scroll.heightsUp.min));
  const loadedAll = results.every((r) => r.scroll.loaded === LISTINGS);
  const fromCache = results.filter((r) => r.firstCards.firstCatalogAnswer === null || r.firstCards.inserted < r.firstCards.firstCatalogAnswer).length;
  const still = shiftWorst < 0.001 && shrinks === 0 && heightSpread < 1 && loadedAll;
  const lines = [
    `Discover page, ${LISTINGS} listings, ${viewport.width}x${viewport.height}, ${results.length} rounds`,
    `first cards drawn:  median ${fixed(median(first))} ms, worst ${fixed(Math.max(...first))} ms  (goal < 300 ms: ${median(first) < 300 ? 'met' : 'MISSED'}${Math.max(...first) < 300 ? '' : ', worst round over'})`,
    `                    cards in the document before any catalog answer in ${fromCache} of ${results.length} rounds; median start of the page ${fixed(median(results.map((r) => r.firstCards.mounted ?? 0)))} ms`,
    firstCardsBreakdown(results),
    `longest frame:      median ${fixed(median(frames))} ms, worst ${fixed(Math.max(...frames))} ms  (goal < 50 ms: ${median(frames) < 50 ? 'met' : 'MISSED'}${Math.max(...frames) < 50 ? '' : ', worst round over'})`,
    `layout jumps:       shift total worst ${shiftWorst.toFixed(4)}, list shrank ${shrinks} times, list height spread after loading ${fixed(heightSpread)} px, ${loadedAll ? 'all' : 'NOT all'} ${LISTINGS} loaded  (goal none: ${still ? 'met' : 'MISSED'})`,
    `                    the paging control was pushed down by an arriving page ${pagerMoves} times (scrolled to the end while it loaded)`,
    ...windowSummary(windowStarts),
    `per round (first cards ms / longest frame ms / frames over 50 ms / scroll s): ${results
      .map((r) => `${fixed(r.firstCardsMs)}/${fixed(r.scroll.longestFrameMs)}/${r.scroll.over50}/${r.scroll.seconds}`)
      .join('  ')}`,
  ];
  return lines.join('\n');
}

test('Discover page benchmark', { timeout: 60 * 60_000 }, async () => {
  const cache = await cachedCatalog();
  note('catalog cached');
  if (process.env.KB_BENCH_TRACE) {
    await traceRound(cache, process.env.KB_BENCH_TRACE);
    return;
  }
  const windowStarts = windowProbe === '' || firstCardsOnly ? { program: [], bare: [] } : await measureWindow(cache);
  if (process.env.KB_BENCH_WINDOW_ONLY === '1') {
    const text = windowSummary(windowStarts).join('\n');
    if (resultFile !== '') {
      writeFileSync(resultFile, `${text}\n`);
      writeFileSync(resultFile.replace(/\.txt$/, '') + '.json', `${JSON.stringify(windowStarts, null, 2)}\n`);
    } else console.log(text);
    return;
  }
  const results: Round[] = [];
  for (let round = 0; round < rounds; round += 1) results.push(await measureRound(cache));
  const text = firstCardsOnly ? firstCardsSummary(results) : summary(results, windowStarts);
  if (resultFile !== '') {
    mkdirSync(dirname(resultFile), { recursive: true });
    writeFileSync(resultFile, `${text}\n`);
    writeFileSync(resultFile.replace(/\.txt$/, '') + '.json', `${JSON.stringify({ rounds: results, window: windowStarts }, null, 2)}\n`);
  } else {
    console.log(text);
  }
});
