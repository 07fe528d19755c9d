// The downloads view (task rows with their progress) and the installed view (installed rows with uninstall).
import { html } from '../html.js';
import { catalogVersion, formatSize, hasUpdate, hostLabel } from '../catalog-rules.js';
import { activeTaskCount, findItem, taskProgress, taskStatusLabel, taskStatusTone } from '../page-state.js';
import { itemMark, renderBadge } from './parts.js';
import { isolate } from '../outside-text.js';

function viewHead(kicker, title, text, metric, metricLabel) {
  return html`<div class="section-head">
    <div class="section-heading"><p class="section-kicker">${kicker}</p><h2>${title}</h2><p
        class="section-description">${text}</p></div>
    <div class="section-metric"><strong>${metric}</strong><span>${metricLabel}</span></div>
  </div>`;
}

function emptyView(title, text) {
  return html`<div class="empty-state is-view-empty"><span class="empty-mark" aria-hidden="true">＋</span><h3>${title}</h3>
    <p>${text}</p><button type="button" class="button button-secondary" data-nav="discover">浏览资源</button></div>`;
}

function taskNote(row) {
  if (row.error) return row.error;
  if (row.status === 'waiting_for_installer') return '系统安装器已打开，请按提示输入 Mac 密码完成安装';
  if (row.status === 'completed') return '已完成完整性校验并写入安装记录';
  return '';
}

export function renderTaskRow(state, row) {
  const item = findItem(state, row.item_id);
  const name = item ? item.name : row.item_id;
  const tone = taskStatusTone(row.status);
  const percent = taskProgress(row);
  return html`<li class="task-row" data-key="${row.task_id}">
    <div class="task-top">
      ${itemMark(item ? item.kind : 'plugin')}
      <div class="task-text"><div class="row-title"><h3>${name}</h3>${renderBadge({
        label: taskStatusLabel(row.status),
        tone,
      })}</div><p class="row-description">${
        item ? html`${hostLabel(item)} · v${isolate(catalogVersion(item))}` : '当前目录中未找到该条目'
      }</p></div>
      <span class="task-percent">${percent}%</span>
    </div>
    <div class="task-progress" role="progressbar" aria-label="${name} 安装进度" aria-valuemin="0" aria-valuemax="100"
        aria-valuenow="${percent}"><span class="task-progress-fill tone-${tone}" style="--progress: ${percent / 100}"></span></div>
    <div class="task-bottom">
      <span class="task-meta">${formatSize(row.downloaded_bytes)} / ${formatSize(row.total_bytes)}</span>
      <span class="task-error">${taskNote(row)}</span>
      ${row.status === 'failed' && item
        ? html`<button type="button" class="button button-secondary" data-action="retry-install" data-item-id="${item.id}">重试安装</button>`
        : ''}
    </div>
  </li>`;
}

export function renderDownloads(state) {
  // Newest first; rows of the same time keep their order (the sort is stable). The state's list is not reordered.
  const rows = [...state.downloads].sort((a, b) => (b.updated_at_epoch ?? 0) - (a.updated_at_epoch ?? 0));
  return html`<div class="downloads-view view-section" data-region="main">
    ${viewHead('任务中心', '下载与安装', '任务按下载、校验和安装阶段持续更新，失败任务可以重新尝试。', activeTaskCount(state), '个进行中')}
    ${rows.length
      ? html`<ul class="task-list">${rows.map((row) => renderTaskRow(state, row))}</ul>`
      : emptyView('暂无下载任务', '从发现页开始安装后，任务进度会出现在这里。')}
  </div>`;
}

export function renderInstalledRow(state, row) {
  const item = findItem(state, row.item_id);
  const update = item !== null && hasUpdate(state, item);
  const offered = update ? html` → v${isolate(catalogVersion(item))}` : '';
  const code = html`v${isolate(row.version)}${offered} · ${isolate(row.target_path)}`;
  return html`<li class="installed-row" data-key="${row.item_id}">
    ${itemMark(row.kind)}
    <div class="installed-text">
      <div class="row-title"><h3>${item ? item.name : row.item_id}</h3>${renderBadge(
        update ? { label: '有更新', tone: 'warning' } : { label: '已安装', tone: 'success' },
      )}</div>
      <p class="row-description">${item ? html`${hostLabel(item)} · ${isolate(item.install_name)}` : '目录条目已不在当前目录'}</p>
      <p class="row-code" title="${row.target_path}">${code}</p>
    </div>
    <button type="button" class="button button-secondary" data-action="uninstall-item" data-item-id="${row.item_id}">卸载项目</button>
  </li>`;
}

export function renderInstalled(state) {
  return html`<div class="installed-view view-section" data-region="main">
    ${viewHead('本地状态', '已安装项目', '查看版本、安装目标和可执行的卸载操作。', state.installed.length, '个已安装')}
    ${state.installed.length
      ? html`<ul class="installed-list">${state.installed.map((row) => renderInstalledRow(state, row))}</ul>`
      : emptyView('还没有安装项目', '从发现页选择插件或素材，完成下载和校验后会显示在这里。')}
  </div>`;
}
