// The page's one moving part: it keeps the state, renders it into the mount element (the whole page is built anew
// from the state, at most once per animation frame however many changes come, and only what changed reaches the
// live page), keeps scroll positions, focus and the caret across a rebuild (viewport.js), never rebuilds during an
// input method composition (render-schedule.js, which decides when a render runs), and dispatches the user's input.
//
// Where the web engine paints the page on the CPU (`spreadChanges`, which the shell tells the page), a change the
// page is told of (an install's progress, a reply, a timer) reaches the live page one region a frame: that engine
// repaints the box that holds all of a frame's changes, so a count in the sidebar and a text in the status bar
// changed together repaint most of the window, the main view's cards included, while each alone repaints its own
// few pixels. The other regions that changed follow in the next frames, the one that waited longest first (the
// toast, last in the page, after the others of its change), each from the state as it is then; regions that show a
// fact the change altered (the count of running tasks, say) come in the same frame, so that no frame contradicts
// itself. The user's input, the first render and a view opened put the whole page in line at once.
import { renderPage } from './views/frame.js';
import { html } from './html.js';
import { morphChildren } from './morph.js';
import { createHolders, createPageState } from './page-state.js';
import { previewData } from './preview-data.js';
import { startUp } from './startup.js';
import { closeNav, handleControl, setQuery } from './actions.js';
import { createCardGrowth } from './card-growth.js';
import { createRenderSchedule } from './render-schedule.js';
import { createViewportKeeper } from './viewport.js';
import { createShownFacts } from './shown-facts.js';

export function createApp({ root, win, bridge, clock, settings, spreadChanges = false }) {
  const state = createPageState(previewData);
  const holders = createHolders();
  const schedule = createRenderSchedule({ win, render: renderApp });
  const viewport = createViewportKeeper({ root, win });
  const facts = createShownFacts();
  let renders = 0;
  // The view that the page shows now (null before the first render).
  let shownView = null;

  const ctx = {
    state,
    holders,
    bridge,
    clock,
    settings,
    render: schedule.request,
    openWindow: (url) => win.open(url, '_blank', 'noopener,noreferrer'),
    get renderCount() {
      return renders;
    },
    // How many regions wait for a later frame to show what changed.
    get regionsWaiting() {
      return waiting.size;
    },
  };

  // The markup of each region as last put on the page; a region whose markup is the same again is left alone.
  let shownRegions = new Map();
  // The regions whose new markup waits for a later frame, each with the render it first waited at.
  const waiting = new Map();
  // The main region of each view the user left, by view, with the markup of the regions and parts it showed:
  // going back to a view puts the same elements back, and only what changed meanwhile is parsed and built.
  const leftViews = new Map();
  const failedImages = new Set();

  // One render, in its phases: what the user sees of the page is read first, the page is built from the state with
  // the regions that did not change kept, a view opened takes the place of the view left, the live page is brought
  // in line with the new markup, what the user saw is given back, and the per-render bindings are made.
  function renderApp(inFrame = false) {
    const opened = shownView !== null && shownView !== state.view;
    const kept = viewport.keep(opened);
    const built = buildWithKeptRegions(opened, spreadChanges && inFrame && !opened);
    if (opened) swapViews(kept.atStart, built.returning);
    if (!morph(built.markup, built.first)) return;
    shownRegions = built.regions;
    shownView = state.view;
    facts.record(state, built.names.filter((name) => !waiting.has(name)));
    renders += 1;
    viewport.restore(kept, opened);
    bindUi();
    if (waiting.size > 0) schedule.request();
  }

  // The page's markup, with a placeholder for each region (and keyed part) whose markup is what is on the page.
  // With `oneRegion`, of the regions that changed only one gets its new markup (the one that waited longest, else the
  // first in the page), with the others that show a fact that changed with it (shown-facts.js); the rest keep a
  // placeholder and wait.
  function buildWithKeptRegions(opened, oneRegion) {
    const regions = new Map();
    const first = root.firstElementChild === null;
    const returning = opened ? leftViews.get(state.view) ?? null : null;
    // The main region and the keyed parts inside it are compared with what the view opened showed when it was
    // left (nothing, the first time it opens); the other regions with the page as it is.
    const mainShown = opened ? returning?.texts ?? new Map() : shownRegions;
    const spread = oneRegion && !first;
    if (!spread) waiting.clear();
    const parts = [];
    // The regions that changed and may wait, each with its new markup and the markup on the page, in page order.
    const changed = new Map();
    // What stands for the region or part as it is on the page.
    const keep = (name, key) =>
      key === null ? html`<div data-region-keep="${name}"></div>` : html`<div data-key-keep="${key}"></div>`;
    // What stands for a region that changed until it is known whether it goes on the page now.
    const slot = (name) => html`<div data-region-slot="${name}"></div>`;
    const names = [];
    let markup = renderPage(state, (name, regionMarkup, key = null) => {
      const text = regionMarkup.toString();
      regions.set(name, text);
      (key === null ? names : parts).push(name);
      const shown = (name === 'main' || key !== null ? mainShown : shownRegions).get(name);
      if (!first && shown === text) {
        if (key === null) waiting.delete(name);
        return keep(name, key);
      }
      if (!spread || key !== null || shown === undefined) return regionMarkup;
      changed.set(name, { text, shown });
      return slot(name);
    }).toString();
    if (changed.size > 0) {
      const longest = longestWaiting();
      const going = facts.together(state, [...changed.keys()], longest ?? changed.keys().next().value);
      for (const [name, { text, shown }] of changed) {
        if (going.has(name)) {
          waiting.delete(name);
        } else {
          if (!waiting.has(name)) waiting.set(name, renders);
          regions.set(name, shown);
        }
        const stands = going.has(name) ? text : keep(name, null).toString();
        markup = markup.replace(slot(name).toString(), () => stands);
      }
    }
    // A main region that waits keeps its parts as they are on the page.
    if (waiting.has('main')) {
      for (const name of parts) regions.delete(name);
      for (const [name, text] of mainShown) if (!regions.has(name)) regions.set(name, text);
    }
    return { markup, regions, names, first, returning };
  }

  function longestWaiting() {
    let found = null;
    for (const [name, since] of waiting) if (found === null || since < waiting.get(found)) found = name;
    return found;
  }

  // The view left takes its main region off the page and keeps it; the view opened gets its own back, to stay as it
  // is or to be brought in line with its new markup, or is built afresh the first time.
  function swapViews(atStart, returning) {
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

  // Puts the markup on the page (a preview that failed before shows its fall-back at once); false when a region
  // that should have stayed is gone (the page was changed from outside) and the page was built all afresh instead.
  function morph(markup, first) {
    const template = win.document.createElement('template');
    template.innerHTML = markup;
    for (const image of template.content.querySelectorAll('img.resource-art-image')) {
      if (failedImages.has(image.getAttribute('src'))) previewFailed(image);
    }
    if (first) {
      root.replaceChildren(template.content);
      return true;
    }
    try {
      morphChildren(root, template.content);
      return true;
    } catch (error) {
      console.error(error);
      shownRegions = new Map();
      facts.forget();
      leftViews.clear();
      root.replaceChildren();
      schedule.perform();
      return false;
    }
  }

  const cards = createCardGrowth({ root, win, state, schedule: schedule.request, flush: schedule.flush });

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
    schedule.flush();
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
    schedule.flush();
  });

  // A control that the keyboard focuses is brought whole into view, its focus ring included (the ring's reach is
  // the controls' scroll margin): the browser itself leaves a control that is mostly visible where it is, cut by
  // the edge of its scrolling container. A focus that a rebuild gives back keeps the scroll as it is.
  root.addEventListener('focusin', (event) => {
    const target = event.target;
    if (viewport.restoringFocus || !(target instanceof win.Element)) return;
    cards.focused(target);
    if (!target.matches(':focus-visible')) return;
    target.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  });

  root.addEventListener('input', (event) => {
    if (event.target.id !== 'catalog-search' || event.isComposing || schedule.composing) return;
    applyQuery(event.target);
  });
  root.addEventListener('compositionstart', (event) => {
    if (event.target.id === 'catalog-search') schedule.compositionStarted();
  });
  root.addEventListener('compositionend', (event) => {
    if (event.target.id !== 'catalog-search') return;
    schedule.compositionEnded();
    applyQuery(event.target);
  });
  // A composition that ends without its end event (the box lost the focus) must not hold renders back for good.
  root.addEventListener('focusout', (event) => {
    if (event.target.id === 'catalog-search' && schedule.composing && schedule.compositionEnded()) {
      applyQuery(event.target);
    }
  });

  win.addEventListener('keydown', (event) => {
    if ((event.ctrlKey || event.metaKey) && String(event.key).toLowerCase() === 'k') {
      event.preventDefault();
      root.querySelector('#catalog-search')?.focus();
    } else if (event.key === 'Escape') {
      if (closeNav(ctx)) schedule.flush();
    }
  });

  return {
    ctx,
    renderApp: schedule.perform,
    start() {
      schedule.perform();
      return startUp(ctx);
    },
  };
}
