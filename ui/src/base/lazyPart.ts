// The page's later code comes in chunks fetched at their first use. A fetch that fails is tried
// once more after a short pause; a part that still does not come fails with the page's own
// sentence, never the browser's, and the next use asks for it again.
export const partNotLoadedText = 'A part of Kestrelbloom could not be loaded. Try again.';

export const partRetryDelayMs = 400;

export class PartNotLoadedError extends Error {
  constructor() {
    super(partNotLoadedText);
    this.name = 'PartNotLoadedError';
  }
}

const pause = (ms: number) => new Promise<void>((wake) => setTimeout(wake, ms));

export async function loadPart<T>(load: () => Promise<T>, retryDelayMs = partRetryDelayMs): Promise<T> {
  try {
    return await load();
  } catch {
    await pause(retryDelayMs);
    try {
      return await load();
    } catch {
      throw new PartNotLoadedError();
    }
  }
}

// A loader for one part: callers share the fetch under way; after a failure the next call fetches again.
export function lazyPart<T>(load: () => Promise<T>, retryDelayMs = partRetryDelayMs): () => Promise<T> {
  let pending: Promise<T> | null = null;
  return () => {
    pending ??= loadPart(load, retryDelayMs).catch((error: unknown) => {
      pending = null;
      throw error;
    });
    return pending;
  };
}
