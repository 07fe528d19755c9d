// What the user sees of the page across a rebuild: the scroll positions of the kept scrolling containers, and the
// focus and the caret, read before the page changes and given back to the successors of those elements after it.

// Scrolling containers whose position survives a rebuild of the same view, by selector; a view that the user opens
// starts with each of them at its top.
const KEPT_SCROLLS = ['#main-content', '.inspector', '.filter-group'];
// Attributes that name a control well enough to find its successor after a rebuild.
const IDENTITY_ATTRIBUTES = ['data-action', 'data-item-id', 'data-nav', 'data-filter', 'data-select'];

function identityOf(element) {
  if (element.id) return `#${CSS.escape(element.id)}`;
  const parts = IDENTITY_ATTRIBUTES.filter((name) => element.hasAttribute(name)).map(
    (name) => `[${name}="${CSS.escape(element.getAttribute(name))}"]`,
  );
  return parts.length ? element.tagName.toLowerCase() + parts.join('') : null;
}

export function createViewportKeeper({ root, win }) {
  // Set while a rebuild gives the focus back to the successor of the focused control.
  let restoringFocus = false;

  return {
    get restoringFocus() {
      return restoringFocus;
    },

    // Where each kept scrolling container is now, read before the page changes (while the layout is that of the
    // last frame, which costs nothing to ask), and which control has the focus, with its caret. `opened`: the
    // rebuild opens another view.
    keep(opened) {
      const before = KEPT_SCROLLS.map((selector) => {
        const element = root.querySelector(selector);
        return element ? [selector, element, element.scrollTop, element.scrollLeft] : null;
      }).filter(Boolean);
      const scrolls = opened
        ? KEPT_SCROLLS.map((selector) => [selector, 0, 0])
        : before.map(([selector, , top, left]) => [selector, top, left]);
      // The containers known to be at their top and left: a change of content cannot move them from there, so a
      // view opened leaves them alone instead of asking for its new layout at once (the frame lays it out anyway).
      const atStart = new Set(
        before.filter(([, , top, left]) => top === 0 && left === 0).map(([, element]) => element),
      );
      const active = root.contains(win.document.activeElement) ? win.document.activeElement : null;
      const focus = active ? identityOf(active) : null;
      const caret =
        active && typeof active.selectionStart === 'number'
          ? [active.selectionStart, active.selectionEnd, active.selectionDirection]
          : null;
      return { scrolls, atStart, active, focus, caret };
    },

    // The scroll positions kept, and the focus and caret on the successor of the control that had them.
    restore({ scrolls, atStart, active, focus, caret }, opened) {
      for (const [selector, top, left] of scrolls) {
        const element = root.querySelector(selector);
        if (opened && atStart.has(element)) continue;
        if (element && (element.scrollTop !== top || element.scrollLeft !== left)) {
          element.scrollTop = top;
          element.scrollLeft = left;
        }
      }
      if (!focus || win.document.activeElement === active) return;
      const successor = root.querySelector(focus);
      if (!successor || successor.disabled) return;
      restoringFocus = true;
      try {
        successor.focus({ preventScroll: true });
      } finally {
        restoringFocus = false;
      }
      if (caret && typeof successor.setSelectionRange === 'function') {
        const length = successor.value.length;
        successor.setSelectionRange(Math.min(caret[0], length), Math.min(caret[1], length), caret[2] ?? 'none');
      }
    },
  };
}
