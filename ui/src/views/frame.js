// The frame around the views: sidebar, top bar, section context line, the main area and the inspector column,
// the status bar and the toast.
import { html } from '../html.js';
import { photoshopReady, platformLabel, statusSummary, targetStateWord, targetSummaryText } from '../frame-rules.js';
import { icon } from './icons.js';
import { sentenceMarkup } from '../outside-text.js';
import { renderUpdateBell } from './parts.js';
import { allHosts } from '../page-state.js';
import { PAGE_VIEWS, pageView } from './page-views.js';

const AVATAR_LETTER = 'V';

function renderNav(state) {
  return PAGE_VIEWS.map(({ key, label, tooltip, icon: name, count: countOf }) => {
    const current = state.view === key;
    const count = countOf(state);
    return html`<button type="button" class="nav-item${current ? ' is-active' : ''}" data-nav="${key}"
        title="${tooltip}" aria-current="${current ? 'page' : 'false'}">${icon(name, 19)}<span
        class="nav-label">${label}</span>${count > 0 ? html`<span class="nav-count">${count}</span>` : ''}</button>`;
  });
}

function renderSidebar(state) {
  const summary = targetSummaryText(state);
  return html`<aside class="sidebar" data-region="sidebar" aria-label="主导航">
    <div class="brand"><img class="brand-logo" src="/brand-logo.png" alt="" aria-hidden="true" width="34"
        height="34" /><span class="brand-name">VornAI</span></div>
    <nav class="primary-nav" aria-label="工作区">${renderNav(state)}</nav>
    <div class="sidebar-footer">
      <button type="button" class="icon-button" data-action="refresh" title="重新检测目标应用"
          aria-label="重新检测目标应用">${icon('refresh', 18)}</button>
      <div class="target-note" title="${summary}"><span class="status-dot ${photoshopReady(state) ? 'is-good' : 'is-warn'}"></span><span
          class="target-note-text"><span class="target-note-label">目标应用</span><span
          class="target-note-value">${summary}</span></span></div>
      <div class="profile" role="group" aria-label="当前用户"><span class="avatar">${AVATAR_LETTER}</span><span
          class="profile-text"><span class="profile-name">本地工作区</span><span
          class="profile-platform">${platformLabel(state.platform)}</span></span></div>
    </div>
  </aside>`;
}

function renderTopbar(state) {
  const summary = targetSummaryText(state);
  return html`<header class="topbar" data-region="topbar">
    <div class="topbar-main">
      <button type="button" class="icon-button nav-toggle" data-action="toggle-nav" aria-label="打开导航"
          aria-expanded="${state.mobileNavOpen ? 'true' : 'false'}"><span class="nav-toggle-bars"
          aria-hidden="true"><span></span><span></span><span></span></span></button>
      <div class="search-box">${icon('search', 18)}<label class="visually-hidden" for="catalog-search">搜索插件或素材</label><input
          id="catalog-search" name="catalog-search" type="search" value="${state.query}"
          placeholder="搜索插件、素材和安装包" autocomplete="off" /><kbd class="search-hint">Ctrl K</kbd></div>
    </div>
    <div class="topbar-actions">
      <button type="button" class="icon-button" title="帮助" aria-label="帮助">${icon('help', 17)}</button>
      ${renderUpdateBell(state)}
      <div class="target-chip ${photoshopReady(state) ? 'is-ready' : 'is-warning'}"
          title="${allHosts()} 目标"><span class="status-dot"></span><span
          class="target-chip-text">${summary}</span><span class="target-chip-state">${targetStateWord(state)}</span></div>
      <span class="avatar" aria-hidden="true">${AVATAR_LETTER}</span>
    </div>
  </header>`;
}

function renderEmptyInspector() {
  return html`<div class="inspector-empty" data-region="inspector"><span class="empty-mark small" aria-hidden="true">·</span><p>切换到发现页查看条目详情</p></div>`;
}

function renderStatusBar(state) {
  const { dot, text } = statusSummary(state);
  return html`<footer class="status-bar" data-region="status">
    <div class="status-summary" role="status" aria-live="polite"><span class="status-dot ${dot}"></span><span
        class="status-text">${state.error ? sentenceMarkup(text) : text}</span></div>
    <div class="status-meta"><span class="status-source">${state.source}</span><span class="status-divider"
        aria-hidden="true"></span><span>Ctrl K 搜索</span></div>
  </footer>`;
}

// The whole page. `region(name, markup)` sees each region's markup (a single element carrying data-region) and
// returns what goes into the page in its place; the renderer uses it to stand in for regions that did not change.
// Inside the main region it also sees the keyed parts of a long list, as `region(name, markup, key)`: a single
// element carrying data-key, named uniquely on the page.
export function renderPage(state, region = (name, markup) => markup) {
  const view = pageView(state.view);
  const discover = view.key === 'discover';
  const context = view.context
    ? html`<div class="section-context" data-region="context">VornAI管理器<span class="section-context-view">${view.label}</span></div>`
    : '';
  return html`<div class="app-shell${state.mobileNavOpen ? ' nav-open' : ''}">
    ${region('sidebar', renderSidebar(state))}
    <section class="app-content${discover ? ' is-discover' : ''}">
      ${region('topbar', renderTopbar(state))}
      ${context}
      <div class="content-layout">
        <main class="main-view" id="main-content">${region('main', view.render(state, region))}</main>
        <aside class="inspector" aria-label="已安装项目与条目详情">${region(
          'inspector',
          view.inspector ? view.inspector(state) : renderEmptyInspector(),
        )}</aside>
      </div>
      ${region('status', renderStatusBar(state))}
    </section>
    ${region('toast', html`<div class="toast-area" data-region="toast">${
      state.toast !== null ? html`<div class="toast" role="status">${sentenceMarkup(state.toast)}</div>` : ''
    }</div>`)}
  </div>`;
}
