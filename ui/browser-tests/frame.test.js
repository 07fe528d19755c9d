// The built page in chromium: start-up with and without the bridge, the keyboard, an input method composition,
// scroll and focus across rebuilds and across the opening of another view, and the frame's widths at the
// breakpoints.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  bootstrapPayload, catalogItem, emptyWorkspace, openPage, screenshot, showView, useBrowser, frames,
} from './support.js';

const session = useBrowser();

const manyItems = Array.from({ length: 60 }, (_, i) => catalogItem(`item-${i}`));
const nativeAnswers = (extra = {}) => ({
  'shell:app|version': '0.1.6',
  bootstrap: bootstrapPayload({
    items: manyItems,
    installations: [{ year: 2025, path: '/ps', executable: '/ps/Photoshop.exe', plugins_path: '/ps/Plug-ins' }],
    sketchup: [{ year: 2024, path: '/su', executable: '/su/SketchUp.exe', plugins_path: '/su/Plugins' }],
  }),
  workspace_state: emptyWorkspace,
  'shell:updater|check': null,
  ...extra,
});
const toast = (page) => page.locator('.toast');

test('outside the shell the page falls back to the preview data', async () => {
  const page = await openPage(session.browser, session.url);
  await toast(page).filter({ hasText: '已切换到内置预览数据' }).waitFor();
  assert.equal(await page.locator('.status-bar .status-text').textContent(), '预览数据 · 桌面桥接未连接');
  assert.equal(await page.locator('.target-chip-text').textContent(), 'Photoshop 2025 · SketchUp 2021 · 3ds Max 2024');
  assert.equal(await page.locator('.target-chip-state').textContent(), '可用');
  assert.equal(await page.locator('.profile-platform').textContent(), 'Windows');
  assert.deepEqual(page.errors, []);
  await screenshot(page, 'frame-preview-1440');
  await page.close();
});

test('with the bridge the start-up reaches "检测完成" in its order', async () => {
  const page = await openPage(session.browser, session.url, { answers: nativeAnswers() });
  await toast(page).filter({ hasText: '检测完成' }).waitFor();
  const calls = await page.evaluate(() => window.__bridgeCalls.map(([name]) => name));
  assert.deepEqual(calls, ['listen', 'shell:app|version', 'bootstrap', 'workspace_state', 'shell:updater|check']);
  assert.equal(await page.locator('.status-bar .status-text').textContent(), '目录已同步 · 60 个条目');
  assert.equal(await page.locator('.target-chip-text').textContent(), 'Photoshop 2025 · SketchUp 2024');
  assert.equal(await page.locator('.target-chip-state').textContent(), '部分可用');
  assert.deepEqual(page.errors, []);
  await screenshot(page, 'frame-native-1440');
  await page.close();
});

test('Ctrl K and Ctrl Shift K focus the search; Escape closes only an open navigation', async () => {
  const page = await openPage(session.browser, session.url, { viewport: { width: 600, height: 800 } });
  await toast(page).filter({ hasText: '已切换到内置预览数据' }).waitFor();
  await page.keyboard.press('Control+k');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'catalog-search');
  await page.locator('#catalog-search').evaluate((el) => el.blur());
  await page.keyboard.press('Control+Shift+K');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'catalog-search');

  await page.locator('[data-action="toggle-nav"]').click();
  await page.locator('.app-shell.nav-open').waitFor();
  assert.equal(await page.locator('.sidebar').isVisible(), true);
  assert.equal(await page.locator('[data-action="toggle-nav"]').getAttribute('aria-expanded'), 'true');
  await page.keyboard.press('Escape');
  await page.locator('.app-shell:not(.nav-open)').waitFor();
  assert.equal(await page.locator('.sidebar').isVisible(), false);
  // With the navigation closed, Escape rebuilds nothing: a marker on the frame survives, and no render ran. (The
  // page's timers are held, so the toast's expiry cannot render in between.)
  await frames(page);
  const renders = await page.evaluate(() => {
    document.querySelector('.app-shell').setAttribute('data-marker', '1');
    return window.__castwellPage.renderCount;
  });
  await page.keyboard.press('Escape');
  await frames(page);
  assert.equal(await page.locator('.app-shell[data-marker="1"]').count(), 1);
  assert.equal(await page.evaluate(() => window.__castwellPage.renderCount), renders);

  await page.locator('[data-action="toggle-nav"]').click();
  await page.locator('.nav-item[data-nav="settings"]').click();
  await page.locator('.app-shell:not(.nav-open) .section-context').waitFor();
  assert.equal(await page.locator('.section-context').textContent(), 'VornAI管理器设置');
  await screenshot(page, 'frame-preview-600');
  await page.close();
});

test('an input method composition keeps its text and caret while events stream in', async () => {
  const page = await openPage(session.browser, session.url, { answers: nativeAnswers() });
  await toast(page).filter({ hasText: '检测完成' }).waitFor();
  const search = page.locator('#catalog-search');
  await search.click();
  await page.keyboard.type('ab');
  await page.keyboard.press('ArrowLeft');
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Input.imeSetComposition', { text: 'quan', selectionStart: 4, selectionEnd: 4 });
  // Progress events while the composition runs must not rebuild the search box.
  await page.evaluate(() => {
    for (let i = 0; i < 50; i += 1) {
      window.__emitTask({ task_id: 'item-0@1.0.0', item_id: 'item-0', version: '1.0.0', status: 'downloading',
        downloaded_bytes: i * 1000, total_bytes: 50000, error: null, target_path: null });
    }
  });
  await frames(page);
  assert.equal(await search.evaluate((el) => el.value), 'aquanb');
  await cdp.send('Input.imeSetComposition', { text: '全', selectionStart: 1, selectionEnd: 1 });
  await cdp.send('Input.insertText', { text: '全景' });
  await page.waitForFunction(() => window.__castwellPage.state.query === 'a全景b');
  await frames(page);
  const after = await page.evaluate(() => {
    const el = document.activeElement;
    return { id: el.id, value: el.value, caret: el.selectionStart };
  });
  assert.deepEqual(after, { id: 'catalog-search', value: 'a全景b', caret: 3 });
  await page.close();
});

test('scroll positions and focus survive the rebuild of a progress event', async () => {
  const page = await openPage(session.browser, session.url, { answers: nativeAnswers() });
  await toast(page).filter({ hasText: '检测完成' }).waitFor();
  await page.locator('.catalog-grid [data-select="item-20"]').focus();
  await page.locator('#main-content').evaluate((el) => { el.scrollTop = 900; });
  await page.evaluate(() => window.__emitTask({ task_id: 'item-3@1.0.0', item_id: 'item-3', version: '1.0.0',
    status: 'downloading', downloaded_bytes: 10, total_bytes: 100, error: null, target_path: null }));
  await page.locator('.nav-count').waitFor();
  await frames(page);
  assert.equal(await page.locator('.catalog-grid [data-item-id="item-3"]').textContent(), '正在下载');
  assert.equal(await page.locator('#main-content').evaluate((el) => el.scrollTop), 900);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-select')), 'item-20');
  await page.close();
});

// Which regions of the page each change reached, by animation frame: a list of [frame time, region names] in the
// order of the frames, from a mutation observer started now.
async function watchRegions(page) {
  await page.evaluate(() => {
    window.__regionFrames = [];
    new MutationObserver((records) => {
      const at = document.timeline.currentTime;
      let entry = window.__regionFrames.at(-1);
      if (!entry || entry[0] !== at) window.__regionFrames.push((entry = [at, []]));
      for (const record of records) {
        const node = record.target.nodeType === 1 ? record.target : record.target.parentElement;
        const name = node.closest('[data-region]')?.getAttribute('data-region') ?? 'frame';
        if (!entry[1].includes(name)) entry[1].push(name);
      }
    }).observe(document.getElementById('app'), { subtree: true, childList: true, attributes: true, characterData: true });
  });
}
const regionFrames = (page) => page.evaluate(() => window.__regionFrames.map(([, names]) => names.sort()));

const firstEvent = () => window.__emitTask({ task_id: 'item-3@1.0.0', item_id: 'item-3', version: '1.0.0',
  status: 'downloading', downloaded_bytes: 10, total_bytes: 100, error: null, target_path: null });

test('where the engine paints on the CPU a change the page is told of reaches one region a frame, those that show a fact it changed together; input from the user puts every region in line at once', async () => {
  // Elsewhere (as here in chromium, without the shell's word) one frame puts all the regions in line.
  const whole = await openPage(session.browser, session.url, { answers: nativeAnswers() });
  await toast(whole).filter({ hasText: '检测完成' }).waitFor();
  await frames(whole);
  await watchRegions(whole);
  await whole.evaluate(firstEvent);
  await frames(whole);
  assert.deepEqual(await regionFrames(whole), [['main', 'sidebar', 'status']]);
  await whole.close();

  const page = await openPage(session.browser, session.url, { answers: nativeAnswers(), cpuPaint: true });
  await toast(page).filter({ hasText: '检测完成' }).waitFor();
  // The start-up's closing toast is the last region to change: the others show the workspace by then.
  assert.equal(await page.locator('.status-bar .status-text').textContent(), '目录已同步 · 60 个条目');
  await frames(page);
  await watchRegions(page);
  // The first event of an install changes the navigation's count, the card's button and the status bar, which all
  // show the running tasks: they change in one frame.
  await page.evaluate(firstEvent);
  await frames(page);
  assert.deepEqual(await regionFrames(page), [['main', 'sidebar', 'status']]);
  assert.equal(await page.locator('.nav-count').textContent(), '1');
  assert.equal(await page.locator('.catalog-grid [data-item-id="item-3"]').textContent(), '正在下载');
  // Progress shown by the downloads view alone, and a notice in the status bar, share no fact: one a frame, the one
  // that waited longest first, each showing the state as it is when it is reached (the progress that came after the
  // first frame follows in a third).
  await showView(page, 'downloads');
  await frames(page);
  await watchRegions(page);
  await page.evaluate(() => {
    const progress = (done) => ({ task_id: 'item-3@1.0.0', item_id: 'item-3', version: '1.0.0', status: 'downloading',
      downloaded_bytes: done, total_bytes: 100, error: null, target_path: null });
    window.__emitTask(progress(30));
    const ctx = window.__castwellPage;
    ctx.state.error = '读取任务状态失败：超时';
    ctx.render();
    requestAnimationFrame(() => window.__emitTask(progress(60)));
  });
  await frames(page);
  assert.deepEqual(await regionFrames(page), [['main'], ['status'], ['main']]);
  assert.equal(await page.locator('.task-row[data-key="item-3@1.0.0"] .task-percent').textContent(), '60%');
  // The install's failure changes the same three (the status bar now tells the failure), and its toast follows in
  // a frame of its own.
  await watchRegions(page);
  await page.evaluate(() => window.__emitTask({ task_id: 'item-3@1.0.0', item_id: 'item-3', version: '1.0.0',
    status: 'failed', downloaded_bytes: 10, total_bytes: 100, error: '下载失败', target_path: null }));
  await toast(page).filter({ hasText: '安装失败' }).waitFor();
  await frames(page);
  assert.deepEqual(await regionFrames(page), [['main', 'sidebar', 'status'], ['toast']]);
  // A click on a card selects it: the card and the inspector change in the same frame.
  await showView(page, 'discover');
  await watchRegions(page);
  await page.locator('.catalog-grid [data-select="item-7"]').click();
  await frames(page);
  const clicked = await regionFrames(page);
  assert.ok(clicked.some((names) => names.includes('main') && names.includes('inspector')), JSON.stringify(clicked));
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a view the user opens starts at its top; a rebuild of the same view keeps its scroll', async () => {
  const oldTasks = manyItems.slice(0, 40).map((item, i) => ({ task_id: `${item.id}@0.9.0`, item_id: item.id,
    status: 'failed', downloaded_bytes: 1, total_bytes: 2, error: '下载失败', updated_at_epoch: 1000 - i }));
  const answers = nativeAnswers({
    workspace_state: { ...emptyWorkspace, downloads: oldTasks },
    start_install: 'item-57@1.0.0',
  });
  const page = await openPage(session.browser, session.url, { answers });
  await toast(page).filter({ hasText: '检测完成' }).waitFor();
  const main = page.locator('#main-content');
  const scrollMain = (top) => main.evaluate((el, value) => { el.scrollTop = value; return el.scrollTop; }, top);
  // Whether the element lies whole inside the main area as it is scrolled now.
  const inView = (selector) => page.evaluate((sel) => {
    const box = document.querySelector(sel).getBoundingClientRect();
    const area = document.querySelector('#main-content').getBoundingClientRect();
    return box.top >= area.top && box.bottom <= area.bottom;
  }, selector);
  const openings = [
    // [the view scrolled down, the view opened from it]
    ['discover', 'settings'], ['discover', 'downloads'], ['discover', 'installed'], ['downloads', 'discover'],
  ];
  for (const [from, to] of openings) {
    await page.locator(`.nav-item[data-nav="${from}"]`).click();
    await page.locator(`.${from}-view`).waitFor();
    assert.ok(await scrollMain(1500) > 0, `${from} scrolls`);
    await page.locator(`.nav-item[data-nav="${to}"]`).click();
    await page.locator(`.${to}-view`).waitFor();
    assert.equal(await main.evaluate((el) => el.scrollTop), 0, `${from} → ${to}`);
    assert.equal(await inView(`.${to}-view h2`), true, `${from} → ${to}: the heading is in view`);
  }
  assert.equal(await page.evaluate(() => [window.scrollX, window.scrollY].join()), '0,0');

  // "安装" on a card low in the grid opens the downloads view with the new task at its top, in view. Toasts stay
  // until the test replaces them: the page's timers are held.
  const install = page.locator('.catalog-grid [data-action="start-install"][data-item-id="item-57"]');
  await install.scrollIntoViewIfNeeded();
  assert.ok(await main.evaluate((el) => el.scrollTop) > 1000);
  await install.click();
  await page.locator('.downloads-view .task-row[data-key="item-57@1.0.0"]').waitFor();
  assert.equal(await main.evaluate((el) => el.scrollTop), 0);
  assert.equal(await inView('.task-row[data-key="item-57@1.0.0"]'), true);
  await screenshot(page, 'downloads-after-install-1440');

  // A toast and a progress event rebuild the downloads view scrolled down: it stays where it is.
  await toast(page).filter({ hasText: '安装任务已开始' }).waitFor();
  assert.equal(await scrollMain(700), 700);
  await page.evaluate(() => { const ctx = window.__castwellPage; ctx.state.toast = '检测完成'; ctx.render(); });
  await toast(page).filter({ hasText: '检测完成' }).waitFor();
  await page.evaluate(() => window.__emitTask({ task_id: 'item-57@1.0.0', item_id: 'item-57', version: '1.0.0',
    status: 'downloading', downloaded_bytes: 50, total_bytes: 100, error: null, target_path: null }));
  await page.locator('.task-row[data-key="item-57@1.0.0"] .task-percent', { hasText: '50%' }).waitFor();
  assert.equal(await main.evaluate((el) => el.scrollTop), 700);
  await page.close();
});

test('a preview image that fails falls back to the mark, and stays so through later rebuilds', async () => {
  const items = [catalogItem('with-image', { preview_url: 'https://127.0.0.1:9/missing.png' }), ...manyItems.slice(0, 3)];
  const answers = nativeAnswers({ bootstrap: bootstrapPayload({ items }) });
  const page = await openPage(session.browser, session.url, { answers });
  await toast(page).filter({ hasText: '检测完成' }).waitFor();
  const art = page.locator('[data-key="with-image"] .resource-art');
  await page.locator('[data-key="with-image"] .resource-art.preview-failed').waitFor();
  assert.equal(await art.locator('img').count(), 0);
  assert.equal(await art.locator('.resource-art-fallback').getAttribute('aria-hidden'), 'false');
  // What stands for the image is read out: the fallback's mark is not hidden on its own.
  assert.equal(await art.locator('.resource-art-fallback .item-mark').getAttribute('aria-hidden'), null);
  assert.match(await page.locator('[data-key="with-image"]').ariaSnapshot(), /PL/);
  await page.evaluate(() => window.__emitTask({ task_id: 'with-image@1.0.0', item_id: 'with-image', version: '1.0.0',
    status: 'downloading', downloaded_bytes: 1, total_bytes: 10, error: null, target_path: null }));
  await page.locator('[data-key="with-image"] .badge', { hasText: '正在下载' }).waitFor();
  assert.equal(await art.locator('img').count(), 0);
  assert.match(await art.getAttribute('class'), /preview-failed/);
  await page.close();
});

test('the frame at the breakpoints, by computed style', async () => {
  const widths = [
    // [viewport, sidebar column, inspector width or 'none', featured column cap]
    [1440, '62px', '285px'],
    [1300, '62px', '285px'],
    [1100, '62px', '250px'],
    [900, '62px', 'none'],
    [600, 'block', 'none'],
  ];
  for (const [width, sidebar, inspector] of widths) {
    const page = await openPage(session.browser, session.url, { viewport: { width, height: 900 } });
    await toast(page).filter({ hasText: '已切换到内置预览数据' }).waitFor();
    const style = await page.evaluate(() => {
      const shell = getComputedStyle(document.querySelector('.app-shell'));
      const inspectorStyle = getComputedStyle(document.querySelector('.inspector'));
      const featured = getComputedStyle(document.querySelector('.featured-grid')).gridTemplateColumns;
      const sidebarStyle = getComputedStyle(document.querySelector('.sidebar'));
      return {
        columns: shell.gridTemplateColumns,
        display: shell.display,
        inspector: inspectorStyle.display === 'none' ? 'none' : inspectorStyle.width,
        featured,
        sidebarPosition: sidebarStyle.position,
        topbar: getComputedStyle(document.querySelector('.topbar')).height,
      };
    });
    if (sidebar === 'block') {
      assert.equal(style.display, 'block', `${width}`);
      assert.equal(style.sidebarPosition, 'fixed', `${width}`);
      assert.equal(style.topbar, '62px', `${width}`);
    } else {
      assert.equal(style.columns.split(' ')[0], sidebar, `${width}`);
      assert.equal(style.topbar, '68px', `${width}`);
    }
    assert.equal(style.inspector, inspector, `${width}`);
    const [first, second] = style.featured.split(' ').map(parseFloat);
    if (width > 1340) assert.ok(first <= 460 && second <= 460, `${width}: ${style.featured}`);
    else if (width > 680) assert.equal(first, second, `${width}: ${style.featured}`);
    else assert.equal(style.featured.split(' ').length, 1, `${width}: ${style.featured}`);
    await page.close();
  }
});

test('a click on a control under a toast reaches the control; a control inside a toast takes the click itself', async () => {
  const page = await openPage(session.browser, session.url, {
    answers: nativeAnswers({ start_install: 'item-31@1.0.0' }), viewport: { width: 900, height: 700 },
  });
  await toast(page).filter({ hasText: '检测完成' }).waitFor();
  // A failed install leaves a wide toast of two lines low on the right; the page's timers are held, so it stays.
  const error = 'verification failed: SHA-256 mismatch for https://downloads.vorn.example/item-0.zip, expected A…A';
  await page.evaluate((text) => window.__emitTask({ task_id: 'item-0@1.0.0', item_id: 'item-0', version: '1.0.0',
    status: 'failed', downloaded_bytes: 1, total_bytes: 2, error: text, target_path: null }), error);
  await toast(page).filter({ hasText: '安装失败' }).waitFor();
  // The grid is scrolled until the install button of a card of the right-hand column lies under the toast's middle.
  const point = await page.evaluate(() => {
    const box = document.querySelector('.toast').getBoundingClientRect();
    const main = document.querySelector('#main-content');
    const y = box.top + box.height / 2;
    for (const button of document.querySelectorAll('.catalog-grid [data-action="start-install"]')) {
      const own = button.getBoundingClientRect();
      const left = Math.max(own.left, box.left);
      const right = Math.min(own.right, box.right);
      if (right - left < 8) continue;
      main.scrollTop += own.top + own.height / 2 - y;
      const moved = button.getBoundingClientRect();
      return { x: (left + right) / 2, y, item: button.dataset.itemId, toast: [box.width, box.height],
        inside: moved.top < y && moved.bottom > y };
    }
    return null;
  });
  assert.ok(point, 'a button lies under the toast');
  assert.equal(point.inside, true, JSON.stringify(point));
  assert.ok(point.toast[0] > 300 && point.toast[1] > 40, `toast of ${point.toast.join(' x ')}`);
  await screenshot(page, 'toast-over-card-900');
  await page.mouse.click(point.x, point.y);
  await page.locator('.downloads-view').waitFor();
  const started = await page.evaluate(() => window.__bridgeCalls.filter(([name]) => name === 'start_install'));
  assert.deepEqual(started.map(([, args]) => args.item.id), [point.item]);

  // A control that a toast holds takes the click at its place instead of what lies under the toast.
  const hit = await page.evaluate(() => {
    const button = document.createElement('button');
    button.textContent = '撤销';
    document.querySelector('.toast').append(button);
    const box = button.getBoundingClientRect();
    return document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2) === button;
  });
  assert.equal(hit, true);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// Roles that take no name: assistive technology does not read a label on an element of these roles.
const ROLES_WITHOUT_NAME = new Set(['generic', 'none', 'presentation', 'paragraph', 'caption', 'code', 'deletion',
  'emphasis', 'insertion', 'strong', 'subscript', 'superscript']);

// Each element of the page with an aria-label that the accessibility tree holds now: [label, role, name].
async function labelledElements(page) {
  const cdp = await page.context().newCDPSession(page);
  const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
  const { nodeIds } = await cdp.send('DOM.querySelectorAll', { nodeId: root.nodeId, selector: '[aria-label]' });
  const labelled = [];
  for (const nodeId of nodeIds) {
    const { nodes: [node] } = await cdp.send('Accessibility.getPartialAXTree', { nodeId, fetchRelatives: false });
    if (node.ignored) continue;
    const attributes = (await cdp.send('DOM.getAttributes', { nodeId })).attributes;
    labelled.push([attributes[attributes.indexOf('aria-label') + 1], node.role?.value, node.name?.value]);
  }
  await cdp.detach();
  return labelled;
}

test('every aria-label of the page names an element whose role takes a name, in every view and at both widths', async () => {
  const answers = nativeAnswers({
    workspace_state: {
      ...emptyWorkspace,
      installed: [{ item_id: 'item-1', kind: 'plugin', version: '0.9.0', target_path: '/su/Plugins/item-1',
        backup_path: null, installed_paths: [], backup_entries: [], installed_at_epoch: 1 }],
      downloads: [{ task_id: 'item-2@1.0.0', item_id: 'item-2', status: 'downloading', downloaded_bytes: 10,
        total_bytes: 100, error: null, updated_at_epoch: 1000 }],
    },
  });
  const cases = [
    // [viewport width, the narrow navigation open]
    [1440, false], [600, true],
  ];
  for (const [width, navOpen] of cases) {
    const page = await openPage(session.browser, session.url, { answers, viewport: { width, height: 900 } });
    await toast(page).filter({ hasText: '检测完成' }).waitFor();
    for (const view of ['discover', 'installed', 'downloads', 'settings']) {
      const where = `${view} at ${width}px`;
      await showView(page, view, navOpen);
      const labelled = await labelledElements(page);
      const wrong = labelled.filter(([label, role, name]) => ROLES_WITHOUT_NAME.has(role) || name !== label);
      assert.deepEqual(wrong, [], where);
      assert.deepEqual(labelled.filter(([label]) => label === '当前用户'), [['当前用户', 'group', '当前用户']], where);
    }
    await screenshot(page, `sidebar-settings-${width}`);
    await page.close();
  }
});
