// Start-up, refresh, the workspace state, links and toasts, over a fake bridge and a fake clock.
import { FakeClock, fakeBridge, makeCtx, previewData, settle } from './support/page-fixture.js';
import { test } from 'node:test';
import assert from 'node:assert/strict';

const { startUp } = await import('../src/startup.js');
const flows = await import('../src/flows/workspace.js');
const { showToast } = await import('../src/flows/toast.js');
const { requestUninstall } = await import('../src/flows/tasks.js');
const frame = await import('../src/frame-rules.js');

const payload = (extra = {}) => ({
  catalog: { schema_version: 1, preview_urls: {}, items: [{ id: 'native-first' }, { id: 'native-second' }] },
  installations: [{ year: 2026, path: '/ps' }],
  sketchup_installations: [],
  three_ds_max_installations: [],
  platform: 'windows',
  source: '内置插件目录 · VornAI版本源已同步',
  ...extra,
});
const workspace = (extra = {}) => ({
  installed: [{ item_id: 'native-first', kind: 'plugin', version: '1.0', target_path: '/t' }],
  downloads: [
    { task_id: 'a@1', item_id: 'a', status: 'failed', downloaded_bytes: 0, total_bytes: 1, error: 'os error 5', updated_at_epoch: 9 },
    { task_id: 'b@1', item_id: 'b', status: 'failed', downloaded_bytes: 0, total_bytes: 1, error: '', updated_at_epoch: 8 },
  ],
  asset_dir: '/data/assets',
  state_path: '/data/state.sqlite',
  ...extra,
});

test('start-up inside the shell: subscribe, version, bootstrap, workspace, then a silent update check', async () => {
  const bridge = fakeBridge({
    'shell:app|version': '0.1.6',
    bootstrap: payload(),
    workspace_state: workspace(),
    'shell:updater|check': null,
  });
  const ctx = makeCtx({ bridge });
  await startUp(ctx);
  await settle();
  assert.deepEqual(bridge.calls.map(([name]) => name),
    ['listen', 'shell:app|version', 'bootstrap', 'workspace_state', 'shell:updater|check']);
  assert.deepEqual(bridge.calls[2][1], { forceRefresh: true });
  assert.deepEqual(bridge.calls[4][1], { timeout: 8000 });
  assert.equal(bridge.listeners[0].event, 'install-task-updated');
  const { state } = ctx;
  assert.equal(state.appVersion, '0.1.6');
  assert.equal(state.selectedId, 'native-first');
  assert.equal(state.loading, false);
  assert.equal(state.previewMode, false);
  assert.equal(state.error, null);
  assert.equal(state.toast, '检测完成');
  assert.equal(state.appUpdate.status, 'current');
  assert.equal(state.downloads[0].error, flows.ADMIN_HINT);
  assert.equal(state.downloads[1].error, null);
  assert.equal(state.assetDir, '/data/assets');
});

test('a failed subscription does not stop the rest of the start-up', async () => {
  const bridge = fakeBridge({ listen: new Error('refused'), bootstrap: payload(), workspace_state: workspace() });
  const ctx = makeCtx({ bridge });
  const error = console.error;
  console.error = () => {};
  try {
    await startUp(ctx);
  } finally {
    console.error = error;
  }
  assert.deepEqual(bridge.calls.map(([name]) => name).slice(0, 4), ['listen', 'shell:app|version', 'bootstrap', 'workspace_state']);
  assert.equal(ctx.state.appVersion, '0.1.1');
  assert.equal(ctx.state.toast, '检测完成');
});

test('outside the shell: no subscription or version, preview mode, no error, its own closing toast', async () => {
  const bridge = fakeBridge({}, { inside: false });
  const ctx = makeCtx({ bridge });
  await startUp(ctx);
  assert.deepEqual(bridge.calls.map(([name]) => name), ['bootstrap']);
  assert.equal(ctx.state.previewMode, true);
  assert.equal(ctx.state.error, null);
  assert.equal(ctx.state.appVersion, '0.1.1');
  assert.equal(ctx.state.toast, '已切换到内置预览数据');
  assert.equal(ctx.state.appUpdate.status, 'idle');
  assert.deepEqual(ctx.state.catalog, previewData.catalog);
  assert.equal(ctx.state.selectedId, 'fenlow');
});

test('inside the shell a failed bootstrap shows the preview data with the error, unmapped', async () => {
  const bridge = fakeBridge({ bootstrap: new Error('permission denied: detection'), workspace_state: workspace() });
  const ctx = makeCtx({ bridge, state: { selectedId: 'halo-max-pack', downloads: [{ task_id: 'x' }] } });
  await flows.refreshWorkspace(ctx);
  const { state } = ctx;
  assert.equal(state.previewMode, false);
  assert.equal(state.error, '桌面桥接加载失败：permission denied: detection');
  assert.equal(state.selectedId, 'fenlow');
  assert.deepEqual(state.downloads, []);
  assert.equal(state.toast, '检测完成');
  assert.ok(!bridge.calls.some(([name]) => name === 'workspace_state'));
});

test('a payload that cannot be applied counts as a failed bootstrap and changes nothing of it', async () => {
  const bridge = fakeBridge({ bootstrap: { catalog: null } });
  const ctx = makeCtx({ bridge });
  await flows.refreshWorkspace(ctx);
  assert.match(ctx.state.error, /^桌面桥接加载失败：/);
  assert.deepEqual(ctx.state.catalog, previewData.catalog);
});

test('the refresh notice stands without a timer of its own until the closing toast', async () => {
  let release;
  const bridge = fakeBridge({ bootstrap: () => new Promise((resolve) => { release = resolve; }), workspace_state: workspace() });
  const ctx = makeCtx({ bridge });
  const refresh = flows.refreshWorkspace(ctx);
  assert.equal(ctx.state.toast, '正在重新检测 Photoshop、SketchUp、3ds Max 与目录…');
  assert.equal(ctx.state.loading, true);
  assert.equal(ctx.clock.pending(), 0);
  release(payload());
  await refresh;
  assert.equal(ctx.state.toast, '检测完成');
  ctx.clock.advance(2599);
  assert.equal(ctx.state.toast, '检测完成');
  ctx.clock.advance(1);
  assert.equal(ctx.state.toast, null);
});

test('a failed workspace reading keeps the lists and shows its own text, unmapped', async () => {
  const bridge = fakeBridge({ workspace_state: new Error('Permission denied (os error 13)') });
  const ctx = makeCtx({ bridge, state: { installed: [{ item_id: 'kept' }] } });
  await flows.loadWorkspaceState(ctx);
  assert.equal(ctx.state.error, '读取任务状态失败：Permission denied (os error 13)');
  assert.deepEqual(ctx.state.installed, [{ item_id: 'kept' }]);
  const preview = makeCtx({ bridge: fakeBridge(), state: { previewMode: true } });
  await flows.loadWorkspaceState(preview);
  assert.equal(preview.bridge.calls.length, 0);
  assert.equal(preview.renders, 1);
});

test('a state file set aside at start-up is told in the status bar and a toast naming where it went', async () => {
  const moved = '/data/state.sqlite.corrupt-20231114T221320Z';
  const bridge = fakeBridge({
    bootstrap: payload(),
    workspace_state: workspace({ installed: [], damaged_state_path: moved }),
    uninstall_item: workspace({ installed: [], damaged_state_path: moved }),
  });
  const ctx = makeCtx({ bridge });
  await startUp(ctx);
  const { state } = ctx;
  const notice = flows.damagedStateNotice(moved);
  assert.ok(notice.includes(moved), notice);
  assert.equal(state.error, notice);
  assert.deepEqual(frame.statusSummary(state), { dot: 'is-danger', text: notice });
  assert.equal(state.toast, notice);
  ctx.clock.advance(5199);
  assert.equal(state.toast, notice);
  ctx.clock.advance(1);
  assert.equal(state.toast, null);

  // Every later reading of the workspace in this run puts it back in the status bar, without a toast of its own.
  state.error = null;
  assert.equal(await flows.loadWorkspaceState(ctx), notice);
  assert.equal(state.error, notice);
  assert.equal(state.toast, null);
  await requestUninstall(ctx, 'gone');
  assert.equal(state.error, notice);
  assert.equal(state.toast, '项目已卸载');

  // Without the key nothing is said.
  assert.equal(flows.applyWorkspaceState(state, workspace()), null);
  const plain = makeCtx({ bridge: fakeBridge({ bootstrap: payload(), workspace_state: workspace() }) });
  await flows.refreshWorkspace(plain);
  assert.equal(plain.state.error, null);
  assert.equal(plain.state.toast, '检测完成');
});

test('applyWorkspaceState replaces both lists whole and maps only non-empty errors', () => {
  const ctx = makeCtx({ state: { installed: [{ item_id: 'local' }], downloads: [{ task_id: 'local@1' }] } });
  flows.applyWorkspaceState(ctx.state, workspace());
  assert.deepEqual(ctx.state.installed.map((row) => row.item_id), ['native-first']);
  assert.deepEqual(ctx.state.downloads.map((row) => [row.task_id, row.error]), [['a@1', flows.ADMIN_HINT], ['b@1', null]]);
  assert.equal(ctx.state.statePath, '/data/state.sqlite');
});

test('openExternalLink: the native command, its success toast, its failure as error and a 5200 ms toast', async () => {
  const bridge = fakeBridge({ open_external_url: null });
  const ctx = makeCtx({ bridge });
  await flows.openExternalLink(ctx, 'https://pan/x', '已打开网盘分享页', '无法打开网盘');
  assert.deepEqual(bridge.calls, [['open_external_url', { url: 'https://pan/x' }]]);
  assert.equal(ctx.state.toast, '已打开网盘分享页');

  const refused = makeCtx({ bridge: fakeBridge({ open_external_url: new Error('只允许打开 HTTPS 外部链接') }) });
  await flows.openExternalLink(refused, 'http://pan/x', 'ok', '无法打开网盘');
  assert.equal(refused.state.error, '无法打开网盘：只允许打开 HTTPS 外部链接');
  assert.equal(refused.state.toast, refused.state.error);
  refused.clock.advance(5199);
  assert.equal(refused.state.toast, refused.state.error);
  refused.clock.advance(1);
  assert.equal(refused.state.toast, null);
});

test('in preview mode a link opens in a new context only when the native rule would accept it', async () => {
  const links = [
    ['https://pan.vorn.example/s/1', true],
    ['HTTPS://pan.vorn.example/s/1', false],
    ['http://pan.vorn.example/s/1', false],
    ['https://pan.vorn.example/s/1 extra', false],
    ['https://pan.vorn.example/\u3000', false],
    ['https://pan.vorn.example/\u0085', false],
    ['https://pan.vorn.example/\u200b', true],
    ['javascript:alert(1)', false],
  ];
  for (const [url, opens] of links) {
    const ctx = makeCtx({ bridge: fakeBridge({}, { inside: false }), state: { previewMode: true } });
    await flows.openExternalLink(ctx, url, '已打开网盘分享页', '无法打开网盘');
    assert.deepEqual(ctx.opened, opens ? [url] : [], url);
    assert.equal(ctx.state.toast, opens ? '已打开网盘分享页' : '无法打开网盘：只允许打开 HTTPS 外部链接', url);
  }
});

test('toasts: one at a time, each for its own full duration', () => {
  const ctx = makeCtx({ clock: new FakeClock() });
  showToast(ctx, 'first');
  ctx.clock.advance(2000);
  showToast(ctx, 'second', 3600);
  ctx.clock.advance(1000);
  assert.equal(ctx.state.toast, 'second');
  ctx.clock.advance(2599);
  assert.equal(ctx.state.toast, 'second');
  ctx.clock.advance(1);
  assert.equal(ctx.state.toast, null);
  assert.equal(ctx.clock.pending(), 0);
});

test('a toast timer still pending when a refresh starts clears the refresh notice when it fires', async () => {
  let release;
  const bridge = fakeBridge({ bootstrap: () => new Promise((resolve) => { release = resolve; }), workspace_state: workspace() });
  const ctx = makeCtx({ bridge });
  showToast(ctx, 'earlier');
  ctx.clock.advance(1000);
  const refresh = flows.refreshWorkspace(ctx);
  assert.equal(ctx.state.toast, flows.REFRESH_NOTICE);
  ctx.clock.advance(1600);
  assert.equal(ctx.state.toast, null);
  release(payload());
  await refresh;
  assert.equal(ctx.state.toast, '检测完成');
});

test('listenTaskUpdates drops an earlier subscription before making a new one and hands on each payload', async () => {
  const bridge = fakeBridge();
  const ctx = makeCtx({ bridge });
  const seen = [];
  await flows.listenTaskUpdates(ctx, (p) => seen.push(['first', p.task_id]));
  await flows.listenTaskUpdates(ctx, (p) => seen.push(['second', p.task_id]));
  bridge.emit('install-task-updated', { task_id: 't@1' });
  assert.deepEqual(seen, [['second', 't@1']]);
});
