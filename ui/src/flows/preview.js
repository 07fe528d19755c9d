// A simulated install for the page outside the desktop shell: the same task updates a real install would bring,
// in seven steps of 360 ms, then completion 420 ms after the last.
import { catalogVersion, targetFolderLabel } from '../catalog-rules.js';
import { expectedSize, applyTaskUpdate } from './tasks.js';

export const PREVIEW_TICK_MS = 360;
export const PREVIEW_FINISH_MS = 420;

export function simulatePreviewInstall(ctx, item) {
  const { holders, clock } = ctx;
  const version = catalogVersion(item);
  const taskId = `${item.id}@${version}`;
  const size = expectedSize(item);
  const step = Math.max(1, Math.ceil(size / 7));
  const update = (status, downloaded, targetPath) =>
    applyTaskUpdate(ctx, {
      task_id: taskId,
      item_id: item.id,
      version,
      status,
      downloaded_bytes: downloaded,
      total_bytes: size,
      error: null,
      updated_at_epoch: Math.floor(clock.now() / 1000),
      target_path: targetPath,
    });

  const running = holders.previewTimers.get(taskId);
  if (running !== undefined) clock.clearInterval(running);
  holders.previewTimers.delete(taskId);
  update('queued', 0, null);

  let downloaded = 0;
  const timer = clock.setInterval(() => {
    downloaded = Math.min(size, downloaded + step);
    const done = downloaded >= size;
    const target = `预览模式 / ${targetFolderLabel(ctx.state, item)}`;
    update(done ? 'installing' : 'downloading', downloaded, done ? target : null);
    if (!done) return;
    clock.clearInterval(timer);
    holders.previewTimers.delete(taskId);
    clock.setTimeout(() => update('completed', size, target), PREVIEW_FINISH_MS);
  }, PREVIEW_TICK_MS);
  holders.previewTimers.set(taskId, timer);
}
