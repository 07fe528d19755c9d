// The one transient notice: a new toast replaces the shown one at once and restarts its clock.
const TOAST_DEFAULT_MS = 2600;

export function showToast(ctx, text, duration = TOAST_DEFAULT_MS) {
  const { state, holders, clock } = ctx;
  state.toast = text;
  if (holders.toastTimer !== null) clock.clearTimeout(holders.toastTimer);
  holders.toastTimer = null;
  ctx.render();
  holders.toastTimer = clock.setTimeout(() => {
    holders.toastTimer = null;
    state.toast = null;
    ctx.render();
  }, duration);
}
