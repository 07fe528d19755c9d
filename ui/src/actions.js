// Every change that the user's input makes to the page state: the choice of a view, a filter, an item and the search
// text, the closing of the narrow window's navigation, and the actions named by `data-action`. The page's event
// handlers only read the event and call these. Each reads the element's attributes before its first wait, so a later
// rebuild of the page replacing the element does not matter.
import { refreshWorkspace } from './flows/workspace.js';
import { beginInstall, requestUninstall } from './flows/tasks.js';
import { checkClientUpdate, installClientUpdate } from './flows/client-update.js';
import { openItemLink, openPhotoshopDownload } from './flows/links.js';
import { simulatePreviewInstall } from './flows/preview.js';
import { reselect } from './discover-rules.js';
import { findItem } from './page-state.js';

export const installHooks = { openItemLink, simulatePreviewInstall };

export function openView(ctx, view) {
  ctx.state.view = view;
  ctx.state.mobileNavOpen = false;
  ctx.render();
}

// A new filter or search text narrows the list; the selection moves to its first item when it dropped out.
function narrowList(ctx, field, value) {
  ctx.state[field] = value;
  reselect(ctx.state);
  ctx.render();
}

export const chooseFilter = (ctx, filter) => narrowList(ctx, 'filter', filter);
export const setQuery = (ctx, text) => narrowList(ctx, 'query', text);

export function selectItem(ctx, itemId) {
  ctx.state.selectedId = itemId;
  ctx.render();
}

// Escape: closes an open navigation and tells whether it did; a closed one leaves the page as it is, unrendered.
export function closeNav(ctx) {
  if (!ctx.state.mobileNavOpen) return false;
  ctx.state.mobileNavOpen = false;
  ctx.render();
  return true;
}

// A click on a control of the page: the first of `data-nav`, `data-filter`, `data-select` and `data-action` that
// the element carries says what it does.
export function handleControl(ctx, element) {
  if (element.hasAttribute('data-nav')) return openView(ctx, element.getAttribute('data-nav'));
  if (element.hasAttribute('data-filter')) return chooseFilter(ctx, element.getAttribute('data-filter'));
  if (element.hasAttribute('data-select')) return selectItem(ctx, element.getAttribute('data-select'));
  return handleAction(ctx, element);
}

// The actions named by `data-action`, each given the page context and the control's `data-item-id` (or null). A
// name without a row here does nothing.
const ACTIONS = {
  'toggle-nav': (ctx) => {
    ctx.state.mobileNavOpen = !ctx.state.mobileNavOpen;
    ctx.render();
  },
  refresh: (ctx) => refreshWorkspace(ctx),
  'open-app-update': (ctx) => {
    const status = ctx.state.appUpdate.status;
    if (status === 'available') openView(ctx, 'settings');
    else if (status === 'idle' || status === 'current' || status === 'error') return checkClientUpdate(ctx, true);
  },
  'check-app-update': (ctx) => checkClientUpdate(ctx, true),
  'install-app-update': (ctx) => installClientUpdate(ctx),
  'clear-filters': (ctx) => {
    const { state } = ctx;
    state.query = '';
    state.filter = 'all';
    state.selectedId = state.catalog.items.length ? state.catalog.items[0].id : null;
    ctx.render();
  },
  'view-details': (ctx, itemId) => {
    ctx.state.selectedId = itemId;
    ctx.state.view = 'discover';
    ctx.render();
  },
  'open-external': (ctx, itemId) => {
    const item = findItem(ctx.state, itemId);
    if (item) return openItemLink(ctx, item);
  },
  'open-photoshop-download': (ctx) => openPhotoshopDownload(ctx),
  'start-install': (ctx, itemId) => startOrRetry(ctx, itemId),
  'retry-install': (ctx, itemId) => startOrRetry(ctx, itemId),
  'uninstall-item': (ctx, itemId) => requestUninstall(ctx, itemId ?? ''),
};

function startOrRetry(ctx, itemId) {
  const item = findItem(ctx.state, itemId);
  if (item) return beginInstall(ctx, item, installHooks);
}

// The names the page's controls may carry in `data-action`.
export const ACTION_NAMES = Object.freeze(Object.keys(ACTIONS));

export async function handleAction(ctx, element) {
  const action = element.getAttribute('data-action');
  if (!Object.hasOwn(ACTIONS, action)) return;
  return ACTIONS[action](ctx, element.getAttribute('data-item-id'));
}
