// The client's own update through the shell's updater plug-in: the check (silent at start-up, or started by the
// user), the download and install with its progress, and the relaunch.
import { showToast } from './toast.js';
import { sentence } from '../outside-text.js';

export const UPDATE_CHECK_TIMEOUT_MS = 8000;

export function mapUpdateError(error) {
  const text = String(error).toLowerCase();
  if (['404', 'not found', '暂未发布'].some((mark) => text.includes(mark))) return '更新清单尚未发布';
  if (['timeout', 'timed out', 'network', 'connect', 'fetch', 'dns'].some((mark) => text.includes(mark))) {
    return '暂时无法连接更新服务器';
  }
  return '客户端更新检查失败';
}

async function closeHandle(ctx, handle) {
  try {
    await ctx.bridge.invoke('shell:resources|close', { rid: handle.rid });
  } catch {
    // A handle that cannot be closed is let go all the same.
  }
}

export async function checkClientUpdate(ctx, userStarted) {
  const { state, holders, bridge } = ctx;
  if (!bridge.isInsideShell()) {
    if (userStarted) showToast(ctx, '预览模式不执行客户端更新检查');
    return;
  }
  state.appUpdate = { ...state.appUpdate, status: 'checking', error: null };
  ctx.render();
  let handle;
  try {
    handle = await bridge.invoke('shell:updater|check', { timeout: UPDATE_CHECK_TIMEOUT_MS });
  } catch (error) {
    state.appUpdate = { ...state.appUpdate, status: 'error', error: mapUpdateError(error) };
    ctx.render();
    if (userStarted) showToast(ctx, state.appUpdate.error, 4200);
    return;
  }
  if (!handle) {
    if (holders.pendingUpdate) {
      const old = holders.pendingUpdate;
      holders.pendingUpdate = null;
      await closeHandle(ctx, old);
    }
    state.appUpdate = { ...state.appUpdate, status: 'current', version: null, notes: null, error: null };
    ctx.render();
    if (userStarted) showToast(ctx, '当前已经是最新版本');
    return;
  }
  if (holders.pendingUpdate && holders.pendingUpdate.rid !== handle.rid) await closeHandle(ctx, holders.pendingUpdate);
  holders.pendingUpdate = handle;
  state.appUpdate = {
    status: 'available',
    version: handle.version ?? null,
    notes: handle.body ?? null,
    downloadedBytes: 0,
    totalBytes: null,
    error: null,
  };
  ctx.render();
  if (userStarted) showToast(ctx, sentence`发现客户端新版本 v${state.appUpdate.version}`, 4200);
}

export async function installClientUpdate(ctx) {
  const { state, holders, bridge } = ctx;
  if (!holders.pendingUpdate) {
    await checkClientUpdate(ctx, true);
    if (!holders.pendingUpdate) return;
  }
  state.appUpdate = { ...state.appUpdate, status: 'downloading', downloadedBytes: 0, totalBytes: null, error: null };
  ctx.render();
  const progress = (message) => {
    const update = state.appUpdate;
    if (message.event === 'start') {
      update.totalBytes = typeof message.contentLength === 'number' ? message.contentLength : null;
    } else if (message.event === 'progress') {
      update.downloadedBytes += message.chunkLength ?? 0;
    } else if (message.event === 'finish' && update.totalBytes !== null) {
      update.downloadedBytes = update.totalBytes;
    }
    ctx.render();
  };
  try {
    await bridge.downloadAndInstall(holders.pendingUpdate, progress);
    if (state.appUpdate.totalBytes !== null) state.appUpdate.downloadedBytes = state.appUpdate.totalBytes;
    ctx.render();
    await bridge.invoke('shell:process|restart', {});
  } catch (error) {
    state.appUpdate = { ...state.appUpdate, status: 'error', error: `更新失败：${mapUpdateError(error)}` };
    ctx.render();
    showToast(ctx, state.appUpdate.error, 5200);
  }
}
