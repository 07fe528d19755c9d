// The parts that several views show: a badge, the mark beside an item's name and the top bar's update bell.
import { html } from '../html.js';
import { icon } from './icons.js';

export function renderBadge({ label, tone }) {
  return html`<span class="badge badge-${tone}">${label}</span>`;
}

// The mark beside a name repeats what the name says and is hidden from assistive technology; the card art's
// fallback mark stands for a missing image and is left to its holder, which hides it while the image is shown.
export function itemMark(kind, size = '', { decorative = true } = {}) {
  const cls = kind === 'plugin' ? 'plugin' : 'asset';
  const text = kind === 'plugin' ? 'PL' : 'AS';
  const classes = `item-mark ${cls}${size ? ` ${size}` : ''}`;
  return decorative
    ? html`<span class="${classes}" aria-hidden="true">${text}</span>`
    : html`<span class="${classes}">${text}</span>`;
}

export function renderUpdateBell(state) {
  const available = state.appUpdate.status === 'available';
  const label = available ? `发现客户端 v${state.appUpdate.version}` : '检查客户端更新';
  return html`<button type="button" class="icon-button update-bell${available ? ' has-update' : ''}" data-action="open-app-update"
      title="${label}" aria-label="${available ? '发现客户端更新' : '检查客户端更新'}">${icon('bell', 17)}${
        available ? html`<span class="notification-dot" aria-hidden="true"></span>` : ''
      }</button>`;
}
