import { defineConfig } from 'vite';

// The page is served from the app scheme under a strict content policy. Its
// script and style sheet are written into the one document, so that the
// window loads one file before it can draw; the program allows exactly these
// two by their hashes.
function inline_into_document() {
  const quoted = (name) => name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const tag_of = (name, attr) =>
    new RegExp(`<${attr === 'src' ? 'script' : 'link'}[^>]*${attr}="[^"]*${quoted(name)}"[^>]*>(</script>)?`);
  return {
    name: 'talvir-inline-into-document',
    apply: 'build',
    enforce: 'post',
    generateBundle(_options, bundle) {
      const doc = bundle['index.html'];
      if (!doc) return;
      let text = String(doc.source);
      for (const [name, file] of Object.entries(bundle)) {
        if (file.type === 'chunk' && file.isEntry) {
          // A "</script" inside the code would end the element early.
          const code = file.code.replace(/<\/(script)/gi, '<\\/$1');
          text = text.replace(tag_of(name, 'src'), () => `<script type="module">${code}</script>`);
          delete bundle[name];
        } else if (file.type === 'asset' && name.endsWith('.css')) {
          text = text.replace(tag_of(name, 'href'), () => `<style>${String(file.source)}</style>`);
          delete bundle[name];
        }
      }
      doc.source = text;
    },
  };
}

export default defineConfig({
  base: './',
  plugins: [inline_into_document()],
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
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.{js,jsx}'],
  },
});
