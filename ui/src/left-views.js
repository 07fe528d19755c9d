// The main region of each view the user left, by view, with the markup of the regions and parts it showed: going
// back to a view puts the same elements back, and only what changed meanwhile is parsed and built.
export function createLeftViews({ root }) {
  const left = new Map();

  return {
    // What the view showed when it was left: its element, the markup of its regions and parts (`texts`) and its
    // scrolling containers that were at their start; null when it was never left or has been opened since.
    of(view) {
      return left.get(view) ?? null;
    },

    // The view left (`shown`, whose regions' markup is `texts`) takes its main region off the page and keeps it; the
    // view opened gets its own back (`returning`), to stay as it is or to be brought in line with its new markup, or
    // is built afresh the first time. `atStart`: the scrolling containers at their start now (viewport.js), to
    // which those of the view opened are added.
    swap({ shown, texts, opened, returning, atStart }) {
      const live = root.querySelector('[data-region="main"]');
      if (live) {
        // Off the page its containers cannot scroll: those at their start when it left are there when it is back.
        const startsAt = [...atStart].filter((element) => live.contains(element));
        left.set(shown, { element: live, texts, atStart: startsAt });
        if (returning) live.replaceWith(returning.element);
        else live.remove();
      }
      for (const element of returning?.atStart ?? []) atStart.add(element);
      left.delete(opened);
    },

    clear() {
      left.clear();
    },
  };
}
