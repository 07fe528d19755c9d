// The page's side of the native bridge: start-up, the refresh of catalog and hosts, the workspace state, the
// permission hint and external links. Every flow takes the page context: { state, holders, bridge, clock, render,
// openWindow, settings }.
import { previewData } from '../preview-data.js';
import { HOSTS, installationLists } from '../page-state.js';
import { showToast } from './toast.js';
import { sentence } from '../outside-text.js';

export const ADMIN_HINT =
  '没有权限写入安装目标目录，请关闭当前程序，右键最新版本程序选择“以管理员身份运行”，再点击“重试安装”。';
const HOST_NAMES = Object.values(HOSTS).map((host) => host.name);
export const REFRESH_NOTICE = `正在重新检测 ${HOST_NAMES.join('、')} 与目录…`;
export const EXTERNAL_LINK_REFUSED = '只允许打开 HTTPS 外部链接';

// What the page says when the native side found the state database damaged at start-up and began a new one.
export function damagedStateNotice(movedPath) {
  return sentence`状态数据库已损坏，无法读取：原文件已移至 ${movedPath}，并已新建空的状态数据库。此前安装的文件仍在原位，但不再列在“已安装”中。`;
}

const PERMISSION_MARKS = ['os error 5', '拒绝访问', 'permission denied'];

export function mapPermissionError(error) {
  const text = String(error);
  const lower = text.toLowerCase();
  return PERMISSION_MARKS.some((mark) => lower.includes(mark)) ? ADMIN_HINT : text;
}

const nonEmptyText = (value) => typeof value === 'string' && value.length > 0;

// The rule the native side applies before it opens a link: "https://" in lower case, then no control or white-space
// character anywhere.
const REFUSED_LINK_CHARACTERS = /[\u0000-\u0020\u007f-\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]/u;
export function isAllowedExternalUrl(url) {
  return typeof url === 'string' && url.startsWith('https://') && !REFUSED_LINK_CHARACTERS.test(url);
}

export async function listenTaskUpdates(ctx, onUpdate) {
  const { bridge, holders } = ctx;
  if (!bridge.isInsideShell()) return;
  if (holders.unlistenTaskUpdates) {
    const unlisten = holders.unlistenTaskUpdates;
    holders.unlistenTaskUpdates = null;
    try {
      await unlisten();
    } catch {
      // The earlier subscription is gone either way.
    }
  }
  holders.unlistenTaskUpdates = await bridge.listen('install-task-updated', (event) => onUpdate(event.payload));
}

export async function readAppVersion(ctx) {
  if (!ctx.bridge.isInsideShell()) return;
  try {
    ctx.state.appVersion = String(await ctx.bridge.invoke('shell:app|version', {}));
  } catch {
    // The placeholder stays.
  }
}

// Copies the workspace into the state. An answer that names a damaged state file set aside in this run (its
// damaged_state_path, present only then) puts the notice in the status bar each time; the notice is returned, or
// null.
export function applyWorkspaceState(state, workspace) {
  const installed = workspace.installed;
  const downloads = workspace.downloads.map((row) => ({
    ...row,
    error: nonEmptyText(row.error) ? mapPermissionError(row.error) : null,
  }));
  if (!Array.isArray(installed)) throw new TypeError('workspace state without an installed list');
  state.installed = installed;
  state.downloads = downloads;
  state.assetDir = workspace.asset_dir;
  state.statePath = workspace.state_path;
  const notice = nonEmptyText(workspace.damaged_state_path) ? damagedStateNotice(workspace.damaged_state_path) : null;
  if (notice) state.error = notice;
  return notice;
}

// Reads and applies the workspace; gives the damaged state file's notice, or null.
export async function loadWorkspaceState(ctx) {
  const { state } = ctx;
  let notice = null;
  if (!state.previewMode) {
    try {
      notice = applyWorkspaceState(state, await ctx.bridge.invoke('workspace_state', {}));
    } catch (error) {
      state.error = sentence`读取任务状态失败：${String(error)}`;
    }
  }
  ctx.render();
  return notice;
}

// The catalog and hosts of a bootstrap payload, checked whole before anything is taken over.
function bootstrapValues(payload) {
  const lists = installationLists(payload);
  if (!payload.catalog || !Array.isArray(payload.catalog.items) || !Object.values(lists).every(Array.isArray)) {
    throw new TypeError('the bootstrap payload cannot be applied');
  }
  return { catalog: payload.catalog, ...lists, platform: payload.platform, source: payload.source };
}

function firstItemId(catalog) {
  return catalog.items.length > 0 ? catalog.items[0].id : null;
}

export async function refreshWorkspace(ctx) {
  const { state, bridge } = ctx;
  state.loading = true;
  state.error = null;
  state.toast = REFRESH_NOTICE;
  ctx.render();
  let values = null;
  let failure = null;
  let notice = null;
  try {
    values = bootstrapValues(await bridge.invoke('bootstrap', { forceRefresh: true }));
  } catch (error) {
    failure = error;
  }
  if (values) {
    Object.assign(state, values);
    state.previewMode = false;
    state.error = null;
    state.selectedId = firstItemId(state.catalog);
    notice = await loadWorkspaceState(ctx);
  } else {
    const preview = structuredClone(previewData);
    state.catalog = preview.catalog;
    Object.assign(state, installationLists(preview));
    state.platform = preview.platform;
    state.source = preview.source;
    state.previewMode = !bridge.isInsideShell();
    state.error = state.previewMode ? null : sentence`桌面桥接加载失败：${String(failure)}`;
    state.selectedId = firstItemId(state.catalog);
    applyWorkspaceState(state, preview.workspace);
  }
  state.loading = false;
  ctx.render();
  // A damaged state file set aside at start-up is told in place of the closing notice, for longer.
  if (notice) showToast(ctx, notice, 5200);
  else showToast(ctx, state.previewMode ? '已切换到内置预览数据' : '检测完成');
}

export async function openExternalLink(ctx, url, successText, errorPrefix) {
  const { state } = ctx;
  try {
    if (state.previewMode) {
      // The same rule as the native side's, so that the preview never opens what the program would refuse.
      if (!isAllowedExternalUrl(url)) throw EXTERNAL_LINK_REFUSED;
      ctx.openWindow(url);
    } else {
      await ctx.bridge.invoke('open_external_url', { url });
    }
  } catch (error) {
    // The prefix is the page's own words; the error text after it is outside text.
    const text = sentence([`${errorPrefix}：`, ''], mapPermissionError(error));
    state.error = text;
    ctx.render();
    showToast(ctx, text, 5200);
    return;
  }
  showToast(ctx, successText);
}
