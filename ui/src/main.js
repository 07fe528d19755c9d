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

// The shell says so when the web engine paints the page on the CPU (no GPU): there a change reaches the page one
// region a frame (region-keeping.js), and the style sheet draws the same look without blurs (`paints-on-cpu`,
// styles.css).
const spreadChanges = window.__castwellPaintsOnCpu === true;
if (spreadChanges) document.documentElement.classList.add('paints-on-cpu');
const app = createApp({
  root, win: window, bridge: createBridge(window), clock, settings: { photoshopDownloadUrl }, spreadChanges,
});
// The page's context, for the browser tests and the page benchmark to read its state and render count.
window.__castwellPage = app.ctx;
app.start();
