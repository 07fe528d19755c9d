// The page's views, one row each, in the order of the navigation. A row gives the view's key (the state's `view`
// and its navigation button's `data-nav`), its label (the navigation button's and the section context line's), the
// button's tooltip and icon, the count the button shows (none when 0), whether the section context line names the
// view, and the functions that build its main area and, where it has one, its inspector column.
import { activeTaskCount } from '../page-state.js';
import { developmentBuild } from '../build-settings.js';
import { renderDiscover, renderInspector } from './discover.js';
import { renderDownloads, renderInstalled } from './tasks.js';
import { renderSettings } from './settings.js';

const NO_COUNT = () => 0;

export const PAGE_VIEWS = Object.freeze(
  [
  {
    key: 'discover',
    label: '发现',
    tooltip: '浏览目录和可用资源',
    icon: 'grid',
    count: NO_COUNT,
    context: false,
    render: renderDiscover,
    inspector: renderInspector,
  },
  {
    key: 'installed',
    label: '已安装',
    tooltip: '查看已安装项目',
    icon: 'plug',
    count: (state) => state.installed.length,
    context: true,
    render: renderInstalled,
  },
  {
    key: 'downloads',
    label: '下载',
    tooltip: '查看下载和校验任务',
    icon: 'download',
    count: activeTaskCount,
    context: true,
    render: renderDownloads,
  },
  {
    key: 'settings',
    label: '设置',
    tooltip: '管理目标与目录设置',
    icon: 'settings',
    count: NO_COUNT,
    context: true,
    render: renderSettings,
  },
  ].map((view) => Object.freeze(view)),
);

const FALLBACK = PAGE_VIEWS.find((view) => view.key === 'settings');

// The row of the view the state names. A key that no row has is a fault of the page itself (a flow or a button
// naming a view that does not exist): a development build throws; the built page shows the settings view.
export function pageView(key, development = developmentBuild) {
  const view = PAGE_VIEWS.find((row) => row.key === key);
  if (view) return view;
  if (development) throw new Error(`unknown page view: ${JSON.stringify(key)}`);
  return FALLBACK;
}
