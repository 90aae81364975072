import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createAppState } from '../shell/appState';
import {
  CatalogTransientError,
  fetchWithTimeout,
  fetchWithVersionHeader,
  postJsonWithTimeout,
  managerVersionHeader,
  webServiceOrigin,
  catalogBusyMessage,
  catalogOfflineMessage,
  catalogSlowMessage,
  pageSessionId,
  resolveServiceUrl,
  runWithCatalogRetry,
  serviceUrl,
  trimOrigin,
  withResolvedImage,
} from './webService';

// One scripted answer per attempt.
type Answer =
  | { status: number; body?: string; headers?: Record<string, string> }
  | 'network-error'
  | 'hang'
  | { stalledBodyStatus: number }
  | 'other-error';

interface Run {
  attempts: { at: number; timeoutFiredAt?: number }[];
  outcome: { value?: unknown; error?: unknown };
  settledAt: number;
}

class OtherFailure extends Error {}

// Headers and the start of a body, then nothing until the signal aborts it, as a fetch's body does.
function stalledAnswer(status: number, signal: AbortSignal | null | undefined): Response {
  const body = new ReadableStream<Uint8Array>({
    start(controller) {
      controller.enqueue(new TextEncoder().encode('{"plugins":['));
      signal?.addEventListener('abort', () => controller.error(new DOMException('The operation was aborted.', 'AbortError')));
    },
  });
  return new Response(body, { status, headers: { 'content-type': 'application/json' } });
}

async function runScripted(
  answers: Answer[],
  options: { online?: () => boolean; timeouts?: number[]; retryDelay?: number } = {},
): Promise<Run> {
  const started = Date.now();
  const attempts: Run['attempts'] = [];
  const request = (signal: AbortSignal): Promise<Response> => {
    const record: Run['attempts'][number] = { at: Date.now() - started };
    attempts.push(record);
    signal.addEventListener('abort', () => {
      record.timeoutFiredAt = Date.now() - started;
    });
    const answer = answers[attempts.length - 1] ?? 'hang';
    if (answer === 'network-error') return Promise.reject(new TypeError('Failed to fetch'));
    if (answer === 'other-error') return Promise.reject(new OtherFailure('request function broke'));
    if (answer === 'hang') {
      // A fetch rejects with its abort error once the signal fires.
      return new Promise((_resolve, reject) => {
        signal.addEventListener('abort', () => reject(new DOMException('The operation was aborted.', 'AbortError')));
      });
    }
    if ('stalledBodyStatus' in answer) return Promise.resolve(stalledAnswer(answer.stalledBodyStatus, signal));
    return Promise.resolve(new Response(answer.body ?? null, { status: answer.status, headers: answer.headers }));
  };
  const outcome: Run['outcome'] = {};
  const settled = runWithCatalogRetry(request, (response) => `described ${response.status}`, options).then(
    (value) => {
      outcome.value = value;
    },
    (error: unknown) => {
      outcome.error = error;
    },
  );
  await vi.runAllTimersAsync();
  await settled;
  return { attempts, outcome, settledAt: Date.now() - started };
}

describe('runWithCatalogRetry', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  const transient = (message: string) => ({ kind: 'transient' as const, message });
  const plain = (message: string) => ({ kind: 'error' as const, message });

  const cases: {
    name: string;
    answers: Answer[];
    online?: boolean;
    attemptsAt: number[];
    result: { kind: 'value'; value: unknown } | { kind: 'transient' | 'error'; message: string } | { kind: 'rethrown' };
  }[] = [
    { name: 'success on the first attempt', answers: [{ status: 200, body: '{"a":1}' }], attemptsAt: [0], result: { kind: 'value' as const, value: { a: 1 } } },
    {
      name: 'offline before the first attempt makes no request',
      answers: [],
      online: false,
      attemptsAt: [],
      result: transient(catalogOfflineMessage),
    },
    { name: '429 stops at once', answers: [{ status: 429 }], attemptsAt: [0], result: transient(catalogBusyMessage) },
    {
      name: '429 with retry-after stops at once',
      answers: [{ status: 429, headers: { 'retry-after': '120' } }],
      attemptsAt: [0],
      result: transient(catalogBusyMessage),
    },
    ...[408, 500, 502, 503, 504].map((status) => ({
      name: `${status} with retry-after stops at once`,
      answers: [{ status, headers: { 'retry-after': '0' } }] as Answer[],
      attemptsAt: [0],
      result: transient(catalogBusyMessage),
    })),
    ...[408, 500, 502, 503, 504].map((status) => ({
      name: `${status} without retry-after twice ends slow`,
      answers: [{ status }, { status }] as Answer[],
      attemptsAt: [0, 750],
      result: transient(catalogSlowMessage),
    })),
    {
      name: '503 then success returns the second body',
      answers: [{ status: 503 }, { status: 200, body: '[1,2]' }],
      attemptsAt: [0, 750],
      result: { kind: 'value' as const, value: [1, 2] },
    },
    ...[400, 401, 403, 404, 410, 426, 501].map((status) => ({
      name: `${status} is not retried and is described by the caller`,
      answers: [{ status }] as Answer[],
      attemptsAt: [0],
      result: plain(`described ${status}`),
    })),
    {
      name: 'a network error is retried',
      answers: ['network-error', { status: 200, body: '"ok"' }],
      attemptsAt: [0, 750],
      result: { kind: 'value' as const, value: 'ok' },
    },
    {
      name: 'two network errors end slow',
      answers: ['network-error', 'network-error'],
      attemptsAt: [0, 750],
      result: transient(catalogSlowMessage),
    },
    {
      name: 'a time-out is retried after the pause with the longer time-out',
      answers: ['hang', { status: 200, body: 'true' }],
      attemptsAt: [0, 15_750],
      result: { kind: 'value' as const, value: true },
    },
    {
      name: 'two time-outs end slow after 15 s, the pause and 25 s',
      answers: ['hang', 'hang'],
      attemptsAt: [0, 15_750],
      result: transient(catalogSlowMessage),
    },
    {
      name: 'a body that stalls after its headers is a time-out and is retried',
      answers: [{ stalledBodyStatus: 200 }, { status: 200, body: 'true' }],
      attemptsAt: [0, 15_750],
      result: { kind: 'value' as const, value: true },
    },
    {
      name: 'two stalled bodies end slow after 15 s, the pause and 25 s',
      answers: [{ stalledBodyStatus: 200 }, { stalledBodyStatus: 200 }],
      attemptsAt: [0, 15_750],
      result: transient(catalogSlowMessage),
    },
    {
      name: 'a described status whose body stalls is a time-out, not a hang',
      answers: [{ stalledBodyStatus: 410 }, { status: 404 }],
      attemptsAt: [0, 15_750],
      result: plain('described 404'),
    },
    {
      name: 'a 429 whose body stalls stops at once: its body is never waited for',
      answers: [{ stalledBodyStatus: 429 }],
      attemptsAt: [0],
      result: transient(catalogBusyMessage),
    },
    {
      name: 'a successful answer that is not JSON fails with the parse error, not retried',
      answers: [{ status: 200, body: '<html>' }],
      attemptsAt: [0],
      result: { kind: 'rethrown' as const },
    },
    {
      name: 'another exception of the request function is passed on',
      answers: ['other-error'],
      attemptsAt: [0],
      result: { kind: 'rethrown' as const },
    },
  ];

  it.each(cases)('$name', async ({ answers, online, attemptsAt, result }) => {
    const run = await runScripted(answers, { online: () => online ?? true });
    expect(run.attempts.map((attempt) => attempt.at)).toEqual(attemptsAt);
    if (result.kind === 'value') {
      expect(run.outcome.error).toBeUndefined();
      expect(run.outcome.value).toEqual(result.value);
    } else if (result.kind === 'rethrown') {
      expect(run.outcome.error).toBeInstanceOf(Error);
      expect(run.outcome.error).not.toBeInstanceOf(CatalogTransientError);
      if (answers[0] === 'other-error') expect(run.outcome.error).toBeInstanceOf(OtherFailure);
      else expect(run.outcome.error).toBeInstanceOf(SyntaxError);
    } else {
      const error = run.outcome.error as Error;
      expect(error).toBeInstanceOf(Error);
      expect(error instanceof CatalogTransientError).toBe(result.kind === 'transient');
      expect(error.message).toBe(result.message);
    }
  });

  it('aborts each attempt at its own time-out', async () => {
    const run = await runScripted(['hang', 'hang']);
    expect(run.attempts).toEqual([
      { at: 0, timeoutFiredAt: 15_000 },
      { at: 15_750, timeoutFiredAt: 40_750 },
    ]);
    expect(run.settledAt).toBe(40_750);
  });

  it('ends a request that ignores its signal at the time-out', async () => {
    let calls = 0;
    const settled = runWithCatalogRetry(
      () => {
        calls += 1;
        return new Promise<Response>(() => undefined);
      },
      () => 'unused',
      { timeouts: [1_000, 2_000], retryDelay: 10 },
    ).catch((error: unknown) => error);
    await vi.runAllTimersAsync();
    expect(await settled).toEqual(new CatalogTransientError(catalogSlowMessage));
    expect(calls).toBe(2);
  });

  it('going offline during a failed attempt stops without the pause and says offline', async () => {
    let online = true;
    const answers: Answer[] = ['network-error', { status: 200, body: '1' }];
    const runPromise = runScripted(answers, {
      online: () => {
        const now = online;
        online = false;
        return now;
      },
    });
    const run = await runPromise;
    expect(run.attempts.map((attempt) => attempt.at)).toEqual([0]);
    expect((run.outcome.error as Error).message).toBe(catalogOfflineMessage);
  });

  it('follows the given time-outs and pause', async () => {
    const run = await runScripted(['hang', 'hang', 'hang'], { timeouts: [100, 200, 300], retryDelay: 5 });
    expect(run.attempts.map((attempt) => [attempt.at, attempt.timeoutFiredAt])).toEqual([
      [0, 100],
      [105, 305],
      [310, 610],
    ]);
  });
});

describe('requests with a time-out', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  type Send = (timeoutMs: number) => Promise<Response>;
  const senders: [string, Send][] = [
    ['fetchWithTimeout', (timeoutMs) => fetchWithTimeout('/api/v2/discovery/popular', timeoutMs)],
    ['postJsonWithTimeout', (timeoutMs) => postJsonWithTimeout('/api/promotions/events', { a: 1 }, timeoutMs)],
  ];

  async function settle(send: Send, timeoutMs: number) {
    const started = Date.now();
    const outcome = send(timeoutMs).then(
      async (response) => ({ at: Date.now() - started, status: response.status, text: await response.text() }),
      (error: unknown) => ({ at: Date.now() - started, error: (error as Error).name }),
    );
    await vi.runAllTimersAsync();
    return outcome;
  }

  it.each(senders)('%s: a body that stalls after its headers ends at the time-out', async (_name, send) => {
    vi.stubGlobal('fetch', (_url: string, init: RequestInit) => Promise.resolve(stalledAnswer(200, init.signal)));
    expect(await settle(send, 1_500)).toEqual({ at: 1_500, error: 'AbortError' });
  });

  it.each(senders)('%s: a whole answer comes back readable, status and headers kept', async (_name, send) => {
    vi.stubGlobal('fetch', () => Promise.resolve(new Response('{"ok":true}', { status: 201, headers: { etag: '"x"' } })));
    const response = await send(1_000);
    expect([response.status, response.headers.get('etag'), await response.json()]).toEqual([201, '"x"', { ok: true }]);
  });

  it('answers without a body (304, 204) come back as they are', async () => {
    for (const status of [204, 304]) {
      vi.stubGlobal('fetch', () => Promise.resolve(new Response(null, { status })));
      const response = await fetchWithTimeout('/api/manager/catalog', 1_000);
      expect([response.status, await response.text()]).toEqual([status, '']);
    }
  });
});

describe('resolveServiceUrl', () => {
  it.each([
    ['/images/a.png', 'https://kestrelbloom.app', 'https://kestrelbloom.app/images/a.png'],
    ['images/a.png', 'https://kestrelbloom.app', 'https://kestrelbloom.app/images/a.png'],
    ['images/a.png', 'https://kestrelbloom.app/', 'https://kestrelbloom.app/images/a.png'],
    ['/images/a b.png', 'https://kestrelbloom.app', 'https://kestrelbloom.app/images/a%20b.png'],
    ['https://cdn.example.com/x.png', 'https://kestrelbloom.app', 'https://cdn.example.com/x.png'],
    ['//cdn.example.com/x.png', 'https://kestrelbloom.app', 'https://cdn.example.com/x.png'],
    ['data:image/png;base64,AAAA', 'https://kestrelbloom.app', 'data:image/png;base64,AAAA'],
    ['?v=2', 'http://127.0.0.1:3000', 'http://127.0.0.1:3000/?v=2'],
    ['http://[bad', 'https://kestrelbloom.app', 'http://[bad'],
    ['/x.png', 'not an origin', '/x.png'],
  ])('%s against %s', (value, origin, expected) => {
    expect(resolveServiceUrl(value, origin)).toBe(expected);
  });
});

describe('service URLs', () => {
  it.each([
    ['https://kestrelbloom.app', 'https://kestrelbloom.app/api/manager/catalog'],
    ['https://kestrelbloom.app/', 'https://kestrelbloom.app/api/manager/catalog'],
  ])('an origin of %s joins to one slash', (origin, expected) => {
    expect(serviceUrl('/api/manager/catalog', origin)).toBe(expected);
    expect(trimOrigin(origin)).toBe('https://kestrelbloom.app');
  });

  it('makes one random session id per page load', () => {
    expect(pageSessionId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
});

describe('fetchWithVersionHeader', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  async function fetchManifest(status: number) {
    const seen: { url: string; headers: Headers; cache: RequestCache | undefined }[] = [];
    vi.stubGlobal('fetch', (url: string, init: RequestInit) => {
      seen.push({ url, headers: new Headers(init.headers), cache: init.cache });
      return Promise.resolve(new Response('{}', { status }));
    });
    const app = createAppState();
    app.versionPolicy.managerVersion = '0.2.9';
    const response = await fetchWithVersionHeader(app, '/api/catalog/x/manifest', {
      cache: 'no-store',
      headers: { accept: 'application/json', [managerVersionHeader]: 'stale' },
    });
    await new Promise((resolve) => setTimeout(resolve, 0));
    return { app, response, seen };
  }

  it('sends the manager version with the caller headers and options', async () => {
    const { app, response, seen } = await fetchManifest(200);
    expect(response.status).toBe(200);
    expect(seen).toHaveLength(1);
    expect(seen[0]?.url).toBe(`${webServiceOrigin}/api/catalog/x/manifest`);
    expect(seen[0]?.headers.get(managerVersionHeader)).toBe('0.2.9');
    expect(seen[0]?.headers.get('accept')).toBe('application/json');
    expect(seen[0]?.cache).toBe('no-store');
    expect(app.versionPolicy.updateDialogOpen).toBe(false);
  });

  it('answers 426 unchanged and offers the update once the policy check settles', async () => {
    const { app, response } = await fetchManifest(426);
    expect(response.status).toBe(426);
    await vi.waitFor(() => expect(app.versionPolicy.updateDialogOpen).toBe(true));
  });
});

describe('withResolvedImage', () => {
  type Listing = { id: string; image?: { url?: unknown; alt?: string } | null };
  it.each<[Listing, Listing]>([
    [{ id: 'a', image: { url: '/img/a.png', alt: 'A' } }, { id: 'a', image: { url: 'http://x.test/img/a.png', alt: 'A' } }],
    [{ id: 'b', image: null }, { id: 'b', image: null }],
    [{ id: 'c' }, { id: 'c' }],
    [{ id: 'd', image: { url: 7 } }, { id: 'd', image: { url: 7 } }],
  ])('%j', (listing, expected) => {
    expect(withResolvedImage(listing, 'http://x.test/')).toEqual(expected);
  });
});
