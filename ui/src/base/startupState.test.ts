import { describe, expect, it } from 'vitest';
import {
  createStartupState,
  firstInstallKnown,
  folderEditState,
  installWorkMayStart,
  setStartupPart,
  settleFirstPolicyCheck,
  takesFirstInstallRoad,
  whenStartup,
  type LoadState,
} from './startupState';

const loads: LoadState[] = ['loading', 'loaded', 'failed'];
const every = loads.flatMap((folders) => loads.flatMap((history) => loads.map((policy) => ({ folders, history, policy }))));

describe('what the start-up state allows', () => {
  it.each(every)('folders $folders, history $history, policy $policy', (state) => {
    expect(folderEditState(state)).toBe(state.folders === 'loaded' ? 'allowed' : state.folders);
    expect(firstInstallKnown(state)).toBe(state.folders !== 'loading' && state.history !== 'loading');
    // A failed policy check holds up nothing; unread or failed folders hold up every plan.
    expect(installWorkMayStart(state)).toBe(state.folders === 'loaded' && state.history !== 'loading' && state.policy !== 'loading');
  });
});

describe('the first-install road', () => {
  const newUser = { noConnectedFolder: true, firstInstallExperience: true };
  const returning = { noConnectedFolder: false, firstInstallExperience: false };
  const returningWithoutFlag = { noConnectedFolder: false, firstInstallExperience: true };
  const returningWithoutFolder = { noConnectedFolder: true, firstInstallExperience: false };
  it.each<[LoadState, LoadState, typeof newUser, boolean | null]>([
    ['loading', 'loading', newUser, null],
    ['loaded', 'loading', newUser, null],
    ['loading', 'loaded', returning, null],
    ['loaded', 'loaded', newUser, true],
    ['loaded', 'loaded', returning, false],
    ['loaded', 'loaded', returningWithoutFlag, true],
    ['loaded', 'loaded', returningWithoutFolder, true],
    // Folders that could not be read are not "no folder".
    ['failed', 'loaded', newUser, false],
    // Without the history, only a missing folder makes the user new.
    ['loaded', 'failed', returningWithoutFlag, false],
    ['loaded', 'failed', returningWithoutFolder, true],
  ])('folders %s, history %s, %j: %s', (folders, history, facts, road) => {
    expect(takesFirstInstallRoad({ folders, history }, facts)).toBe(road);
  });
});

describe('waiting for the start-up', () => {
  it('wakes each waiter once its own condition holds, in the order they waited', async () => {
    const state = createStartupState();
    const woke: string[] = [];
    void whenStartup(state, firstInstallKnown).then(() => woke.push('road'));
    void whenStartup(state, installWorkMayStart).then(() => woke.push('runner'));
    setStartupPart(state, 'folders', 'loaded');
    setStartupPart(state, 'policy', 'failed');
    await Promise.resolve();
    expect(woke).toEqual([]);
    setStartupPart(state, 'history', 'failed');
    await new Promise((wake) => setTimeout(wake, 0));
    expect(woke).toEqual(['road', 'runner']);
    expect(state.waiters).toHaveLength(0);
    await whenStartup(state, installWorkMayStart);
  });

  it('settles the first policy check once: a later check does not change it', () => {
    const state = createStartupState();
    settleFirstPolicyCheck(state, 'failed');
    settleFirstPolicyCheck(state, 'loaded');
    expect(state.policy).toBe('failed');
  });
});
