/// <reference types="vitest" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The host embeds ../dist and serves it from its own scheme, so every asset
// path must be relative and nothing may be fetched from elsewhere.
export default defineConfig({
  base: './',
  plugins: [react()],
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    target: 'es2020',
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/main-[hash].js',
        // the lazily loaded module (the platform query)
        chunkFileNames: 'assets/index-[hash].js',
        assetFileNames: (asset) => (asset.name?.endsWith('.css') ? 'assets/main-[hash][extname]' : 'assets/[name]-[hash][extname]'),
      },
    },
  },
  test: {
    environment: 'jsdom',
    globals: true,
    setupFiles: ['./src/test/setup.ts'],
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    // A loaded machine (CI on two cores, several builds beside) is slow; only a hang should hit this.
    testTimeout: 30000,
  },
});
