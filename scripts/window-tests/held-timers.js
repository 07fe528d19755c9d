// Run by every document of the shared session's page before the page's own scripts (castwell-test
// --test-page-script): a timer that the page's own code sets with a delay (a toast's expiry, the steps of the
// preview's simulated install) is held and never fires, so nothing on the page changes on the clock while a test
// looks at it. A toast then stays until the next one replaces it. Other timers run as usual: those without a delay,
// and the driver's own (its time limit on a script), which share the page's timer functions; the page's are told
// apart by the page's files in the caller's stack.
(() => {
  const PAGE_FILES = `${location.origin}/`;
  const held = new Set();
  let next = 0;
  const hold = (real) => (handler, delay, ...args) => {
    if (!(Number(delay) > 0) || !String(new Error().stack).includes(PAGE_FILES)) return real(handler, delay, ...args);
    // Ids of held timers are negative, so they never name a real one.
    next -= 1;
    held.add(next);
    return next;
  };
  const clear = (real) => (id) => (held.delete(id) ? undefined : real(id));
  window.setTimeout = hold(window.setTimeout.bind(window));
  window.setInterval = hold(window.setInterval.bind(window));
  window.clearTimeout = clear(window.clearTimeout.bind(window));
  window.clearInterval = clear(window.clearInterval.bind(window));
})();
