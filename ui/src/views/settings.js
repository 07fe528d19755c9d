// The settings view: the client update row, then the targets, storage and catalog origin (settings-rules.js).
import { html } from '../html.js';
import { allHosts } from '../page-state.js';
import { clientUpdateRowModel, settingsRows } from '../settings-rules.js';
import { renderBadge } from './parts.js';
import { isolate } from '../outside-text.js';

export function renderClientUpdateRow(state) {
  const model = clientUpdateRowModel(state.appUpdate);
  return html`<li class="setting-row client-update-row">
    <div class="setting-text"><h3>客户端更新</h3><p>当前版本 v${isolate(state.appVersion)} · ${model.detailMarkup ?? model.detail}</p></div>
    <div class="setting-actions">${renderBadge({ label: model.badgeMarkup ?? model.badge[0], tone: model.badge[1] })}<button type="button"
        class="button button-secondary" data-action="${model.action}" ${model.disabled ? html`disabled` : ''}>${model.button}</button></div>
  </li>`;
}

// A row's text is a plain text, or a phrase of the page's words with an outside part (a path) set in.
function settingRow(title, text, label, tone) {
  const plain = typeof text === 'string' ? text : text.text;
  const markup = typeof text === 'string' ? text : text.markup;
  return html`<li class="setting-row"><div class="setting-text"><h3>${title}</h3><p title="${plain}">${markup}</p></div>
    <div class="setting-actions">${renderBadge({ label, tone })}</div></li>`;
}

export function renderSettings(state) {
  return html`<div class="settings-view view-section" data-region="main">
    <div class="section-head"><div class="section-heading"><p class="section-kicker">工作区配置</p><h2>目标与存储</h2><p
        class="section-description">自动检测 ${allHosts((host) => `${host.name} ${host.floor}+`)}，素材和任务状态保存在应用数据目录。</p></div></div>
    <ul class="settings-list">${renderClientUpdateRow(state)}${settingsRows(state).map((row) => settingRow(...row))}</ul>
    <div class="settings-note"><span class="status-dot is-good"></span><p>所有安装仍经过 SHA-256 校验和安全 staging 流程，不会直接覆盖现有目录。</p></div>
  </div>`;
}
