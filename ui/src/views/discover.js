// The discover view: compatibility notice, featured products, the further resources with their filters, the cards,
// and the companion panel of the inspector column.
import { html } from '../html.js';
import {
  actionName,
  cardActionLabel,
  cardBadge,
  catalogVersion,
  formatLabel,
  hostLabel,
  inspectorActionLabel,
  integrityLabel,
  isActionDisabled,
  isExternal,
  needsPhotoshopDownload,
  previewImageUrl,
  sizeLabel,
} from '../catalog-rules.js';
import {
  FILTERS,
  compatibilityNotice,
  featuredItems,
  filterCount,
  listedItems,
  shownCardCount,
  targetsSummary,
} from '../discover-rules.js';
import { findItem } from '../page-state.js';
import { icon } from './icons.js';
import { itemMark, renderBadge } from './parts.js';
import { isolate } from '../outside-text.js';

function renderNotice(notice) {
  return html`<div class="compatibility-notice is-${notice.tone}" role="alert" aria-live="polite">
    <span class="notice-mark" aria-hidden="true">!</span>
    <div class="notice-copy"><p class="notice-title">${notice.title}</p><p class="notice-text">${notice.text}</p></div>
    <button type="button" class="button button-secondary" data-action="refresh">重新检测</button>
  </div>`;
}

function photoshopDownloadButton(extraClass) {
  return html`<button type="button" class="button button-secondary${extraClass}" data-action="open-photoshop-download"
      aria-label="下载 Photoshop" title="打开百度网盘下载 Photoshop">下载 PS</button>`;
}

function cardMeta(item) {
  if (item.coming_soon) return ['桌面端', '即将上线', '预留位置'];
  if (isExternal(item)) return ['素材', '网盘资源', '外部链接'];
  return [hostLabel(item), formatLabel(item), html`v${isolate(catalogVersion(item))}`, sizeLabel(item)];
}

export function renderCard(state, item) {
  const selected = item.id === state.selectedId;
  const image = previewImageUrl(item);
  const kind = item.kind === 'plugin' ? 'plugin' : 'asset';
  const integrity = integrityLabel(item);
  const disabled = isActionDisabled(state, item);
  return html`<li class="resource-card-slot" data-key="${item.id}"><article class="resource-card${selected ? ' is-selected' : ''}">
    <button type="button" class="card-hit" data-select="${item.id}" aria-pressed="${selected ? 'true' : 'false'}">
      <div class="resource-art ${kind}${image ? ' has-preview' : ''}">
        ${image
          ? html`<img class="resource-art-image" src="${image}" alt="${item.name} 预览图" loading="lazy" decoding="async"
              referrerpolicy="no-referrer" />`
          : ''}
        <span class="resource-art-fallback" aria-hidden="${image ? 'true' : 'false'}">${itemMark(item.kind, 'large', { decorative: false })}</span>
        <span class="resource-art-label">${kind === 'plugin' ? 'PLUGIN' : 'ASSET'}</span>
        <span class="resource-art-corner" aria-hidden="true">${icon('more', 16)}</span>
      </div>
      <div class="resource-copy">
        <div class="resource-title"><h3>${item.name}</h3>${renderBadge(cardBadge(state, item))}</div>
        <p class="resource-description">${item.description ?? '暂无描述。'}</p>
        <div class="resource-meta">${cardMeta(item).map((text) => html`<span>${text}</span>`)}</div>
      </div>
    </button>
    <div class="resource-footer">
      <span class="card-integrity ${integrity.pending ? 'is-pending' : 'is-ready'}">${integrity.label}</span>
      <div class="resource-actions">
        <button type="button" class="button button-card" data-action="${actionName(item)}" data-item-id="${item.id}"
            ${disabled ? html`disabled` : ''}>${cardActionLabel(state, item)}</button>
        ${needsPhotoshopDownload(state, item) ? photoshopDownloadButton(' photoshop-download-button') : ''}
      </div>
    </div>
  </article></li>`;
}

function sectionHead({ kicker, title, text, metric, metricLabel, aside }) {
  return html`<div class="section-head">
    <div class="section-heading"><p class="section-kicker">${kicker}</p><h2>${title}</h2>${
      text ? html`<p class="section-description">${text}</p>` : ''
    }</div>
    ${aside ?? html`<div class="section-metric"><strong>${metric}</strong><span>${metricLabel}</span></div>`}
  </div>`;
}

function catalogEmpty(state) {
  if (state.query !== '' || state.filter !== 'all') {
    return html`<div class="empty-state"><span class="empty-mark" aria-hidden="true">⌕</span><h3>没有匹配的条目</h3>
      <p>换一个关键词，或清除当前筛选条件。</p>
      <button type="button" class="button button-secondary" data-action="clear-filters">清除筛选</button></div>`;
  }
  return html`<div class="empty-state"><span class="empty-mark" aria-hidden="true">＋</span><h3>目录暂时为空</h3>
    <p>目录服务还没有返回可用的插件或素材。</p></div>`;
}

function renderToolbar(state) {
  const filters = FILTERS.map(({ value, label }) => {
    const active = state.filter === value;
    return html`<button type="button" class="filter-button${active ? ' is-active' : ''}" data-filter="${value}"
        aria-pressed="${active ? 'true' : 'false'}">${label}<span class="filter-count">${filterCount(state, value)}</span></button>`;
  });
  return html`<div class="catalog-toolbar" role="toolbar" aria-label="其他资源分类工具">
    <div class="filter-group" role="group" aria-label="插件宿主和素材分类筛选">${filters}</div>
    <div class="catalog-source"><span>${state.previewMode ? '预览数据' : '在线目录'}</span><button type="button"
        class="text-action" data-action="refresh">${icon('refresh', 14)}<span>刷新</span></button></div>
    <p class="catalog-note">${state.query !== '' ? html`搜索“${isolate(state.query)}”的结果` : '按兼容性和版本选择'}</p>
  </div>`;
}

// `region(name, markup, key)` sees each card, a keyed part of the page (see renderPage).
export function renderDiscover(state, region = (name, markup) => markup) {
  const notice = compatibilityNotice(state);
  const featured = featuredItems(state);
  const listed = listedItems(state);
  const card = (item) => region(`card ${item.id}`, renderCard(state, item), item.id);
  let body;
  if (state.loading) {
    body = html`<div class="catalog-grid catalog-loading" role="list" aria-busy="true" aria-label="正在加载目录"><div
        class="skeleton-card" role="listitem"></div><div class="skeleton-card" role="listitem"></div></div>`;
  } else if (listed.length > 0) {
    const shown = shownCardCount(state, listed.length);
    body = html`<ul class="catalog-grid">${listed.slice(0, shown).map(card)}</ul>${
      shown < listed.length ? html`<div class="catalog-more" data-more-cards="${listed.length - shown}" aria-hidden="true"></div>` : ''
    }`;
  } else {
    body = catalogEmpty(state);
  }
  return html`<div class="discover-view view-section" data-region="main">
    ${notice ? renderNotice(notice) : ''}
    <section class="featured-section">
      ${sectionHead({
        kicker: '重点产品',
        title: 'VornAI核心产品',
        aside: html`<div class="featured-status"><span class="badge badge-accent">固定展示</span><span>2 个产品</span></div>`,
      })}
      ${featured.length > 0
        ? html`<ul class="featured-grid">${featured.map(card)}</ul>`
        : catalogEmpty({ ...state, query: '', filter: 'all' })}
    </section>
    <section class="catalog-section">
      ${sectionHead({
        kicker: '更多资源',
        title: '探索插件与素材',
        text: '下面的资源可以按宿主软件或素材类型切换，新增插件和素材后会自动出现在这里。',
        metric: listed.length,
        metricLabel: '个资源',
      })}
      ${renderToolbar(state)}
      ${body}
    </section>
  </div>`;
}

function selectionSubline(state, item) {
  if (item.coming_soon) return '桌面端 · 预留位置';
  if (isExternal(item)) return '素材 · 百度网盘';
  return html`${hostLabel(item)} · v${isolate(catalogVersion(item))}`;
}

export function renderInspector(state) {
  const rows = state.installed.slice(0, 4);
  const installed = rows.length
    ? html`<div class="inspector-list">${rows.map((row) => {
        const item = findItem(state, row.item_id);
        return html`<button type="button" class="inspector-row" data-action="view-details" data-item-id="${row.item_id}">
          ${itemMark(row.kind)}<span class="inspector-row-text"><span class="inspector-row-title">${item ? item.name : row.item_id}</span><span
          class="inspector-row-sub">v${isolate(row.version)} · 已安装</span></span><span class="inspector-row-check">${icon('check', 16)}</span></button>`;
      })}</div>`
    : html`<div class="inspector-empty-section"><span class="empty-mark small" aria-hidden="true">＋</span><p>还没有安装项目</p>
        <button type="button" class="text-action" data-nav="discover">浏览资源</button></div>`;
  const targets = targetsSummary(state);
  const selected = findItem(state, state.selectedId);
  const selection = selected
    ? html`<section class="inspector-section">
        <div class="inspector-heading"><h3>当前选择</h3><button type="button" class="text-action" data-action="view-details"
            data-item-id="${selected.id}">详情</button></div>
        <div class="selection-title">${itemMark(selected.kind)}<div><p class="selection-name">${selected.name}</p><p
            class="selection-sub">${selectionSubline(state, selected)}</p></div></div>
        <div class="selection-actions">
          <button type="button" class="button button-primary" data-action="${actionName(selected)}" data-item-id="${selected.id}"
              ${isActionDisabled(state, selected) ? html`disabled` : ''}>${inspectorActionLabel(state, selected)}</button>
          ${needsPhotoshopDownload(state, selected) ? photoshopDownloadButton('') : ''}
        </div>
      </section>`
    : '';
  return html`<div class="companion-panel" data-region="inspector">
    <section class="inspector-section">
      <div class="inspector-heading"><h3>已安装的项目</h3><button type="button" class="text-action" data-nav="installed">查看全部</button></div>
      ${installed}
    </section>
    <section class="inspector-section">
      <div class="inspector-heading"><h3>安装目标</h3>${renderBadge(
        targets.anySupported ? { label: '可用', tone: 'success' } : { label: '待检测', tone: 'warning' },
      )}</div>
      <div class="target-summary"><span class="target-icon" aria-hidden="true">${icon('plug', 17)}</span><div
          class="target-summary-text"><p class="target-summary-title">${targets.text}</p><p
          class="target-summary-line">${targets.line}</p></div></div>
    </section>
    ${selection}
  </div>`;
}
