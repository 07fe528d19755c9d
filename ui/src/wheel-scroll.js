// The wheel over the main area, where the web engine paints the page on the CPU. There the engine's own animated
// wheel scroll first moves the content one frame after the frame that took the wheel event, and a frame of the
// discover grid costs most of a frame's time to paint, so a notch reached the screen some three frames late. Here
// the page glides the main area itself: the notch's first part moves in the frame right after the wheel event, the
// rest eases out over the next frames (an exponential approach, as fast at its start as at any point after), and
// further notches add to where the glide is going. The distance is the engine's own for the event (its deltaY), so
// a notch goes as far as before.
//
// The engine keeps every other scroll: a zoom (Ctrl) or sideways wheel, a wheel over a scrolling box inside the
// main area that can still move that way, one that the main area cannot follow (at its end), the keyboard, the
// scroll bar. A scroll that someone else makes during a glide (the scroll bar, the keyboard, a view put back) ends
// the glide where that scroll left it.

// The glide's time constant: after it, about a third of the way is left; the last pixel comes after some 150 ms.
const GLIDE_MS = 40;
// The frame the first step is worth: the engine's display runs at 60 frames a second.
const FRAME_MS = 1000 / 60;
// How far the main area may stand from where the glide put it before the glide counts as overtaken by another
// scroll (the engine rounds a position to whole device pixels).
const OVERTAKEN_PX = 2;

// The part of the way left that is still left `ms` later.
function glideLeft(left, ms) {
  return left * Math.exp(-ms / GLIDE_MS);
}

// The pixels a wheel event asks for, from its delta and mode (pixels, lines, pages).
function wheelPixels(event, { lineHeight, pageHeight }) {
  if (event.deltaMode === 1) return event.deltaY * lineHeight;
  if (event.deltaMode === 2) return event.deltaY * pageHeight;
  return event.deltaY;
}

// Whether an element between the wheel's target and the main area can itself scroll by `dy`: the engine gives such
// a wheel to the inner box first.
function innerScrollerTakes(win, target, area, dy) {
  for (let el = target; el && el !== area; el = el.parentElement) {
    if (el.scrollHeight <= el.clientHeight) continue;
    const overflow = win.getComputedStyle(el).overflowY;
    if (overflow !== 'auto' && overflow !== 'scroll') continue;
    if (dy < 0 ? el.scrollTop > 0 : el.scrollTop + el.clientHeight < el.scrollHeight) return true;
  }
  return false;
}

export function glideWheelScrolls({ root, win, selector = '#main-content', lineHeight = 40 }) {
  const reducedMotion = win.matchMedia?.('(prefers-reduced-motion: reduce)');
  let area = null;
  let target = 0;
  let position = 0;
  let lastStep = 0;
  let frame = 0;

  function furthest(el) {
    return Math.max(0, el.scrollHeight - el.clientHeight);
  }

  // Whether `el` stands where the glide last put it: no other scroll has moved it since.
  function onCourse(el) {
    return Math.abs(el.scrollTop - position) <= OVERTAKEN_PX;
  }

  function stop() {
    if (frame) win.cancelAnimationFrame(frame);
    frame = 0;
    area = null;
  }

  function place(next) {
    position = next;
    area.scrollTop = next;
  }

  function step() {
    frame = 0;
    if (!area || !area.isConnected || !onCourse(area)) {
      area = null;
      return;
    }
    const now = win.performance.now();
    target = Math.min(target, furthest(area));
    const left = glideLeft(target - position, now - lastStep);
    lastStep = now;
    if (Math.abs(left) < 0.5) {
      place(target);
      area = null;
      return;
    }
    place(target - left);
    frame = win.requestAnimationFrame(step);
  }

  root.addEventListener('wheel', (event) => {
    if (event.defaultPrevented || event.ctrlKey || event.metaKey || event.shiftKey) return;
    if (Math.abs(event.deltaX) > Math.abs(event.deltaY) || event.deltaY === 0) return;
    const element = event.target instanceof win.Element ? event.target : null;
    const main = element?.closest(selector);
    if (!main || !root.contains(main)) return;
    const dy = wheelPixels(event, { lineHeight, pageHeight: main.clientHeight });
    if (innerScrollerTakes(win, element, main, dy)) return;
    // A glide still under way goes on from where it is; else from where the area stands.
    const gliding = area === main && frame !== 0 && onCourse(main);
    const from = gliding ? target : main.scrollTop;
    const to = Math.max(0, Math.min(furthest(main), from + dy));
    if (to === from) {
      // At the end: the engine has nothing to do either, but must not start a scroll of its own under the glide.
      if (gliding) event.preventDefault();
      return;
    }
    event.preventDefault();
    if (!gliding) {
      stop();
      area = main;
      position = main.scrollTop;
    }
    target = to;
    if (reducedMotion?.matches) {
      place(target);
      stop();
      return;
    }
    // The first step goes now, as a frame's worth of the glide, so that the next frame already shows it.
    place(target - glideLeft(target - position, FRAME_MS));
    lastStep = win.performance.now();
    if (!frame) frame = win.requestAnimationFrame(step);
  }, { passive: false });
}
