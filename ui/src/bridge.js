// The page's way to the native side. Inside the program the shell injects `window.__CASTWELL__` before any script
// of the page runs; `invoke(name, args)` returns a promise that settles with the command's JSON answer or rejects
// with exactly the text of the failure. Names of the form "shell:<facility>|<command>" reach the shell itself (and
// its permission check); every other name is a command of the program.
// Outside the program (the page opened in a browser) there is no bridge: the page then runs in preview mode.

export function nativeBridge() {
  const bridge = typeof window !== 'undefined' ? window.__CASTWELL__ : undefined;
  return bridge && typeof bridge.invoke === 'function' ? bridge : null;
}

export function isDesktop() {
  return nativeBridge() !== null;
}

export function invokeCommand(name, args = {}) {
  const bridge = nativeBridge();
  if (!bridge) return Promise.reject('桌面桥接未连接');
  return bridge.invoke(name, args);
}

export function readAppVersion() {
  return invokeCommand('shell:app|version');
}
