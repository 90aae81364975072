// @vitest-environment happy-dom
// The administrator-helper client: ids, operations, messages, and the wait for a result with a
// scripted window bridge standing in for the host.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { reactive } from 'vue';
import { createAppState, type AppState } from '../shell/appState';
import type { DesktopBridge } from '../base/bridge';
import {
  announcePendingElevatedInstall,
  awaitElevatedOperation,
  buildHelperOperation,
  elevatedTexts,
  errorText,
  helperIdProblem,
  helperOperationForQueueItem,
  pendingElevatedNotice,
  runElevatedInstall,
  type ElevatedHelperResult,
  type HelperQueueItemFields,
} from './elevatedClient';
import { storageKeys } from '../base/storageKeys';

const plan = {
  source_root: '/data/staging/extracted/abc',
  destination_root: '/plugins/VST3',
  files: [
    { relative_path: 'Echo.vst3/Contents/x86_64-win/Echo.vst3' },
    { relative_path: 'Echo.vst3/Contents/Resources/preset.txt' },
  ],
};

describe('errorText', () => {
  it.each([
    ['ELEVATION_REQUIRED: Choose another folder.', 'Choose another folder.'],
    ['elevation_required:   Choose another folder.', 'Choose another folder.'],
    ['Copy failed. ELEVATION_REQUIRED: stays in the middle.', 'Copy failed. ELEVATION_REQUIRED: stays in the middle.'],
    ['Plain sentence.', 'Plain sentence.'],
  ])('%j shows as %j', (input, shown) => {
    expect(errorText(input)).toBe(shown);
    expect(errorText(new Error(input))).toBe(shown);
  });
});

describe('helper operations', () => {
  const item = (fields: Partial<HelperQueueItemFields>): HelperQueueItemFields => ({
    id: 'Echo-Delay-1700000000000',
    plugin: { id: 'echo-delay', name: 'Echo Delay', formats: ['VST3'] },
    plan,
    ...fields,
  });

  it('builds one target from the plan, files in plan order, with the item id in lower case', () => {
    expect(helperOperationForQueueItem(item({}), 'skip')).toEqual({
      operationId: 'echo-delay-1700000000000',
      pluginId: 'echo-delay',
      pluginName: 'Echo Delay',
      conflictPolicy: 'skip',
      targets: [
        {
          format: 'VST3',
          sourceRoot: plan.source_root,
          destinationRoot: plan.destination_root,
          relativeFiles: ['Echo.vst3/Contents/x86_64-win/Echo.vst3', 'Echo.vst3/Contents/Resources/preset.txt'],
        },
      ],
    });
  });

  it.each<[string, Partial<HelperQueueItemFields>, string | null]>([
    ['destination format first', { destinationFormat: 'clap', version: { recipe: { destinationFormat: 'VST2' } } }, 'CLAP'],
    ['then the recipe format', { version: { recipe: { destinationFormat: 'vst2' } } }, 'VST2'],
    ['then the plug-in format', {}, 'VST3'],
    ['no operation for an unknown format', { plugin: { id: 'a', name: 'A', formats: ['AU'] } }, null],
    ['no operation without formats', { plugin: { id: 'a', name: 'A', formats: [] } }, null],
    ['no operation without a plan', { plan: null }, null],
  ])('%s', (_case, fields, format) => {
    const operation = helperOperationForQueueItem(item(fields), 'skip');
    expect(operation?.targets[0]?.format ?? null).toBe(format);
  });

  it('sends every operation id in lower case, the install page ids included', () => {
    const operation = buildHelperOperation('focused-Echo-Delay-1700000000000', 'echo-delay', 'Echo Delay', 'skip', [
      { format: 'CLAP', plan },
    ]);
    expect(operation.operationId).toBe('focused-echo-delay-1700000000000');
  });

  it.each([
    ['echo-delay', 'echo-delay-17', null],
    ['Echo-Delay', 'echo-delay-17', 'Echo-Delay'],
    ['echo_delay', 'echo_delay-17', 'echo_delay'],
    ['-echo', '-echo-17', '-echo'],
    ['e'.repeat(121), `${'e'.repeat(121)}-17`, 'e'.repeat(121)],
  ])('catalog id %j', (pluginId, operationId, named) => {
    const problem = helperIdProblem({ pluginId, operationId });
    if (named === null) expect(problem).toBeNull();
    else expect(problem).toContain(`“${named}” cannot be sent to the Windows administrator helper`);
  });
});

describe('the pending elevated install notice', () => {
  it.each([
    ['{"status":"running"}', elevatedTexts.pendingRunning],
    ['{"status":"approved","pluginId":"x"}', elevatedTexts.pendingApproved],
    ['{"status":"done"}', null],
    ['not json', null],
    ['null', null],
  ])('%s', (stored, notice) => {
    expect(pendingElevatedNotice(stored)).toBe(notice);
  });

  it('shows once and removes the key, also when the text is not JSON', () => {
    for (const [stored, shown] of [
      ['{"status":"approved"}', elevatedTexts.pendingApproved],
      ['{oops', ''],
    ] as const) {
      const app = reactive(createAppState()) as AppState;
      localStorage.setItem(storageKeys.pendingElevatedInstall, stored);
      announcePendingElevatedInstall(app);
      expect(app.shell.pageError).toBe(shown);
      expect(localStorage.getItem(storageKeys.pendingElevatedInstall)).toBeNull();
      announcePendingElevatedInstall(app);
      expect(app.shell.pageError).toBe(shown);
    }
  });
});

describe('waiting for the helper', () => {
  let app: AppState;
  let reads: number;
  let answers: Array<ElevatedHelperResult | null | { reject: string }>;
  let launched: unknown[];

  beforeEach(() => {
    vi.useFakeTimers();
    app = reactive(createAppState()) as AppState;
    reads = 0;
    answers = [];
    launched = [];
    const bridge: DesktopBridge = {
      invoke: async (cmd, args = {}) => {
        if (cmd === 'launch_elevated_install_helper') {
          launched.push(args.operations);
          return { sessionId: 's1', requestId: 'r1' };
        }
        if (cmd === 'read_elevated_install_result') {
          reads += 1;
          const next = answers.length > 1 ? answers.shift() : answers[0];
          if (next && typeof next === 'object' && 'reject' in next) throw next.reject;
          return next ?? null;
        }
        throw `unexpected ${cmd}`;
      },
      listen: async () => async () => undefined,
    };
    window.kestrelbloom = bridge;
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  const result = (status: string, error: string | null = null): ElevatedHelperResult => ({ requestId: 'r1', status, items: [], error });
  const launch = () => Promise.resolve({ sessionId: 's1', requestId: 'r1' });

  it('takes a first answer at once, without waiting', async () => {
    answers = [result('completed')];
    let calledBack = false;
    const done = awaitElevatedOperation(app, launch, () => {
      calledBack = true;
      expect(app.elevated.elevatedOperationRunning).toBe(true);
    });
    await expect(done).resolves.toMatchObject({ status: 'completed' });
    expect(reads).toBe(1);
    expect(calledBack).toBe(true);
    expect(app.elevated.elevatedOperationRunning).toBe(false);
  });

  it('asks every 250 ms while pending and returns a result that needs attention', async () => {
    answers = [null, null, result('needs-attention')];
    const done = awaitElevatedOperation(app, launch);
    await vi.advanceTimersByTimeAsync(250);
    expect(reads).toBe(2);
    await vi.advanceTimersByTimeAsync(250);
    await expect(done).resolves.toMatchObject({ status: 'needs-attention' });
    expect(reads).toBe(3);
  });

  it.each([
    [null, elevatedTexts.failedWithoutMessage],
    ['', elevatedTexts.failedWithoutMessage],
    ['The plugin folder is busy.', 'The plugin folder is busy.'],
  ])('a failed result with error %j fails with %j', async (error, message) => {
    answers = [result('failed', error)];
    await expect(awaitElevatedOperation(app, launch)).rejects.toThrow(message);
    expect(app.elevated.elevatedOperationRunning).toBe(false);
  });

  it('ends at once with the host sentence when a status question is refused', async () => {
    answers = [null, { reject: 'The administrator helper rejected the request.' }];
    const done = awaitElevatedOperation(app, launch);
    const outcome = done.catch((error: unknown) => error);
    await vi.advanceTimersByTimeAsync(250);
    expect(await outcome).toBe('The administrator helper rejected the request.');
    expect(reads).toBe(2);
  });

  it('gives up after 600 s of pending answers, counted from the launch callback', async () => {
    answers = [null];
    const done = awaitElevatedOperation(app, launch);
    const outcome = done.catch((error: unknown) => error);
    await vi.advanceTimersByTimeAsync(599_000);
    expect(app.elevated.elevatedOperationRunning).toBe(true);
    await vi.advanceTimersByTimeAsync(1_250);
    expect(((await outcome) as Error).message).toBe(elevatedTexts.timedOut);
    expect(reads).toBeGreaterThanOrEqual(2399);
    expect(reads).toBeLessThanOrEqual(2401);
    expect(app.elevated.elevatedOperationRunning).toBe(false);
  });

  it('refuses an operation the helper would reject before anything is launched', async () => {
    const operation = buildHelperOperation('Bad_Id-1', 'Bad_Id', 'Bad', 'skip', [{ format: 'VST3', plan }]);
    await expect(runElevatedInstall(app, [operation])).rejects.toThrow('“Bad_Id” cannot be sent to the Windows administrator helper');
    expect(launched).toHaveLength(0);
    expect(app.elevated.elevatedOperationRunning).toBe(false);
  });
});
