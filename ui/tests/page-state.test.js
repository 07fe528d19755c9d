// The state's start values, the shared rules on tasks and installations, and the frame's texts derived from them.
import { hosts, install, previewData, stateWith } from './support/page-fixture.js';
import { test } from 'node:test';
import assert from 'node:assert/strict';

const pageState = await import('../src/page-state.js');
const frame = await import('../src/frame-rules.js');
const { PAGE_VIEWS } = await import('../src/views/page-views.js');
const { mapPermissionError, ADMIN_HINT } = await import('../src/flows/workspace.js');

const row = (item_id, status, extra = {}) => ({
  task_id: `${item_id}@1`, item_id, status, downloaded_bytes: 0, total_bytes: 10, error: null, updated_at_epoch: 1, ...extra,
});

test('the state starts on the preview data with every key in order', () => {
  const state = pageState.createPageState(previewData);
  assert.deepEqual(Object.keys(state), [
    'view', 'filter', 'query', 'selectedId', 'catalog', 'installations', 'sketchupInstallations',
    'threeDsMaxInstallations', 'platform', 'source', 'loading', 'error', 'previewMode', 'toast', 'mobileNavOpen',
    'installed', 'downloads', 'assetDir', 'statePath', 'busyItemId', 'appVersion', 'appUpdate',
  ]);
  assert.equal(state.selectedId, 'fenlow');
  assert.equal(state.loading, true);
  assert.equal(state.appVersion, '0.1.1');
  assert.deepEqual(state.appUpdate, { status: 'idle', version: null, notes: null, downloadedBytes: 0, totalBytes: null, error: null });
  assert.equal(state.assetDir, '预览模式 / VornAI管理器 / assets');
  // The state holds copies: changing it leaves the preview data as it was.
  state.catalog.items[0].name = 'changed';
  assert.notEqual(previewData.catalog.items[0].name, 'changed');
});

test('task status labels and tones; an unknown status shows itself in the neutral tone', () => {
  const cases = [
    ['queued', '排队中', 'warning'], ['downloading', '正在下载', 'warning'], ['installing', '正在安装', 'warning'],
    ['waiting_for_installer', '等待系统安装器', 'warning'], ['completed', '已完成', 'success'], ['failed', '失败', 'danger'],
    ['paused', 'paused', 'neutral'], ['constructor', 'constructor', 'neutral'],
  ];
  for (const [status, label, tone] of cases) {
    assert.equal(pageState.taskStatusLabel(status), label);
    assert.equal(pageState.taskStatusTone(status), tone);
  }
});

test('active and last task of an item, and the active count', () => {
  const state = stateWith({ downloads: [row('a', 'failed'), row('b', 'completed'), row('a', 'queued'), row('c', 'installing')] });
  assert.equal(pageState.lastTaskFor(state, 'a').status, 'failed');
  assert.equal(pageState.activeTaskFor(state, 'a').status, 'queued');
  assert.equal(pageState.activeTaskFor(state, 'b'), null);
  assert.equal(pageState.activeTaskCount(state), 2);
  const empty = stateWith({ downloads: [] });
  assert.equal(pageState.activeTaskFor(empty, 'a'), null);
  assert.equal(pageState.lastTaskFor(empty, 'a'), null);
  assert.equal(pageState.activeTaskCount(empty), 0);
});

test('supported and newest installation; the first listed wins among equal years', () => {
  const first = install(2023, { path: '/first' });
  const second = install(2023, { path: '/second' });
  const state = stateWith({ sketchupInstallations: [install(2020), first, second], installations: [install(2024)] });
  assert.equal(pageState.supportedInstallation(state, 'sketchup').path, '/first');
  assert.equal(pageState.latestInstallation(state, 'sketchup').path, '/first');
  assert.equal(pageState.supportedInstallation(state, 'photoshop'), null);
  assert.equal(pageState.latestInstallation(state, 'photoshop').year, 2024);
  const only2020 = stateWith({ sketchupInstallations: [install(2020)] });
  assert.equal(pageState.supportedInstallation(only2020, 'sketchup'), null);
  assert.equal(pageState.latestInstallation(only2020, 'sketchup').year, 2020);
  // A host the page has no row for (an inherited name too) is Photoshop.
  const ps2025 = stateWith({ installations: [install(2025)] });
  for (const host of ['indesign', 'constructor']) {
    assert.equal(pageState.supportedInstallation(ps2025, host).year, 2025, host);
    assert.equal(pageState.latestInstallation(ps2025, host).year, 2025, host);
  }
});

test('target summary, chip state and class', () => {
  const cases = [
    [{}, '未检测到 PS 2025+', '待检测', false],
    [{ su: [2020] }, '未检测到 PS 2025+ · SketchUp 2020', '不兼容', false],
    [{ ps: [2024] }, '仅发现 PS 2024', '不兼容', false],
    [{ ps: [2025], su: [2021], max: [2024] }, 'Photoshop 2025 · SketchUp 2021 · 3ds Max 2024', '可用', true],
    [{ ps: [2026, 2025], max: [2023] }, 'Photoshop 2026 · 3ds Max 2023', '部分可用', true],
    [{ su: [2022, 2020] }, '未检测到 PS 2025+ · SketchUp 2022', '部分可用', false],
  ];
  for (const [detected, text, word, ready] of cases) {
    const state = stateWith(hosts(detected));
    assert.equal(frame.targetSummaryText(state), text);
    assert.equal(frame.targetStateWord(state), word);
    assert.equal(frame.photoshopReady(state), ready);
  }
});

test('status bar: the error first, then active tasks, preview mode, the catalog count', () => {
  const items = previewData.catalog.items;
  const cases = [
    [{ error: '出错了', downloads: [row('a', 'queued')] }, 'is-danger', '出错了'],
    [{ downloads: [row('a', 'queued'), row('b', 'failed')] }, 'is-warn', '1 个任务正在处理'],
    [{ previewMode: true }, 'is-good', '预览数据 · 桌面桥接未连接'],
    [{}, 'is-good', `目录已同步 · ${items.length} 个条目`],
  ];
  for (const [fields, dot, text] of cases) assert.deepEqual(frame.statusSummary(stateWith(fields)), { dot, text });
});

test('platform label and navigation counts', () => {
  assert.equal(frame.platformLabel('macos'), 'macOS');
  assert.equal(frame.platformLabel('windows'), 'Windows');
  assert.equal(frame.platformLabel('linux'), '当前平台');
  const counts = (state) => Object.fromEntries(PAGE_VIEWS.map((view) => [view.key, view.count(state)]));
  const state = stateWith({ installed: [{ item_id: 'x' }, { item_id: 'y' }], downloads: [row('a', 'completed')] });
  assert.deepEqual(counts(state), { discover: 0, installed: 2, downloads: 0, settings: 0 });
  const busy = stateWith({ installed: [], downloads: [row('a', 'queued'), row('b', 'failed'), row('c', 'installing')] });
  assert.deepEqual(counts(busy), { discover: 0, installed: 0, downloads: 2, settings: 0 });
});

test('mapPermissionError: three marks in any letter case; everything else unchanged', () => {
  const hinted = ['Permission denied (os error 13)', 'PERMISSION DENIED', 'os error 5', 'Access: 拒绝访问。', 'pErMiSsIoN dEnIeD'];
  for (const text of hinted) assert.equal(mapPermissionError(text), ADMIN_HINT, text);
  const kept = ['没有权限写入安装目标目录：C:\\Plugins', 'os error 2', 'permission', ''];
  for (const text of kept) assert.equal(mapPermissionError(text), text, text);
  assert.equal(mapPermissionError(new Error('Permission denied')), ADMIN_HINT);
  assert.equal(mapPermissionError(404), '404');
});
