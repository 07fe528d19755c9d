// Outside text among the page's own words: each part from the catalog, the native side or the user that stands
// inside one of the page's sentences is isolated in the markup, while the texts the state keeps stay as they are.
import { fakeBridge, hosts, item, makeCtx, release, stateWith } from './support/page-fixture.js';
import { test } from 'node:test';
import assert from 'node:assert/strict';

const { isolate, phrase, sentence, sentenceMarkup } = await import('../src/outside-text.js');
const { renderPage } = await import('../src/views/frame.js');
const tasks = await import('../src/flows/tasks.js');
const { openExternalLink, refreshWorkspace, damagedStateNotice } = await import('../src/flows/workspace.js');
const { checkClientUpdate } = await import('../src/flows/client-update.js');
const { installHooks } = await import('../src/actions.js');

// A right-to-left override: on screen it reverses what follows it up to the end of its isolate or paragraph.
const RLO = '\u202e';
const NAME = `插件${RLO}败失`;

test('a phrase keeps its text and isolates each outside part, escaped, in its markup', () => {
  const cases = [
    // [phrase, text, markup]
    [phrase`当前版本 v${'1.0'}`, '当前版本 v1.0', '当前版本 v<bdi>1.0</bdi>'],
    [phrase`${NAME} 已安装`, `${NAME} 已安装`, `<bdi>${NAME}</bdi> 已安装`],
    [phrase`v${'1'} → v${'<2>'} · ${'/a&b'}`, 'v1 → v<2> · /a&b', 'v<bdi>1</bdi> → v<bdi>&lt;2&gt;</bdi> · <bdi>/a&amp;b</bdi>'],
    [phrase`${''}`, '', '<bdi></bdi>'],
  ];
  for (const [{ text, markup }, expectedText, expectedMarkup] of cases) {
    assert.equal(text, expectedText);
    assert.equal(markup.toString(), expectedMarkup);
  }
  assert.equal(isolate('<x>').toString(), '<bdi>&lt;x&gt;</bdi>');
});

test('a sentence is its plain text; the page shows it with its outside parts isolated, any other text whole', () => {
  const text = sentence`安装失败：${`err${RLO}or 1`}`;
  assert.equal(text, `安装失败：err${RLO}or 1`);
  assert.equal(sentenceMarkup(text).toString(), `安装失败：<bdi>err${RLO}or 1</bdi>`);
  // A prefix given as the page's own words stays outside the isolate.
  const prefixed = sentence([`无法打开网盘：`, ''], 'refused');
  assert.equal(sentenceMarkup(prefixed).toString(), '无法打开网盘：<bdi>refused</bdi>');
  // A text no flow composed (an error as the native side gave it) is isolated whole.
  assert.equal(sentenceMarkup(`native ${RLO}error`).toString(), `<bdi>native ${RLO}error</bdi>`);
  // Texts still shown are kept however many sentences are composed after them.
  for (let i = 0; i < 100; i += 1) {
    sentence`${i} 已安装`;
    sentenceMarkup(text);
  }
  assert.equal(sentenceMarkup(text).toString(), `安装失败：<bdi>err${RLO}or 1</bdi>`);
});

const toastOf = (state) => renderPage(state).toString().match(/<div class="toast" role="status">(.*?)<\/div>/s)[1];
const statusOf = (state) => renderPage(state).toString().match(/<span\s+class="status-text">(.*?)<\/span>/s)[1];

test("the flows' toasts and errors keep their texts; the page shows their outside parts isolated", async () => {
  const named = item({ name: NAME });
  const catalog = { schema_version: 1, preview_urls: {}, items: [named] };
  const error = `denied ${RLO}here`;
  const event = (status, extra) => ({
    task_id: 'item@1.0.0', item_id: 'item', version: '1.0.0', status, downloaded_bytes: 0, total_bytes: 1,
    error: null, target_path: null, ...extra,
  });
  const cases = [
    // [what, answers, run, toast, toast markup, status markup or null]
    ['an install completed', {}, (ctx) => tasks.applyTaskUpdate(ctx, event('completed', { target_path: '/t' })),
      `${NAME} 已安装`, `<bdi>${NAME}</bdi> 已安装`, null],
    ['an install failed', {}, (ctx) => tasks.applyTaskUpdate(ctx, event('failed', { error })),
      `安装失败：${error}`, `安装失败：<bdi>${error}</bdi>`, `<bdi>${error}</bdi>`],
    ['an install could not start', { start_install: new Error(error) },
      (ctx) => tasks.beginInstall(ctx, named, installHooks),
      `无法开始安装：${error}`, `无法开始安装：<bdi>${error}</bdi>`, `<bdi>${error}</bdi>`],
    ['an uninstall failed', { uninstall_item: new Error(error) }, (ctx) => tasks.requestUninstall(ctx, 'item'),
      `卸载失败：${error}`, `卸载失败：<bdi>${error}</bdi>`, `卸载失败：<bdi>${error}</bdi>`],
    ['a link could not be opened', { open_external_url: new Error(error) },
      (ctx) => openExternalLink(ctx, 'https://pan.example/s', '已打开网盘分享页', '无法打开网盘'),
      `无法打开网盘：${error}`, `无法打开网盘：<bdi>${error}</bdi>`, `无法打开网盘：<bdi>${error}</bdi>`],
    ['the state file was set aside', {
      bootstrap: { catalog, installations: [], sketchup_installations: [], three_ds_max_installations: [],
        platform: 'windows', source: 'src' },
      workspace_state: { installed: [], downloads: [], asset_dir: '/a', state_path: '/s', damaged_state_path: `/s.${RLO}x` },
    }, (ctx) => refreshWorkspace(ctx), damagedStateNotice(`/s.${RLO}x`),
      `状态数据库已损坏，无法读取：原文件已移至 <bdi>/s.${RLO}x</bdi>，并已新建空的状态数据库。此前安装的文件仍在原位，但不再列在“已安装”中。`,
      `状态数据库已损坏，无法读取：原文件已移至 <bdi>/s.${RLO}x</bdi>，并已新建空的状态数据库。此前安装的文件仍在原位，但不再列在“已安装”中。`],
    ['an update was offered', { 'shell:updater|check': { rid: 1, version: `2.0${RLO}b`, body: null } },
      (ctx) => checkClientUpdate(ctx, true),
      `发现客户端新版本 v2.0${RLO}b`, `发现客户端新版本 v<bdi>2.0${RLO}b</bdi>`, null],
  ];
  for (const [what, answers, run, toast, toastMarkup, statusMarkup] of cases) {
    const ctx = makeCtx({ bridge: fakeBridge(answers), state: { ...hosts({ ps: [2025] }), catalog, loading: false } });
    await run(ctx);
    assert.equal(ctx.state.toast, toast, what);
    assert.equal(toastOf(ctx.state), toastMarkup, what);
    if (statusMarkup !== null) assert.equal(statusOf(ctx.state), statusMarkup, what);
  }
});

// Every place in the markup where an outside text (each one carries the override) stands in element content:
// the ones that are neither inside an isolate nor the whole content of their element.
function unisolated(markup, outside) {
  const found = [];
  for (let at = markup.indexOf(RLO); at >= 0; at = markup.indexOf(RLO, at + 1)) {
    const open = markup.lastIndexOf('<', at);
    const close = markup.lastIndexOf('>', at);
    if (open > close) continue; // inside a tag: an attribute value
    const before = markup.slice(open, close + 1);
    const run = markup.slice(close + 1, markup.indexOf('<', at));
    if (before === '<bdi>' || outside.includes(run)) continue;
    found.push(`${before}${run}`);
  }
  return found;
}

test('every view isolates the outside texts that stand among its own words', () => {
  const mark = (label) => `${label}${RLO}x`;
  const named = item({
    id: mark('id'), name: mark('name'), version: mark('1.0'), description: mark('desc'), install_name: mark('install'),
    latest_release: release({ version: mark('2.0') }),
  });
  const installedRow = {
    item_id: named.id, kind: 'plugin', version: mark('0.9'), target_path: mark('/t'), backup_path: null,
    installed_paths: [], backup_entries: [], installed_at_epoch: 1,
  };
  const task = (status) => ({
    task_id: `${named.id}@1`, item_id: named.id, status, downloaded_bytes: 1, total_bytes: 2, error: mark('err'),
    updated_at_epoch: 3,
  });
  const base = stateWith({
    installations: [{ year: 2025, path: mark('/ps'), executable: 'x', plugins_path: mark('/p') }],
    sketchupInstallations: [{ year: 2021, path: mark('/su'), executable: 'x', plugins_path: mark('/sp') }],
    threeDsMaxInstallations: [{ year: 2024, path: mark('/max'), executable: 'x', scripts_path: mark('/ms') }],
    catalog: { schema_version: 1, preview_urls: {}, items: [named] },
    selectedId: named.id,
    query: mark('q'),
    loading: false,
    source: mark('source'),
    error: mark('error'),
    toast: mark('toast'),
    installed: [installedRow],
    downloads: [task(mark('status')), task('failed')],
    assetDir: mark('/assets'),
    statePath: mark('/state'),
    appVersion: mark('0.1'),
    appUpdate: { status: 'available', version: mark('9'), notes: mark('notes'), downloadedBytes: 0, totalBytes: null, error: null },
  });
  const outside = [
    named.id, named.name, named.description, mark('/p'), mark('/sp'), mark('/ms'), mark('source'), mark('err'),
    mark('status'), mark('/assets'), mark('/state'),
  ];
  const views = [
    // [view, what else differs] The search hides the item's card: the discover view once more without it.
    ['discover', {}], ['discover', { query: '' }], ['installed', {}], ['downloads', {}], ['settings', {}],
  ];
  for (const [view, changes] of views) {
    const markup = renderPage({ ...base, view, ...changes }).toString();
    if (view === 'discover' && changes.query === '') assert.match(markup, /class="card-hit"/);
    assert.deepEqual(unisolated(markup, outside), [], `${view} ${JSON.stringify(changes)}`);
  }
});
