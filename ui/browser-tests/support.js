// The built page in Debian's chromium, driven by playwright-core: a static server for the page's files on
// 127.0.0.1, a browser started once per test file, pages with or without a fake native bridge, and the page's
// timers held until the test moves their time on.
import { createServer } from 'node:http';
import { mkdirSync, readFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { FakeClock } from '../tests/support/fake-clock.js';

const uiDir = new URL('..', import.meta.url).pathname;
export const pageDir = process.env.CASTWELL_PAGE_DIR ?? path.join(uiDir, 'dist');
export const artifactsDir = process.env.CASTWELL_ARTIFACTS_DIR ?? path.join(uiDir, '..', 'build', 'artifacts');

// Where a control's focus ring is cut, as the text of a function of the control (focus-ring-cuts.js).
export const focusRingCuts = readFileSync(new URL('./focus-ring-cuts.js', import.meta.url), 'utf8');
// Where the page's own words inside an element stand on screen, as the text of a function (word-edges.js).
export const wordEdges = readFileSync(new URL('./word-edges.js', import.meta.url), 'utf8');

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

export async function servePage() {
  if (!existsSync(path.join(pageDir, 'index.html'))) throw new Error(`no built page in ${pageDir}`);
  const server = createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    let file = path.normalize(path.join(pageDir, decodeURIComponent(url.pathname)));
    if (!file.startsWith(pageDir) || !existsSync(file) || url.pathname === '/') file = path.join(pageDir, 'index.html');
    response.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
    response.end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) };
}

export async function launch() {
  return chromium.launch({
    executablePath: process.env.CASTWELL_CHROMIUM ?? '/usr/bin/chromium',
    // The page's scroll bars are drawn, as in a browser window, instead of hidden as playwright does by default.
    ignoreDefaultArgs: ['--hide-scrollbars'],
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--lang=zh-CN',
    ],
  });
}

// The page's server and a browser for the tests of one file, started before its first test and stopped after its
// last: { url, browser }.
export function useBrowser() {
  const session = { url: null, browser: null };
  let server;
  before(async () => {
    server = await servePage();
    session.url = server.url;
    session.browser = await launch();
  });
  after(async () => {
    await session.browser?.close();
    await server?.close();
  });
  return session;
}

// Injected before the page's script: a bridge whose answers come from `answers` (command name to value; a value
// {__reject: text} rejects), which records calls in window.__bridgeCalls and lets the test emit task events with
// window.__emitTask(payload) or a burst with window.__emitTasks(list).
function installFakeBridge(answers) {
  const calls = [];
  const listeners = [];
  const callbacks = new Map();
  let next = 1;
  window.__bridgeCalls = calls;
  window.__emitTask = (payload) => {
    for (const l of listeners) if (l.event === 'install-task-updated') l.handler({ event: l.event, id: 1, payload });
  };
  window.__emitTasks = (list) => {
    for (const payload of list) window.__emitTask(payload);
  };
  window.__CASTWELL__ = {
    invoke(cmd, args) {
      calls.push([cmd, args]);
      const pending = window.__pendingAnswers && window.__pendingAnswers[cmd];
      if (pending) return new Promise((resolve) => pending.push(resolve));
      if (!(cmd in answers)) return Promise.reject(`command ${cmd} not found`);
      const answer = answers[cmd];
      if (answer && typeof answer === 'object' && '__reject' in answer) return Promise.reject(answer.__reject);
      return Promise.resolve(structuredClone(answer));
    },
    async listen(event, handler) {
      calls.push(['listen', { event }]);
      const entry = { event, handler };
      listeners.push(entry);
      return async () => listeners.splice(listeners.indexOf(entry), 1);
    },
    transformCallback(fn) {
      const id = next++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
  };
}

// Injected before the page's script: the window's timers (the page sets them through its clock: a toast's expiry,
// the steps of a preview install) become those of a FakeClock, window.__timers, and run only when the test moves
// that clock on (advanceTimers). Nothing the test does not ask for then changes the page while it looks; the
// animation frames, which carry the page's renders, and the date run as they do.
const holdTimers = `((Clock) => {
  const clock = new Clock();
  window.__timers = clock;
  window.setTimeout = (fn, ms = 0) => clock.setTimeout(fn, Number(ms) || 0);
  window.setInterval = (fn, ms = 0) => clock.setInterval(fn, Math.max(1, Number(ms) || 0));
  window.clearTimeout = (id) => clock.clearTimeout(id);
  window.clearInterval = (id) => clock.clearInterval(id);
})(${FakeClock})`;

// Moves the page's held timers on by `ms`, running those that fall due in their order; the renders they ask for
// are on the page once the next frames have passed.
export async function advanceTimers(page, ms) {
  await page.evaluate((by) => window.__timers.advance(by), ms);
  await frames(page);
}

// A page of its own browser context; `touch` gives the context a touch screen. Its timers are held (holdTimers)
// unless `realTimers`: a benchmark runs the page as the user's window does. `scripts` run before the page's own
// (functions, each with no argument).
export async function openPage(
  browser,
  url,
  {
    answers = null, viewport = { width: 1440, height: 900 }, media, touch = false, realTimers = false, cpuPaint = false,
    scripts = [],
  } = {},
) {
  const context = await browser.newContext({ viewport, locale: 'zh-CN', deviceScaleFactor: 1, hasTouch: touch });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  if (media) await page.emulateMedia(media);
  if (!realTimers) await page.addInitScript({ content: holdTimers });
  if (answers) await page.addInitScript(installFakeBridge, answers);
  // What the shell tells the page when the web engine paints it on the CPU.
  if (cpuPaint) await page.addInitScript({ content: 'window.__castwellPaintsOnCpu = true;' });
  for (const script of scripts) await page.addInitScript(script);
  await page.goto(url);
  page.errors = errors;
  return page;
}

// The page shows `view` (discover, installed, downloads or settings), with the narrow navigation open or closed.
export async function showView(page, view, navOpen = false) {
  await page.evaluate(([v, open]) => {
    const ctx = window.__castwellPage;
    ctx.state.view = v;
    ctx.state.mobileNavOpen = open;
    ctx.render();
  }, [view, navOpen]);
  await page.locator(`.${view}-view`).waitFor();
}

// The renders scheduled have run (a change the page was told of reaches its regions one a frame, so a render of
// queued events can take a frame for each region it changes) and one more animation frame has passed: whatever
// was scheduled for the next frame (a style change's transitions) has run. What a test waits for instead of a
// clock.
export async function frames(page) {
  await page.evaluate(() => new Promise((resolve) => {
    const next = () => requestAnimationFrame(() =>
      (window.__castwellPage?.regionsWaiting ? next() : requestAnimationFrame(resolve)));
    next();
  }));
}

// The page has settled: two frames have passed and the transitions they started (a selection's border, a hover's
// colour, a preference's new values) have ended. Endless animations (a skeleton's shimmer) are not waited for.
export async function settled(page) {
  await frames(page);
  await page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
    .map((a) => a.finished.catch(() => {}))));
}

export async function screenshot(page, name) {
  mkdirSync(artifactsDir, { recursive: true });
  const file = path.join(artifactsDir, `${name}.png`);
  // The picture shows the settled page.
  await settled(page);
  await page.screenshot({ path: file });
  return file;
}

// Run in a page: the pixels of pictures (PNG files from page.screenshot, in base64), read back through a canvas,
// each an ImageData.
async function readPictures(encoded) {
  return Promise.all(encoded.map(async (base64) => {
    const image = new Image();
    image.src = `data:image/png;base64,${base64}`;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    return context.getImageData(0, 0, canvas.width, canvas.height);
  }));
}

// `examine` (a function run in the page, with no outside names) given the ImageData of each of the pictures;
// gives what it returns.
export async function examinePictures(page, pictures, examine) {
  const encoded = JSON.stringify(pictures.map((png) => png.toString('base64')));
  return page.evaluate(`(${readPictures})(${encoded}).then(${examine})`);
}

// The pixels of a picture of part of the page: { width, height, at(x, y) } with at giving [r, g, b, a].
export async function pixelsOf(page, png) {
  const { width, height, data } = await examinePictures(page, [png],
    ([picture]) => ({ width: picture.width, height: picture.height, data: [...picture.data] }));
  return { width, height, at: (x, y) => data.slice((y * width + x) * 4, (y * width + x) * 4 + 4) };
}

// A bootstrap payload of the program's shape, and an empty workspace.
export function bootstrapPayload({ items, installations = [], sketchup = [], max = [] } = {}) {
  return {
    catalog: { schema_version: 1, preview_urls: {}, items },
    installations,
    sketchup_installations: sketchup,
    three_ds_max_installations: max,
    platform: 'windows',
    source: '内置插件目录 · VornAI版本源已同步 · 素材目录暂不可用',
  };
}

export const emptyWorkspace = { installed: [], downloads: [], asset_dir: '/home/u/.local/share/com.vorn.castwell/assets', state_path: '/home/u/.local/share/com.vorn.castwell/state.sqlite' };

export function catalogItem(id, extra = {}) {
  return {
    id, name: `条目 ${id}`, kind: 'plugin', format: 'zip_directory', host: 'sketchup', delivery: 'direct', version: '1.0.0',
    min_photoshop_year: null, max_photoshop_year: null, min_sketchup_year: null, max_sketchup_year: null,
    min_3dsmax_year: null, max_3dsmax_year: null, download_url: `https://downloads.vorn.example/${id}.zip`,
    sha256: 'A'.repeat(64), size_bytes: 123456, install_name: id, external_url: null, legacy_install_name: null,
    coming_soon: false, description: `条目 ${id} 的说明文字，用来看看两行截断的效果是否正常。`, preview_url: null,
    latest_manifest_url: null, latest_release: null, ...extra,
  };
}
