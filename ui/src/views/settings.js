// The settings view (targets, storage, catalog origin and the client update row) and the update bell.
import { html } from '../html.js';
import { HOSTS, latestInstallation, supportedInstallation, updatePercent } from '../page-state.js';
import { icon } from './icons.js';
import { renderBadge } from './discover.js';
import { isolate, phrase } from '../outside-text.js';

const IDLE_DETAIL = '启动时自动检查，也可以随时手动检查。';

export function clientUpdateRowModel(appUpdate) {
  switch (appUpdate.status) {
    case 'checking':
      return { badge: ['检查中', 'neutral'], button: '检查中…', disabled: true, action: 'check-app-update', detail: IDLE_DETAIL };
    case 'current':
      return { badge: ['已是最新', 'success'], button: '检查更新', disabled: false, action: 'check-app-update', detail: IDLE_DETAIL };
    case 'available': {
      // The offered version and its notes are the update feed's text: the markup isolates them.
      const offered = phrase`发现 v${appUpdate.version}`;
      return {
        badge: [offered.text, 'warning'],
        badgeMarkup: offered.markup,
        button: '立即更新',
        disabled: false,
        action: 'install-app-update',
        detail: appUpdate.notes || '发现新版本，更新完成后客户端会自动重启。',
        detailMarkup: appUpdate.notes ? isolate(appUpdate.notes) : undefined,
      };
    }
    case 'downloading': {
      const percent = updatePercent(appUpdate);
      return {
        badge: [percent === null ? '正在更新' : `更新中 ${percent}%`, 'neutral'],
        button: '更新中…',
        disabled: true,
        action: 'check-app-update',
        detail: IDLE_DETAIL,
      };
    }
    case 'error':
      return { badge: ['检查失败', 'danger'], button: '重试检查', disabled: false, action: 'check-app-update', detail: appUpdate.error ?? '' };
    default:
      return { badge: ['未检查', 'neutral'], button: '检查更新', disabled: false, action: 'check-app-update', detail: IDLE_DETAIL };
  }
}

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

const AUTO = ['自动', 'neutral'];

function hostRows(state, host) {
  return { supported: supportedInstallation(state, host), newest: latestInstallation(state, host) };
}

export function settingsRows(state) {
  const macos = state.platform === 'macos';
  const ps = hostRows(state, 'photoshop');
  const su = hostRows(state, 'sketchup');
  const max = hostRows(state, '3dsmax');
  const rows = [];
  if (ps.supported) rows.push(['Photoshop 目标', phrase`Photoshop ${ps.supported.year} · ${ps.supported.path}`, '可用', 'success']);
  else if (ps.newest) rows.push(['Photoshop 目标', `发现 Photoshop ${ps.newest.year}，需要 ${HOSTS.photoshop.floor}+`, '不兼容', 'danger']);
  else rows.push(['Photoshop 目标', `未发现 Photoshop ${HOSTS.photoshop.floor}+`, '待处理', 'warning']);
  rows.push(['插件安装目录', ps.supported ? ps.supported.plugins_path : '检测到兼容版本后自动确定', ...AUTO]);
  if (su.supported) rows.push(['SketchUp 目标', phrase`SketchUp ${su.supported.year} · ${su.supported.path}`, '可用', 'success']);
  else if (su.newest) rows.push(['SketchUp 目标', `发现 SketchUp ${su.newest.year}，需要 ${HOSTS.sketchup.floor}+`, '待处理', 'warning']);
  else rows.push(['SketchUp 目标', `未发现 SketchUp ${HOSTS.sketchup.floor}+ 安装`, '待处理', 'warning']);
  rows.push(['SketchUp 插件目录', su.supported ? su.supported.plugins_path : '检测到兼容版本后自动确定', ...AUTO]);
  if (macos) rows.push(['3ds Max 目标', '3ds Max 仅支持 Windows', '不支持', 'neutral']);
  else if (max.supported) rows.push(['3ds Max 目标', phrase`3ds Max ${max.supported.year} · ${max.supported.path}`, '可用', 'success']);
  else if (max.newest) rows.push(['3ds Max 目标', `发现 3ds Max ${max.newest.year}，需要 ${HOSTS['3dsmax'].floor}+`, '待处理', 'warning']);
  else rows.push(['3ds Max 目标', `未发现 3ds Max ${HOSTS['3dsmax'].floor}+ 安装`, '待处理', 'warning']);
  if (macos) rows.push(['3ds Max 脚本目录', 'macOS 没有可用的 3ds Max 脚本目录', ...AUTO]);
  else rows.push(['3ds Max 脚本目录', max.supported ? max.supported.scripts_path : '检测到兼容版本后自动确定', ...AUTO]);
  rows.push(['素材目录', state.assetDir ?? '尚未建立', '应用数据', 'neutral']);
  rows.push(['任务数据库', state.statePath ?? '尚未建立', 'SQLite', 'neutral']);
  rows.push(['目录来源', state.source, '当前目录', 'neutral']);
  return rows;
}

export function renderSettings(state) {
  return html`<div class="settings-view view-section" data-region="main">
    <div class="section-head"><div class="section-heading"><p class="section-kicker">工作区配置</p><h2>目标与存储</h2><p
        class="section-description">自动检测 Photoshop ${HOSTS.photoshop.floor}+、SketchUp ${HOSTS.sketchup.floor}+ 与 3ds Max ${HOSTS['3dsmax'].floor}+，素材和任务状态保存在应用数据目录。</p></div></div>
    <ul class="settings-list">${renderClientUpdateRow(state)}${settingsRows(state).map((row) => settingRow(...row))}</ul>
    <div class="settings-note"><span class="status-dot is-good"></span><p>所有安装仍经过 SHA-256 校验和安全 staging 流程，不会直接覆盖现有目录。</p></div>
  </div>`;
}

export function renderUpdateBell(state) {
  const available = state.appUpdate.status === 'available';
  const label = available ? `发现客户端 v${state.appUpdate.version}` : '检查客户端更新';
  return html`<button type="button" class="icon-button update-bell${available ? ' has-update' : ''}" data-action="open-app-update"
      title="${label}" aria-label="${available ? '发现客户端更新' : '检查客户端更新'}">${icon('bell', 17)}${
        available ? html`<span class="notification-dot" aria-hidden="true"></span>` : ''
      }</button>`;
}
