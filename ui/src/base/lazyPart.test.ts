import { describe, expect, it } from 'vitest';
import { lazyPart, loadPart, partNotLoadedText } from './lazyPart';

// A chunk fetch that fails the first `failures` times.
function flaky(failures: number) {
  const fetch = { calls: 0, load: async () => {
    fetch.calls += 1;
    if (fetch.calls <= failures) throw new TypeError('Failed to fetch dynamically imported module: http://x/assets/a.js');
    return { value: fetch.calls };
  } };
  return fetch;
}

describe('loading a part of the page', () => {
  it.each([
    { failures: 0, outcome: { value: 1 }, calls: 1 },
    { failures: 1, outcome: { value: 2 }, calls: 2 },
    { failures: 2, outcome: partNotLoadedText, calls: 2 },
  ])('$failures failed fetches: $calls tries', async ({ failures, outcome, calls }) => {
    const part = flaky(failures);
    const result = await loadPart(part.load, 0).catch((error: Error) => error.message);
    expect(result).toEqual(outcome);
    expect(part.calls).toBe(calls);
  });

  it('shares the fetch under way and asks again after a failure', async () => {
    const part = flaky(2);
    const load = lazyPart(part.load, 0);
    const [first, second] = await Promise.allSettled([load(), load()]);
    expect([first.status, second.status]).toEqual(['rejected', 'rejected']);
    expect(part.calls).toBe(2);
    expect(await load()).toEqual({ value: 3 });
    expect(await load()).toEqual({ value: 3 });
    expect(part.calls).toBe(3);
  });
});
