// A long catalog in the discover view: built whole up to the limit, beyond it in pages that grow, with the counts,
// the filters, the search and the order of the cards those of the whole list.
import { item, stateWith } from './support/page-fixture.js';
import { test } from 'node:test';
import assert from 'node:assert/strict';

const { renderDiscover } = await import('../src/views/discover.js');
const { WHOLE_LIST_LIMIT, CARD_PAGE_SIZE, CARD_GROWTH_STEP, shownCardCount, showMoreCards, filterCount, FILTERS } = await import('../src/discover-rules.js');

const HOSTS = ['sketchup', 'photoshop', '3dsmax'];
const catalogOf = (count) => ({
  schema_version: 1,
  preview_urls: {},
  items: Array.from({ length: count }, (_, i) => item({ id: `item-${i}`, name: `条目 ${i}`, host: HOSTS[i % 3] })),
});
const stateOf = (count, overrides = {}) => stateWith({ catalog: catalogOf(count), loading: false, selectedId: null, ...overrides });
const cardIds = (markup) => [...markup.matchAll(/<li class="resource-card-slot" data-key="([^"]*)"/g)].map((m) => m[1]);
const metric = (markup) => markup.match(/<strong>(\d+)<\/strong><span>个资源<\/span>/)[1];
const marker = (markup) => markup.match(/<div class="catalog-more" data-more-cards="(\d+)" aria-hidden="true"><\/div>/)?.[1] ?? null;
const range = (from, to) => Array.from({ length: to - from }, (_, i) => `item-${from + i}`);

test('a catalog up to the limit is built whole, without a marker; a longer one its first page, with the rest counted', () => {
  const cases = [
    [1, 1],
    [WHOLE_LIST_LIMIT, WHOLE_LIST_LIMIT],
    [WHOLE_LIST_LIMIT + 1, CARD_PAGE_SIZE],
    [20000, CARD_PAGE_SIZE],
  ];
  for (const [count, built] of cases) {
    const markup = renderDiscover(stateOf(count)).toString();
    assert.deepEqual(cardIds(markup), range(0, built), `${count} items`);
    assert.equal(metric(markup), String(count), `${count} items`);
    assert.equal(marker(markup), built < count ? String(count - built) : null, `${count} items`);
  }
});

test('the list grows from its first page a step at a time to its end, in catalog order', () => {
  const count = WHOLE_LIST_LIMIT + CARD_PAGE_SIZE + 7;
  const state = stateOf(count);
  const built = [];
  for (;;) {
    built.push(shownCardCount(state, count));
    if (!showMoreCards(state, count)) break;
  }
  const steps = Math.ceil((count - CARD_PAGE_SIZE) / CARD_GROWTH_STEP);
  assert.deepEqual(built, Array.from({ length: steps + 1 },
    (_, i) => Math.min(count, CARD_PAGE_SIZE + i * CARD_GROWTH_STEP)));
  const markup = renderDiscover(state).toString();
  assert.deepEqual(cardIds(markup), range(0, count));
  assert.equal(marker(markup), null);
  assert.equal(showMoreCards(state, count), false);
});

test('filters and search work on the whole list; changing either starts again at the first page', () => {
  const count = 2000;
  const state = stateOf(count);
  showMoreCards(state, count);
  assert.equal(shownCardCount(state, count), CARD_PAGE_SIZE + CARD_GROWTH_STEP);
  // The counts are those of the whole catalog, whatever is built.
  assert.deepEqual(Object.fromEntries(FILTERS.map(({ value }) => [value, filterCount(state, value)])),
    { all: 2000, '3dsmax': 666, photoshop: 667, sketchup: 667, asset: 0 });

  state.filter = '3dsmax';
  let markup = renderDiscover(state).toString();
  assert.equal(metric(markup), '666');
  assert.deepEqual(cardIds(markup), Array.from({ length: CARD_PAGE_SIZE }, (_, i) => `item-${3 * i + 2}`));
  assert.equal(marker(markup), String(666 - CARD_PAGE_SIZE));

  // A search finds items far beyond the cards built so far; a short result is built whole.
  state.filter = 'all';
  state.query = '条目 1999';
  markup = renderDiscover(state).toString();
  assert.deepEqual(cardIds(markup), ['item-1999']);
  assert.equal(marker(markup), null);

  state.query = '';
  assert.equal(shownCardCount(state, count), CARD_PAGE_SIZE);
});

test('each card goes through the renderer as a keyed part of the page, the featured ones too', () => {
  const state = stateOf(3);
  state.catalog.items.push(item({ id: 'fenlow', name: '核心' }));
  const seen = [];
  renderDiscover(state, (name, markup, key = null) => {
    seen.push([name, key]);
    return markup;
  });
  assert.deepEqual(seen.sort(), [['card fenlow', 'fenlow'], ['card item-0', 'item-0'], ['card item-1', 'item-1'], ['card item-2', 'item-2']]);
});
