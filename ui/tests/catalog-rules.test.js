// The catalog rules of the page, over tables of the cases that decide them.
import { hosts, item, release, stateWith } from './support/page-fixture.js';
import { test } from 'node:test';
import assert from 'node:assert/strict';

const rules = await import('../src/catalog-rules.js');

test('compatibility badge per host, detected installations and year limits', () => {
  const cases = [
    // [what, hosts, item fields, label, tone]
    ['asset', {}, { kind: 'asset' }, '通用素材', 'neutral'],
    ['ps none', {}, {}, '未检测到 PS 2025+', 'warning'],
    ['ps only older', { ps: [2024, 2023] }, {}, '不兼容 Photoshop 2024', 'danger'],
    ['ps supported', { ps: [2025] }, {}, '兼容 Photoshop 2025', 'success'],
    ['ps newest above max', { ps: [2026, 2025] }, { max_photoshop_year: 2025 }, '不兼容 2026', 'danger'],
    ['ps below min', { ps: [2025] }, { min_photoshop_year: 2026 }, '不兼容 2025', 'danger'],
    ['unknown host is photoshop', { ps: [2025] }, { host: 'lightroom' }, '兼容 Photoshop 2025', 'success'],
    ['su none', {}, { host: 'sketchup' }, '等待检测', 'warning'],
    ['su only 2020', { su: [2020] }, { host: 'sketchup' }, '不兼容 SketchUp 2020', 'danger'],
    ['su min raised to floor', { su: [2021] }, { host: 'sketchup', min_sketchup_year: 2019 }, '兼容 SketchUp 2021', 'success'],
    ['su above max', { su: [2024] }, { host: 'sketchup', max_sketchup_year: 2023 }, '不兼容 SketchUp 2024', 'danger'],
    ['max none', {}, { host: '3dsmax' }, '等待检测', 'warning'],
    ['max only 2023', { max: [2023] }, { host: '3dsmax' }, '不兼容 3ds Max 2023', 'danger'],
    ['max supported', { max: [2024, 2025] }, { host: '3dsmax' }, '兼容 3ds Max 2025', 'success'],
    ['macos 3ds max', { max: [2025], platform: 'macos' }, { host: '3dsmax' }, '仅支持 Windows', 'danger'],
    ['macos cep', { ps: [2025], platform: 'macos' }, { format: 'cep_directory' }, '仅支持 Windows', 'danger'],
    ['macos ps zip', { ps: [2025], platform: 'macos' }, {}, '兼容 Photoshop 2025', 'success'],
    ['macos asset', { platform: 'macos' }, { kind: 'asset', host: '3dsmax' }, '通用素材', 'neutral'],
  ];
  for (const [what, detected, fields, label, tone] of cases) {
    assert.deepEqual(rules.compatibilityBadge(stateWith(hosts(detected)), item(fields)), { label, tone }, what);
  }
});

test('compareVersions orders by runs of digits, else by the locale', () => {
  const cases = [
    ['1.10', '1.9', 1],
    ['1.2', '1.2.0', 0],
    ['2.0', '1.9.9', 1],
    ['beta', 'alpha', 1],
    ['1.0', '', 1],
    ['1.0.0-beta', '1.0.0', 0],
    ['1.0.0-rc.1', '1.0.0', 1],
    ['01.2', '1.2', 0],
    ['2.10.3-rc4', '2.10.3-rc5', -1],
    ['1.9.49', '1.9.50', -1],
    ['Beta', 'beta', 0],
    ['99999999999999999999.1', '99999999999999999999.0', 1],
  ];
  for (const [a, b, sign] of cases) assert.equal(Math.sign(rules.compareVersions(a, b)), sign, `${a} vs ${b}`);
});

test('hasIntegrity: external never; a release needs both values; otherwise no manifest and own values', () => {
  const cases = [
    ['external', { delivery: 'external' }, false],
    ['own values', {}, true],
    ['own without size', { size_bytes: 0 }, false],
    ['own empty digest', { sha256: '' }, false],
    ['manifest not resolved', { latest_manifest_url: 'https://x/installer.json' }, false],
    ['empty manifest text counts as none', { latest_manifest_url: '' }, true],
    ['release with both', { latest_manifest_url: 'https://x', latest_release: release() }, true],
    ['release without digest', { latest_release: release({ sha256: null }) }, false],
    ['release with empty digest', { latest_release: release({ sha256: '' }) }, false],
    ['release size zero', { latest_release: release({ size_bytes: 0 }) }, false],
    ['release size null', { latest_release: release({ size_bytes: null }) }, false],
  ];
  for (const [what, fields, known] of cases) assert.equal(rules.hasIntegrity(item(fields)), known, what);
});

test('card badge, card and inspector labels and the disabled button, first match wins', () => {
  const ps = hosts({ ps: [2025] });
  const failed = { task_id: 'item@1', item_id: 'item', status: 'failed', downloaded_bytes: 0, total_bytes: 1, error: 'x', updated_at_epoch: 2 };
  const running = { ...failed, status: 'downloading', error: null };
  const installedOld = [{ item_id: 'item', kind: 'plugin', version: '1.9.49', target_path: '/t' }];
  const installedNew = [{ item_id: 'item', kind: 'plugin', version: '1.9.50', target_path: '/t' }];
  const newer = { latest_release: release({ version: '1.9.50' }) };
  const older = { latest_release: release({ version: '1.9.49' }) };
  const unresolved = { latest_manifest_url: 'https://x/installer.json', latest_release: release({ sha256: null, size_bytes: null }) };
  const cases = [
    // [what, state, item, badge, card label, inspector label, disabled]
    ['coming soon', ps, { coming_soon: true }, ['即将上线', 'warning'], '即将上线', '即将上线', true],
    ['external with link', ps, { delivery: 'external', external_url: 'https://pan/x' }, ['网盘资源', 'neutral'], '打开网盘', '打开网盘', false],
    ['external empty link', ps, { delivery: 'external', external_url: '' }, ['网盘资源', 'neutral'], '未配置链接', '未配置链接', true],
    ['external blank link', ps, { delivery: 'external', external_url: '   ' }, ['网盘资源', 'neutral'], '打开网盘', '打开网盘', false],
    ['active task', { ...ps, downloads: [running] }, {}, ['正在下载', 'warning'], '正在下载', '安装此项目', true],
    ['failed beats update', { ...ps, downloads: [failed], installed: installedOld }, newer, ['上次失败', 'danger'], '更新', '更新', false],
    ['update', { ...ps, installed: installedOld }, newer, ['有更新', 'warning'], '更新', '更新', false],
    ['installed newer than catalog', { ...ps, installed: installedNew }, older, ['已安装', 'success'], '重新安装', '重新安装', false],
    ['busy item', { ...ps, busyItemId: 'item' }, {}, ['兼容 Photoshop 2025', 'success'], '安装', '安装此项目', true],
    ['another item busy', { ...ps, busyItemId: 'other' }, {}, ['兼容 Photoshop 2025', 'success'], '安装', '安装此项目', false],
    ['no host', hosts({}), {}, ['未检测到 PS 2025+', 'warning'], '安装', '安装此项目', true],
    ['danger badge', hosts({ ps: [2026] }), { max_photoshop_year: 2025 }, ['不兼容 2026', 'danger'], '安装', '安装此项目', true],
    ['asset without hosts', hosts({}), { kind: 'asset' }, ['通用素材', 'neutral'], '安装', '安装此项目', false],
    ['integrity missing', ps, unresolved, ['兼容 Photoshop 2025', 'success'], '安装', '等待完整性信息', true],
    ['integrity missing in preview', { ...ps, previewMode: true }, unresolved, ['兼容 Photoshop 2025', 'success'], '预览安装', '预览安装', false],
  ];
  for (const [what, fields, itemFields, badge, card, inspector, disabled] of cases) {
    const state = stateWith(fields);
    const it = item(itemFields);
    assert.deepEqual(rules.cardBadge(state, it), { label: badge[0], tone: badge[1] }, `${what}: badge`);
    assert.equal(rules.cardActionLabel(state, it), card, `${what}: card label`);
    assert.equal(rules.inspectorActionLabel(state, it), inspector, `${what}: inspector label`);
    assert.equal(rules.isActionDisabled(state, it), disabled, `${what}: disabled`);
  }
});

test('a plug-in of a host the page has no row for, also one named like an inherited property, is Photoshop\'s', () => {
  const all = stateWith(hosts({ ps: [2025], su: [2021], max: [2024] }));
  const mac = stateWith(hosts({ ps: [2025], su: [2021], max: [2024], platform: 'macos' }));
  for (const host of ['lightroom', 'constructor', 'toString', undefined]) {
    const it = item({ host });
    assert.equal(rules.hostLabel(it), 'Photoshop', `${host}: label`);
    assert.deepEqual(rules.compatibilityBadge(all, it), { label: '兼容 Photoshop 2025', tone: 'success' }, `${host}: badge`);
    assert.equal(rules.targetFolderLabel(all, it), 'Photoshop 2025 / Plug-ins', `${host}: folder`);
    assert.equal(rules.targetFolderLabel(all, item({ host, format: 'cep_directory' })), 'Windows / Adobe CEP extensions');
    assert.equal(rules.hostSupported(all, it), true, `${host}: supported`);
    assert.equal(rules.isMacosExcluded(mac, it), false, `${host}: macOS`);
  }
});

test('only a Photoshop plug-in goes to the folder its format names', () => {
  const all = stateWith(hosts({ ps: [2025], su: [2021], max: [2024] }));
  const mac = stateWith(hosts({ ps: [2025], su: [2021], max: [2024], platform: 'macos' }));
  const cases = [
    [all, 'photoshop', 'Windows / Adobe CEP extensions'],
    [all, 'sketchup', 'SketchUp 2021 / Plugins'],
    [all, '3dsmax', '3ds Max 2024 / scripts'],
    [mac, 'photoshop', 'Windows / Adobe CEP extensions'],
    [mac, 'sketchup', 'SketchUp 2021 / Plugins'],
    [mac, '3dsmax', '仅支持 Windows'],
  ];
  for (const [state, host, label] of cases) {
    assert.equal(rules.targetFolderLabel(state, item({ host, format: 'cep_directory' })), label, `${host} ${state.platform}`);
  }
});

test('integrity note, action name and the macOS exclusion', () => {
  assert.deepEqual(rules.integrityLabel(item({ coming_soon: true })), { label: '预留位置', pending: true });
  assert.deepEqual(rules.integrityLabel(item({ delivery: 'external' })), { label: '百度网盘', pending: false });
  assert.deepEqual(rules.integrityLabel(item()), { label: '已校验', pending: false });
  assert.deepEqual(rules.integrityLabel(item({ sha256: '' })), { label: '等待校验信息', pending: true });
  assert.equal(rules.actionName(item({ delivery: 'external' })), 'open-external');
  assert.equal(rules.actionName(item()), 'start-install');
  const mac = stateWith(hosts({ ps: [2025], max: [2025], platform: 'macos' }));
  assert.equal(rules.hostSupported(mac, item({ host: '3dsmax' })), false);
  assert.equal(rules.hostSupported(mac, item({ kind: 'asset' })), true);
  assert.equal(rules.isActionDisabled(mac, item({ format: 'cep_directory' })), true);
});

test('formatSize and sizeLabel', () => {
  const sizes = [
    [0, '1 KB'], [null, '1 KB'], [1536, '2 KB'], [512, '1 KB'], [1048575, '1024 KB'], [1048576, '1.0 MB'],
    [9961472, '9.5 MB'], [10485759, '10.0 MB'], [10485760, '10 MB'], [44040192, '42 MB'], [124050, '121 KB'],
  ];
  for (const [bytes, text] of sizes) assert.equal(rules.formatSize(bytes), text, String(bytes));
  const labels = [
    [{ delivery: 'external' }, '网盘资源'],
    [{ latest_release: release({ size_bytes: null }) }, '版本源待补充'],
    [{ latest_manifest_url: 'https://x' }, '版本源未同步'],
    [{ latest_release: release({ size_bytes: 44040192 }) }, '42 MB'],
    [{ size_bytes: 691313 }, '675 KB'],
  ];
  for (const [fields, text] of labels) assert.equal(rules.sizeLabel(item(fields)), text);
});

test('previewImageUrl: trimmed, the release first, HTTPS only', () => {
  const cases = [
    [{ preview_url: 'https://img/a.png' }, 'https://img/a.png'],
    [{ preview_url: '  https://img/a.png ' }, 'https://img/a.png'],
    [{ latest_release: release({ preview_url: '   ' }), preview_url: 'https://img/own.png' }, 'https://img/own.png'],
    [{ latest_release: release({ preview_url: 'HTTPS://img/r.png' }), preview_url: 'https://img/own.png' }, 'HTTPS://img/r.png'],
    [{ latest_release: release({ preview_url: 'http://img/r.png' }), preview_url: 'https://img/own.png' }, null],
    [{ preview_url: 'data:image/png;base64,xx' }, null],
    [{}, null],
  ];
  for (const [fields, url] of cases) assert.equal(rules.previewImageUrl(item(fields)), url, JSON.stringify(fields));
});

test('targetFolderLabel and needsPhotoshopDownload', () => {
  const all = stateWith(hosts({ ps: [2025], su: [2021], max: [2024] }));
  const none = stateWith(hosts({}));
  const cases = [
    [all, { kind: 'asset' }, 'VornAI管理器 / assets'],
    [all, { host: 'sketchup' }, 'SketchUp 2021 / Plugins'],
    [none, { host: 'sketchup' }, '需要 SketchUp 2021+'],
    [all, { host: '3dsmax' }, '3ds Max 2024 / scripts'],
    [none, { host: '3dsmax' }, '需要 3ds Max 2024+'],
    [stateWith(hosts({ max: [2025], platform: 'macos' })), { host: '3dsmax' }, '仅支持 Windows'],
    [none, { format: 'cep_directory' }, 'Windows / Adobe CEP extensions'],
    // A format the page has no row for, also one named like an inherited property, names the host's folder.
    [none, { format: 'constructor' }, '需要 Photoshop 2025+'],
    [all, { format: 'zip_bundle' }, 'Photoshop 2025 / Plug-ins'],
    [all, {}, 'Photoshop 2025 / Plug-ins'],
    [none, {}, '需要 Photoshop 2025+'],
  ];
  for (const [state, fields, label] of cases) assert.equal(rules.targetFolderLabel(state, item(fields)), label);
  const older = stateWith(hosts({ ps: [2024] }));
  assert.equal(rules.needsPhotoshopDownload(older, item()), true);
  assert.equal(rules.needsPhotoshopDownload(older, item({ coming_soon: true })), false);
  assert.equal(rules.needsPhotoshopDownload(older, item({ host: 'sketchup' })), false);
  assert.equal(rules.needsPhotoshopDownload(older, item({ kind: 'asset' })), false);
  assert.equal(rules.needsPhotoshopDownload(all, item()), false);
  assert.equal(rules.needsPhotoshopDownload(older, null), false);
});

test('catalogVersion, hostLabel, kind and format labels, hasUpdate', () => {
  assert.equal(rules.catalogVersion(item({ latest_release: release({ version: '3.0' }) })), '3.0');
  assert.equal(rules.catalogVersion(item({ latest_release: release({ version: null }) })), '1.0.0');
  assert.equal(rules.hostLabel(item({ kind: 'asset', host: 'sketchup' })), '通用素材');
  assert.equal(rules.hostLabel(item({ host: '3dsmax' })), '3ds Max');
  assert.equal(rules.hostLabel(item({ host: 'other' })), 'Photoshop');
  assert.equal(rules.kindLabel('plugin'), '插件');
  assert.equal(rules.kindLabel('theme'), '素材');
  assert.equal(rules.formatLabel(item({ format: 'rbz_plugin' })), 'RBZ 插件');
  assert.equal(rules.formatLabel(item({ format: 'cep_directory' })), 'CEP · 仅 Windows');
  assert.equal(rules.formatLabel(item({ kind: 'asset', format: 'zip_asset' })), '素材');
  assert.equal(rules.formatLabel(item({ format: 'zip_bundle' })), '插件');
  assert.equal(rules.formatLabel(item({ format: 'toString' })), '插件');
  assert.equal(rules.hasUpdate(stateWith({}), item()), false);
});
