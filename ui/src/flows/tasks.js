// Installing and removing items: the start flow (also the retry), the merging of task events and the uninstall
// flow.
import { isExternal, isMacosExcluded } from '../catalog-rules.js';
import { activeTaskFor, findItem } from '../page-state.js';
import { showToast } from './toast.js';
import { sentence } from '../outside-text.js';
import { loadWorkspaceState, applyWorkspaceState, mapPermissionError } from './workspace.js';

const nowSeconds = (clock) => Math.floor(clock.now() / 1000);
const nonEmptyText = (value) => typeof value === 'string' && value.length > 0;

// The size an install of the item will download: its resolved release's, when that states one.
export function expectedSize(item) {
  const size = item.latest_release?.size_bytes;
  return typeof size === 'number' ? size : item.size_bytes;
}

// `hooks` carries what other flows provide: openItemLink (external items) and simulatePreviewInstall.
export async function beginInstall(ctx, item, hooks) {
  const { state } = ctx;
  if (isExternal(item)) return hooks.openItemLink(ctx, item);
  if (isMacosExcluded(state, item)) return showToast(ctx, '3ds Max 插件仅支持 Windows，macOS 无法安装', 4200);
  if (state.busyItemId !== null) return showToast(ctx, '已有安装任务正在处理', 3600);
  if (item.coming_soon) return showToast(ctx, 'VornAI桌面端即将上线，敬请期待', 3600);
  state.error = null;
  state.busyItemId = item.id;
  state.view = 'downloads';
  ctx.render();
  if (state.previewMode) return hooks.simulatePreviewInstall(ctx, item);
  let taskId;
  try {
    taskId = await ctx.bridge.invoke('start_install', { item });
  } catch (error) {
    state.busyItemId = null;
    state.error = mapPermissionError(error);
    return showToast(ctx, sentence`无法开始安装：${state.error}`, 5200);
  }
  if (!state.downloads.some((row) => row.task_id === taskId)) {
    // The worker's first event has not come yet: a provisional row stands until it does.
    state.downloads = [
      {
        task_id: taskId,
        item_id: item.id,
        status: 'queued',
        downloaded_bytes: 0,
        total_bytes: expectedSize(item),
        error: null,
        updated_at_epoch: nowSeconds(ctx.clock),
      },
      ...state.downloads,
    ];
  }
  return showToast(ctx, '安装任务已开始');
}

export function applyTaskUpdate(ctx, payload) {
  const { state } = ctx;
  const row = {
    task_id: payload.task_id,
    item_id: payload.item_id,
    status: payload.status,
    downloaded_bytes: payload.downloaded_bytes,
    total_bytes: payload.total_bytes,
    error: nonEmptyText(payload.error) ? mapPermissionError(payload.error) : null,
    updated_at_epoch: payload.updated_at_epoch ? payload.updated_at_epoch : nowSeconds(ctx.clock),
  };
  const at = state.downloads.findIndex((existing) => existing.task_id === row.task_id);
  if (at >= 0) {
    state.downloads[at] = row;
  } else {
    state.downloads.unshift(row);
  }

  if (row.status === 'completed') {
    state.busyItemId = null;
    state.error = null;
    const item = findItem(state, payload.item_id);
    const target = nonEmptyText(payload.target_path) ? payload.target_path : null;
    const local = {
      item_id: payload.item_id,
      kind: item ? item.kind : 'plugin',
      version: payload.version,
      target_path: target ?? '安装目标已写入状态库',
      backup_path: null,
      installed_paths: target ? [target] : [],
      backup_entries: [],
      installed_at_epoch: nowSeconds(ctx.clock),
    };
    state.installed = [local, ...state.installed.filter((other) => other.item_id !== payload.item_id)];
    ctx.render();
    showToast(ctx, sentence`${item ? item.name : payload.item_id} 已安装`);
    if (!state.previewMode) loadWorkspaceState(ctx);
    return;
  }
  if (row.status === 'failed') {
    state.busyItemId = null;
    state.error = mapPermissionError(nonEmptyText(payload.error) ? payload.error : '安装任务失败');
    ctx.render();
    showToast(ctx, sentence`安装失败：${state.error}`, 5200);
    return;
  }
  ctx.render();
}

// The listener of the native side's task events: each payload is merged as it comes.
export function taskUpdateHandler(ctx) {
  return (payload) => applyTaskUpdate(ctx, payload);
}

export async function requestUninstall(ctx, itemId) {
  const { state } = ctx;
  if (!itemId) return;
  // Removing files that a running install is about to replace or record would leave both half done.
  if (activeTaskFor(state, itemId) || state.busyItemId === itemId) {
    showToast(ctx, '该项目的安装任务仍在进行，请等待任务结束后再卸载', 4200);
    return;
  }
  state.error = null;
  showToast(ctx, '正在卸载项目…', 5200);
  try {
    if (state.previewMode) {
      state.installed = state.installed.filter((row) => row.item_id !== itemId);
    } else {
      applyWorkspaceState(state, await ctx.bridge.invoke('uninstall_item', { itemId }));
    }
  } catch (error) {
    state.error = sentence`卸载失败：${mapPermissionError(error)}`;
    showToast(ctx, state.error, 5200);
    return;
  }
  state.view = 'installed';
  showToast(ctx, '项目已卸载');
}
