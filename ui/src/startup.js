// The start-up sequence, each step awaited before the next: the task event subscription, the version, the refresh,
// then a silent client update check that nothing waits for.
import { listenTaskUpdates, readAppVersion, refreshWorkspace } from './flows/workspace.js';
import { checkClientUpdate } from './flows/client-update.js';
import { taskUpdateHandler } from './flows/tasks.js';

export async function startUp(ctx) {
  try {
    await listenTaskUpdates(ctx, taskUpdateHandler(ctx));
  } catch (error) {
    // Without task events the page still shows the catalog and the hosts; progress then appears with the next
    // workspace reading.
    console.error('install-task-updated subscription failed', error);
  }
  await readAppVersion(ctx);
  await refreshWorkspace(ctx);
  checkClientUpdate(ctx, false);
}
