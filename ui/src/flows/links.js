// Opening an external item's netdisk link and the Photoshop download page.
import { openExternalLink } from './workspace.js';
import { showToast } from './toast.js';

export async function openItemLink(ctx, item) {
  const url = typeof item.external_url === 'string' ? item.external_url.trim() : '';
  if (url === '') {
    showToast(ctx, '该素材还没有配置网盘分享链接', 4200);
    return;
  }
  await openExternalLink(ctx, url, '已打开网盘分享页', '无法打开网盘');
}

export async function openPhotoshopDownload(ctx) {
  await openExternalLink(ctx, ctx.settings.photoshopDownloadUrl, '已打开 Photoshop 下载网盘', '无法打开 Photoshop 下载网盘');
}
