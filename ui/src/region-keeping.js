// Which regions of the page a render leaves as they are. The whole page is built anew from the state, and a region
// (or a keyed part inside the main region) whose markup is the same as on the page gets a placeholder in its stead
// (morph.js leaves the live one exactly as it is).
//
// Where the web engine paints the page on the CPU, a change the page is told of (an install's progress, a reply, a
// timer) reaches the live page one region a frame (`oneRegion`): a count in the sidebar and a text in the status bar
// changed together repainted most of the window there, the main view's cards included, while each alone repaints its
// own few pixels (when both wait for layout at once the engine lays out the whole page and repaints the whole window;
// view-morph.js lays the page out after each region for the frames that must change several). The other regions that
// changed follow in the next frames, the one that waited longest first (the toast, last in the page, after the others
// of its change), each from the state as it is then; regions that show a fact the change altered (the count of running
// tasks, say) come in the same frame, so that no frame contradicts itself (shown-facts.js). The user's input, the first
// render and a view opened put the whole page in line at once.
import { renderPage } from './views/frame.js';
import { html } from './html.js';
import { createShownFacts } from './shown-facts.js';

export function createRegionKeeper({ root }) {
  // The markup of each region as last put on the page; a region whose markup is the same again is left alone.
  let shownRegions = new Map();
  // The regions whose new markup waits for a later frame, each with the render it first waited at.
  const waiting = new Map();
  // What the regions on the page show of the facts that several regions show.
  const facts = createShownFacts();

  function longestWaiting() {
    let found = null;
    for (const [name, since] of waiting) if (found === null || since < waiting.get(found)) found = name;
    return found;
  }

  // The page's markup, with a placeholder for each region (and keyed part) whose markup is what is on the page.
  // `returning`: what the view opened showed when it was left (left-views.js), null when no view opens or it opens
  // for the first time. With `oneRegion`, of the regions that changed only one gets its new markup (the one that
  // waited longest, else the first in the page), with the others that show a fact that changed with it
  // (shown-facts.js); the rest keep a placeholder and wait. `render`: the number of the render, which a region that
  // starts to wait is marked with.
  function build(state, { opened, returning, oneRegion, render }) {
    const regions = new Map();
    const first = root.firstElementChild === null;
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
          if (!waiting.has(name)) waiting.set(name, render);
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
    return { markup, regions, names, first };
  }

  return {
    build,
    // The markup of each region as it is on the page now: a build's `regions`, once its markup is there.
    get shown() {
      return shownRegions;
    },
    // A build's markup, from the state `state`, is on the page now.
    placed(state, built) {
      shownRegions = built.regions;
      facts.record(state, built.names.filter((name) => !waiting.has(name)));
    },
    // How many regions wait for a later frame to show what changed.
    get waiting() {
      return waiting.size;
    },
    // The page was built afresh: nothing on it is known any more.
    forget() {
      shownRegions = new Map();
      facts.forget();
    },
  };
}
