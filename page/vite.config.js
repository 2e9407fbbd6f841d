import { defineConfig } from 'vite';

// The page is served from the app scheme under a strict content policy. Its
// style sheet is written into the one document (allowed by its hash), so that
// the window can draw as soon as the page's script does. The script stays in
// files of the page's own origin: a small first one that asks for the first
// view state at once, and the rest (React and the screens) that it imports,
// whose parse would otherwise hold that request back.
function inline_style_into_document() {
  const quoted = (name) => name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const tag_of = (name) => new RegExp(`<link[^>]*href="[^"]*${quoted(name)}"[^>]*>`);
  return {
    name: 'talvir-inline-style-into-document',
    apply: 'build',
    enforce: 'post',
    generateBundle(_options, bundle) {
      const doc = bundle['index.html'];
      if (!doc) return;
      let text = String(doc.source);
      for (const [name, file] of Object.entries(bundle)) {
        if (file.type === 'asset' && name.endsWith('.css')) {
          text = text.replace(tag_of(name), () => `<style>${String(file.source)}</style>`);
          delete bundle[name];
        }
      }
      doc.source = text;
    },
  };
}

export default defineConfig({
  base: './',
  plugins: [inline_style_into_document()],
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    sourcemap: false,
    target: 'es2020',
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.{js,jsx}'],
  },
});
