import { resolve } from 'node:path';
import { defineConfig } from 'vite';

// The chat render and chat open pages as one folder of plain files that a file:// URL loads:
//   vite build --config bench/vite.config.js --outDir <dir>
export default defineConfig({
  root: resolve(import.meta.dirname),
  base: './',
  esbuild: { jsx: 'automatic' },
  build: {
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    target: 'es2020',
    rollupOptions: {
      input: {
        chat_render: resolve(import.meta.dirname, 'chat_render.html'),
        chat_open: resolve(import.meta.dirname, 'chat_open.html'),
      },
    },
  },
});
