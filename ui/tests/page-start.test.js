// The built page's script, run against a stand-in document: what it shows with and without the native bridge, and
// that it stops when the mount element is missing. CASTWELL_PAGE_DIR names the page's build output (the native
// build passes it); without it the tests read ui/dist.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

const pageDir = process.env.CASTWELL_PAGE_DIR ?? new URL('../dist', import.meta.url).pathname;
const html = readFileSync(path.join(pageDir, 'index.html'), 'utf8');
const scriptPath = html.match(/<script type="module" crossorigin src="([^"]+)"><\/script>/)[1];
const script = readFileSync(path.join(pageDir, scriptPath), 'utf8');

// Runs the script once; `bridge` becomes window.__CASTWELL__. Resolves with the mount element after the start-up
// calls have settled.
async function runPage({ mount = true, bridge } = {}) {
  const root = { innerHTML: '' };
  const window = {};
  if (bridge) window.__CASTWELL__ = bridge;
  const context = vm.createContext({
    window,
    document: { getElementById: (id) => (mount && id === 'app' ? root : null) },
    console,
  });
  vm.runInContext(script, context, { filename: scriptPath });
  await new Promise((resolve) => setTimeout(resolve, 20));
  return root;
}

function fakeBridge(answers) {
  const calls = [];
  return {
    calls,
    invoke(name, args) {
      calls.push(name);
      const answer = answers[name];
      if (answer instanceof Error) return Promise.reject(answer.message);
      return answer === undefined ? Promise.reject(`command ${name} not found`) : Promise.resolve(answer);
    },
  };
}

test('the document is the page frame', () => {
  assert.match(html, /<html lang="zh-CN">/);
  assert.match(html, /<meta name="color-scheme" content="dark" \/>/);
  assert.match(html, /<meta name="theme-color" content="#080a0f" \/>/);
  assert.match(html, /<title>VornAI管理器<\/title>/);
  assert.match(html, /<link rel="stylesheet" crossorigin href="\/assets\/index-[\w-]{8}\.css">/);
  assert.match(scriptPath, /^\/assets\/index-[\w-]{8}\.js$/);
  assert.equal(html.match(/<div id="app"><\/div>/g).length, 1);
});

test('without a mount element the script stops with "App root not found"', async () => {
  assert.throws(() => vm.runInContext(script, vm.createContext({ window: {}, document: { getElementById: () => null } })),
    /App root not found/);
});

test('inside the shell it shows the version the shell reports and the health answer', async () => {
  const bridge = fakeBridge({ 'shell:app|version': '0.1.6', health: 'ok' });
  const root = await runPage({ bridge });
  assert.deepEqual(bridge.calls, ['shell:app|version', 'health']);
  assert.match(root.innerHTML, /<span id="app-version">0\.1\.6<\/span>/);
  assert.match(root.innerHTML, /后端状态：ok/);
});

test('a failing health call shows its text, escaped; the version placeholder stays when the shell cannot tell', async () => {
  const bridge = fakeBridge({ health: new Error('<b>down</b> & out') });
  const root = await runPage({ bridge });
  assert.match(root.innerHTML, /<span id="app-version">0\.1\.1<\/span>/);
  assert.match(root.innerHTML, /后端无响应：&lt;b&gt;down&lt;\/b&gt; &amp; out/);
});

test('outside the shell it runs in preview mode with the placeholder version', async () => {
  const root = await runPage();
  assert.match(root.innerHTML, /预览数据 · 桌面桥接未连接/);
  assert.match(root.innerHTML, /<span id="app-version">0\.1\.1<\/span>/);
});
