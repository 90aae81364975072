// Keeping the manager current: the service's version policy for this version, the gate that
// new work asks before it starts, and the signed self-update through the framework's updater.
import type { AppState } from '../shell/appState';
import { checkForUpdate, downloadAndInstallUpdate, failureText, restartApp, type UpdateProgressEvent } from '../base/bridge';
import { defaultRequestTimeoutMs, fetchWithTimeout, serviceEndpoints } from '../base/webService';
import { settleFirstPolicyCheck, whenStartup } from '../base/startupState';

export type BlockScope = 'all-installs' | 'catalog-downloads';

export interface VersionPolicy {
  updateAvailable: boolean;
  latestVersion: string;
  notes?: string;
  requirement?: string;
  requiredAfter?: string;
  blockScope?: string;
  manualDownloadUrl?: string;
  [key: string]: unknown;
}

export interface VersionPolicyState {
  managerVersion: string;
  versionPolicy: VersionPolicy | null;
  policyChecking: boolean;
  updateDialogOpen: boolean;
  updateDismissed: boolean;
  updateInstalling: boolean;
  updateProgress: number;
  updateStatus: string;
  updateError: string;
  // A passed `requiredAfter` made the update required: later policies keep it so.
  requiredForPage: boolean;
}

export const initialManagerVersion = '0.1.0';

export function createVersionPolicyState(): VersionPolicyState {
  return {
    managerVersion: initialManagerVersion,
    versionPolicy: null,
    policyChecking: false,
    updateDialogOpen: false,
    updateDismissed: false,
    updateInstalling: false,
    updateProgress: 0,
    updateStatus: '',
    updateError: '',
    requiredForPage: false,
  };
}

export const policyTexts = {
  upToDate: 'Kestrelbloom is up to date.',
  checkFailed: 'Could not check for updates.',
  checkTimedOut: 'The update service did not answer in time.',
  checking: 'Checking the signed update…',
  downloading: 'Downloading the signed update…',
  verified: 'Update verified. Restarting Kestrelbloom…',
  notPublished: 'The published update is not available yet. Try again shortly.',
  installFailed: 'The update could not be installed.',
} as const;

// --- Derived flags -----------------------------------------------------------------------

export function updateAvailable(app: AppState): boolean {
  return app.versionPolicy.versionPolicy?.updateAvailable === true;
}

export function updateRequired(app: AppState): boolean {
  return app.versionPolicy.versionPolicy?.requirement === 'required';
}

export function catalogDownloadsBlocked(app: AppState): boolean {
  const scope = app.versionPolicy.versionPolicy?.blockScope;
  return updateRequired(app) && (scope === 'catalog-downloads' || scope === 'all-installs');
}

export function allInstallsBlocked(app: AppState): boolean {
  return updateRequired(app) && app.versionPolicy.versionPolicy?.blockScope === 'all-installs';
}

// --- The policy request ---------------------------------------------------------------------

export function versionPolicyPath(managerVersion: string): string {
  return `${serviceEndpoints.versionPolicy.path}?version=${encodeURIComponent(managerVersion)}`;
}

// The service's answer; a body that is not a policy object fails the check.
export function parseVersionPolicy(body: unknown): VersionPolicy {
  if (typeof body !== 'object' || body === null || Array.isArray(body)) {
    throw new Error('The update service sent an unreadable policy.');
  }
  const policy = body as Record<string, unknown>;
  return {
    ...policy,
    updateAvailable: policy.updateAvailable === true,
    latestVersion: typeof policy.latestVersion === 'string' ? policy.latestVersion : '',
  } as VersionPolicy;
}

function webViewOnline(): boolean {
  return typeof navigator === 'undefined' ? true : navigator.onLine;
}

function isAbort(error: unknown): boolean {
  return error instanceof DOMException && error.name === 'AbortError';
}

// One policy request. Skipped outside the window, while another runs and while offline. The
// request gives up after the usual time-out, and the busy flag goes whatever the outcome, so
// one hung request never stops later checks.
// The first check of the run settles the gate's wait: answered, failed or, offline, not asked.
export async function checkVersionPolicy(app: AppState, manual = false): Promise<void> {
  const state = app.versionPolicy;
  if (!app.shell.inDesktopWindow || state.policyChecking) return;
  if (!webViewOnline()) {
    settleFirstPolicyCheck(app.startup, 'failed');
    return;
  }
  state.policyChecking = true;
  state.updateError = '';
  let answered = false;
  try {
    const response = await fetchWithTimeout(versionPolicyPath(state.managerVersion), defaultRequestTimeoutMs, {
      cache: 'no-store',
    });
    if (!response.ok) throw new Error(`Update service returned ${response.status}.`);
    const policy = parseVersionPolicy(await response.json());
    if (state.requiredForPage && policy.updateAvailable) policy.requirement = 'required';
    state.versionPolicy = policy;
    answered = true;
    if (policy.updateAvailable && (!state.updateDismissed || updateRequired(app))) {
      state.updateDialogOpen = true;
    } else if (manual) {
      // A manual check while an optional update is dismissed shows it again.
      if (policy.updateAvailable) openUpdateDialog(app);
      else state.updateStatus = policyTexts.upToDate;
    }
  } catch (error) {
    state.updateError = isAbort(error) ? policyTexts.checkTimedOut : failureText(error) || policyTexts.checkFailed;
  } finally {
    state.policyChecking = false;
    settleFirstPolicyCheck(app.startup, answered ? 'loaded' : 'failed');
  }
}

// The gate for work that starts without a click in this moment (a restored queue, a link): it
// waits for the run's first policy check, which ends within the request's time-out.
export async function passesVersionGateOnceChecked(app: AppState, scope: BlockScope): Promise<boolean> {
  await whenStartup(app.startup, (startup) => startup.policy !== 'loading');
  return passesVersionGate(app, scope);
}

// --- The gate ---------------------------------------------------------------------------------

// True when work of the scope may start; false, with the update dialog raised, when the
// policy blocks it. A passed `requiredAfter` makes an available update required from now on.
export function passesVersionGate(app: AppState, scope: BlockScope, now: number = Date.now()): boolean {
  const policy = app.versionPolicy.versionPolicy;
  if (policy?.updateAvailable && typeof policy.requiredAfter === 'string') {
    const due = Date.parse(policy.requiredAfter);
    if (!Number.isNaN(due) && due <= now) {
      policy.requirement = 'required';
      app.versionPolicy.requiredForPage = true;
    }
  }
  const blocked = scope === 'all-installs' ? allInstallsBlocked(app) : catalogDownloadsBlocked(app);
  if (!blocked) return true;
  openUpdateDialog(app);
  return false;
}

// The service refused this manager's version (426): the policy is asked again, then the
// update is offered.
export function recheckAndOfferUpdate(app: AppState): void {
  void checkVersionPolicy(app)
    .catch(() => undefined)
    .then(() => openUpdateDialog(app));
}

export function openUpdateDialog(app: AppState): void {
  app.versionPolicy.updateDismissed = false;
  app.versionPolicy.updateDialogOpen = true;
}

export function dismissUpdateDialog(app: AppState): void {
  if (!updateRequired(app)) app.versionPolicy.updateDismissed = true;
  app.versionPolicy.updateDialogOpen = false;
}

// --- The update itself -------------------------------------------------------------------

export interface DownloadTally {
  total: number;
  received: number;
}

// Applies one progress event; answers the percent to show, or null to keep the current one.
export function applyUpdateProgress(tally: DownloadTally, event: UpdateProgressEvent): number | null {
  switch (event.event) {
    case 'Started':
      tally.total = typeof event.data?.contentLength === 'number' ? event.data.contentLength : 0;
      tally.received = 0;
      return 0;
    case 'Progress':
      tally.received += event.data.chunkLength;
      return tally.total > 0 ? Math.min(100, Math.round((tally.received * 100) / tally.total)) : 0;
    case 'Finished':
      return 100;
  }
}

export async function installManagerUpdate(app: AppState): Promise<void> {
  const state = app.versionPolicy;
  if (!updateAvailable(app) || state.updateInstalling) return;
  state.updateInstalling = true;
  state.updateProgress = 0;
  state.updateError = '';
  state.updateStatus = policyTexts.checking;
  try {
    const update = await checkForUpdate();
    if (!update) throw new Error(policyTexts.notPublished);
    const tally: DownloadTally = { total: 0, received: 0 };
    await downloadAndInstallUpdate(update, (event) => {
      const percent = applyUpdateProgress(tally, event);
      if (percent !== null) state.updateProgress = percent;
      if (event.event === 'Started') state.updateStatus = policyTexts.downloading;
      if (event.event === 'Finished') state.updateStatus = policyTexts.verified;
    });
    state.updateProgress = 100;
    state.updateStatus = policyTexts.verified;
    await restartApp();
  } catch (error) {
    state.updateError = failureText(error) || policyTexts.installFailed;
    state.updateStatus = '';
    state.updateInstalling = false;
  }
}

// --- What the dialog says ----------------------------------------------------------------

export interface UpdateDialogTexts {
  closeLabel: string;
  eyebrow: string;
  title: string;
  text: string;
  secondary: string;
  primary: string;
}

export function updateDialogTexts(
  policy: VersionPolicy,
  installing: boolean,
  online: boolean,
): UpdateDialogTexts {
  const required = policy.requirement === 'required';
  let text = 'A newer Kestrelbloom manager is ready. You can update now or continue and be reminded later.';
  if (required) {
    text =
      policy.blockScope === 'all-installs'
        ? 'Install this update before adding any new plugin files. Your existing library and local tools remain available.'
        : 'Install this update before preparing more catalog downloads. Your existing library and local tools remain available.';
  }
  return {
    closeLabel: required ? 'Use local tools without updating' : 'Remind me later',
    eyebrow: required ? 'Security update required' : 'Update available',
    title: `Kestrelbloom ${policy.latestVersion}`,
    text,
    secondary: required ? 'Use local tools' : 'Remind me later',
    primary: installing ? 'Updating…' : online ? 'Update and restart' : 'Connect to update',
  };
}

// The progress line under the bar while installing.
export function updateProgressLine(status: string, progress: number): string {
  const line = status || 'Preparing the update…';
  return progress !== 0 ? `${line} ${progress}%` : line;
}
