// The client update flow over a fake updater: its states, its texts and its toasts.
import { fakeBridge, makeCtx, settle } from './support/page-fixture.js';
import { test } from 'node:test';
import assert from 'node:assert/strict';

const update = await import('../src/flows/client-update.js');
const { handleAction } = await import('../src/actions.js');
const { clientUpdateRowModel } = await import('../src/settings-rules.js');

const action = (name) => ({ getAttribute: (key) => (key === 'data-action' ? name : null) });

test('mapUpdateError: the first matching rule wins, in any letter case', () => {
  const cases = [
    ['HTTP 404 network', '更新清单尚未发布'],
    ['NOT FOUND', '更新清单尚未发布'],
    ['版本暂未发布', '更新清单尚未发布'],
    ['operation timed out after 8000 ms', '暂时无法连接更新服务器'],
    ['Timeout', '暂时无法连接更新服务器'],
    ['could not connect to server', '暂时无法连接更新服务器'],
    ['disconnected', '暂时无法连接更新服务器'],
    ['dns lookup failed', '暂时无法连接更新服务器'],
    ['failed to fetch', '暂时无法连接更新服务器'],
    ['signature verification failed', '客户端更新检查失败'],
  ];
  for (const [text, mapped] of cases) assert.equal(update.mapUpdateError(text), mapped, text);
});

test('outside the shell a user check only shows its refusal; a silent one does nothing', async () => {
  const ctx = makeCtx({ bridge: fakeBridge({}, { inside: false }) });
  await update.checkClientUpdate(ctx, false);
  assert.equal(ctx.state.toast, null);
  await update.checkClientUpdate(ctx, true);
  assert.equal(ctx.state.toast, '预览模式不执行客户端更新检查');
  assert.equal(ctx.state.appUpdate.status, 'idle');
  assert.equal(ctx.bridge.calls.length, 0);
});

test('check: nothing newer, an update, a failure; toasts only when the user started it', async () => {
  let answer = null;
  const bridge = fakeBridge({ 'shell:updater|check': () => answer, 'shell:resources|close': null });
  const ctx = makeCtx({ bridge });
  await update.checkClientUpdate(ctx, false);
  assert.equal(ctx.state.appUpdate.status, 'current');
  assert.equal(ctx.state.toast, null);
  await update.checkClientUpdate(ctx, true);
  assert.equal(ctx.state.toast, '当前已经是最新版本');

  answer = { rid: 7, version: '0.2.0', body: null };
  await update.checkClientUpdate(ctx, true);
  assert.deepEqual(ctx.state.appUpdate, { status: 'available', version: '0.2.0', notes: null, downloadedBytes: 0, totalBytes: null, error: null });
  assert.equal(ctx.state.toast, '发现客户端新版本 v0.2.0');
  assert.equal(clientUpdateRowModel(ctx.state.appUpdate).detail, '发现新版本，更新完成后客户端会自动重启。');

  answer = { rid: 8, version: '0.2.1', body: '修复' };
  await update.checkClientUpdate(ctx, true);
  assert.deepEqual(bridge.calls.filter(([name]) => name === 'shell:resources|close'), [['shell:resources|close', { rid: 7 }]]);
  assert.equal(ctx.holders.pendingUpdate.rid, 8);

  answer = new Error('connection timed out');
  await update.checkClientUpdate(ctx, false);
  assert.equal(ctx.state.appUpdate.status, 'error');
  assert.equal(ctx.state.appUpdate.error, '暂时无法连接更新服务器');
  assert.equal(ctx.holders.pendingUpdate.rid, 8);
  assert.equal(ctx.state.error, null);

  answer = null;
  await update.checkClientUpdate(ctx, false);
  assert.equal(ctx.holders.pendingUpdate, null);
  assert.equal(bridge.calls.filter(([name]) => name === 'shell:resources|close').length, 2);
});

test('install: progress from the messages, then the restart; a failure shows "更新失败："', async () => {
  const bridge = fakeBridge({
    'shell:updater|check': { rid: 3, version: '0.2.0', body: 'notes' },
    'shell:process|restart': null,
    downloadAndInstall: async (onMessage) => {
      onMessage({ event: 'start', contentLength: 300 });
      onMessage({ event: 'progress', chunkLength: 100 });
      assert.equal(clientUpdateRowModel(ctx.state.appUpdate).badge[0], '更新中 33%');
      onMessage({ event: 'progress', chunkLength: 250 });
      assert.equal(clientUpdateRowModel(ctx.state.appUpdate).badge[0], '更新中 100%');
      onMessage({ event: 'finish' });
    },
  });
  const ctx = makeCtx({ bridge });
  await update.installClientUpdate(ctx);
  assert.deepEqual(bridge.calls.map(([name]) => name), ['shell:updater|check', 'downloadAndInstall', 'shell:process|restart']);
  assert.equal(ctx.state.appUpdate.status, 'downloading');
  assert.equal(ctx.state.appUpdate.downloadedBytes, 300);

  const failing = makeCtx({
    bridge: fakeBridge({ 'shell:updater|check': { rid: 4, version: '0.2.0' }, downloadAndInstall: async () => { throw 'bad signature'; } }),
  });
  await update.installClientUpdate(failing);
  assert.equal(failing.state.appUpdate.status, 'error');
  assert.equal(failing.state.appUpdate.error, '更新失败：客户端更新检查失败');
  assert.equal(failing.state.toast, '更新失败：客户端更新检查失败');
  assert.equal(failing.holders.pendingUpdate.rid, 4);
  assert.equal(clientUpdateRowModel(failing.state.appUpdate).button, '重试检查');
});

test('a download without a total shows "正在更新"', () => {
  assert.equal(clientUpdateRowModel({ status: 'downloading', downloadedBytes: 5, totalBytes: null }).badge[0], '正在更新');
  assert.equal(clientUpdateRowModel({ status: 'downloading', downloadedBytes: 5, totalBytes: 0 }).badge[0], '正在更新');
});

test('the bell: settings when an update is offered, a check when idle, nothing while checking', async () => {
  const bridge = fakeBridge({ 'shell:updater|check': null });
  const ctx = makeCtx({ bridge, state: { mobileNavOpen: true } });
  ctx.state.appUpdate.status = 'available';
  await handleAction(ctx, action('open-app-update'));
  assert.equal(ctx.state.view, 'settings');
  assert.equal(ctx.state.mobileNavOpen, false);
  assert.equal(bridge.calls.length, 0);
  ctx.state.appUpdate.status = 'checking';
  await handleAction(ctx, action('open-app-update'));
  assert.equal(bridge.calls.length, 0);
  ctx.state.appUpdate.status = 'error';
  await handleAction(ctx, action('open-app-update'));
  await settle();
  assert.deepEqual(bridge.calls.map(([name]) => name), ['shell:updater|check']);
  assert.equal(ctx.state.toast, '当前已经是最新版本');
});
