// The actions named by `data-action`. Each reads the element's attributes before its first wait, so a later
// rebuild of the page replacing the element does not matter.
import { refreshWorkspace } from './flows/workspace.js';
import { beginInstall, findItem, requestUninstall, applyTaskUpdate } from './flows/tasks.js';
import { checkClientUpdate, installClientUpdate } from './flows/client-update.js';
import { openItemLink, openPhotoshopDownload } from './flows/links.js';
import { simulatePreviewInstall } from './flows/preview.js';

export const installHooks = { openItemLink, simulatePreviewInstall };

export function taskUpdateHandler(ctx) {
  return (payload) => applyTaskUpdate(ctx, payload);
}

export async function handleAction(ctx, element) {
  const { state } = ctx;
  const action = element.getAttribute('data-action');
  const itemId = element.getAttribute('data-item-id');
  switch (action) {
    case 'toggle-nav':
      state.mobileNavOpen = !state.mobileNavOpen;
      ctx.render();
      return;
    case 'refresh':
      return refreshWorkspace(ctx);
    case 'open-app-update': {
      const status = state.appUpdate.status;
      if (status === 'available') {
        state.view = 'settings';
        state.mobileNavOpen = false;
        ctx.render();
      } else if (status === 'idle' || status === 'current' || status === 'error') {
        return checkClientUpdate(ctx, true);
      }
      return;
    }
    case 'check-app-update':
      return checkClientUpdate(ctx, true);
    case 'install-app-update':
      return installClientUpdate(ctx);
    case 'clear-filters':
      state.query = '';
      state.filter = 'all';
      state.selectedId = state.catalog.items.length ? state.catalog.items[0].id : null;
      ctx.render();
      return;
    case 'view-details':
      state.selectedId = itemId;
      state.view = 'discover';
      ctx.render();
      return;
    case 'open-external': {
      const item = findItem(state, itemId);
      if (item) return openItemLink(ctx, item);
      return;
    }
    case 'open-photoshop-download':
      return openPhotoshopDownload(ctx);
    case 'start-install':
    case 'retry-install': {
      const item = findItem(state, itemId);
      if (item) return beginInstall(ctx, item, installHooks);
      return;
    }
    case 'uninstall-item':
      return requestUninstall(ctx, itemId ?? '');
    default:
  }
}
