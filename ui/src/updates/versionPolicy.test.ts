import { afterEach, describe, expect, it, vi } from 'vitest';
import { createAppState, type AppState } from '../shell/appState';
import { fetchCatalogManifest } from '../catalog/catalogClient';
import { webServiceOrigin } from '../base/webService';
import {
  applyUpdateProgress,
  checkVersionPolicy,
  dismissUpdateDialog,
  passesVersionGate,
  updateDialogTexts,
  updateProgressLine,
  updateRequired,
  type VersionPolicy,
} from './versionPolicy';

function appWith(policy: Partial<VersionPolicy> | null): AppState {
  const app = createAppState();
  app.shell.inDesktopWindow = true;
  app.versionPolicy.versionPolicy = policy ? { updateAvailable: true, latestVersion: '0.3.0', ...policy } : null;
  return app;
}

const now = Date.parse('2026-12-17T12:00:00Z');

describe('passesVersionGate', () => {
  it.each([
    { policy: null, scope: 'catalog-downloads', passes: true },
    { policy: { requirement: 'required', blockScope: 'catalog-downloads' }, scope: 'catalog-downloads', passes: false },
    { policy: { requirement: 'required', blockScope: 'catalog-downloads' }, scope: 'all-installs', passes: true },
    { policy: { requirement: 'required', blockScope: 'all-installs' }, scope: 'catalog-downloads', passes: false },
    { policy: { requirement: 'required', blockScope: 'all-installs' }, scope: 'all-installs', passes: false },
    { policy: { requirement: 'required' }, scope: 'catalog-downloads', passes: true },
    { policy: { requirement: 'optional', blockScope: 'all-installs' }, scope: 'all-installs', passes: true },
    { policy: { blockScope: 'all-installs', requiredAfter: '2026-12-17T11:59:59Z' }, scope: 'all-installs', passes: false },
    { policy: { blockScope: 'all-installs', requiredAfter: '2026-12-17T12:00:00Z' }, scope: 'all-installs', passes: false },
    { policy: { blockScope: 'all-installs', requiredAfter: '2026-12-17T12:00:01Z' }, scope: 'all-installs', passes: true },
    { policy: { blockScope: 'all-installs', requiredAfter: 'next tuesday' }, scope: 'all-installs', passes: true },
    { policy: { blockScope: 'all-installs', requiredAfter: '2020-01-01', updateAvailable: false }, scope: 'all-installs', passes: true },
  ] as const)('$scope with $policy -> $passes', ({ policy, scope, passes }) => {
    const app = appWith(policy);
    expect(passesVersionGate(app, scope, now)).toBe(passes);
    expect(app.versionPolicy.updateDialogOpen).toBe(!passes);
  });

  it('makes an update required from the moment requiredAfter has passed', () => {
    const app = appWith({ blockScope: 'catalog-downloads', requiredAfter: '2026-12-01' });
    expect(updateRequired(app)).toBe(false);
    passesVersionGate(app, 'all-installs', now);
    expect(updateRequired(app)).toBe(true);
  });
});

describe('an update made required by requiredAfter', () => {
  afterEach(() => vi.unstubAllGlobals());

  // The next policies say nothing of a requirement, or move the date to the future.
  it.each([
    { requiredAfter: undefined },
    { requiredAfter: '2099-01-01T00:00:00Z' },
    { requiredAfter: 'not a date', latestVersion: '0.3.1' },
  ])('stays required for the page when the next policy has $requiredAfter', async (next) => {
    const app = appWith({ blockScope: 'catalog-downloads', requiredAfter: '2026-12-01' });
    expect(passesVersionGate(app, 'catalog-downloads', now)).toBe(false);
    app.versionPolicy.updateDialogOpen = false;
    vi.stubGlobal('fetch', () =>
      Promise.resolve(
        new Response(JSON.stringify({ updateAvailable: true, latestVersion: '0.3.0', blockScope: 'catalog-downloads', ...next }), {
          status: 200,
        }),
      ),
    );
    await checkVersionPolicy(app);
    expect(updateRequired(app)).toBe(true);
    expect(app.versionPolicy.updateDialogOpen).toBe(true);
    expect(passesVersionGate(app, 'catalog-downloads', now)).toBe(false);
    dismissUpdateDialog(app);
    expect(app.versionPolicy.updateDismissed).toBe(false);
  });

  it('a policy without an update is not made required', async () => {
    const app = appWith({ requiredAfter: '2026-12-01' });
    passesVersionGate(app, 'all-installs', now);
    vi.stubGlobal('fetch', () => Promise.resolve(new Response(JSON.stringify({ updateAvailable: false, latestVersion: '0.3.0' }))));
    await checkVersionPolicy(app);
    expect(updateRequired(app)).toBe(false);
  });
});

describe('update progress', () => {
  it('follows the events into a percentage', () => {
    const tally = { total: 0, received: 0 };
    expect(applyUpdateProgress(tally, { event: 'Started', data: { contentLength: 1000 } })).toBe(0);
    expect(applyUpdateProgress(tally, { event: 'Progress', data: { chunkLength: 333 } })).toBe(33);
    expect(applyUpdateProgress(tally, { event: 'Progress', data: { chunkLength: 1000 } })).toBe(100);
    expect(applyUpdateProgress(tally, { event: 'Finished' })).toBe(100);
  });

  it('stays at 0 without a total until finished', () => {
    const tally = { total: 0, received: 0 };
    applyUpdateProgress(tally, { event: 'Started', data: { contentLength: null } });
    expect(applyUpdateProgress(tally, { event: 'Progress', data: { chunkLength: 5000 } })).toBe(0);
    expect(applyUpdateProgress(tally, { event: 'Finished' })).toBe(100);
    expect(updateProgressLine('', 0)).toBe('Preparing the update…');
    expect(updateProgressLine('Downloading the signed update…', 40)).toBe('Downloading the signed update… 40%');
  });
});

describe('update dialog texts', () => {
  it.each([
    {
      policy: { requirement: 'required', blockScope: 'all-installs' },
      texts: {
        closeLabel: 'Use local tools without updating',
        eyebrow: 'Security update required',
        text: 'Install this update before adding any new plugin files. Your existing library and local tools remain available.',
        secondary: 'Use local tools',
      },
    },
    {
      policy: { requirement: 'required', blockScope: 'catalog-downloads' },
      texts: {
        eyebrow: 'Security update required',
        text: 'Install this update before preparing more catalog downloads. Your existing library and local tools remain available.',
      },
    },
    {
      policy: {},
      texts: {
        closeLabel: 'Remind me later',
        eyebrow: 'Update available',
        text: 'A newer Kestrelbloom manager is ready. You can update now or continue and be reminded later.',
        secondary: 'Remind me later',
      },
    },
  ])('$policy', ({ policy, texts }) => {
    const all = updateDialogTexts({ updateAvailable: true, latestVersion: '0.3.0', ...policy }, false, true);
    expect(all).toMatchObject({ ...texts, title: 'Kestrelbloom 0.3.0', primary: 'Update and restart' });
  });

  it('names the primary action by state', () => {
    const policy = { updateAvailable: true, latestVersion: '1.0.0' };
    expect(updateDialogTexts(policy, true, true).primary).toBe('Updating…');
    expect(updateDialogTexts(policy, false, false).primary).toBe('Connect to update');
  });
});

describe('checkVersionPolicy', () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('gives up after 15 s and lets the next check run', async () => {
    vi.useFakeTimers();
    const requests: string[] = [];
    let answer: 'hang' | 'policy' = 'hang';
    vi.stubGlobal('fetch', (url: string, init: RequestInit) => {
      requests.push(url);
      if (answer === 'policy') {
        return Promise.resolve(new Response(JSON.stringify({ updateAvailable: false, latestVersion: '0.2.9' }), { status: 200 }));
      }
      return new Promise((_, reject) => {
        init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
      });
    });
    const app = appWith(null);
    app.versionPolicy.managerVersion = '0.2.9';

    const first = checkVersionPolicy(app);
    expect(app.versionPolicy.policyChecking).toBe(true);
    // A check while one runs is skipped.
    await checkVersionPolicy(app);
    expect(requests).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(14_999);
    expect(app.versionPolicy.policyChecking).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    await first;
    expect(app.versionPolicy.policyChecking).toBe(false);
    expect(app.versionPolicy.updateError).toBe('The update service did not answer in time.');

    answer = 'policy';
    await checkVersionPolicy(app, true);
    expect(requests).toHaveLength(2);
    expect(requests[1]).toBe(`${webServiceOrigin}/api/manager/version-policy?version=0.2.9`);
    expect(app.versionPolicy.updateStatus).toBe('Kestrelbloom is up to date.');
    expect(app.versionPolicy.updateError).toBe('');
  });

  it.each([
    { status: 503, body: '{}', error: 'Update service returned 503.' },
    { status: 200, body: 'not json', error: null },
  ])('keeps the old policy when the answer is $status', async ({ status, body, error }) => {
    vi.stubGlobal('fetch', () => Promise.resolve(new Response(body, { status })));
    const app = appWith({ latestVersion: '0.3.0' });
    const before = app.versionPolicy.versionPolicy;
    await checkVersionPolicy(app);
    expect(app.versionPolicy.versionPolicy).toEqual(before);
    expect(app.versionPolicy.policyChecking).toBe(false);
    if (error) expect(app.versionPolicy.updateError).toBe(error);
    else expect(app.versionPolicy.updateError).not.toBe('');
  });
});

describe('a manifest refused with 426', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('asks for the policy once, then raises the required-update dialog', async () => {
    const requests: string[] = [];
    vi.stubGlobal('fetch', (url: string) => {
      requests.push(url);
      if (url.includes('/manifest')) return Promise.resolve(new Response('', { status: 426 }));
      const policy = { updateAvailable: true, latestVersion: '0.3.0', requirement: 'required', blockScope: 'catalog-downloads' };
      return Promise.resolve(new Response(JSON.stringify(policy), { status: 200 }));
    });
    const app = appWith(null);
    await expect(fetchCatalogManifest(app, 'vintage-delay')).rejects.toThrow(
      'Update Kestrelbloom before installing this package.',
    );
    await vi.waitFor(() => expect(app.versionPolicy.updateDialogOpen).toBe(true));
    expect(requests.filter((url) => url.includes('/api/manager/version-policy'))).toHaveLength(1);
    expect(requests.filter((url) => url.includes('/manifest'))).toHaveLength(1);
    expect(updateRequired(app)).toBe(true);
    expect(passesVersionGate(app, 'catalog-downloads')).toBe(false);
    expect(passesVersionGate(app, 'all-installs')).toBe(true);
  });
});
