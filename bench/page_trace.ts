// A Chromium performance trace of one page load and what it says about the main thread: every
// task of the page's renderer from the navigation to the end, longest work inside each, and the
// functions that took the most time in the longest task. Used by the page benchmark when
// KB_BENCH_TRACE is set; never by the tests.
import { writeFileSync } from 'node:fs';
import type { Page } from 'playwright-core';

interface TraceEvent {
  name: string;
  cat: string;
  ph: string;
  ts: number;
  dur?: number;
  pid: number;
  tid: number;
  args?: Record<string, any>;
}

const categories = [
  'devtools.timeline',
  'disabled-by-default-devtools.timeline',
  'disabled-by-default-devtools.timeline.frame',
  'v8.execute',
  'blink.user_timing',
  'loading',
  'toplevel',
  'disabled-by-default-v8.cpu_profiler',
].join(',');

// Runs `load` (which navigates) under a trace and writes the trace to `file`; answers the events.
export async function traceLoad(page: Page, file: string, load: () => Promise<void>): Promise<TraceEvent[]> {
  const session = await page.context().newCDPSession(page);
  const events: TraceEvent[] = [];
  session.on('Tracing.dataCollected', (data: { value: TraceEvent[] }) => {
    events.push(...data.value);
  });
  const complete = new Promise<void>((done) => session.once('Tracing.tracingComplete', () => done()));
  await session.send('Tracing.start', { categories, transferMode: 'ReportEvents' });
  await load();
  await session.send('Tracing.end');
  await complete;
  await session.detach();
  writeFileSync(file, JSON.stringify({ traceEvents: events }));
  return events;
}

interface Node {
  id: number;
  callFrame: { functionName: string; url: string; lineNumber: number; columnNumber: number };
  parent?: number;
}

// The renderer's main-thread tasks from the navigation's start on, as text.
export function summarizeTrace(events: TraceEvent[], untilMs = 3_000): string {
  const mainThreads = events.filter((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
  const navigation = events
    .filter((e) => e.name === 'navigationStart' && e.args?.data?.documentLoaderURL && mainThreads.some((m) => m.pid === e.pid))
    .sort((a, b) => b.ts - a.ts)[0];
  if (!navigation) return 'no navigation in the trace';
  const { pid, tid } = navigation;
  const t0 = navigation.ts;
  const at = (ts: number) => ((ts - t0) / 1000).toFixed(1);
  const own = events.filter((e) => e.pid === pid && e.tid === tid && e.ph === 'X' && e.ts >= t0 && e.ts - t0 < untilMs * 1000);
  const tasks = own.filter((e) => e.name === 'ThreadControllerImpl::RunTask' || e.name === 'RunTask').sort((a, b) => a.ts - b.ts);
  const interesting = new Set([
    'EvaluateScript',
    'v8.compile',
    'v8.compileModule',
    'v8.evaluateModule',
    'FunctionCall',
    'TimerFire',
    'FireAnimationFrame',
    'UpdateLayoutTree',
    'Layout',
    'PrePaint',
    'Paint',
    'Layerize',
    'ParseHTML',
    'ParseAuthorStyleSheet',
    'ResourceReceivedData',
    'ResourceFinish',
    'EventDispatch',
    'XHRReadyStateChange',
    'IntersectionObserverController::computeIntersections',
    'HitTest',
    'Decode Image',
    'ImageDecodeTask',
    'v8.run',
    'RunMicrotasks',
    'UpdateLifecycle',
  ]);
  const lines: string[] = [];
  let covered = 0;
  for (const task of tasks) {
    // The scheduler's task and its runner's are nested; the outer one counts.
    if (task.ts < covered) continue;
    covered = task.ts + (task.dur ?? 0);
    if ((task.dur ?? 0) < 2000) continue;
    const end = task.ts + (task.dur ?? 0);
    const inside = own.filter((e) => e !== task && e.ts >= task.ts && e.ts < end && interesting.has(e.name) && (e.dur ?? 0) >= 1000);
    const parts = inside
      .sort((a, b) => a.ts - b.ts)
      .map((e) => {
        const detail = e.args?.data?.url ? ` ${String(e.args.data.url).split('/').pop()}` : e.args?.data?.functionName ? ` ${e.args.data.functionName}` : '';
        return `${e.name}${detail} ${((e.dur ?? 0) / 1000).toFixed(1)}`;
      });
    lines.push(`${at(task.ts)} ms: task ${((task.dur ?? 0) / 1000).toFixed(1)} ms  ${parts.join(' | ')}`);
  }
  for (const mark of events.filter((e) => e.pid === pid && (e.name === 'firstContentfulPaint' || e.name === 'firstPaint' || e.name === 'domContentLoadedEventEnd') && e.ts >= t0))
    lines.push(`${at(mark.ts)} ms: ${mark.name}`);

  // The sampled profile: self time by function from the document's first parse to its first
  // contentful paint (or `untilMs`).
  const parse = own.find((e) => e.name === 'ParseHTML');
  const paint = events.find((e) => e.pid === pid && e.name === 'firstContentfulPaint' && e.ts >= t0);
  const from = parse?.ts ?? t0;
  const to = paint?.ts ?? t0 + untilMs * 1000;
  const nodes = new Map<number, Node>();
  const self = new Map<string, number>();
  const profiles = new Map(events.filter((e) => e.name === 'Profile' && e.pid === pid).map((e) => [(e as any).id, Number(e.args?.data?.startTime ?? 0)]));
  const clocks = new Map(profiles);
  for (const chunk of events.filter((e) => e.name === 'ProfileChunk' && e.pid === pid && profiles.has((e as any).id))) {
    const id = (chunk as any).id;
    const data = chunk.args?.data ?? {};
    for (const node of (data.cpuProfile?.nodes ?? []) as Node[]) nodes.set(node.id, node);
    const samples: number[] = data.cpuProfile?.samples ?? [];
    const deltas: number[] = data.timeDeltas ?? [];
    let time = clocks.get(id) ?? 0;
    samples.forEach((sample, index) => {
      time += deltas[index] ?? 0;
      const node = nodes.get(sample);
      const step = deltas[index + 1] ?? 0;
      if (!node || time < from || time > to) return;
      const frame = node.callFrame;
      const name = `${frame.functionName || '(anonymous)'} ${(frame.url ?? '').split('/').pop()}:${frame.lineNumber}:${frame.columnNumber}`;
      self.set(name, (self.get(name) ?? 0) + step);
    });
    clocks.set(id, time);
  }
  const top = [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 25);
  lines.push(`self time by function (sampled) from ${at(from)} to ${at(to)} ms:`);
  for (const [name, us] of top) lines.push(`  ${(us / 1000).toFixed(1)} ms  ${name}`);
  return lines.join('\n');
}

interface Profile {
  nodes: Node[];
  samples: number[];
  timeDeltas: number[];
}

// Runs `work` under V8's sampling profiler; answers the functions with the most self time.
export async function profileWhile(page: Page, work: () => Promise<void>, top = 30): Promise<string> {
  const session = await page.context().newCDPSession(page);
  await session.send('Profiler.enable');
  await session.send('Profiler.setSamplingInterval', { interval: 200 });
  await session.send('Profiler.start');
  await work();
  const { profile } = (await session.send('Profiler.stop')) as unknown as { profile: Profile };
  await session.detach();
  const nodes = new Map(profile.nodes.map((node) => [node.id, node]));
  const self = new Map<string, number>();
  profile.samples.forEach((id, index) => {
    const frame = nodes.get(id)?.callFrame;
    if (!frame) return;
    const name = `${frame.functionName || '(anonymous)'} ${(frame.url ?? '').split('/').pop()}:${frame.lineNumber}:${frame.columnNumber}`;
    self.set(name, (self.get(name) ?? 0) + (profile.timeDeltas[index + 1] ?? 0));
  });
  return [...self.entries()]
    .sort((a, b) => b[1] - a[1])
    .slice(0, top)
    .map(([name, us]) => `  ${(us / 1000).toFixed(1)} ms  ${name}`)
    .join('\n');
}
