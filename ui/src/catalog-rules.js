// What the page decides on its own for every catalog item: the installation it would go to, compatibility, update,
// integrity, badge, button label and state, size texts, preview image and target folder. Pure functions of the
// page state and an item.
import {
  HOSTS,
  activeTaskFor,
  hostRow,
  lastTaskFor,
  latestInstallation,
  supportedInstallation,
  taskStatusLabel,
  taskStatusTone,
} from './page-state.js';

// One row per package format: its label on a card (null: the label of the item's kind), whether its plug-ins
// install on Windows only, and the target folder it names in place of its host's (null: the host's).
export const FORMATS = {
  zip_directory: { label: null, windowsOnly: false, targetFolder: null },
  zip_asset: { label: null, windowsOnly: false, targetFolder: null },
  rbz_plugin: { label: 'RBZ 插件', windowsOnly: false, targetFolder: null },
  cep_directory: { label: 'CEP · 仅 Windows', windowsOnly: true, targetFolder: 'Windows / Adobe CEP extensions' },
};

const UNKNOWN_FORMAT = { label: null, windowsOnly: false, targetFolder: null };

// The row of an item's format; a format the page does not know (or an inherited name) has no label or folder of
// its own.
export function formatRow(item) {
  return Object.hasOwn(FORMATS, item.format) ? FORMATS[item.format] : UNKNOWN_FORMAT;
}

const badge = (label, tone) => ({ label, tone });

const isText = (value) => typeof value === 'string';
const nonEmpty = (value) => isText(value) && value.length > 0;

export function isExternal(item) {
  return item.delivery === 'external';
}

export function catalogVersion(item) {
  const release = item.latest_release;
  return release && release.version !== null && release.version !== undefined ? release.version : item.version;
}

export function hostLabel(item) {
  if (item.kind !== 'plugin') return '通用素材';
  return hostRow(item.host).name;
}

export function kindLabel(kind) {
  return kind === 'plugin' ? '插件' : '素材';
}

export function formatLabel(item) {
  return formatRow(item).label ?? kindLabel(item.kind);
}

export function isMacosExcluded(state, item) {
  if (state.platform !== 'macos' || item.kind !== 'plugin') return false;
  return hostRow(item.host).windowsOnly || formatRow(item).windowsOnly;
}

export function hostSupported(state, item) {
  if (item.kind !== 'plugin') return true;
  if (isMacosExcluded(state, item)) return false;
  return supportedInstallation(state, item.host) !== null;
}

export function compatibilityBadge(state, item) {
  if (item.kind === 'asset') return badge('通用素材', 'neutral');
  if (isMacosExcluded(state, item)) return badge('仅支持 Windows', 'danger');
  const host = hostRow(item.host);
  const photoshop = host === HOSTS.photoshop;
  const supported = supportedInstallation(state, item.host);
  if (!supported) {
    const newest = latestInstallation(state, item.host);
    if (newest) return badge(`不兼容 ${host.name} ${newest.year}`, 'danger');
    return photoshop ? badge(`未检测到 PS ${host.floor}+`, 'warning') : badge('等待检测', 'warning');
  }
  const year = supported.year;
  const lower = Math.max(host.floor, item[host.min] ?? host.floor);
  const upper = item[host.max] ?? null;
  if (year < lower || (upper !== null && year > upper)) {
    // Photoshop's incompatible label carries the year alone.
    return badge(photoshop ? `不兼容 ${year}` : `不兼容 ${host.name} ${year}`, 'danger');
  }
  return badge(`兼容 ${host.name} ${year}`, 'success');
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

function digitRuns(text) {
  return (String(text).match(/[0-9]+/g) ?? []).map((run) => BigInt(run));
}

export function compareVersions(a, b) {
  const left = digitRuns(a);
  const right = digitRuns(b);
  if (left.length === 0 || right.length === 0) return collator.compare(String(a), String(b));
  const length = Math.max(left.length, right.length);
  for (let i = 0; i < length; i += 1) {
    const x = left[i] ?? 0n;
    const y = right[i] ?? 0n;
    if (x !== y) return Number(x - y);
  }
  return 0;
}

export function installedRow(state, itemId) {
  return state.installed.find((row) => row.item_id === itemId) ?? null;
}

export function hasUpdate(state, item) {
  const row = installedRow(state, item.id);
  return row !== null && compareVersions(catalogVersion(item), row.version) > 0;
}

export function hasIntegrity(item) {
  if (isExternal(item)) return false;
  const release = item.latest_release;
  if (release) return nonEmpty(release.sha256) && typeof release.size_bytes === 'number' && release.size_bytes !== 0;
  return !nonEmpty(item.latest_manifest_url) && nonEmpty(item.sha256) && item.size_bytes > 0;
}

export function cardBadge(state, item) {
  if (item.coming_soon) return badge('即将上线', 'warning');
  if (isExternal(item)) return badge('网盘资源', 'neutral');
  const active = activeTaskFor(state, item.id);
  if (active) return badge(taskStatusLabel(active.status), taskStatusTone(active.status));
  if (lastTaskFor(state, item.id)?.status === 'failed') return badge('上次失败', 'danger');
  if (hasUpdate(state, item)) return badge('有更新', 'warning');
  if (installedRow(state, item.id)) return badge('已安装', 'success');
  return compatibilityBadge(state, item);
}

export function isActionDisabled(state, item) {
  if (item.coming_soon) return true;
  if (state.busyItemId !== null && state.busyItemId === item.id) return true;
  if (activeTaskFor(state, item.id)) return true;
  if (isExternal(item)) return !nonEmpty(item.external_url);
  if (item.kind === 'plugin' && (!hostSupported(state, item) || compatibilityBadge(state, item).tone === 'danger')) {
    return true;
  }
  return nonEmpty(item.latest_manifest_url) && !hasIntegrity(item) && !state.previewMode;
}

function externalLabel(item) {
  return nonEmpty(item.external_url) ? '打开网盘' : '未配置链接';
}

export function cardActionLabel(state, item) {
  if (item.coming_soon) return '即将上线';
  if (isExternal(item)) return externalLabel(item);
  const active = activeTaskFor(state, item.id);
  if (active) return taskStatusLabel(active.status);
  if (installedRow(state, item.id)) return hasUpdate(state, item) ? '更新' : '重新安装';
  if (state.previewMode && nonEmpty(item.latest_manifest_url) && !hasIntegrity(item)) return '预览安装';
  return '安装';
}

export function inspectorActionLabel(state, item) {
  if (item.coming_soon) return '即将上线';
  if (isExternal(item)) return externalLabel(item);
  if (hasIntegrity(item)) {
    if (hasUpdate(state, item)) return '更新';
    return installedRow(state, item.id) ? '重新安装' : '安装此项目';
  }
  return state.previewMode ? '预览安装' : '等待完整性信息';
}

export function actionName(item) {
  return isExternal(item) ? 'open-external' : 'start-install';
}

export function integrityLabel(item) {
  if (item.coming_soon) return { label: '预留位置', pending: true };
  if (isExternal(item)) return { label: '百度网盘', pending: false };
  if (hasIntegrity(item)) return { label: '已校验', pending: false };
  return { label: '等待校验信息', pending: true };
}

const MIB = 1048576;

export function formatSize(bytes) {
  const n = typeof bytes === 'number' && Number.isFinite(bytes) ? bytes : 0;
  if (n < MIB) return `${Math.max(1, Math.round(n / 1024))} KB`;
  if (n < 10 * MIB) return `${(Math.round((n / MIB) * 10) / 10).toFixed(1)} MB`;
  return `${Math.round(n / MIB)} MB`;
}

export function sizeLabel(item) {
  if (isExternal(item)) return '网盘资源';
  const release = item.latest_release;
  if (release && (release.size_bytes === null || release.size_bytes === undefined)) return '版本源待补充';
  if (nonEmpty(item.latest_manifest_url) && !release) return '版本源未同步';
  return formatSize(release ? release.size_bytes : item.size_bytes);
}

const trimmed = (value) => (isText(value) ? value.trim() : '');

export function previewImageUrl(item) {
  let url = trimmed(item.latest_release?.preview_url);
  if (url === '') url = trimmed(item.preview_url);
  return url.toLowerCase().startsWith('https://') ? url : null;
}

// A Windows-only host on macOS names no folder; a Photoshop plug-in whose format names a folder of its own goes there.
export function targetFolderLabel(state, item) {
  if (item.kind !== 'plugin') return 'VornAI管理器 / assets';
  const host = hostRow(item.host);
  if (host.windowsOnly && isMacosExcluded(state, item)) return '仅支持 Windows';
  // Only Photoshop's plug-ins go to a folder their format names (CEP); the other hosts' always to the host's own.
  const folder = host === HOSTS.photoshop ? formatRow(item).targetFolder : null;
  if (folder !== null) return folder;
  const supported = supportedInstallation(state, item.host);
  return supported ? `${host.name} ${supported.year} / ${host.folder}` : `需要 ${host.name} ${host.floor}+`;
}

export function needsPhotoshopDownload(state, item) {
  return (
    Boolean(item) &&
    !item.coming_soon &&
    item.kind === 'plugin' &&
    item.host === 'photoshop' &&
    supportedInstallation(state, 'photoshop') === null
  );
}
