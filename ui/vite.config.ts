import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

// Release builds talk to the maker's service; test builds to the stand-in on loopback.
const RELEASE_ORIGIN = 'https://kestrelbloom.app';
// KB_SERVICE_HOST moves the stand-in to another loopback address, so that two checkouts on one
// machine can run their browser tests side by side.
const TEST_ORIGIN = `http://${process.env.KB_SERVICE_HOST || '127.0.0.1'}:3000`;

export default defineConfig(({ mode }) => ({
  base: '/',
  // Every component is written with `<script setup>`: the options API's support stays out of the
  // script the page parses at its start.
  plugins: [vue({ features: { optionsAPI: false } })],
  define: {
    __SERVICE_ORIGIN__: JSON.stringify(mode === 'test' ? TEST_ORIGIN : RELEASE_ORIGIN),
    __TEST_BUILD__: JSON.stringify(mode === 'test'),
  },
  build: {
    target: 'es2022',
    outDir: 'dist',
    emptyOutDir: true,
    // One style sheet, and the entry script with the chunks of the views it loads later; the
    // window's policy names every script by its hash (the program hashes each file it embeds).
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 0,
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
    // The first test that mounts the whole page compiles every view; a busy machine needs longer.
    testTimeout: 20_000,
  },
}));
