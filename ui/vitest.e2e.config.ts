import { defineConfig } from 'vitest/config';

// Browser tests of the built test page against the real host. The web-service stand-in listens
// on the fixed port 3000, so test files run one after another, and the tests of a file in order.
export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.test.ts'],
    environment: 'node',
    fileParallelism: false,
    maxWorkers: 1,
    testTimeout: 90_000,
    hookTimeout: 90_000,
    teardownTimeout: 30_000,
  },
});
