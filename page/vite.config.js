import { defineConfig } from 'vite';

// The page is served from the app scheme under a strict content policy. Its
// style sheet is written into the document, which the program allows by its
// hash; the script is the entry module and the chunks it fetches on first use,
// all from the scheme ('self'). A module written into the document could not
// share its modules with the chunks.
function inline_style_into_document() {
  const quoted = (name) => name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const link_of = (name) => new RegExp(`<link[^>]*href="[^"]*${quoted(name)}"[^>]*>`);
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
          text = text.replace(link_of(name), () => `<style>${String(file.source)}</style>`);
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
  // ASCII output (other characters escaped): the engine then keeps the
  // script's text one byte a character instead of two.
  esbuild: { jsx: 'automatic', charset: 'ascii' },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    // The chunks' own imports fetch what they share: no preload links.
    modulePreload: false,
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
