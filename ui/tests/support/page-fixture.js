// What the page's tests share: the build's constants (the same values the page's build puts in), a fake clock that
// runs timers only when told, a fake native bridge that records calls, and a page context over them.
import { pageDefines } from '../../build/settings.js';
import { FakeClock } from './fake-clock.js';

// The tests run the page as a development build, where the page's own wiring faults throw.
for (const [name, value] of Object.entries(pageDefines(undefined, { development: true }))) globalThis[name] = value;

const { createHolders, createPageState } = await import('../../src/page-state.js');
const { previewData } = await import('../../src/preview-data.js');

export { previewData, FakeClock };

// A bridge whose commands answer from `answers` (a value, a function of the arguments, or an Error whose message
// becomes the rejection text); a missing answer rejects as the shell does for an unknown command.
export function fakeBridge(answers = {}, { inside = true } = {}) {
  const calls = [];
  const listeners = [];
  const bridge = {
    calls,
    listeners,
    inside,
    isInsideShell: () => bridge.inside,
    async invoke(name, args = {}) {
      calls.push([name, args]);
      if (!bridge.inside) throw '桌面桥接未连接';
      let answer = answers[name];
      if (typeof answer === 'function') answer = await answer(args);
      if (answer instanceof Error) throw answer.message;
      if (answer === undefined) throw `command ${name} not found`;
      return answer;
    },
    async listen(event, handler) {
      calls.push(['listen', { event }]);
      if (answers.listen instanceof Error) throw answers.listen.message;
      const entry = { event, handler, active: true };
      listeners.push(entry);
      return async () => {
        entry.active = false;
      };
    },
    emit(event, payload) {
      for (const entry of listeners) if (entry.active && entry.event === event) entry.handler({ event, id: 1, payload });
    },
    async downloadAndInstall(handle, onMessage) {
      calls.push(['downloadAndInstall', { rid: handle.rid }]);
      const script = answers.downloadAndInstall;
      if (typeof script === 'function') return script(onMessage);
      throw 'no updater in this test';
    },
  };
  return bridge;
}

export function makeCtx({ bridge = fakeBridge(), clock = new FakeClock(), state: overrides = {} } = {}) {
  const state = createPageState(previewData);
  Object.assign(state, overrides);
  const opened = [];
  const ctx = {
    state,
    holders: createHolders(),
    bridge,
    clock,
    settings: { photoshopDownloadUrl: globalThis.__CASTWELL_PHOTOSHOP_DOWNLOAD_URL__ },
    renders: 0,
    opened,
    render() {
      ctx.renders += 1;
    },
    openWindow(url) {
      opened.push(url);
    },
  };
  return ctx;
}

// A catalog item with every field, plug-in for Photoshop by default.
export function item(overrides = {}) {
  return {
    id: 'item',
    name: '条目',
    kind: 'plugin',
    format: 'zip_directory',
    host: 'photoshop',
    delivery: 'direct',
    version: '1.0.0',
    min_photoshop_year: null,
    max_photoshop_year: null,
    min_sketchup_year: null,
    max_sketchup_year: null,
    min_3dsmax_year: null,
    max_3dsmax_year: null,
    download_url: 'https://downloads.vorn.example/item.zip',
    sha256: 'a'.repeat(64),
    size_bytes: 2048,
    install_name: 'item',
    external_url: null,
    legacy_install_name: null,
    coming_soon: false,
    description: null,
    preview_url: null,
    latest_manifest_url: null,
    latest_release: null,
    ...overrides,
  };
}

export function release(overrides = {}) {
  return {
    manifest_url: 'https://downloads.vorn.example/installer.json',
    version: '2.0.0',
    download_url: 'https://downloads.vorn.example/item-2.zip',
    preview_url: null,
    sha256: 'b'.repeat(64),
    size_bytes: 4096,
    ...overrides,
  };
}

export const install = (year, extra = {}) => ({ year, path: `/host/${year}`, executable: `/host/${year}/x.exe`, ...extra });

// A state with the given hosts (lists of years) and nothing else detected.
export function hosts({ ps = [], su = [], max = [], platform = 'windows' } = {}) {
  return {
    installations: ps.map((y) => install(y, { plugins_path: `/ps/${y}/Plug-ins` })),
    sketchupInstallations: su.map((y) => install(y, { plugins_path: `/su/${y}/Plugins` })),
    threeDsMaxInstallations: max.map((y) => install(y, { scripts_path: `/max/${y}/scripts` })),
    platform,
  };
}

export function stateWith(overrides = {}) {
  const state = createPageState(previewData);
  return Object.assign(state, overrides);
}

// Lets every promise callback that is already due run.
export const settle = () => new Promise((resolve) => setImmediate(resolve));
