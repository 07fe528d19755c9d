// The discover view's filters, counts and search over a small catalog; the preview data and its simulated install.
import { FakeClock, hosts, item, makeCtx, previewData, stateWith } from './support/page-fixture.js';
import { test } from 'node:test';
import assert from 'node:assert/strict';

const discover = await import('../src/discover-rules.js');
const { HOSTS } = await import('../src/page-state.js');
const { simulatePreviewInstall } = await import('../src/flows/preview.js');
const { beginInstall } = await import('../src/flows/tasks.js');
const { installHooks } = await import('../src/actions.js');

const catalog = {
  schema_version: 1,
  preview_urls: {},
  items: [
    item({ id: 'fenlow', name: 'VornAI ps插件端', description: '核心 插件', install_name: 'VornAI' }),
    item({ id: 'halo-desk-pack', name: '桌面端', coming_soon: true }),
    item({ id: 'ps-tool', name: 'PS 工具', description: 'Retouch Helper' }),
    item({ id: 'ps-link', name: '网盘笔刷', delivery: 'external', external_url: 'https://pan/x' }),
    item({ id: 'su-tool', name: 'SU 工具', host: 'sketchup', install_name: 'su_panorama' }),
    item({ id: 'max-tool', name: 'Max 工具', host: '3dsmax' }),
    item({ id: 'wood', name: '木纹', kind: 'asset', format: 'zip_asset', description: null }),
    item({ id: 'stone', name: '石材', kind: 'asset', format: 'zip_asset', delivery: 'external', external_url: 'https://pan/s' }),
  ],
};
const ids = (items) => items.map((it) => it.id);

test('filters: counts leave out the featured items and ignore the search and the current filter', () => {
  const state = stateWith({ catalog, query: 'zzz', filter: 'asset' });
  const counts = Object.fromEntries(discover.FILTERS.map(({ value }) => [value, discover.filterCount(state, value)]));
  assert.deepEqual(counts, { all: 6, '3dsmax': 1, photoshop: 2, sketchup: 1, asset: 2 });
  const listed = [
    ['all', ['ps-tool', 'ps-link', 'su-tool', 'max-tool', 'wood', 'stone']],
    ['photoshop', ['ps-tool', 'ps-link']],
    ['asset', ['wood', 'stone']],
  ];
  for (const [filter, expected] of listed) assert.deepEqual(ids(discover.listedItems(stateWith({ catalog, filter }))), expected);
});

test('search: name, description and install name, lower-cased and trimmed; nothing else', () => {
  const cases = [
    ['retouch', ['ps-tool']],
    ['  RETOUCH  ', ['ps-tool']],
    ['su_pano', ['su-tool']],
    ['插件端 核心', ['fenlow']],
    ['ps-tool', []],
    ['sketchup', []],
    ['   ', ids(catalog.items)],
  ];
  for (const [query, expected] of cases) assert.deepEqual(ids(discover.filteredItems(stateWith({ catalog, query }))), expected, query);
});

test('a query that matches only a featured item selects it; no match keeps the selection', () => {
  const state = stateWith({ catalog, query: '核心', selectedId: 'wood' });
  discover.reselect(state);
  assert.equal(state.selectedId, 'fenlow');
  assert.deepEqual(discover.listedItems(state), []);
  assert.deepEqual(ids(discover.featuredItems(state)), ['fenlow', 'halo-desk-pack']);
  state.query = 'nothing at all';
  discover.reselect(state);
  assert.equal(state.selectedId, 'fenlow');
});

test('compatibility notice: none with a supported Photoshop, danger with an older one, warning with none', () => {
  assert.equal(discover.compatibilityNotice(stateWith(hosts({ ps: [2025] }))), null);
  assert.deepEqual(discover.compatibilityNotice(stateWith(hosts({ ps: [2023, 2024] }))), {
    tone: 'danger',
    title: '当前 Photoshop 版本不兼容',
    text: '检测到 Photoshop 2024，PS 插件最低支持 Photoshop 2025。请安装兼容版本后重新检测。SU、3ds Max 插件仍可独立使用。',
  });
  assert.equal(discover.compatibilityNotice(stateWith(hosts({ su: [2021] }))).tone, 'warning');
});

test('the preview data: the built-in items with every field, the two differences, hosts at their floors', () => {
  const items = previewData.catalog.items;
  assert.deepEqual(ids(items), ['fenlow', 'halo-desk-pack', 'halo-sketch-pack', 'halo-max-pack']);
  for (const it of items) assert.equal(Object.keys(it).length, 24, it.id);
  const [fenlow, desk, sketch, max] = items;
  assert.deepEqual(fenlow.latest_release, {
    manifest_url: fenlow.latest_manifest_url, version: '1.9.49', download_url: fenlow.download_url,
    preview_url: null, sha256: null, size_bytes: null,
  });
  assert.match(fenlow.latest_manifest_url, /^https:\/\/[^/]+\/download\/fenlow\/installer\.json$/);
  assert.equal(desk.size_bytes, 44040192);
  assert.equal(desk.coming_soon, true);
  assert.equal(sketch.size_bytes, 124050);
  assert.equal(sketch.sha256, globalThis.__CASTWELL_BUILTIN_CATALOG__.items[2].sha256);
  assert.match(sketch.sha256, /^[0-9A-F]{64}$/);
  assert.equal(max.install_name, 'vorn-ai-3dsmax-panorama');
  assert.deepEqual([previewData.installations[0].year, previewData.sketchup_installations[0].year,
    previewData.three_ds_max_installations[0].year], [2025, 2021, 2024]);
});

test('the preview data has a sample installation of every host, at its floor, under its payload key', () => {
  for (const host of Object.values(HOSTS)) {
    const [sample] = previewData[host.payload] ?? [];
    assert.equal(sample?.year, host.floor, host.name);
    assert.equal(typeof sample[host.folderKey], 'string', host.name);
  }
});

function recorder(ctx) {
  const seen = [];
  const original = ctx.render;
  ctx.render = () => {
    original();
    const row = ctx.state.downloads[0];
    if (row) seen.push([ctx.clock.now() - start, row.status, row.downloaded_bytes]);
  };
  const start = ctx.clock.now();
  return seen;
}

test('a simulated install of the 124,050-byte item: seven steps of 360 ms, completion 420 ms later', async () => {
  const clock = new FakeClock();
  const ctx = makeCtx({ clock, state: { previewMode: true } });
  const sketch = ctx.state.catalog.items[2];
  await beginInstall(ctx, sketch, installHooks);
  assert.equal(ctx.state.busyItemId, 'halo-sketch-pack');
  const seen = recorder(ctx);
  clock.advance(3000);
  const steps = seen.filter(([, status]) => status === 'downloading' || status === 'installing');
  assert.deepEqual(steps.map(([at, , bytes]) => [at, bytes]), [
    [360, 17722], [720, 35444], [1080, 53166], [1440, 70888], [1800, 88610], [2160, 106332], [2520, 124050],
  ]);
  assert.equal(steps.at(-1)[1], 'installing');
  const completed = seen.find(([, status]) => status === 'completed');
  assert.deepEqual(completed, [2940, 'completed', 124050]);
  assert.equal(ctx.state.downloads.length, 1);
  assert.equal(ctx.state.downloads[0].task_id, 'halo-sketch-pack@1.0.0');
  assert.equal(ctx.state.installed[0].target_path, '预览模式 / SketchUp 2021 / Plugins');
  assert.equal(ctx.state.busyItemId, null);
  assert.equal(ctx.state.toast, 'VornAI全景导出器 已安装');
  assert.equal(ctx.holders.previewTimers.size, 0);
  assert.equal(ctx.bridge.calls.length, 0);
});

test('the one-byte release of fenlow installs at 360 ms and completes at 780 ms', () => {
  const clock = new FakeClock();
  const ctx = makeCtx({ clock, state: { previewMode: true } });
  const fenlow = ctx.state.catalog.items[0];
  simulatePreviewInstall(ctx, fenlow);
  const seen = recorder(ctx);
  clock.advance(359);
  assert.equal(ctx.state.downloads[0].status, 'queued');
  clock.advance(1);
  assert.deepEqual(seen.at(-1), [360, 'installing', 1]);
  clock.advance(420);
  assert.equal(ctx.state.downloads[0].status, 'completed');
  assert.equal(ctx.state.downloads[0].task_id, 'fenlow@1.9.49');
  assert.equal(ctx.state.installed[0].target_path, '预览模式 / Photoshop 2025 / Plug-ins');
  assert.equal(ctx.state.toast, 'VornAI ps插件端 已安装');
});

test('reinstalling in preview mode reuses the task id and replaces its row; a second start while one runs is refused', async () => {
  const clock = new FakeClock();
  const ctx = makeCtx({ clock, state: { previewMode: true } });
  const [fenlow, , sketch] = ctx.state.catalog.items;
  await beginInstall(ctx, sketch, installHooks);
  clock.advance(400);
  await beginInstall(ctx, fenlow, installHooks);
  assert.equal(ctx.state.toast, '已有安装任务正在处理');
  clock.advance(3000);
  await beginInstall(ctx, sketch, installHooks);
  clock.advance(3000);
  assert.deepEqual(ctx.state.downloads.map((row) => [row.task_id, row.status]), [['halo-sketch-pack@1.0.0', 'completed']]);
});
