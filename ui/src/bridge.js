// The page's way to the native side. Inside the program the shell puts `window.__CASTWELL__` on the page before any
// script runs: `invoke(name, args)` settles with the command's JSON answer or rejects with exactly the text of the
// failure; `listen(event, handler)` subscribes to a native event and resolves to the operation that ends the
// subscription. Names "shell:<facility>|<command>" reach the shell itself, every other name is a program command.
// Whether the page runs inside the shell is asked afresh at every use, never stored.

export const NO_BRIDGE_TEXT = '桌面桥接未连接';

export function createBridge(win = globalThis.window) {
  const native = () => {
    const bridge = win ? win.__CASTWELL__ : undefined;
    return bridge && typeof bridge.invoke === 'function' ? bridge : null;
  };
  const required = () => {
    const bridge = native();
    if (!bridge) throw NO_BRIDGE_TEXT;
    return bridge;
  };
  return {
    isInsideShell: () => native() !== null,
    async invoke(name, args = {}) {
      return required().invoke(name, args);
    },
    async listen(event, handler) {
      return required().listen(event, handler);
    },
    // Downloads and installs an update handle, handing every progress message to `onMessage` in order.
    async downloadAndInstall(handle, onMessage) {
      const bridge = required();
      const callback = bridge.transformCallback((message) => {
        onMessage(message && typeof message === 'object' && 'payload' in message ? message.payload : message);
      });
      try {
        await bridge.invoke('shell:updater|download_and_install', { rid: handle.rid, onEvent: callback });
      } finally {
        bridge.unregisterCallback(callback);
      }
    },
  };
}
