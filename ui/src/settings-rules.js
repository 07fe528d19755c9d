// The settings view's rows as the state gives them: the client update row's badge, button and detail for each
// update status, and the rows of each host's target and add-on folder and of the storage places.
import { HOSTS, latestInstallation, supportedInstallation, updatePercent } from './page-state.js';
import { isolate, phrase } from './outside-text.js';

const IDLE_DETAIL = '启动时自动检查，也可以随时手动检查。';

export function clientUpdateRowModel(appUpdate) {
  switch (appUpdate.status) {
    case 'checking':
      return { badge: ['检查中', 'neutral'], button: '检查中…', disabled: true, action: 'check-app-update', detail: IDLE_DETAIL };
    case 'current':
      return { badge: ['已是最新', 'success'], button: '检查更新', disabled: false, action: 'check-app-update', detail: IDLE_DETAIL };
    case 'available': {
      // The offered version and its notes are the update feed's text: the markup isolates them.
      const offered = phrase`发现 v${appUpdate.version}`;
      return {
        badge: [offered.text, 'warning'],
        badgeMarkup: offered.markup,
        button: '立即更新',
        disabled: false,
        action: 'install-app-update',
        detail: appUpdate.notes || '发现新版本，更新完成后客户端会自动重启。',
        detailMarkup: appUpdate.notes ? isolate(appUpdate.notes) : undefined,
      };
    }
    case 'downloading': {
      const percent = updatePercent(appUpdate);
      return {
        badge: [percent === null ? '正在更新' : `更新中 ${percent}%`, 'neutral'],
        button: '更新中…',
        disabled: true,
        action: 'check-app-update',
        detail: IDLE_DETAIL,
      };
    }
    case 'error':
      return { badge: ['检查失败', 'danger'], button: '重试检查', disabled: false, action: 'check-app-update', detail: appUpdate.error ?? '' };
    default:
      return { badge: ['未检查', 'neutral'], button: '检查更新', disabled: false, action: 'check-app-update', detail: IDLE_DETAIL };
  }
}

const AUTO = ['自动', 'neutral'];

// A host's target row and its add-on folder's row: [title, text, badge label, badge tone] each, the text a plain
// text or a phrase of the page's words (the host's name among them) with the installation's year and path set in.
function hostRows(state, key) {
  const host = HOSTS[key];
  const title = `${host.name} 目标`;
  if (host.windowsOnly && state.platform === 'macos') {
    return [
      [title, `${host.name} 仅支持 Windows`, '不支持', 'neutral'],
      [host.folderTitle, `macOS 没有可用的 ${host.folderTitle}`, ...AUTO],
    ];
  }
  const supported = supportedInstallation(state, key);
  const newest = latestInstallation(state, key);
  let target;
  if (supported) target = [title, phrase([`${host.name} `, ' · ', ''], supported.year, supported.path), '可用', 'success'];
  else if (newest) target = [title, `发现 ${host.name} ${newest.year}，需要 ${host.floor}+`, ...host.older];
  else target = [title, `未发现 ${host.name} ${host.floor}+${host.notFoundNoun}`, '待处理', 'warning'];
  return [target, [host.folderTitle, supported ? supported[host.folderKey] : '检测到兼容版本后自动确定', ...AUTO]];
}

// Each host's two rows in the host table's order, then the assets folder, the task database and the catalog's origin.
export function settingsRows(state) {
  return [
    ...Object.keys(HOSTS).flatMap((key) => hostRows(state, key)),
    ['素材目录', state.assetDir ?? '尚未建立', '应用数据', 'neutral'],
    ['任务数据库', state.statePath ?? '尚未建立', 'SQLite', 'neutral'],
    ['目录来源', state.source, '当前目录', 'neutral'],
  ];
}
