// The page's one moving part: it keeps the state, renders it into the mount element (the whole page is built anew
// from the state, at most once per animation frame however many changes come, and only what changed reaches the
// live page), keeps scroll positions, focus and the caret across a rebuild, never rebuilds during an input method
// composition, and dispatches the user's input.
import { renderPage } from './views/frame.js';
import { html } from './html.js';
import { morphChildren } from './morph.js';
import { createHolders, createPageState } from './page-state.js';
import { previewData } from './preview-data.js';
import { startUp } from './startup.js';
import { closeNav, handleControl, setQuery } from './actions.js';
import { createCardGrowth } from './card-growth.js';

// Scrolling containers whose position survives a rebuild of the same view, by selector; a view that the user opens
// starts with each of them at its top.
const KEPT_SCROLLS = ['#main-content', '.inspector', '.filter-group'];
// Attributes that name a control well enough to find its successor after a rebuild.
const IDENTITY_ATTRIBUTES = ['data-action', 'data-item-id', 'data-nav', 'data-filter', 'data-select'];

function identityOf(element) {
  if (element.id) return `#${CSS.escape(element.id)}`;
  const parts = IDENTITY_ATTRIBUTES.filter((name) => element.hasAttribute(name)).map(
    (name) => `[${name}="${CSS.escape(element.getAttribute(name))}"]`,
  );
  return parts.length ? element.tagName.toLowerCase() + parts.join('') : null;
}

export function createApp({ root, win, bridge, clock, settings }) {
  const state = createPageState(previewData);
  const holders = createHolders();
  let framePending = false;
  let frameId = 0;
  let composing = false;
  let renderDeferred = false;
  let renders = 0;
  // The view that the page shows now (null before the first render).
  let shownView = null;
  // Set while a rebuild gives the focus back to the successor of the focused control.
  let restoringFocus = false;

  const ctx = {
    state,
    holders,
    bridge,
    clock,
    settings,
    render: scheduleRender,
    openWindow: (url) => win.open(url, '_blank', 'noopener,noreferrer'),
    get renderCount() {
      return renders;
    },
  };

  function scheduleRender() {
    if (composing) {
      renderDeferred = true;
      return;
    }
    if (framePending) return;
    framePending = true;
    frameId = win.requestAnimationFrame(() => {
      framePending = false;
      renderApp();
    });
  }

  // The user's own input is answered at once: a change that a click, a key or typing made is on the page when
  // its handler returns. Native events and timers keep to one render per frame.
  function flushRender() {
    if (!framePending) return;
    win.cancelAnimationFrame(frameId);
    framePending = false;
    renderApp();
  }

  // The markup of each region as last put on the page; a region whose markup is the same again is left alone.
  let shownRegions = new Map();
  // The main region of each view the user left, by view, with the markup of the regions and parts it showed:
  // going back to a view puts the same elements back, and only what changed meanwhile is parsed and built.
  const leftViews = new Map();
  const failedImages = new Set();

  function renderApp() {
    if (composing) {
      renderDeferred = true;
      return;
    }
    const opened = shownView !== null && shownView !== state.view;
    // Where each kept scrolling container is now, read before the page changes (while the layout is that of the
    // last frame, which costs nothing to ask).
    const before = KEPT_SCROLLS.map((selector) => {
      const element = root.querySelector(selector);
      return element ? [selector, element, element.scrollTop, element.scrollLeft] : null;
    }).filter(Boolean);
    const scrolls = opened
      ? KEPT_SCROLLS.map((selector) => [selector, 0, 0])
      : before.map(([selector, , top, left]) => [selector, top, left]);
    // The containers known to be at their top and left: a change of content cannot move them from there, so a view
    // opened leaves them alone instead of asking for its new layout at once (the frame lays it out anyway).
    const atStart = new Set(before.filter(([, , top, left]) => top === 0 && left === 0).map(([, element]) => element));
    const active = root.contains(win.document.activeElement) ? win.document.activeElement : null;
    const focus = active ? identityOf(active) : null;
    const caret =
      active && typeof active.selectionStart === 'number'
        ? [active.selectionStart, active.selectionEnd, active.selectionDirection]
        : null;

    const regions = new Map();
    const first = root.firstElementChild === null;
    const returning = opened ? leftViews.get(state.view) ?? null : null;
    // The main region and the keyed parts inside it are compared with what the view opened showed when it was
    // left (nothing, the first time it opens); the other regions with the page as it is.
    const mainShown = opened ? returning?.texts ?? new Map() : shownRegions;
    const markup = renderPage(state, (name, regionMarkup, key = null) => {
      const text = regionMarkup.toString();
      regions.set(name, text);
      const shown = (name === 'main' || key !== null ? mainShown : shownRegions).get(name);
      if (first || shown !== text) return regionMarkup;
      return key === null ? html`<div data-region-keep="${name}"></div>` : html`<div data-key-keep="${key}"></div>`;
    }).toString();
    if (opened) {
      // The view left takes its main region off the page and keeps it; the view opened gets its own back, to stay
      // as it is or to be brought in line with its new markup, or is built afresh the first time.
      const live = root.querySelector('[data-region="main"]');
      if (live) {
        // Off the page its containers cannot scroll: those at their start when it left are there when it is back.
        const startsAt = [...atStart].filter((element) => live.contains(element));
        leftViews.set(shownView, { element: live, texts: shownRegions, atStart: startsAt });
        if (returning) live.replaceWith(returning.element);
        else live.remove();
      }
      for (const element of returning?.atStart ?? []) atStart.add(element);
      leftViews.delete(state.view);
    }
    const template = win.document.createElement('template');
    template.innerHTML = markup;
    for (const image of template.content.querySelectorAll('img.resource-art-image')) {
      if (failedImages.has(image.getAttribute('src'))) previewFailed(image);
    }
    if (first) {
      root.replaceChildren(template.content);
    } else {
      try {
        morphChildren(root, template.content);
      } catch (error) {
        // A region that should have stayed is gone (the page was changed from outside): build it all afresh.
        console.error(error);
        shownRegions = new Map();
        leftViews.clear();
        root.replaceChildren();
        renderApp();
        return;
      }
    }
    shownRegions = regions;
    shownView = state.view;
    renders += 1;

    for (const [selector, top, left] of scrolls) {
      const element = root.querySelector(selector);
      if (opened && atStart.has(element)) continue;
      if (element && (element.scrollTop !== top || element.scrollLeft !== left)) {
        element.scrollTop = top;
        element.scrollLeft = left;
      }
    }
    if (focus && win.document.activeElement !== active) {
      const successor = root.querySelector(focus);
      if (successor && !successor.disabled) {
        restoringFocus = true;
        try {
          successor.focus({ preventScroll: true });
        } finally {
          restoringFocus = false;
        }
        if (caret && typeof successor.setSelectionRange === 'function') {
          const length = successor.value.length;
          successor.setSelectionRange(Math.min(caret[0], length), Math.min(caret[1], length), caret[2] ?? 'none');
        }
      }
    }
    bindUi();
  }

  const cards = createCardGrowth({ root, win, state, schedule: scheduleRender, flush: flushRender });

  // Per-render bindings that events cannot be delegated for: a preview image that fails before the capture
  // listener sees it (already broken when inserted) falls back at once; a long card list grows when its end comes
  // near.
  function bindUi() {
    cards.bind();
    for (const image of root.querySelectorAll('img.resource-art-image')) {
      if (image.complete && image.naturalWidth === 0 && image.getAttribute('src')) previewFailed(image);
    }
  }

  function previewFailed(image) {
    const src = image.getAttribute('src');
    if (src) failedImages.add(src);
    const art = image.closest('.resource-art');
    if (!art) return;
    art.classList.add('preview-failed');
    const fallback = art.querySelector('.resource-art-fallback');
    if (fallback) fallback.setAttribute('aria-hidden', 'false');
    image.remove();
  }

  function applyQuery(input) {
    setQuery(ctx, input.value);
    flushRender();
  }

  root.addEventListener(
    'error',
    (event) => {
      if (event.target instanceof win.HTMLImageElement && event.target.classList.contains('resource-art-image')) {
        previewFailed(event.target);
      }
    },
    true,
  );

  root.addEventListener('click', (event) => {
    const target = event.target instanceof win.Element ? event.target : null;
    const control = target?.closest('[data-nav],[data-filter],[data-select],[data-action]');
    if (!control || !root.contains(control) || control.disabled) return;
    handleControl(ctx, control);
    flushRender();
  });

  // A control that the keyboard focuses is brought whole into view, its focus ring included (the ring's reach is
  // the controls' scroll margin): the browser itself leaves a control that is mostly visible where it is, cut by
  // the edge of its scrolling container. A focus that a rebuild gives back keeps the scroll as it is.
  root.addEventListener('focusin', (event) => {
    const target = event.target;
    if (restoringFocus || !(target instanceof win.Element)) return;
    cards.focused(target);
    if (!target.matches(':focus-visible')) return;
    target.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  });

  root.addEventListener('input', (event) => {
    if (event.target.id !== 'catalog-search' || event.isComposing || composing) return;
    applyQuery(event.target);
  });
  root.addEventListener('compositionstart', (event) => {
    if (event.target.id === 'catalog-search') composing = true;
  });
  root.addEventListener('compositionend', (event) => {
    if (event.target.id !== 'catalog-search') return;
    composing = false;
    renderDeferred = false;
    applyQuery(event.target);
  });
  // A composition that ends without its end event (the box lost the focus) must not hold renders back for good.
  root.addEventListener('focusout', (event) => {
    if (event.target.id === 'catalog-search' && composing) {
      composing = false;
      if (renderDeferred) {
        renderDeferred = false;
        applyQuery(event.target);
      }
    }
  });

  win.addEventListener('keydown', (event) => {
    if ((event.ctrlKey || event.metaKey) && String(event.key).toLowerCase() === 'k') {
      event.preventDefault();
      root.querySelector('#catalog-search')?.focus();
    } else if (event.key === 'Escape') {
      if (closeNav(ctx)) flushRender();
    }
  });

  return {
    ctx,
    renderApp,
    start() {
      renderApp();
      return startUp(ctx);
    },
  };
}
