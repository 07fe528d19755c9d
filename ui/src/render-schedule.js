// When the page renders: a change asks for a render (`request`), which runs at the next animation frame however many
// changes asked for one meanwhile; the user's own input has the pending render run at once (`flush`). No render
// runs while an input method composes in the search box: one asked for meanwhile is held back until the composition
// ends, so that the box under the composition is never rebuilt. `render` is told whether it runs in an animation
// frame (a change the page was told of) or at once (the user's input, the start, a rebuild).
export function createRenderSchedule({ win, render }) {
  let framePending = false;
  let frameId = 0;
  let composing = false;
  let held = false;

  // Renders now, unless a composition holds renders back.
  function perform(inFrame = false) {
    if (composing) {
      held = true;
      return;
    }
    render(inFrame);
  }

  return {
    perform: () => perform(),
    request() {
      if (composing) {
        held = true;
        return;
      }
      if (framePending) return;
      framePending = true;
      frameId = win.requestAnimationFrame(() => {
        framePending = false;
        perform(true);
      });
    },
    flush() {
      if (!framePending) return;
      win.cancelAnimationFrame(frameId);
      framePending = false;
      perform();
    },
    get composing() {
      return composing;
    },
    compositionStarted() {
      composing = true;
    },
    // Lets renders run again; tells whether one was held back meanwhile.
    compositionEnded() {
      const wasHeld = held;
      composing = false;
      held = false;
      return wasHeld;
    },
  };
}
