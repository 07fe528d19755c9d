import './styles.css';
import { createApp } from './app.js';
import { createBridge } from './bridge.js';
import { photoshopDownloadUrl } from './build-settings.js';

const root = document.getElementById('app');
if (!root) {
  throw new Error('App root not found');
}

const clock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => window.setTimeout(fn, ms),
  clearTimeout: (id) => window.clearTimeout(id),
  setInterval: (fn, ms) => window.setInterval(fn, ms),
  clearInterval: (id) => window.clearInterval(id),
};

const app = createApp({ root, win: window, bridge: createBridge(window), clock, settings: { photoshopDownloadUrl } });
// The page's context, for the browser tests and the page benchmark to read its state and render count.
window.__castwellPage = app.ctx;
app.start();
