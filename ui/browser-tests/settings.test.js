// The settings view and the update bell in chromium, and the style sheet's preference queries by computed style.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { bootstrapPayload, catalogItem, emptyWorkspace, openPage, screenshot, useBrowser, settled } from './support.js';

const session = useBrowser();

const answers = (check) => ({
  'shell:app|version': '0.1.6',
  bootstrap: bootstrapPayload({
    items: [catalogItem('a')],
    installations: [{ year: 2026, path: 'C:\\Adobe\\Photoshop 2026', executable: 'x', plugins_path: 'C:\\Adobe\\Photoshop 2026\\Plug-ins' }],
    sketchup: [{ year: 2019, path: 'C:\\SketchUp 2019', executable: 'x', plugins_path: 'C:\\su' }],
  }),
  workspace_state: emptyWorkspace,
  'shell:updater|check': check,
});

async function settings(page) {
  await page.locator('.toast', { hasText: '检测完成' }).waitFor();
  await page.locator('.nav-item[data-nav="settings"]').click();
  await page.locator('.settings-view').waitFor();
}

const rows = (page) => page.locator('.setting-row').evaluateAll((items) => items.map((row) => [
  row.querySelector('h3').textContent, row.querySelector('p').textContent, row.querySelector('.badge').textContent,
]));

test('the settings rows and an offered update: the bell, the row, and its install button', async () => {
  const page = await openPage(session.browser, session.url, { answers: answers({ rid: 5, version: '0.2.0', body: '修复了若干问题。' }) });
  await settings(page);
  await page.locator('.update-bell.has-update .notification-dot').waitFor();
  assert.equal(await page.locator('.update-bell').getAttribute('title'), '发现客户端 v0.2.0');
  assert.equal(await page.locator('.update-bell').getAttribute('aria-label'), '发现客户端更新');
  assert.deepEqual(await rows(page), [
    ['客户端更新', '当前版本 v0.1.6 · 修复了若干问题。', '发现 v0.2.0'],
    ['Photoshop 目标', 'Photoshop 2026 · C:\\Adobe\\Photoshop 2026', '可用'],
    ['插件安装目录', 'C:\\Adobe\\Photoshop 2026\\Plug-ins', '自动'],
    ['SketchUp 目标', '发现 SketchUp 2019，需要 2021+', '待处理'],
    ['SketchUp 插件目录', '检测到兼容版本后自动确定', '自动'],
    ['3ds Max 目标', '未发现 3ds Max 2024+ 安装', '待处理'],
    ['3ds Max 脚本目录', '检测到兼容版本后自动确定', '自动'],
    ['素材目录', emptyWorkspace.asset_dir, '应用数据'],
    ['任务数据库', emptyWorkspace.state_path, 'SQLite'],
    ['目录来源', '内置插件目录 · VornAI版本源已同步 · 素材目录暂不可用', '当前目录'],
  ]);
  assert.equal(await page.locator('.client-update-row .button').textContent(), '立即更新');
  assert.equal(await page.locator('.client-update-row .button').getAttribute('data-action'), 'install-app-update');
  assert.equal(await page.locator('.settings-note p').textContent(), '所有安装仍经过 SHA-256 校验和安全 staging 流程，不会直接覆盖现有目录。');
  await screenshot(page, 'settings-1440');
  await page.setViewportSize({ width: 600, height: 900 });
  await screenshot(page, 'settings-600');
  await page.close();
});

test('a failing silent check shows in the row only; the bell then starts a user check', async () => {
  const page = await openPage(session.browser, session.url, { answers: answers({ __reject: 'error sending request: operation timed out' }) });
  await settings(page);
  assert.deepEqual((await rows(page))[0], ['客户端更新', '当前版本 v0.1.6 · 暂时无法连接更新服务器', '检查失败']);
  assert.equal(await page.locator('.client-update-row .button').textContent(), '重试检查');
  assert.equal(await page.locator('.status-bar .status-text').textContent(), '目录已同步 · 1 个条目');
  assert.equal(await page.locator('.update-bell').getAttribute('title'), '检查客户端更新');
  await page.locator('.update-bell').click();
  await page.locator('.toast', { hasText: '暂时无法连接更新服务器' }).waitFor();
  await page.close();
});

async function computed(page, selector, properties, pseudo = null) {
  return page.evaluate(([sel, props, pse]) => {
    const style = getComputedStyle(document.querySelector(sel), pse);
    return Object.fromEntries(props.map((p) => [p, style.getPropertyValue(p)]));
  }, [selector, properties, pseudo]);
}

test('preference queries: reduced motion, more contrast, no hover, reduced transparency', async () => {
  const page = await openPage(session.browser, session.url);
  await page.locator('.toast', { hasText: '已切换到内置预览数据' }).waitFor();
  const cdp = await page.context().newCDPSession(page);
  // Colours and shadows change with a transition: the values are read once it has ended.
  const emulate = async (features) => {
    await cdp.send('Emulation.setEmulatedMedia', { features });
    await settled(page);
  };
  const strong = 'rgba(255, 255, 255, 0.19)';

  const normal = await computed(page, '.resource-card', ['transition-duration', 'border-top-color', 'backdrop-filter']);
  assert.match(normal['transition-duration'], /0\.15s/);
  assert.notEqual(normal['backdrop-filter'], 'none');

  await emulate([{ name: 'prefers-reduced-motion', value: 'reduce' }]);
  assert.match((await computed(page, '.resource-card', ['transition-duration']))['transition-duration'], /1e-05s|0\.00001s/);

  await emulate([{ name: 'prefers-contrast', value: 'more' }]);
  assert.equal((await computed(page, '.catalog-grid .resource-card', ['border-top-color']))['border-top-color'], strong);
  assert.equal((await computed(page, '.featured-grid .resource-card:not(.is-selected)', ['border-top-color']))['border-top-color'], strong);
  assert.equal((await computed(page, '.sidebar', ['border-right-color']))['border-right-color'], strong);
  assert.equal((await computed(page, '#catalog-search', ['border-top-color']))['border-top-color'], strong);

  await emulate([{ name: 'prefers-reduced-transparency', value: 'reduce' }]);
  const opaque = await computed(page, '.resource-card', ['backdrop-filter', 'background-color']);
  assert.deepEqual(opaque, { 'backdrop-filter': 'none', 'background-color': 'rgb(13, 15, 20)' });
  assert.equal((await computed(page, 'body', ['display'], '::before')).display, 'none');
  // A hovered secondary button stays opaque too.
  await page.locator('.nav-item[data-nav="settings"]').click();
  const secondary = page.locator('.client-update-row .button-secondary');
  await secondary.hover();
  await settled(page);
  assert.equal((await computed(page, '.button-secondary:hover', ['background-color']))['background-color'], 'rgb(13, 15, 20)');

  await page.close();
});

test('on a touch screen (no hover) cards neither rise nor glow under a finger', async () => {
  const page = await openPage(session.browser, session.url, { touch: true });
  await page.locator('.toast', { hasText: '已切换到内置预览数据' }).waitFor();
  assert.equal(await page.evaluate(() => matchMedia('(hover: none)').matches), true);
  await page.locator('.catalog-grid .resource-card').first().hover();
  await settled(page);
  const style = await computed(page, '.catalog-grid .resource-card', ['transform', 'box-shadow']);
  assert.ok(style.transform === 'none' || style.transform === 'matrix(1, 0, 0, 1, 0, 0)', style.transform);
  assert.equal(style['box-shadow'], 'none');
  // A featured card keeps its resting edge and shadow.
  const featured = page.locator('.featured-grid .resource-card:not(.is-selected)').first();
  const resting = await computed(page, '.featured-grid .resource-card:not(.is-selected)', ['border-top-color', 'box-shadow']);
  await featured.hover();
  await settled(page);
  assert.deepEqual(await computed(page, '.featured-grid .resource-card:not(.is-selected):hover', ['border-top-color', 'box-shadow']), resting);
  await page.context().close();
});
