// Texts of the frame that come from the state: the target summary and chip, the status bar, the platform label.
import { HOSTS, activeTaskCount, latestInstallation, supportedInstallation } from './page-state.js';

const ALL_HOSTS = Object.keys(HOSTS);

// Photoshop first, with texts of its own; then every other host with a detected installation.
export function targetSummaryText(state) {
  const ps = supportedInstallation(state, 'photoshop');
  const psNewest = latestInstallation(state, 'photoshop');
  let text = ps ? `Photoshop ${ps.year}` : psNewest ? `仅发现 PS ${psNewest.year}` : `未检测到 PS ${HOSTS.photoshop.floor}+`;
  for (const host of ALL_HOSTS.filter((key) => key !== 'photoshop')) {
    const shown = supportedInstallation(state, host) ?? latestInstallation(state, host);
    if (shown) text += ` · ${HOSTS[host].name} ${shown.year}`;
  }
  return text;
}

export function targetStateWord(state) {
  const supported = ALL_HOSTS.filter((host) => supportedInstallation(state, host) !== null).length;
  if (supported === ALL_HOSTS.length) return '可用';
  if (supported > 0) return '部分可用';
  if (ALL_HOSTS.some((host) => latestInstallation(state, host) !== null)) return '不兼容';
  return '待检测';
}

export function photoshopReady(state) {
  return supportedInstallation(state, 'photoshop') !== null;
}

export function platformLabel(platform) {
  if (platform === 'macos') return 'macOS';
  if (platform === 'windows') return 'Windows';
  return '当前平台';
}

// The status bar's dot class and summary, first match wins.
export function statusSummary(state) {
  const active = activeTaskCount(state);
  const dot = state.error ? 'is-danger' : active > 0 ? 'is-warn' : 'is-good';
  let text;
  if (state.error) text = state.error;
  else if (active > 0) text = `${active} 个任务正在处理`;
  else if (state.previewMode) text = '预览数据 · 桌面桥接未连接';
  else text = `目录已同步 · ${state.catalog.items.length} 个条目`;
  return { dot, text };
}
