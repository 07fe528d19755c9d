// Preview mode in chromium (the built page with no bridge): browsing, filters and search, the inspector, a
// simulated install followed in the downloads view up to "已安装", and uninstall. One screenshot per view.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { advanceTimers, openPage, screenshot, useBrowser, frames } from './support.js';

const session = useBrowser();

async function previewPage(viewport) {
  const page = await openPage(session.browser, session.url, viewport ? { viewport } : {});
  await page.locator('.toast', { hasText: '已切换到内置预览数据' }).waitFor();
  return page;
}
const texts = (locator) => locator.allTextContents();

test('browse, filter and search the preview catalog; the inspector follows the selection', async () => {
  const page = await previewPage();
  assert.deepEqual(await texts(page.locator('.featured-grid .resource-title h3')), ['VornAI ps插件端', 'VornAI桌面端']);
  assert.deepEqual(await texts(page.locator('.catalog-grid .resource-title h3')), ['VornAI全景导出器', 'VornAI全景插件']);
  assert.deepEqual(await texts(page.locator('.filter-button')), ['全部2', '3ds Max 插件1', 'PS 插件0', 'SU 插件1', '素材0']);
  assert.equal(await page.locator('.companion-panel .selection-name').textContent(), 'VornAI ps插件端');
  assert.equal(await page.locator('.featured-grid .photoshop-download-button').count(), 0);

  await page.locator('[data-filter="sketchup"]').click();
  await page.locator('.filter-button.is-active[data-filter="sketchup"]').waitFor();
  assert.deepEqual(await texts(page.locator('.catalog-grid .resource-title h3')), ['VornAI全景导出器']);
  // The selected featured item does not pass the filter: the first result becomes selected.
  assert.equal(await page.locator('.companion-panel .selection-name').textContent(), 'VornAI全景导出器');
  assert.equal(await page.locator('.resource-card.is-selected h3').textContent(), 'VornAI全景导出器');

  await page.locator('[data-filter="all"]').click();
  await page.locator('#catalog-search').fill('从 installer');
  await page.locator('.empty-state h3', { hasText: '没有匹配的条目' }).waitFor();
  assert.equal(await page.locator('.featured-grid .resource-card').count(), 2);
  assert.equal(await page.locator('.catalog-note').textContent(), '搜索“从 installer”的结果');
  assert.equal(await page.locator('.companion-panel .selection-name').textContent(), 'VornAI ps插件端');
  await page.locator('[data-action="clear-filters"]').click();
  await page.locator('.catalog-grid .resource-card').first().waitFor();
  assert.equal(await page.locator('#catalog-search').inputValue(), '');

  await page.locator('.catalog-grid [data-select="halo-max-pack"]').click();
  await page.locator('.companion-panel .selection-name', { hasText: 'VornAI全景插件' }).waitFor();
  assert.equal(await page.locator('.companion-panel .selection-sub').textContent(), '3ds Max · v1.0.0');
  assert.equal(await page.locator('.companion-panel .button-primary').textContent(), '安装此项目');
  await screenshot(page, 'discover-preview-1440');
  await page.close();
});

test('a simulated install runs through the downloads view to "已安装" and uninstalls', async () => {
  const page = await previewPage();
  await page.locator('.catalog-grid [data-action="start-install"][data-item-id="halo-sketch-pack"]').click();
  await page.locator('.downloads-view .task-row').waitFor();
  assert.equal(await page.locator('.section-context-view').textContent(), '下载');
  // The page's time moves only as the test moves it: seven steps of 360 ms, then completion 420 ms after the last.
  await advanceTimers(page, 360);
  await page.locator('.task-row .badge', { hasText: '正在下载' }).waitFor();
  const progress = page.locator('.task-row [role="progressbar"]');
  assert.equal(await progress.getAttribute('aria-label'), 'VornAI全景导出器 安装进度');
  await advanceTimers(page, 2 * 360);
  const percent = Number(await progress.getAttribute('aria-valuenow'));
  assert.ok(percent >= 40 && percent < 50, `${percent}% after three of seven steps`);
  assert.equal(await page.locator('.nav-item[data-nav="downloads"] .nav-count').textContent(), '1');
  await screenshot(page, 'downloads-preview-1440');
  await advanceTimers(page, 4 * 360);
  await page.locator('.task-row .badge', { hasText: '正在安装' }).waitFor();
  await advanceTimers(page, 420);
  await page.locator('.task-row .badge', { hasText: '已完成' }).waitFor();
  assert.equal(await page.locator('.task-percent').textContent(), '100%');
  assert.equal(await page.locator('.task-error').textContent(), '已完成完整性校验并写入安装记录');
  assert.equal(await page.locator('.toast').textContent(), 'VornAI全景导出器 已安装');
  assert.equal(await page.locator('.nav-item[data-nav="downloads"] .nav-count').count(), 0);

  await page.locator('.nav-item[data-nav="installed"]').click();
  await page.locator('.installed-row').waitFor();
  assert.equal(await page.locator('.installed-row h3').textContent(), 'VornAI全景导出器');
  assert.equal(await page.locator('.installed-row .row-code').textContent(), 'v1.0.0 · 预览模式 / SketchUp 2021 / Plugins');
  await screenshot(page, 'installed-preview-1440');

  await page.locator('.nav-item[data-nav="discover"]').click();
  assert.equal(await page.locator('.catalog-grid [data-item-id="halo-sketch-pack"]').textContent(), '重新安装');
  assert.equal(await page.locator('.companion-panel .inspector-row-title').textContent(), 'VornAI全景导出器');

  await page.locator('.nav-item[data-nav="installed"]').click();
  await page.locator('[data-action="uninstall-item"]').click();
  await page.locator('.toast', { hasText: '项目已卸载' }).waitFor();
  await page.locator('.installed-view .empty-state h3', { hasText: '还没有安装项目' }).waitFor();
  await page.locator('.nav-item[data-nav="downloads"]').click();
  assert.equal(await page.locator('.task-row').count(), 1);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the views at a narrow width', async () => {
  const page = await previewPage({ width: 420, height: 860 });
  await screenshot(page, 'discover-preview-420');
  await page.locator('.catalog-grid [data-action="start-install"][data-item-id="halo-max-pack"]').click();
  await advanceTimers(page, 360);
  await page.locator('.task-row .badge', { hasText: '正在下载' }).waitFor();
  await screenshot(page, 'downloads-preview-420');
  await page.close();
});

test('a progress event while the downloads list is scrolled keeps it where it is', async () => {
  const page = await previewPage({ width: 1440, height: 500 });
  await page.evaluate(() => {
    const ctx = window.__castwellPage;
    for (let i = 0; i < 30; i += 1) {
      ctx.state.downloads.push({ task_id: `old-${i}@1`, item_id: `old-${i}`, status: 'failed', downloaded_bytes: 1,
        total_bytes: 2, error: '下载失败', updated_at_epoch: 1000 - i });
    }
    ctx.state.view = 'downloads';
    ctx.render();
  });
  await page.locator('.task-row').nth(29).waitFor();
  await page.locator('#main-content').evaluate((el) => { el.scrollTop = 600; });
  await page.evaluate(() => {
    const ctx = window.__castwellPage;
    ctx.state.downloads[5] = { ...ctx.state.downloads[5], downloaded_bytes: 2 };
    ctx.render();
  });
  await frames(page);
  assert.equal(await page.locator('#main-content').evaluate((el) => el.scrollTop), 600);
  await page.close();
});
