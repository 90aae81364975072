// Runs bench/page_bench.ts with the page's vitest (from ui/node_modules); bench/ has no
// node_modules of its own, so this file imports nothing.
import { fileURLToPath } from 'node:url';

export default {
  root: fileURLToPath(new URL('..', import.meta.url)),
  // Vitest's cache stays with the page's packages, not in a node_modules at the top.
  cacheDir: fileURLToPath(new URL('../ui/node_modules/.vite', import.meta.url)),
  test: {
    include: ['bench/page_bench.ts'],
    environment: 'node',
    fileParallelism: false,
    maxWorkers: 1,
    testTimeout: 3_600_000,
    hookTimeout: 90_000,
  },
};
