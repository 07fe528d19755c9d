// The user's input on the page: a click on a control, the search box's typing and input method compositions, the
// keyboard's focus and shortcuts. Each hands the change of the state to the actions (actions.js) and has the render
// it asks for run at once.
import { closeNav, handleControl, setQuery } from './actions.js';

export function listenToInput({ root, win, ctx, schedule, viewport, cards }) {
  function applyQuery(input) {
    setQuery(ctx, input.value);
    schedule.flush();
  }

  root.addEventListener('click', (event) => {
    const target = event.target instanceof win.Element ? event.target : null;
    const control = target?.closest('[data-nav],[data-filter],[data-select],[data-action]');
    if (!control || !root.contains(control) || control.disabled) return;
    handleControl(ctx, control);
    schedule.flush();
  });

  // A control that the keyboard focuses is brought whole into view, its focus ring included (the ring's reach is
  // the controls' scroll margin): the browser itself leaves a control that is mostly visible where it is, cut by
  // the edge of its scrolling container. A focus that a rebuild gives back keeps the scroll as it is.
  root.addEventListener('focusin', (event) => {
    const target = event.target;
    if (viewport.restoringFocus || !(target instanceof win.Element)) return;
    cards.focused(target);
    if (!target.matches(':focus-visible')) return;
    target.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  });

  root.addEventListener('input', (event) => {
    if (event.target.id !== 'catalog-search' || event.isComposing || schedule.composing) return;
    applyQuery(event.target);
  });
  root.addEventListener('compositionstart', (event) => {
    if (event.target.id === 'catalog-search') schedule.compositionStarted();
  });
  root.addEventListener('compositionend', (event) => {
    if (event.target.id !== 'catalog-search') return;
    schedule.compositionEnded();
    applyQuery(event.target);
  });
  // A composition that ends without its end event (the box lost the focus) must not hold renders back for good.
  root.addEventListener('focusout', (event) => {
    if (event.target.id === 'catalog-search' && schedule.composing && schedule.compositionEnded()) {
      applyQuery(event.target);
    }
  });

  win.addEventListener('keydown', (event) => {
    if ((event.ctrlKey || event.metaKey) && String(event.key).toLowerCase() === 'k') {
      event.preventDefault();
      root.querySelector('#catalog-search')?.focus();
    } else if (event.key === 'Escape') {
      if (closeNav(ctx)) schedule.flush();
    }
  });
}
