// The page's build: index.html, one module script and one style sheet under /assets/, and the files of public/
// (the logo). The program embeds exactly these files, so the build must not split the script into chunks or emit
// anything else.
//
// The settings shared with the native build come from config/product.json; the native build passes its own values
// (which may be overridden at configure time) through CASTWELL_* environment variables.
import { readFileSync } from 'node:fs';
import { defineConfig } from 'vite';

const product = JSON.parse(readFileSync(new URL('../config/product.json', import.meta.url), 'utf8'));
const setting = (name, key) => process.env[name] ?? product[key];

export default defineConfig({
  base: '/',
  define: {
    __CASTWELL_PRODUCT_NAME__: JSON.stringify(setting('CASTWELL_PRODUCT_NAME', 'productName')),
    __CASTWELL_PHOTOSHOP_DOWNLOAD_URL__: JSON.stringify(
      setting('CASTWELL_PHOTOSHOP_DOWNLOAD_URL', 'photoshopDownloadUrl'),
    ),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
});
