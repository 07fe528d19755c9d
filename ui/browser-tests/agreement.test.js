// The built page in chromium, told that the engine paints it on the CPU, where a change reaches the page one region
// a frame: in every frame painted, the regions that show the same fact show it alike. The answers that the tests
// are about are held until the test gives them, as a slow native side would.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { bootstrapPayload, catalogItem, emptyWorkspace, frames, openPage, useBrowser } from './support.js';

const session = useBrowser();

const items = Array.from({ length: 14 }, (_, i) => catalogItem(`item-${i}`));
const answers = {
  'shell:app|version': '0.1.6',
  bootstrap: bootstrapPayload({
    items, sketchup: [{ year: 2024, path: '/su', executable: '/su/SketchUp.exe', plugins_path: '/su/Plugins' }],
  }),
  workspace_state: emptyWorkspace,
  'shell:updater|check': null,
  start_install: 'item-2@1.0.0',
};

// Run before the page's own scripts: the commands named are answered only when the test calls
// window.__answer(command), and at the start of every animation frame (before the page's own callbacks, which are
// asked for later) what the page showed in the frame painted last is read into window.__painted.
function holdAndWatch(held) {
  window.__pendingAnswers = Object.fromEntries(held.map((command) => [command, []]));
  window.__answer = (command) => {
    const answer = window.__pendingAnswers[command];
    delete window.__pendingAnswers[command];
    for (const resolve of answer) resolve(window.__heldAnswers[command]);
  };
  window.__painted = [];
  const text = (selector) => document.querySelector(selector)?.textContent ?? null;
  const count = (selector) => document.querySelectorAll(selector).length;
  const read = () => ({
    navDownloads: Number(text('.nav-item[data-nav="downloads"] .nav-count') ?? 0),
    status: text('.status-bar .status-text'),
    downloads: document.querySelector('.downloads-view') && {
      metric: Number(text('.downloads-view .section-metric strong')),
      rows: count('.downloads-view .task-row'),
      empty: count('.downloads-view .empty-state') > 0,
    },
    discover: document.querySelector('.discover-view:not(:has(.catalog-loading))') && {
      items: count('.featured-grid .resource-card-slot') + Number(text('.catalog-section .section-metric strong')),
    },
  });
  const tick = () => {
    requestAnimationFrame(tick);
    if (document.querySelector('.app-shell')) window.__painted.push(read());
  };
  requestAnimationFrame(tick);
}

const openHeld = (held) => openPage(session.browser, session.url, {
  answers,
  cpuPaint: true,
  scripts: [{ content: `window.__heldAnswers = ${JSON.stringify(answers)}; (${holdAndWatch})(${JSON.stringify(held)});` }],
});
// Gives the held answer to `command` once the page has settled, waits for the toast that ends what the answer
// goes on with, and returns what the page showed in each frame painted since it was opened.
async function answer(page, command, closingToast) {
  await frames(page);
  await page.evaluate((name) => window.__answer(name), command);
  await page.locator('.toast', { hasText: closingToast }).waitFor();
  await frames(page);
  return page.evaluate(() => window.__painted.splice(0));
}

test('after "安装" the navigation\'s count, the downloads view and the status bar show the new task in the same frame', async () => {
  const page = await openHeld(['start_install']);
  await page.locator('.toast', { hasText: '检测完成' }).waitFor();
  await page.locator('.catalog-grid [data-action="start-install"][data-item-id="item-2"]').click();
  await page.locator('.downloads-view .empty-state').waitFor();
  const shown = (await answer(page, 'start_install', '安装任务已开始')).filter((frame) => frame.downloads);
  // The frames before the answer and after it.
  assert.ok(shown.some((frame) => frame.navDownloads === 0) && shown.some((frame) => frame.navDownloads === 1));
  for (const { navDownloads, status, downloads } of shown) {
    const seen = JSON.stringify({ navDownloads, status, downloads });
    assert.equal(downloads.metric, navDownloads, seen);
    assert.equal(downloads.rows, navDownloads, seen);
    assert.equal(downloads.empty, navDownloads === 0, seen);
    assert.equal(status, navDownloads > 0 ? `${navDownloads} 个任务正在处理` : '目录已同步 · 14 个条目', seen);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('after the start the status bar counts the items of the catalog that the discover view shows, in every frame', async () => {
  const page = await openHeld(['bootstrap']);
  await page.locator('.catalog-loading').waitFor();
  const shown = (await answer(page, 'bootstrap', '检测完成')).filter((frame) => frame.discover);
  assert.ok(shown.length > 0);
  for (const { status, discover } of shown) {
    assert.equal(status, `目录已同步 · ${discover.items} 个条目`, JSON.stringify({ status, discover }));
  }
  assert.equal(shown.at(-1).discover.items, 14);
  assert.deepEqual(page.errors, []);
  await page.close();
});
