// The page's build: index.html, one module script and one style sheet under /assets/, and the files of public/
// (the logo). The program embeds exactly these files, so the build must not split the script into chunks or emit
// anything else.
//
// The settings shared with the native build come from config/ (build/settings.js); the native build passes its own
// values (which may be overridden at configure time) through CASTWELL_* environment variables.
import { defineConfig } from 'vite';
import { pageDefines } from './build/settings.js';

const defines = (development) =>
  Object.fromEntries(Object.entries(pageDefines(undefined, { development })).map(([name, value]) => [name, JSON.stringify(value)]));

export default defineConfig(({ mode }) => ({
  base: '/',
  define: defines(mode === 'development'),
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
}));
