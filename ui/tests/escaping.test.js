// Every view over one hostile item whose every text holds markup and quotes: nothing of it reaches the markup raw.
import { hosts, item, release, stateWith } from './support/page-fixture.js';
import { test } from 'node:test';
import assert from 'node:assert/strict';

const { renderPage } = await import('../src/views/frame.js');
const { PAGE_VIEWS } = await import('../src/views/page-views.js');
const { escapeHtml, html, trustedMarkup } = await import('../src/html.js');

const EVIL = `x" onmouseover="evil()' autofocus='1 <x-evil>&</x-evil>`;

function hostileItem() {
  return item({
    id: `id${EVIL}`,
    name: `name${EVIL}`,
    version: `1.0${EVIL}`,
    description: `desc${EVIL}`,
    install_name: `install${EVIL}`,
    preview_url: `https://img/${EVIL}`,
    external_url: `https://pan/${EVIL}`,
    latest_release: release({ version: `2.0${EVIL}`, preview_url: `https://rel/${EVIL}` }),
  });
}

function assertClean(markup, where) {
  assert.ok(!markup.includes('<x-evil'), `${where}: a raw tag`);
  assert.ok(!/onmouseover="evil/.test(markup), `${where}: a raw double quote`);
  assert.ok(!/autofocus='1/.test(markup), `${where}: a raw apostrophe`);
  assert.ok(markup.includes('&lt;x-evil&gt;&amp;&lt;/x-evil&gt;'), `${where}: the text, escaped`);
}

test('escapeHtml replaces the five characters and nothing else', () => {
  assert.equal(escapeHtml(`&<>"'`), '&amp;&lt;&gt;&quot;&#039;');
  assert.equal(escapeHtml('&amp;'), '&amp;amp;');
  assert.equal(escapeHtml('中文 / \\ `'), '中文 / \\ `');
  assert.equal(escapeHtml(42), '42');
});

test('the tag escapes values in content and attributes; nested templates and icons pass as markup', () => {
  const inner = html`<b>${'<i>'}</b>`;
  assert.equal(html`<p title="${'"q"'}">${inner}${[1, '<', null, false, undefined]}</p>`.toString(),
    '<p title="&quot;q&quot;"><b>&lt;i&gt;</b>1&lt;</p>');
  assert.equal(html`${trustedMarkup('<svg></svg>')}`.toString(), '<svg></svg>');
});

test('the tag takes only a template literal\'s strings, never an array made at run time', () => {
  const raw = ['<b>', '</b>'];
  const refused = [
    ['a plain array', ['<img src=x onerror=evil()>']],
    ['an array with a raw array', Object.assign(['<i>', '</i>'], { raw })],
    ['a frozen array without raw', Object.freeze(['<i>'])],
    ['a frozen array with an open raw', Object.freeze(Object.assign(['<i>'], { raw: ['<i>'] }))],
    ['an array-like object', Object.freeze({ 0: '<i>', length: 1, raw: Object.freeze(['<i>']) })],
    ['a text', '<i>'],
    ['nothing', undefined],
  ];
  for (const [what, strings] of refused) {
    assert.throws(() => html(strings, 'x'), { name: 'TypeError', message: /template/ }, what);
  }
  const tag = (strings) => strings;
  assert.equal(html(tag`<b>${0}</b>`, '<i>').toString(), '<b>&lt;i&gt;</b>');
});

test('every view escapes every outside text', () => {
  const hostile = hostileItem();
  const external = { ...hostileItem(), id: `ext${EVIL}`, delivery: 'external' };
  const installedRow = {
    item_id: hostile.id, kind: 'plugin', version: `0.9${EVIL}`, target_path: `/t/${EVIL}`,
    backup_path: null, installed_paths: [], backup_entries: [], installed_at_epoch: 1,
  };
  const unknownRow = { ...installedRow, item_id: `gone${EVIL}` };
  const task = (id, status) => ({
    task_id: `${id}@1`, item_id: id, status, downloaded_bytes: 1, total_bytes: 2, error: `err${EVIL}`, updated_at_epoch: 3,
  });
  const base = stateWith({
    ...hosts({ ps: [2024], su: [2021], max: [2024] }),
    installations: [{ year: 2024, path: `/ps/${EVIL}`, executable: 'x', plugins_path: `/p/${EVIL}` }],
    sketchupInstallations: [{ year: 2021, path: `/su/${EVIL}`, executable: 'x', plugins_path: `/sp/${EVIL}` }],
    threeDsMaxInstallations: [{ year: 2024, path: `/max/${EVIL}`, executable: 'x', scripts_path: `/ms/${EVIL}` }],
    catalog: { schema_version: 1, preview_urls: {}, items: [hostile, external] },
    selectedId: hostile.id,
    query: `q${EVIL}`,
    loading: false,
    source: `source${EVIL}`,
    error: `error${EVIL}`,
    toast: `toast${EVIL}`,
    installed: [installedRow, unknownRow],
    downloads: [task(hostile.id, `status${EVIL}`), task(`gone${EVIL}`, 'failed'), task(hostile.id, 'failed')],
    assetDir: `/assets/${EVIL}`,
    statePath: `/state/${EVIL}`,
    appVersion: `0.1${EVIL}`,
    appUpdate: { status: 'available', version: `9${EVIL}`, notes: `notes${EVIL}`, downloadedBytes: 0, totalBytes: null, error: null },
  });
  for (const { key } of PAGE_VIEWS) {
    assertClean(renderPage({ ...base, view: key }).toString(), key);
  }
  // The external item selected, an empty query (the featured empty state), the update row failing.
  assertClean(renderPage({ ...base, selectedId: external.id }).toString(), 'external selected');
  const failing = { ...base, view: 'settings', appUpdate: { ...base.appUpdate, status: 'error', error: `fail${EVIL}` } };
  assertClean(renderPage(failing).toString(), 'update error');
});
