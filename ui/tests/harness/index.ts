// The browser harness: the built test page in headless Chromium, its bridge going to a real
// kestrelbloom-driver, the framework's operations from a script, the web-service stand-in and
// the package server. One call starts it all; see README.md.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { onTestFinished } from 'vitest';
import { BINDING, bridgeInitScript } from './bridgeScript';
import { Driver } from './driver';
import { Framework, type FrameworkScript } from './framework';
import { homeEnvironment, makeHome, removeHome, writeHomeFile, type HomeFolders } from './home';
import { nameHelperRoots } from './helperRoots';
import { holdMutationLock } from './lock';
import { PackageServer, type PackageRoute } from './packageServer';
import { SEED_PATH, servePage, type ChunkControl, type ChunkRule } from './pageServer';
import { artefactsDir, chromiumPath, driverPath, requireTestPage, testPageDir } from './paths';
import { SERVICE_HOST, testPolicy } from './policy';
import { ServiceStandIn, type ServiceScript } from './service';

export { fail, sequence, APP_VERSION, type FrameworkScript } from './framework';
export { HostError } from './driver';
export { defaultCatalog, listing, manifestFor, manyListings, type Listing } from './fixtures';
export { SERVICE_ORIGIN, programPolicy, testPolicy, scriptHashSources, sha256Source } from './policy';
export { testPageDir, artefactsDir, repoDir, helperDriver } from './paths';
export { seedInstalledPlugin, type SeededLibrary } from './seeds';
export { holdMutationLock, type HeldLock } from './lock';
export { makeZip, sha256Hex } from './zip';
export type { ServiceReply, ServiceRequest, ServiceRoute, ServiceScript, ServiceStandIn } from './service';
export type { PackageReply, PackageRequest, PackageRoute, PackageServer } from './packageServer';
export type { ChunkControl, ChunkRequest, ChunkRule } from './pageServer';

export interface HostCall {
  kind: 'host' | 'framework';
  cmd: string;
  args: unknown;
  settled: boolean;
  ok?: unknown;
  err?: string;
  at: number;
  settledAt?: number;
}

export interface SeedHome extends HomeFolders {
  // A host command run by the test's driver before the page starts (not in the host log).
  host<T = unknown>(cmd: string, args?: unknown): Promise<T>;
  // Writes a file under the app-data folder; objects become indented JSON.
  write(relativePath: string, content: string | Buffer | object): string;
}

export interface StartOptions {
  // Local storage of the page's origin before the page loads.
  storage?: Record<string, string>;
  service?: ServiceScript;
  framework?: FrameworkScript;
  // Seeds the private home before the page loads.
  home?: (home: SeedHome) => void | Promise<void>;
  // Files of the package server by path (served at https://packages.example.test/<path>).
  packages?: Record<string, PackageRoute>;
  // False: the page as an ordinary browser shows it, without the window's bridge or a driver.
  inWindow?: boolean;
  viewport?: { width: number; height: number };
  // More command-line arguments of the driver (--test-download-timeout-ms 2000, a link, ...).
  driverArgs?: string[];
  // More environment of the driver, made from the private home (ProgramFiles, say).
  driverEnv?: (home: HomeFolders) => Record<string, string>;
  // Another driver executable than KB_DRIVER's (one with the helper program beside it, say).
  driver?: string;
  // Scripts run in every document before the page's own, after the window's bridge.
  initScripts?: string[];
  // A second process holds the host's plug-in mutation lock from before the page loads until
  // `t.releaseLock()` (after the `home` seed, which still runs unlocked).
  holdLock?: boolean;
  // Host commands whose answers are held back from the page's load until `t.releaseAnswers(cmd)`.
  holdAnswers?: string[];
  // Lazy chunks of the page that fail, come late or wait for `t.chunks.release(name)`, by name.
  chunks?: Record<string, ChunkRule>;
  // The processor slowed this many times (Chromium's CPU throttling) from before the page loads.
  cpuThrottle?: number;
}

export interface ConsoleEntry {
  type: string;
  text: string;
}

export interface TestPage {
  page: Page;
  context: BrowserContext;
  origin: string; // where the test page is served
  policy: string; // the security policy header sent with it
  hostLog: HostCall[]; // every bridge call of the page, in call order
  service: ServiceStandIn;
  packages: PackageServer;
  framework: Framework;
  home: HomeFolders;
  console: ConsoleEntry[];
  pageErrors: string[];
  // Names of the host commands (not framework operations) in call order.
  hostCommands(): string[];
  waitForHostCall(cmd: string, options?: { count?: number; settled?: boolean; timeoutMs?: number }): Promise<HostCall>;
  // Waits until every bridge call has settled and none came for `quietMs`.
  waitForQuiet(quietMs?: number, timeoutMs?: number): Promise<void>;
  // A host command of the test itself, through the same driver (not in the host log).
  host<T = unknown>(cmd: string, args?: unknown): Promise<T>;
  // Delivers an event to the page's listeners of `event`, as the window does.
  emit(event: string, payload: unknown): Promise<void>;
  // A "deep-link://new-url" notification, as when a second start hands over a link.
  deliverLink(urls: string[]): Promise<void>;
  // Lets go of the lock that `holdLock` took (nothing when none is held).
  releaseLock(): Promise<void>;
  // From now on the host still runs `cmd` at once, but its answer reaches the page only at
  // `releaseAnswers(cmd)`, which hands over every answer held so far and stops holding.
  holdAnswers(cmd: string): void;
  releaseAnswers(cmd: string): void;
  // The page's lazy chunks: rules (`set`, `release`) and the requests made for them.
  chunks: ChunkControl;
  // A PNG of the page under ui/test-results/<name>.png; answers its path.
  screenshot(name: string): Promise<string>;
  close(): Promise<void>;
}

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-dev-shm-usage',
  // Only loopback: every other name fails to resolve.
  `--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1, EXCLUDE ${SERVICE_HOST}`,
];

const sleep = (ms: number) => new Promise((wake) => setTimeout(wake, ms));

export async function startPage(options: StartOptions = {}): Promise<TestPage> {
  requireTestPage();
  const inWindow = options.inWindow ?? true;
  const cleanups: Array<() => Promise<void> | void> = [];
  const problems: string[] = [];
  // A test that timed out while its page was still starting has already cleaned up: what the
  // start makes after that is closed at once, or a stand-in left listening would hold the
  // service port against every later test.
  let cleaned = false;
  const keep = (step: () => Promise<void> | void) => {
    if (!cleaned) {
      cleanups.push(step);
      return;
    }
    void Promise.resolve()
      .then(step)
      .catch(() => undefined);
    throw new Error('the test ended while its page was starting');
  };
  const cleanup = async () => {
    cleaned = true;
    for (const step of cleanups.reverse()) {
      try {
        await step();
      } catch {
        // the rest still closes
      }
    }
    cleanups.length = 0;
    // A sanitizer report of the host fails the test that drove it.
    const found = problems.splice(0);
    if (found.length > 0) throw new Error(found.join('\n'));
  };
  try {
    onTestFinished(() => cleanup());
  } catch {
    // outside a running test the caller closes the page itself
  }

  try {
    const home = makeHome();
    keep(() => {
      if (!process.env.KB_E2E_KEEP) removeHome(home);
    });
    const service = await ServiceStandIn.start(options.service);
    keep(() => service.close());
    const packages = await PackageServer.start(options.packages);
    keep(() => packages.close());
    const framework = new Framework(options.framework);

    let driver: Driver | undefined;
    if (inWindow) {
      const args = [...packages.driverArguments(), ...(options.driverArgs ?? [])];
      const env: Record<string, string> = { ...homeEnvironment(home), ...options.driverEnv?.(home) };
      const driverProgram = options.driver ?? driverPath();
      const roots = ['ProgramFiles', 'ProgramFiles(x86)'].flatMap((name) => (env[name] ? [env[name]] : []));
      keep(nameHelperRoots(driverProgram, roots));
      const started = new Driver(driverProgram, args, env, home.root);
      driver = started;
      keep(async () => {
        await started.close();
        if (/ERROR: \w+Sanitizer|runtime error:/.test(started.stderr))
          problems.push(`kestrelbloom-driver reported a fault:\n${started.stderr.slice(-8000)}`);
      });
    }
    const host = async <T>(cmd: string, args: unknown = {}): Promise<T> => {
      if (!driver) throw new Error('a page outside the window has no host');
      return driver.run<T>(cmd, args);
    };
    if (options.home) {
      await options.home({
        ...home,
        host,
        write: (relativePath, content) => writeHomeFile(home, join('data', 'com.kestrelbloom.manager', relativePath), content),
      });
    }

    const lock = options.holdLock ? await holdMutationLock(home.appData) : null;
    if (lock) keep(() => lock.release());

    const pageServer = await servePage(testPageDir, testPolicy(testPageDir), options.chunks);
    keep(() => pageServer.close());

    const profile = mkdtempSync(join(tmpdir(), 'kb-e2e-chromium-'));
    keep(() => rmSync(profile, { recursive: true, force: true }));
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath,
      headless: true,
      args: CHROMIUM_ARGS,
      viewport: options.viewport ?? { width: 1680, height: 900 },
      deviceScaleFactor: 1,
    });
    keep(() => context.close());

    const hostLog: HostCall[] = [];
    const heldAnswers = new Map<string, Array<() => void>>();
    for (const cmd of options.holdAnswers ?? []) heldAnswers.set(cmd, []);
    const holdAnswers = (cmd: string) => {
      if (!heldAnswers.has(cmd)) heldAnswers.set(cmd, []);
    };
    const releaseAnswers = (cmd: string) => {
      const waiting = heldAnswers.get(cmd) ?? [];
      heldAnswers.delete(cmd);
      for (const wake of waiting) wake();
    };
    keep(() => {
      for (const cmd of [...heldAnswers.keys()]) releaseAnswers(cmd);
    });
    if (inWindow && driver) {
      const activeDriver = driver;
      await context.exposeBinding(BINDING, async (_source, text: string) => {
        const message = JSON.parse(text) as { cmd: string; args?: unknown; bytes?: boolean };
        const args = (message.args ?? {}) as Record<string, unknown>;
        const entry: HostCall = {
          kind: message.cmd.startsWith('plugin:') ? 'framework' : 'host',
          cmd: message.cmd,
          args,
          settled: false,
          at: Date.now(),
        };
        hostLog.push(entry);
        const answer =
          entry.kind === 'framework'
            ? await framework.answer(message.cmd, args)
            : message.bytes
              ? { err: 'The test bridge carries no byte payloads.' }
              : await activeDriver.call(message.cmd, args);
        const holding = heldAnswers.get(message.cmd);
        if (holding) await new Promise<void>((wake) => holding.push(wake));
        Object.assign(entry, answer, { settled: true, settledAt: Date.now() });
        return JSON.stringify(answer);
      });
      await context.addInitScript(bridgeInitScript());
    }
    for (const script of options.initScripts ?? []) await context.addInitScript(script);

    const page = context.pages()[0] ?? (await context.newPage());
    const consoleEntries: ConsoleEntry[] = [];
    const pageErrors: string[] = [];
    page.on('console', (message) => consoleEntries.push({ type: message.type(), text: message.text() }));
    page.on('pageerror', (error) => pageErrors.push(String(error)));

    if (options.storage && Object.keys(options.storage).length > 0) {
      await page.goto(pageServer.origin + SEED_PATH);
      await page.evaluate((entries) => {
        for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
      }, options.storage);
      hostLog.length = 0;
    }
    if (options.cpuThrottle && options.cpuThrottle > 1) {
      const cdp = await context.newCDPSession(page);
      await cdp.send('Emulation.setCPUThrottlingRate', { rate: options.cpuThrottle });
    }
    await page.goto(`${pageServer.origin}/`);

    const waitForHostCall: TestPage['waitForHostCall'] = async (cmd, { count = 1, settled = true, timeoutMs = 15_000 } = {}) => {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const found = hostLog.filter((call) => call.cmd === cmd && (!settled || call.settled));
        if (found.length >= count) return found[count - 1]!;
        if (Date.now() > deadline) {
          const seen = hostLog.map((call) => call.cmd).join(', ');
          throw new Error(`no call ${count} of ${cmd} within ${timeoutMs} ms; calls so far: ${seen || 'none'}`);
        }
        await sleep(25);
      }
    };

    const emit = async (event: string, payload: unknown) => {
      const ids = framework.listeners.get(event) ?? [];
      await page.evaluate(
        ({ ids, event, payload }) => {
          const dispatch = (window as unknown as { __KB_DISPATCH_EVENT__?: (id: number, e: unknown) => void })
            .__KB_DISPATCH_EVENT__;
          for (const id of ids) dispatch?.(id, { event, payload });
        },
        { ids, event, payload },
      );
    };

    return {
      page,
      context,
      origin: pageServer.origin,
      policy: pageServer.policy,
      hostLog,
      service,
      packages,
      framework,
      home,
      console: consoleEntries,
      pageErrors,
      hostCommands: () => hostLog.filter((call) => call.kind === 'host').map((call) => call.cmd),
      waitForHostCall,
      async waitForQuiet(quietMs = 500, timeoutMs = 20_000) {
        const deadline = Date.now() + timeoutMs;
        let seen = -1;
        let since = Date.now();
        for (;;) {
          const pending = hostLog.some((call) => !call.settled);
          if (hostLog.length !== seen || pending) {
            seen = hostLog.length;
            since = Date.now();
          } else if (Date.now() - since >= quietMs) {
            return;
          }
          if (Date.now() > deadline) throw new Error(`the page's calls did not settle within ${timeoutMs} ms`);
          await sleep(25);
        }
      },
      host,
      emit,
      deliverLink: (urls) => emit('deep-link://new-url', urls),
      releaseLock: async () => {
        await lock?.release();
      },
      holdAnswers,
      releaseAnswers,
      chunks: pageServer.chunks,
      async screenshot(name) {
        const path = join(artefactsDir, `${name}.png`);
        mkdirSync(dirname(path), { recursive: true });
        await page.screenshot({ path });
        return path;
      },
      close: cleanup,
    };
  } catch (error) {
    await cleanup().catch(() => {});
    throw error;
  }
}
