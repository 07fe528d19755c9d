// The table of views drives the frame: the navigation, the section context line, the main area and the inspector;
// a view that the table lacks is an error of the page; views build markup from rules and templates only.
import { stateWith } from './support/page-fixture.js';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';

const { renderPage } = await import('../src/views/frame.js');
const { PAGE_VIEWS, pageView } = await import('../src/views/page-views.js');

const between = (text, start, end) => {
  const from = text.indexOf(start);
  return from < 0 ? null : text.slice(from, text.indexOf(end, from));
};

test('each view opens its own main area and inspector under one navigation in the same order', () => {
  const state = stateWith({ installed: [{ item_id: 'x', kind: 'plugin', version: '1', target_path: '/t' }] });
  // [view, the section context line's label, the main area's class, the inspector's mark]
  const cases = [
    ['discover', null, 'discover-view', 'data-region="inspector"'],
    ['installed', '已安装', 'installed-view', 'inspector-empty'],
    ['downloads', '下载', 'downloads-view', 'inspector-empty'],
    ['settings', '设置', 'settings-view', 'inspector-empty'],
  ];
  assert.deepEqual(PAGE_VIEWS.map((view) => view.key), cases.map(([view]) => view));
  for (const [view, context, mainClass, inspectorMark] of cases) {
    const markup = renderPage({ ...state, view }).toString();
    const nav = between(markup, '<nav class="primary-nav"', '</nav>');
    const buttons = [...nav.matchAll(/data-nav="([^"]+)"[^>]*aria-current="([^"]+)"[\s\S]*?class="nav-label">([^<]*)</g)];
    assert.deepEqual(
      buttons.map(([, key, current, label]) => [key, current, label]),
      [
        ['discover', view === 'discover' ? 'page' : 'false', '发现'],
        ['installed', view === 'installed' ? 'page' : 'false', '已安装'],
        ['downloads', view === 'downloads' ? 'page' : 'false', '下载'],
        ['settings', view === 'settings' ? 'page' : 'false', '设置'],
      ],
      view,
    );
    assert.equal(markup.match(/class="section-context-view">([^<]*)</)?.[1] ?? null, context, view);
    assert.match(between(markup, '<main class="main-view"', '</main>'), new RegExp(`class="${mainClass} `), view);
    assert.ok(between(markup, '<aside class="inspector"', '</aside>').includes(inspectorMark), view);
    assert.equal(markup.includes('app-content is-discover'), view === 'discover', view);
  }
});

test('a view that the table lacks throws in a development build; the built page shows the settings view', () => {
  const state = stateWith({});
  for (const key of ['plugins', '', undefined, 'Settings', 'toString']) {
    assert.throws(() => renderPage({ ...state, view: key }), /unknown page view/, String(key));
    assert.equal(pageView(key, false).key, 'settings', String(key));
  }
  for (const { key } of PAGE_VIEWS) assert.equal(pageView(key, false).key, key);
  assert.throws(() => pageView('plugins'), { message: 'unknown page view: "plugins"' });
});

test('views import only rules, templates and each other, never flows or the page\'s moving parts', () => {
  const dir = new URL('../src/views/', import.meta.url);
  const allowed = new Set([
    '../html.js', '../outside-text.js', '../build-settings.js', '../page-state.js', '../catalog-rules.js',
    '../discover-rules.js', '../frame-rules.js', '../settings-rules.js',
  ]);
  const files = readdirSync(dir).filter((name) => name.endsWith('.js'));
  assert.ok(files.length >= 6, files.join());
  for (const file of files) {
    const source = readFileSync(new URL(file, dir), 'utf8');
    const imports = [...source.matchAll(/\bimport\b[^'"]*?(?:from\s*)?['"]([^'"]+)['"]/g)].map(([, from]) => from);
    assert.ok(imports.length > 0, file);
    for (const from of imports) {
      assert.ok(allowed.has(from) || /^\.\/[\w-]+\.js$/.test(from), `${file} imports ${from}`);
    }
  }
});
