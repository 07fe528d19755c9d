// The page state: one object with every key from the start, the holders kept beside it, and the rules on it that
// the frame and several views share. The rules are pure: they read the state and change nothing.

// One row per host application, as the native side's host table has them: its name, the oldest release supported,
// the item's year limit keys, the last name of its add-on folder, the key of its installations in bootstrap's answer
// (`payload`); and the page's own: whether its plug-ins install on Windows only, the state's list of its detected
// installations, its short name (its filter's label, the notices), the key of the add-on folder in its installation
// records, and the settings view's words for that folder, for an installation older than the floor (the badge) and
// for the installation that none was found of.
export const HOSTS = {
  photoshop: {
    name: 'Photoshop', floor: 2025, min: 'min_photoshop_year', max: 'max_photoshop_year', folder: 'Plug-ins',
    payload: 'installations',
    windowsOnly: false, list: 'installations', short: 'PS', folderKey: 'plugins_path',
    folderTitle: '插件安装目录', older: ['不兼容', 'danger'], notFoundNoun: '',
  },
  sketchup: {
    name: 'SketchUp', floor: 2021, min: 'min_sketchup_year', max: 'max_sketchup_year', folder: 'Plugins',
    payload: 'sketchup_installations',
    windowsOnly: false, list: 'sketchupInstallations', short: 'SU', folderKey: 'plugins_path',
    folderTitle: 'SketchUp 插件目录', older: ['待处理', 'warning'], notFoundNoun: ' 安装',
  },
  '3dsmax': {
    name: '3ds Max', floor: 2024, min: 'min_3dsmax_year', max: 'max_3dsmax_year', folder: 'scripts',
    payload: 'three_ds_max_installations',
    windowsOnly: true, list: 'threeDsMaxInstallations', short: '3ds Max', folderKey: 'scripts_path',
    folderTitle: '3ds Max 脚本目录', older: ['待处理', 'warning'], notFoundNoun: ' 安装',
  },
};

// The state's list of each host's installations, taken from a payload that holds them under the rows' payload keys
// (bootstrap's answer, the preview data), in the rows' order.
export function installationLists(payload) {
  return Object.fromEntries(Object.values(HOSTS).map((host) => [host.list, payload[host.payload]]));
}

// A word for each host, listed as the page's sentences list the hosts: "Photoshop、SketchUp 与 3ds Max".
export function allHosts(word = (host) => host.name) {
  const words = Object.values(HOSTS).map(word);
  return words.length < 2 ? words.join('') : `${words.slice(0, -1).join('、')} 与 ${words.at(-1)}`;
}

// The row of a host value. Any value other than the rows' keys (an inherited name too) is handled as Photoshop, by
// the compatibility, support, label and target rules alike.
export function hostRow(host) {
  return Object.hasOwn(HOSTS, host) ? HOSTS[host] : HOSTS.photoshop;
}

export const PLACEHOLDER_APP_VERSION = '0.1.1';

export function initialAppUpdate() {
  return { status: 'idle', version: null, notes: null, downloadedBytes: 0, totalBytes: null, error: null };
}

// The start state: the preview data, loading, nothing installed or downloading.
export function createPageState(preview) {
  const data = structuredClone(preview);
  return {
    view: 'discover',
    filter: 'all',
    query: '',
    selectedId: 'fenlow',
    catalog: data.catalog,
    ...installationLists(data),
    platform: data.platform,
    source: data.source,
    loading: true,
    error: null,
    previewMode: false,
    toast: null,
    mobileNavOpen: false,
    installed: data.workspace.installed,
    downloads: data.workspace.downloads,
    assetDir: data.workspace.asset_dir,
    statePath: data.workspace.state_path,
    busyItemId: null,
    appVersion: PLACEHOLDER_APP_VERSION,
    appUpdate: initialAppUpdate(),
  };
}

// The share of the client update downloaded, as a whole percent; null while the size is unknown.
export function updatePercent(appUpdate) {
  if (!appUpdate.totalBytes) return null;
  return Math.min(100, Math.round((appUpdate.downloadedBytes / appUpdate.totalBytes) * 100));
}

export function createHolders() {
  return { toastTimer: null, unlistenTaskUpdates: null, pendingUpdate: null, previewTimers: new Map() };
}

const STATUSES = {
  queued: ['排队中', 'warning'],
  downloading: ['正在下载', 'warning'],
  installing: ['正在安装', 'warning'],
  waiting_for_installer: ['等待系统安装器', 'warning'],
  completed: ['已完成', 'success'],
  failed: ['失败', 'danger'],
};

export function taskStatusLabel(status) {
  return Object.hasOwn(STATUSES, status) ? STATUSES[status][0] : String(status);
}

export function taskStatusTone(status) {
  return Object.hasOwn(STATUSES, status) ? STATUSES[status][1] : 'neutral';
}

export function isActiveStatus(status) {
  return status !== 'completed' && status !== 'failed';
}

// The catalog's item of an id, or null.
export function findItem(state, itemId) {
  return state.catalog.items.find((item) => item.id === itemId) ?? null;
}

export function activeTaskFor(state, itemId) {
  return state.downloads.find((row) => row.item_id === itemId && isActiveStatus(row.status)) ?? null;
}

export function lastTaskFor(state, itemId) {
  return state.downloads.find((row) => row.item_id === itemId) ?? null;
}

export function activeTaskCount(state) {
  return state.downloads.filter((row) => isActiveStatus(row.status)).length;
}

// A task's progress as a whole percent from 0 to 100.
export function taskProgress(row) {
  if (row.status === 'completed') return 100;
  const total = row.total_bytes;
  if (typeof total !== 'number' || total === 0) return 0;
  return Math.min(100, Math.max(0, Math.round((row.downloaded_bytes / total) * 100)));
}

function newestOf(installations) {
  // The greatest year; among equal years the one listed first.
  let best = null;
  for (const installation of installations) {
    if (best === null || installation.year > best.year) best = installation;
  }
  return best;
}

function installationsOf(state, host) {
  return state[hostRow(host).list] ?? [];
}

export function supportedInstallation(state, host) {
  const { floor } = hostRow(host);
  return newestOf(installationsOf(state, host).filter((installation) => installation.year >= floor));
}

export function latestInstallation(state, host) {
  return newestOf(installationsOf(state, host));
}
