// The page's one moving part: it keeps the state, renders it into the mount element (the whole page is built anew
// from the state, at most once per animation frame however many changes come, and only what changed reaches the
// live page), keeps scroll positions, focus and the caret across a rebuild (viewport.js), never rebuilds during an
// input method composition (render-schedule.js, which decides when a render runs), and dispatches the user's input
// (page-input.js).
//
// A render leaves the regions that did not change as they are (region-keeping.js; where the web engine paints the page
// on the CPU, `spreadChanges`, which the shell tells the page, a change reaches the live page one region a frame, with
// the regions that show a fact it altered), puts back the main region of a view the user returns to (left-views.js),
// brings the live page in line with the new markup or builds it afresh when that fails (view-morph.js), and shows a
// card's fall-back art for a preview that failed (image-fallbacks.js). Where the page is painted on the CPU the page
// itself glides the main area with the wheel (wheel-scroll.js).
import { createHolders, createPageState } from './page-state.js';
import { previewData } from './preview-data.js';
import { startUp } from './startup.js';
import { createCardGrowth } from './card-growth.js';
import { createRenderSchedule } from './render-schedule.js';
import { createViewportKeeper } from './viewport.js';
import { createRegionKeeper } from './region-keeping.js';
import { createLeftViews } from './left-views.js';
import { createImageFallbacks } from './image-fallbacks.js';
import { createViewMorph } from './view-morph.js';
import { listenToInput } from './page-input.js';
import { glideWheelScrolls } from './wheel-scroll.js';

export function createApp({ root, win, bridge, clock, settings, spreadChanges = false }) {
  const state = createPageState(previewData);
  const holders = createHolders();
  const schedule = createRenderSchedule({ win, render: renderApp });
  const viewport = createViewportKeeper({ root, win });
  const regions = createRegionKeeper({ root });
  const leftViews = createLeftViews({ root });
  const images = createImageFallbacks({ root, win });
  const morph = createViewMorph({
    root,
    win,
    images,
    layoutEachRegion: spreadChanges,
    fellBack() {
      regions.forget();
      leftViews.clear();
      schedule.perform();
    },
  });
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
      return regions.waiting;
    },
  };

  // One render, in its phases: what the user sees of the page is read first, the page is built from the state with
  // the regions that did not change kept, a view opened takes the place of the view left, the live page is brought
  // in line with the new markup, what the user saw is given back, and the per-render bindings are made.
  function renderApp(inFrame = false) {
    const opened = shownView !== null && shownView !== state.view;
    const kept = viewport.keep(opened);
    const returning = opened ? leftViews.of(state.view) : null;
    const oneRegion = spreadChanges && inFrame && !opened;
    const built = regions.build(state, { opened, returning, oneRegion, render: renders });
    if (opened) {
      leftViews.swap({ shown: shownView, texts: regions.shown, opened: state.view, returning, atStart: kept.atStart });
    }
    if (!morph(built.markup, built.first)) return;
    regions.placed(state, built);
    shownView = state.view;
    renders += 1;
    viewport.restore(kept, opened);
    bindUi();
    if (regions.waiting > 0) schedule.request();
  }

  const cards = createCardGrowth({ root, win, state, schedule: schedule.request, flush: schedule.flush });

  // Per-render bindings that events cannot be delegated for: a preview image that fails before the capture
  // listener sees it falls back at once; a long card list grows when its end comes near.
  function bindUi() {
    cards.bind();
    images.bind();
  }

  images.listen();
  listenToInput({ root, win, ctx, schedule, viewport, cards });
  if (spreadChanges) glideWheelScrolls({ root, win });

  return {
    ctx,
    renderApp: schedule.perform,
    start() {
      schedule.perform();
      return startUp(ctx);
    },
  };
}
