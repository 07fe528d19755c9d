// The build settings that the page shares with the native build: config/product.json, each value overridable by the
// CASTWELL_* environment variable that the native build passes (its configure-time overrides), and the built-in
// catalog of config/builtin-catalog.json filled in the same way the native build fills it.
import { readFileSync } from 'node:fs';

const configFile = (name) => new URL(`../../config/${name}`, import.meta.url);

const SETTINGS = {
  productName: 'CASTWELL_PRODUCT_NAME',
  downloadHost: 'CASTWELL_DOWNLOAD_HOST',
  photoshopDownloadUrl: 'CASTWELL_PHOTOSHOP_DOWNLOAD_URL',
  sketchupPanoramaSha256: 'CASTWELL_SKETCHUP_PANORAMA_SHA256',
  maxPanoramaSha256: 'CASTWELL_MAX_PANORAMA_SHA256',
};

export function productSettings(env = process.env) {
  const product = JSON.parse(readFileSync(configFile('product.json'), 'utf8'));
  const settings = {};
  for (const [key, variable] of Object.entries(SETTINGS)) settings[key] = env[variable] ?? product[key];
  return settings;
}

// The built-in catalog as the program holds it once it has put in its download host.
export function builtinCatalog(settings = productSettings()) {
  const text = readFileSync(configFile('builtin-catalog.json'), 'utf8')
    .replaceAll('{sketchupPanoramaSha256}', settings.sketchupPanoramaSha256)
    .replaceAll('{maxPanoramaSha256}', settings.maxPanoramaSha256)
    .replaceAll('{host}', settings.downloadHost);
  return JSON.parse(text);
}

// The values the page's script receives as compile-time constants. A development build (vite's development mode,
// and the page's tests) turns a fault of the page's own wiring into an error where the built page carries on.
export function pageDefines(settings = productSettings(), { development = false } = {}) {
  return {
    __CASTWELL_DEVELOPMENT__: development,
    __CASTWELL_PRODUCT_NAME__: settings.productName,
    __CASTWELL_PHOTOSHOP_DOWNLOAD_URL__: settings.photoshopDownloadUrl,
    __CASTWELL_BUILTIN_CATALOG__: builtinCatalog(settings),
  };
}
