// The built page in chromium: outside text that holds a right-to-left override leaves the page's own words around
// it in their order on screen, and the texts of the page are unchanged.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  bootstrapPayload, catalogItem, emptyWorkspace, openPage, screenshot, useBrowser, wordEdges as wordEdgesScript,
} from './support.js';

const session = useBrowser();

const RLO = '\u202e';
const NAME = `插件${RLO}败失`;
const VERSION = `0.9${RLO}b`;

const answers = {
  'shell:app|version': `0.1.6${RLO}b`,
  bootstrap: bootstrapPayload({
    items: [catalogItem('named', { name: NAME })],
    sketchup: [{ year: 2024, path: '/su', executable: '/su/SketchUp.exe', plugins_path: '/su/Plugins' }],
  }),
  workspace_state: {
    ...emptyWorkspace,
    installed: [{ item_id: 'kept', kind: 'plugin', version: VERSION, target_path: `/targets/${RLO}kept`,
      backup_path: null, installed_paths: [], backup_entries: [], installed_at_epoch: 1 }],
  },
  'shell:updater|check': null,
};

// The element's text and where the page's words in it stand on screen (word-edges.js).
const wordEdges = (page, selector, words) =>
  page.evaluate(`(${wordEdgesScript})(document.querySelector(${JSON.stringify(selector)}), ${JSON.stringify(words)})`);

test('outside text with a right-to-left override leaves the words around it in their order on screen', async () => {
  const page = await openPage(session.browser, session.url, { answers });
  // Toasts stay until the next one: the page's timers are held.
  await page.locator('.toast', { hasText: '检测完成' }).waitFor();

  const cases = [
    // [what, how to get there, element, its text, the page's words in it]
    ['the toast of a completed install', () => page.evaluate(() => window.__emitTask({ task_id: 'named@1.0.0',
      item_id: 'named', version: '1.0.0', status: 'completed', downloaded_bytes: 1, total_bytes: 1, error: null,
      target_path: '/t' })),
    '.toast', `${NAME} 已安装`, ['已安装']],
    ['an installed row of the inspector', null, '.inspector-row[data-item-id="kept"] .inspector-row-sub',
      `v${VERSION} · 已安装`, ['v', ' · 已安装']],
    ['the note of a search', () => page.locator('#catalog-search').fill(NAME),
      '.catalog-note', `搜索“${NAME}”的结果`, ['搜索“', '”的结果']],
    ['the code line of an installed row', () => page.locator('.nav-item[data-nav="installed"]').click(),
      '.installed-row[data-key="kept"] .row-code', `v${VERSION} · /targets/${RLO}kept`, ['v', ' · ']],
    ['the client update row', () => page.locator('.nav-item[data-nav="settings"]').click(),
      '.client-update-row .setting-text p', `当前版本 v0.1.6${RLO}b · 启动时自动检查，也可以随时手动检查。`,
      ['当前版本 v', ' · 启动时自动检查']],
  ];
  for (const [what, go, selector, text, words] of cases) {
    if (go) await go();
    await page.locator(selector, { hasText: words.at(-1) }).waitFor();
    const shown = await wordEdges(page, selector, words);
    assert.equal(shown.text, text, what);
    // Read left to right, each character of the page's words stands right of the one before it.
    const edges = shown.edges.flat();
    assert.deepEqual(edges, [...edges].sort((a, b) => a - b), `${what}: ${JSON.stringify(shown.edges)}`);
    assert.equal(new Set(edges).size, edges.length, what);
    if (what.startsWith('the toast')) await screenshot(page, 'outside-text-toast-1440');
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});
