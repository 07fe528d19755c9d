// Starting installs, merging task events, uninstalling, progress, and the simulated install of preview mode.
import { fakeBridge, hosts, item, makeCtx, release, settle } from './support/page-fixture.js';
import { test } from 'node:test';
import assert from 'node:assert/strict';

const tasks = await import('../src/flows/tasks.js');
const { taskProgress } = await import('../src/page-state.js');
const { installHooks } = await import('../src/actions.js');
const { ADMIN_HINT } = await import('../src/flows/workspace.js');

const event = (status, extra = {}) => ({
  task_id: 'item@1.0.0', item_id: 'item', version: '1.0.0', status, downloaded_bytes: 0, total_bytes: 2048,
  error: null, target_path: null, ...extra,
});
const catalogOf = (...items) => ({ schema_version: 1, preview_urls: {}, items });

test('beginInstall refuses in order: external, macOS, busy, coming soon', async () => {
  const cases = [
    ['external opens its link', { delivery: 'external', external_url: '' }, {}, '该素材还没有配置网盘分享链接', 4200],
    ['macOS exclusion before busy', { host: '3dsmax' }, { platform: 'macos', busyItemId: 'x' }, '3ds Max 插件仅支持 Windows，macOS 无法安装', 4200],
    ['busy before coming soon', { coming_soon: true }, { busyItemId: 'other' }, '已有安装任务正在处理', 3600],
    ['coming soon', { coming_soon: true }, {}, 'VornAI桌面端即将上线，敬请期待', 3600],
  ];
  for (const [what, fields, state, toast, duration] of cases) {
    const ctx = makeCtx({ state: { ...hosts({ ps: [2025], max: [2025] }), view: 'discover', ...state } });
    await tasks.beginInstall(ctx, item(fields), installHooks);
    assert.equal(ctx.state.toast, toast, what);
    assert.equal(ctx.state.view, 'discover', what);
    assert.deepEqual(ctx.bridge.calls, [], what);
    ctx.clock.advance(duration - 1);
    assert.equal(ctx.state.toast, toast, what);
    ctx.clock.advance(1);
    assert.equal(ctx.state.toast, null, what);
  }
});

test('beginInstall calls start_install with the item as held and puts a provisional row with the release size', async () => {
  const it = item({ latest_release: release({ size_bytes: 777 }) });
  const bridge = fakeBridge({ start_install: 'item@2.0.0' });
  const ctx = makeCtx({ bridge, state: { catalog: catalogOf(it), error: 'old' } });
  await tasks.beginInstall(ctx, it, installHooks);
  assert.deepEqual(bridge.calls, [['start_install', { item: it }]]);
  assert.equal(ctx.state.view, 'downloads');
  assert.equal(ctx.state.busyItemId, 'item');
  assert.equal(ctx.state.error, null);
  assert.deepEqual(ctx.state.downloads, [{
    task_id: 'item@2.0.0', item_id: 'item', status: 'queued', downloaded_bytes: 0, total_bytes: 777, error: null,
    updated_at_epoch: Math.floor(ctx.clock.now() / 1000),
  }]);
  assert.equal(ctx.state.toast, '安装任务已开始');
});

test('a failed start clears the busy item and maps the permission text', async () => {
  const ctx = makeCtx({ bridge: fakeBridge({ start_install: new Error('Permission denied (os error 13)') }) });
  await tasks.beginInstall(ctx, item(), installHooks);
  assert.equal(ctx.state.busyItemId, null);
  assert.equal(ctx.state.error, ADMIN_HINT);
  assert.equal(ctx.state.toast, `无法开始安装：${ADMIN_HINT}`);
  assert.equal(ctx.state.view, 'downloads');
});

test('an event before the answer of start_install: the answer adds no second row', async () => {
  let answer;
  const bridge = fakeBridge({ start_install: () => new Promise((resolve) => { answer = resolve; }) });
  const it = item();
  const ctx = makeCtx({ bridge, state: { catalog: catalogOf(it) } });
  const started = tasks.beginInstall(ctx, it, installHooks);
  await settle();
  tasks.applyTaskUpdate(ctx, event('queued'));
  tasks.applyTaskUpdate(ctx, event('downloading', { downloaded_bytes: 100 }));
  answer('item@1.0.0');
  await started;
  assert.equal(ctx.state.downloads.length, 1);
  assert.equal(ctx.state.downloads[0].status, 'downloading');
});

test('the answer before the first event: the event replaces the provisional row in its place', async () => {
  const it = item();
  const ctx = makeCtx({
    bridge: fakeBridge({ start_install: 'item@1.0.0' }),
    state: { catalog: catalogOf(it), downloads: [{ task_id: 'older@1', item_id: 'older', status: 'failed', updated_at_epoch: 1 }] },
  });
  await tasks.beginInstall(ctx, it, installHooks);
  assert.deepEqual(ctx.state.downloads.map((row) => row.task_id), ['item@1.0.0', 'older@1']);
  ctx.clock.advance(5000);
  tasks.applyTaskUpdate(ctx, event('downloading', { downloaded_bytes: 10 }));
  assert.deepEqual(ctx.state.downloads.map((row) => [row.task_id, row.status]), [['item@1.0.0', 'downloading'], ['older@1', 'failed']]);
  assert.deepEqual(Object.keys(ctx.state.downloads[0]),
    ['task_id', 'item_id', 'status', 'downloaded_bytes', 'total_bytes', 'error', 'updated_at_epoch']);
  assert.equal(ctx.state.downloads[0].updated_at_epoch, Math.floor(ctx.clock.now() / 1000));
});

test('completed: busy and error cleared, a local installed row, the toast, then a workspace reading', async () => {
  const it = item({ kind: 'asset' });
  const bridge = fakeBridge({ workspace_state: { installed: [], downloads: [], asset_dir: '/a', state_path: '/s' } });
  const ctx = makeCtx({
    bridge,
    state: { catalog: catalogOf(it), busyItemId: 'item', error: 'x', installed: [{ item_id: 'item' }, { item_id: 'other' }] },
  });
  tasks.applyTaskUpdate(ctx, event('completed', { target_path: '/assets/item' }));
  assert.equal(ctx.state.busyItemId, null);
  assert.equal(ctx.state.error, null);
  assert.deepEqual(ctx.state.installed[0], {
    item_id: 'item', kind: 'asset', version: '1.0.0', target_path: '/assets/item', backup_path: null,
    installed_paths: ['/assets/item'], backup_entries: [], installed_at_epoch: Math.floor(ctx.clock.now() / 1000),
  });
  assert.deepEqual(ctx.state.installed.map((row) => row.item_id), ['item', 'other']);
  assert.equal(ctx.state.toast, '条目 已安装');
  assert.deepEqual(bridge.calls.map(([name]) => name), ['workspace_state']);
  await settle();
  assert.deepEqual(ctx.state.installed, []);
});

test('completed for an item not in the catalog, without a target; failed without an error text', () => {
  const ctx = makeCtx({ state: { catalog: catalogOf(), previewMode: true, busyItemId: 'gone' } });
  tasks.applyTaskUpdate(ctx, event('completed', { item_id: 'gone' }));
  assert.equal(ctx.state.installed[0].kind, 'plugin');
  assert.equal(ctx.state.installed[0].target_path, '安装目标已写入状态库');
  assert.deepEqual(ctx.state.installed[0].installed_paths, []);
  assert.equal(ctx.state.toast, 'gone 已安装');
  assert.equal(ctx.bridge.calls.length, 0);

  ctx.state.busyItemId = 'item';
  tasks.applyTaskUpdate(ctx, event('failed', { task_id: 'x@2', error: '' }));
  assert.equal(ctx.state.busyItemId, null);
  assert.equal(ctx.state.error, '安装任务失败');
  assert.equal(ctx.state.toast, '安装失败：安装任务失败');
  assert.equal(ctx.state.downloads[0].error, null);
  tasks.applyTaskUpdate(ctx, event('failed', { task_id: 'x@3', error: 'os error 5' }));
  assert.equal(ctx.state.downloads[0].error, ADMIN_HINT);
  assert.equal(ctx.state.toast, `安装失败：${ADMIN_HINT}`);
});

test('uninstall: the call, the workspace it answers, the installed view; a failure keeps the lists', async () => {
  const bridge = fakeBridge({ uninstall_item: { installed: [], downloads: [], asset_dir: '/a', state_path: '/s' } });
  const ctx = makeCtx({ bridge, state: { installed: [{ item_id: 'item' }], view: 'discover' } });
  await tasks.requestUninstall(ctx, 'item');
  assert.deepEqual(bridge.calls, [['uninstall_item', { itemId: 'item' }]]);
  assert.deepEqual(ctx.state.installed, []);
  assert.equal(ctx.state.view, 'installed');
  assert.equal(ctx.state.toast, '项目已卸载');

  const failing = makeCtx({ bridge: fakeBridge({ uninstall_item: new Error('拒绝访问') }), state: { installed: [{ item_id: 'item' }] } });
  await tasks.requestUninstall(failing, 'item');
  assert.equal(failing.state.error, `卸载失败：${ADMIN_HINT}`);
  assert.equal(failing.state.toast, failing.state.error);
  assert.equal(failing.state.view, 'discover');
  assert.equal(failing.state.installed.length, 1);

  const empty = makeCtx();
  await tasks.requestUninstall(empty, '');
  assert.equal(empty.bridge.calls.length, 0);
  assert.equal(empty.state.toast, null);
});

test('uninstall is refused while the item has an active task: a toast and no call', async () => {
  const ctx = makeCtx({ state: { installed: [{ item_id: 'item' }], downloads: [{ task_id: 'item@1', item_id: 'item', status: 'installing' }] } });
  await tasks.requestUninstall(ctx, 'item');
  assert.equal(ctx.bridge.calls.length, 0);
  assert.equal(ctx.state.installed.length, 1);
  assert.match(ctx.state.toast, /安装任务仍在进行/);
});

test('uninstall in preview mode removes the installed rows locally and leaves the task rows', async () => {
  const ctx = makeCtx({
    state: { previewMode: true, installed: [{ item_id: 'item' }, { item_id: 'b' }], downloads: [{ task_id: 'item@1', item_id: 'item', status: 'completed' }] },
  });
  await tasks.requestUninstall(ctx, 'item');
  assert.deepEqual(ctx.state.installed, [{ item_id: 'b' }]);
  assert.equal(ctx.state.downloads.length, 1);
  assert.equal(ctx.state.view, 'installed');
});

test('taskProgress', () => {
  const cases = [
    [{ status: 'completed', downloaded_bytes: 0, total_bytes: 0 }, 100],
    [{ status: 'downloading', downloaded_bytes: 5, total_bytes: 0 }, 0],
    [{ status: 'downloading', downloaded_bytes: 5, total_bytes: null }, 0],
    [{ status: 'downloading', downloaded_bytes: 1, total_bytes: 3 }, 33],
    [{ status: 'downloading', downloaded_bytes: 1, total_bytes: 200 }, 1],
    [{ status: 'failed', downloaded_bytes: 300, total_bytes: 200 }, 100],
    [{ status: 'queued', downloaded_bytes: 0, total_bytes: 200 }, 0],
  ];
  for (const [row, percent] of cases) assert.equal(taskProgress(row), percent, JSON.stringify(row));
});
