import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// Short, stable names for the emitted files: the style sheet is named like the
// script, the fonts by family and subset.
const FONT_NAMES: Record<string, string> = {
  'geist-latin-wght-normal.woff2': 'geist-variable',
  'geist-mono-latin-400-normal.woff2': 'geist-mono-400-latin',
  'geist-mono-latin-ext-400-normal.woff2': 'geist-mono-400-latin-ext',
};

function assetName(file: string): string {
  if (file.endsWith('.css')) return 'index';
  return FONT_NAMES[file] ?? file.replace(/\.[^.]+$/, '');
}

export default defineConfig({
  plugins: [react()],
  // The shell loads the page from this server in development builds.
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Never turn an asset into a data: URL: the page's policy loads fonts
    // only from the application itself.
    assetsInlineLimit: 0,
    // No inline helper script: the page runs under script-src 'self'.
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    sourcemap: false,
    rolldownOptions: {
      output: {
        assetFileNames: (asset) => `assets/${assetName(asset.names[0] ?? 'asset')}-[hash][extname]`,
      },
    },
  },
  test: {
    projects: [
      {
        test: {
          name: 'unit',
          include: ['src/**/*.test.ts'],
          environment: 'node',
        },
      },
      {
        test: {
          name: 'browser',
          include: ['tests/browser/**/*.test.ts'],
          environment: 'node',
          testTimeout: 30_000,
          hookTimeout: 60_000,
          // One Chromium per test file; the machine is shared.
          maxWorkers: 2,
        },
      },
    ],
  },
});
