// The discover view's selections: filters, search, the featured items, their counts, the compatibility notice and
// how far a long list of cards is built.
import { HOSTS, findItem, latestInstallation, supportedInstallation } from './page-state.js';

export const FEATURED_IDS = ['fenlow', 'halo-desk-pack'];
// All, then the plug-ins of each host in the order of the hosts' values, then the assets.
export const FILTERS = [
  { value: 'all', label: '全部' },
  ...Object.keys(HOSTS).sort().map((value) => ({ value, label: `${HOSTS[value].short} 插件` })),
  { value: 'asset', label: '素材' },
];

// The other hosts' plug-ins, which a missing Photoshop leaves usable.
const OTHER_HOSTS = Object.keys(HOSTS).filter((key) => key !== 'photoshop');
const OTHER_PLUGINS = `${OTHER_HOSTS.map((key) => HOSTS[key].short).join('、')} 插件仍可独立使用。`;

export function matchesFilter(item, filter) {
  if (filter === 'all') return true;
  if (filter === 'asset') return item.kind === 'asset';
  return item.kind === 'plugin' && item.host === filter;
}

function searchKey(query) {
  return String(query).trim().toLocaleLowerCase();
}

function matchesSearch(item, key) {
  if (key === '') return true;
  const text = `${item.name} ${item.description ?? ''} ${item.install_name}`.toLocaleLowerCase();
  return text.includes(key);
}

export function filteredItems(state) {
  const key = searchKey(state.query);
  return state.catalog.items.filter((item) => matchesFilter(item, state.filter) && matchesSearch(item, key));
}

export function isFeatured(item) {
  return FEATURED_IDS.includes(item.id);
}

export function featuredItems(state) {
  return FEATURED_IDS.map((id) => findItem(state, id)).filter(Boolean);
}

// The listed items of the further-resources section: the filtered items without the featured ones.
export function listedItems(state) {
  return filteredItems(state).filter((item) => !isFeatured(item));
}

// Per filter button: the non-featured items that its filter accepts, whatever the search and the current filter.
export function filterCount(state, filter) {
  return state.catalog.items.filter((item) => !isFeatured(item) && matchesFilter(item, filter)).length;
}

// After the filter or the search changed: the first result becomes selected when the selection dropped out.
export function reselect(state) {
  const items = filteredItems(state);
  if (items.length > 0 && !items.some((item) => item.id === state.selectedId)) state.selectedId = items[0].id;
}

export function compatibilityNotice(state) {
  if (supportedInstallation(state, 'photoshop')) return null;
  const newest = latestInstallation(state, 'photoshop');
  if (newest) {
    return {
      tone: 'danger',
      title: '当前 Photoshop 版本不兼容',
      text: `检测到 Photoshop ${newest.year}，PS 插件最低支持 Photoshop ${HOSTS.photoshop.floor}。请安装兼容版本后重新检测。${OTHER_PLUGINS}`,
    };
  }
  return {
    tone: 'warning',
    title: '未检测到兼容的 Photoshop',
    text: `PS 插件暂不可安装。本安装器仅支持 Photoshop ${HOSTS.photoshop.floor} 及以上版本，请安装兼容版本后重新检测。${OTHER_PLUGINS}`,
  };
}

// The inspector's summary of the install targets: Photoshop's state first, then every other host with a supported
// installation, and the line below it.
export function targetsSummary(state) {
  const ps = supportedInstallation(state, 'photoshop');
  const psNewest = latestInstallation(state, 'photoshop');
  let text = ps ? `Photoshop ${ps.year}` : psNewest ? `Photoshop ${psNewest.year}（不兼容）` : `未检测到 Photoshop ${HOSTS.photoshop.floor}+`;
  // Then every other host with a supported installation.
  let anySupported = Boolean(ps);
  for (const host of Object.keys(HOSTS).filter((key) => key !== 'photoshop')) {
    const supported = supportedInstallation(state, host);
    if (!supported) continue;
    text += ` · ${HOSTS[host].name} ${supported.year}`;
    anySupported = true;
  }
  let line;
  if (state.platform === 'macos' && ps) line = '通过 macOS 系统安装器申请权限';
  else if (anySupported) line = '按插件宿主写入对应目录';
  else line = '需要先安装兼容版本后重新检测';
  return { text, line, anySupported };
}

// A long list of cards is built in pages that grow as the user scrolls: a short catalog is built whole, a longer one
// only as far as the user has reached, so a render's cost does not grow with the catalog. Counts, filters and
// search always work on the whole list; only the cards built are fewer. How far the list has grown is kept beside
// the page state (not one of its keys) and starts again at the first page when the filter or the search changes,
// and when the view is opened again (it opens at its top).

// Lists of up to this many cards are built whole.
export const WHOLE_LIST_LIMIT = 60;
// Cards built at first of a longer list: rows enough to fill a large window and the screen below it that the growth
// looks ahead (each card built costs the web view's style and layout when the view opens).
export const CARD_PAGE_SIZE = 24;
// Cards added at a time as the list grows: two rows of the widest grid. The growth comes while the user scrolls, so
// each step is a frame of the scroll; a page of 24 cards built at once took a frame of some 50 ms where the engine
// paints on the CPU, 8 take one of about 25. A list that still falls short of the screen ahead grows again at the
// next frame.
export const CARD_GROWTH_STEP = 8;

const grown = new WeakMap();

// How many of `total` listed cards are built.
export function shownCardCount(state, total) {
  if (total <= WHOLE_LIST_LIMIT) return total;
  const reached = grown.get(state);
  if (reached && (reached.filter !== state.filter || reached.query !== state.query)) grown.delete(state);
  return Math.min(total, grown.get(state)?.count ?? CARD_PAGE_SIZE);
}

// The user reached the end of the built cards: the next page is built. False when the whole list is built already.
export function showMoreCards(state, total) {
  const count = shownCardCount(state, total);
  if (count >= total) return false;
  grown.set(state, { filter: state.filter, query: state.query, count: count + CARD_GROWTH_STEP });
  return true;
}

// The discover view was left: when it opens again, a long list is built to its first page.
export function forgetGrownCards(state) {
  grown.delete(state);
}
