import './styles.css';
import { invokeCommand, isDesktop, readAppVersion } from './bridge.js';

// Shown until the shell answers with the program's own version.
const PLACEHOLDER_VERSION = '0.1.1';

const root = document.getElementById('app');
if (!root) {
  throw new Error('App root not found');
}

const state = {
  version: PLACEHOLDER_VERSION,
  health: isDesktop() ? 'checking' : 'preview',
  healthText: '',
};

function escapeHtml(text) {
  return String(text)
    .replaceAll('&', '&amp;')
    .replaceAll('<', '&lt;')
    .replaceAll('>', '&gt;')
    .replaceAll('"', '&quot;')
    .replaceAll("'", '&#039;');
}

function healthLine() {
  switch (state.health) {
    case 'checking':
      return '正在连接桌面后端…';
    case 'ok':
      return `后端状态：${escapeHtml(state.healthText)}`;
    case 'failed':
      return `后端无响应：${escapeHtml(state.healthText)}`;
    default:
      return '预览数据 · 桌面桥接未连接';
  }
}

function renderApp() {
  root.innerHTML = `
    <main class="app-shell">
      <header class="brand">
        <img class="brand-logo" src="/brand-logo.png" alt="" aria-hidden="true" width="48" height="48" />
        <div>
          <h1 class="brand-name">${escapeHtml(__CASTWELL_PRODUCT_NAME__)}</h1>
          <p class="brand-version">版本 <span id="app-version">${escapeHtml(state.version)}</span></p>
        </div>
      </header>
      <p id="health" class="health is-${state.health}" role="status">${healthLine()}</p>
    </main>`;
}

async function start() {
  renderApp();
  if (!isDesktop()) return;
  try {
    state.version = String(await readAppVersion());
  } catch {
    // The placeholder stays when the shell cannot tell its version.
  }
  renderApp();
  try {
    state.healthText = String(await invokeCommand('health'));
    state.health = 'ok';
  } catch (error) {
    state.healthText = String(error);
    state.health = 'failed';
  }
  renderApp();
}

start();
