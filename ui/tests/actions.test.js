// The user's input as the actions take it: clicks on the page's controls, the search text and Escape each change
// the state and render once; the page's event handlers change nothing themselves.
import { item, makeCtx, stateWith } from './support/page-fixture.js';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';

const { ACTION_NAMES, closeNav, handleControl, setQuery } = await import('../src/actions.js');
const { renderPage } = await import('../src/views/frame.js');
const { PAGE_VIEWS } = await import('../src/views/page-views.js');
const { initialAppUpdate } = await import('../src/page-state.js');

const control = (attributes) => ({
  hasAttribute: (name) => Object.hasOwn(attributes, name),
  getAttribute: (name) => (Object.hasOwn(attributes, name) ? attributes[name] : null),
});

test('a click on a control: navigation, filter, selection or named action, the first that it carries', async () => {
  // [the control's attributes, the state before, the state's fields after, renders]
  const cases = [
    [{ 'data-nav': 'installed' }, { mobileNavOpen: true }, { view: 'installed', mobileNavOpen: false }, 1],
    [{ 'data-nav': 'downloads', 'data-action': 'toggle-nav' }, {}, { view: 'downloads', mobileNavOpen: false }, 1],
    // The selection drops out of the filter: the filter's first item is selected.
    [{ 'data-filter': 'sketchup' }, { selectedId: 'fenlow' }, { filter: 'sketchup', selectedId: 'halo-sketch-pack' }, 1],
    // A selection that the filter keeps stays; an empty filter leaves the selection as it is.
    [{ 'data-filter': '3dsmax' }, { selectedId: 'halo-max-pack' }, { filter: '3dsmax', selectedId: 'halo-max-pack' }, 1],
    [{ 'data-filter': 'asset' }, { selectedId: 'fenlow' }, { filter: 'asset', selectedId: 'fenlow' }, 1],
    [{ 'data-select': 'halo-max-pack', 'data-action': 'view-details' }, { view: 'discover' }, { selectedId: 'halo-max-pack' }, 1],
    [{ 'data-action': 'toggle-nav' }, { mobileNavOpen: false }, { mobileNavOpen: true }, 1],
    [
      { 'data-action': 'clear-filters' },
      { query: 'x', filter: 'asset', selectedId: 'halo-max-pack' },
      { query: '', filter: 'all', selectedId: 'fenlow' },
      1,
    ],
    [
      { 'data-action': 'view-details', 'data-item-id': 'halo-max-pack' },
      { view: 'settings', mobileNavOpen: true },
      { view: 'discover', selectedId: 'halo-max-pack', mobileNavOpen: true },
      1,
    ],
    [{ 'data-action': 'no-such-action' }, { view: 'installed' }, { view: 'installed' }, 0],
  ];
  for (const [attributes, before, after, renders] of cases) {
    const ctx = makeCtx({ state: before });
    const untouched = { ...ctx.state };
    await handleControl(ctx, control(attributes));
    assert.deepEqual({ ...ctx.state }, { ...untouched, ...after }, JSON.stringify(attributes));
    assert.equal(ctx.renders, renders, JSON.stringify(attributes));
  }
});

test('the search text reselects as a filter does; Escape closes only an open navigation', () => {
  const ctx = makeCtx({ state: { selectedId: 'fenlow' } });
  setQuery(ctx, '全景导出');
  assert.deepEqual([ctx.state.query, ctx.state.selectedId, ctx.renders], ['全景导出', 'halo-sketch-pack', 1]);
  setQuery(ctx, 'nothing matches this');
  assert.deepEqual([ctx.state.query, ctx.state.selectedId, ctx.renders], ['nothing matches this', 'halo-sketch-pack', 2]);

  const nav = makeCtx({ state: { mobileNavOpen: true } });
  assert.equal(closeNav(nav), true);
  assert.deepEqual([nav.state.mobileNavOpen, nav.renders], [false, 1]);
  assert.equal(closeNav(nav), false);
  assert.equal(nav.renders, 1);
});

test('the page\'s event handlers leave every change of the state to the actions', () => {
  // The app and the modules it is made of.
  const parts = [
    'app.js', 'page-input.js', 'region-keeping.js', 'left-views.js', 'view-morph.js', 'image-fallbacks.js',
  ];
  for (const file of parts) {
    const source = readFileSync(new URL(`../src/${file}`, import.meta.url), 'utf8');
    const writes = [...source.matchAll(/\bstate(?:\.\w+|\[[^\]]+\])+\s*(?:[-+*/|&]?=(?!=)|\+\+|--)/g)].map(([write]) => write);
    assert.deepEqual(writes, [], file);
    assert.doesNotMatch(source, /\breselect\b/, file);
  }
});

// Every `data-action` the page's markup can carry: the names written in its sources, and those its rules choose,
// as the views render them for items of every delivery and for every state of the client update.
function renderedActionNames() {
  const names = new Set();
  const collect = (markup) => {
    for (const [, name] of String(markup).matchAll(/data-action="([^"$]*)"/g)) names.add(name);
  };
  const sources = new URL('../src/', import.meta.url);
  for (const file of readdirSync(sources, { recursive: true }).filter((name) => name.endsWith('.js'))) {
    collect(readFileSync(new URL(file, sources), 'utf8'));
  }
  const external = item({ id: 'link', delivery: 'external', kind: 'asset', external_url: 'https://pan.example/x' });
  const direct = item({ id: 'direct' });
  const catalog = { schema_version: 1, preview_urls: {}, items: [external, direct] };
  for (const status of ['idle', 'checking', 'current', 'available', 'downloading', 'error']) {
    for (const view of PAGE_VIEWS.map(({ key }) => key)) {
      for (const selectedId of ['link', 'direct']) {
        const appUpdate = { ...initialAppUpdate(), status, version: '9.9.9' };
        collect(renderPage(stateWith({ view, catalog, selectedId, appUpdate, loading: false })));
      }
    }
  }
  return names;
}

test('every action the page\'s controls name is one the actions handle, and each one handled is named', () => {
  const rendered = renderedActionNames();
  assert.ok(rendered.has('open-external') && rendered.has('install-app-update'), [...rendered].join(' '));
  assert.deepEqual([...rendered].filter((name) => !ACTION_NAMES.includes(name)), []);
  assert.deepEqual(ACTION_NAMES.filter((name) => !rendered.has(name)), []);
});
