// The facts of the state that more than one region of the page shows, and which of them each region shows: where a
// change reaches the page one region a frame (region-keeping.js), the regions that show a fact the change altered
// reach it in the same frame, so that no frame shows one fact two ways (the navigation's count of running tasks
// beside a downloads view that says there are none, the status bar's count of items beside a grid of another
// catalog). Regions that share no fact that changed still come one a frame.
import { HOSTS, activeTaskCount } from './page-state.js';

// Each fact as a value to compare: a change to the fact changes the value. Download progress is no shared fact (the
// downloads view alone shows it), so a progress event still reaches one region a frame.
const FACTS = {
  tasks: (state) => `${activeTaskCount(state)} ${state.downloads.map((row) => `${row.task_id}:${row.status}`).join()}`,
  installed: (state) => state.installed.map((row) => `${row.item_id}@${row.version}`).join(),
  catalog: (state) => `${state.loading} ${state.previewMode} ${state.catalog.items.length}`,
  targets: (state) =>
    JSON.stringify([state.platform, ...Object.values(HOSTS).map((host) => state[host.list].map((found) => found.year))]),
  clientUpdate: (state) => `${state.appUpdate.status} ${state.appUpdate.version}`,
};

// The facts each region shows; the main region's and the inspector column's by view.
const FRAME_REGIONS = {
  sidebar: ['tasks', 'installed', 'targets'],
  topbar: ['targets', 'clientUpdate'],
  status: ['tasks', 'catalog'],
};
const VIEW_REGIONS = {
  discover: { main: ['tasks', 'installed', 'catalog', 'targets'], inspector: ['tasks', 'installed', 'targets'] },
  installed: { main: ['installed'] },
  downloads: { main: ['tasks'] },
  settings: { main: ['targets', 'clientUpdate'] },
};

function factsOf(state, region) {
  return FRAME_REGIONS[region] ?? VIEW_REGIONS[state.view]?.[region] ?? [];
}

export function createShownFacts() {
  // Per region, the value of each of its facts as the page shows it.
  let shown = new Map();

  return {
    // Of the regions whose new markup waits to go on the page (`changed`), those that go on it with `first`: each
    // that shows a fact, as it is on the page, otherwise than a region going on the page shows it now.
    together(state, changed, first) {
      const going = new Set([first]);
      for (let grown = true; grown; ) {
        grown = false;
        for (const name of changed) {
          if (going.has(name)) continue;
          const own = shown.get(name) ?? new Map();
          const differs = factsOf(state, name).some(
            (fact) => own.get(fact) !== FACTS[fact](state) && [...going].some((other) => factsOf(state, other).includes(fact)),
          );
          if (differs) {
            going.add(name);
            grown = true;
          }
        }
      }
      return going;
    },
    // The page shows `regions` as the state is now (their new markup, or markup that the state did not change); the
    // regions left out still show what they showed.
    record(state, regions) {
      for (const name of regions) {
        shown.set(name, new Map(factsOf(state, name).map((fact) => [fact, FACTS[fact](state)])));
      }
    },
    forget() {
      shown = new Map();
    },
  };
}
