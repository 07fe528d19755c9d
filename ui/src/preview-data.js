// The data the page shows before its first refresh, outside the desktop shell, and inside it when bootstrap fails:
// the built-in catalog (the same text the program embeds) with every item field present, sample hosts that each
// stand at their host's version floor, and an empty workspace.
import { builtinCatalog } from './build-settings.js';
import { HOSTS } from './page-state.js';

// Every field of a catalog item, in the order the native side writes them (each host's year limits in the host
// table's order); absent ones are null.
export const ITEM_FIELDS = [
  'id', 'name', 'kind', 'format', 'host', 'delivery', 'version',
  ...Object.values(HOSTS).flatMap((host) => [host.min, host.max]),
  'download_url', 'sha256', 'size_bytes', 'install_name',
  'external_url', 'legacy_install_name', 'coming_soon', 'description', 'preview_url',
  'latest_manifest_url', 'latest_release',
];

// The desktop pack's size as the preview shows it (the built-in catalog states 1 byte).
const DESK_PACK_PREVIEW_SIZE = 44040192;

function completeItem(item) {
  const out = {};
  for (const field of ITEM_FIELDS) out[field] = item[field] ?? (field === 'coming_soon' ? false : null);
  return out;
}

export function previewCatalogFrom(catalog) {
  const items = catalog.items.map(completeItem);
  for (const item of items) {
    if (item.id === 'fenlow' && item.latest_manifest_url) {
      // As if its installer manifest had been resolved into a release that states neither digest nor size.
      item.latest_release = {
        manifest_url: item.latest_manifest_url,
        version: item.version,
        download_url: item.download_url,
        preview_url: null,
        sha256: null,
        size_bytes: null,
      };
    }
    if (item.id === 'halo-desk-pack') item.size_bytes = DESK_PACK_PREVIEW_SIZE;
  }
  return { schema_version: catalog.schema_version ?? 1, preview_urls: {}, items };
}

function buildPreviewData(catalog) {
  return {
    catalog: previewCatalogFrom(catalog),
    installations: [
      {
        year: 2025,
        path: 'C:\\Program Files\\Adobe\\Adobe Photoshop 2025',
        executable: 'C:\\Program Files\\Adobe\\Adobe Photoshop 2025\\Photoshop.exe',
        plugins_path: 'C:\\Program Files\\Adobe\\Adobe Photoshop 2025\\Plug-ins',
      },
    ],
    sketchup_installations: [
      {
        year: 2021,
        path: 'C:\\Program Files\\SketchUp\\SketchUp 2021',
        executable: 'C:\\Program Files\\SketchUp\\SketchUp 2021\\SketchUp.exe',
        plugins_path: 'C:\\Users\\当前用户\\AppData\\Roaming\\SketchUp\\SketchUp 2021\\SketchUp\\Plugins',
      },
    ],
    three_ds_max_installations: [
      {
        year: 2024,
        path: 'C:\\Program Files\\Autodesk\\3ds Max 2024',
        executable: 'C:\\Program Files\\Autodesk\\3ds Max 2024\\3dsmax.exe',
        scripts_path: 'C:\\Users\\当前用户\\AppData\\Local\\Autodesk\\3dsMax\\2024 - 64bit\\<语言目录>\\scripts',
      },
    ],
    platform: 'windows',
    source: '内置目录 · VornAI 版本源已同步',
    workspace: {
      installed: [],
      downloads: [],
      asset_dir: '预览模式 / VornAI管理器 / assets',
      state_path: '预览模式 / VornAI管理器 / state.sqlite',
    },
  };
}

export const previewData = buildPreviewData(builtinCatalog);
