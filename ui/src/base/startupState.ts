// What the page knows of the records its acts depend on: the saved folders, the installation
// history and this run's first version-policy check. Each is loading until its first answer, then
// loaded or failed; an act that depends on one waits for it, or refuses with a sentence.
import { markRaw } from 'vue';

export type LoadState = 'loading' | 'loaded' | 'failed';
export type StartupPart = 'folders' | 'history' | 'policy';

interface Waiter {
  ready: (state: StartupState) => boolean;
  wake: () => void;
}

export interface StartupState {
  folders: LoadState;
  history: LoadState;
  // The first policy check of the run: an answer, or its failure within the request's time-out.
  policy: LoadState;
  waiters: Waiter[];
}

export function createStartupState(): StartupState {
  return { folders: 'loading', history: 'loading', policy: 'loading', waiters: markRaw([]) };
}

function settled(load: LoadState): boolean {
  return load !== 'loading';
}

export type FolderEdit = 'allowed' | 'loading' | 'failed';

// A folder edit builds the whole list it saves from the one in memory: only a loaded list may
// be edited.
export function folderEditState(state: Pick<StartupState, 'folders'>): FolderEdit {
  return state.folders === 'loaded' ? 'allowed' : state.folders;
}

// Whether the user is new (the first-install road) can be told once the folders and the history
// have answered, either way.
export function firstInstallKnown(state: Pick<StartupState, 'folders' | 'history'>): boolean {
  return settled(state.folders) && settled(state.history);
}

// Preparing and installing need the saved folders (a plan is made against them) and the policy's
// first word on whether installs are paused. A failed policy check keeps the policy the page
// had, so a service that is down holds up nothing; failed folders hold everything until a
// later load succeeds.
export function installWorkMayStart(state: Pick<StartupState, 'folders' | 'history' | 'policy'>): boolean {
  return state.folders === 'loaded' && settled(state.history) && settled(state.policy);
}

export function setStartupPart(state: StartupState, part: StartupPart, load: LoadState): void {
  state[part] = load;
  const waiting = state.waiters.splice(0);
  for (const waiter of waiting) {
    if (waiter.ready(state)) waiter.wake();
    else state.waiters.push(waiter);
  }
}

// The first policy check is settled once; later checks do not make the page wait again.
export function settleFirstPolicyCheck(state: StartupState, load: 'loaded' | 'failed'): void {
  if (state.policy === 'loading') setStartupPart(state, 'policy', load);
}

// Resolves once `ready` holds (at once when it already does).
export function whenStartup(state: StartupState, ready: (state: StartupState) => boolean): Promise<void> {
  if (ready(state)) return Promise.resolve();
  return new Promise((wake) => state.waiters.push({ ready, wake }));
}

// Whether a new item takes the first-install road (the install page leads through choosing a
// folder): null while that cannot be told yet. A returning user never takes it on a guess: with
// the folders unread there is no road to take, and without the history only a missing folder
// counts.
export function takesFirstInstallRoad(
  state: Pick<StartupState, 'folders' | 'history'>,
  facts: { noConnectedFolder: boolean; firstInstallExperience: boolean },
): boolean | null {
  if (!firstInstallKnown(state)) return null;
  if (state.folders !== 'loaded') return false;
  return facts.noConnectedFolder || (state.history === 'loaded' && facts.firstInstallExperience);
}
