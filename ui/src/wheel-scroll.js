// The wheel over the main area, where the web engine paints the page on the CPU. There a frame of the discover grid
// costs most of a frame's time to paint, and the engine's own animated wheel scroll first moves the content a frame
// after the frame that took the wheel event, so its notch reaches the screen some three frames late. The page glides
// the main area itself: the notch's first part moves in the frame right after the wheel event, the rest eases out
// over the next frames (an exponential approach, as fast at its start as at any point after), and further notches
// add to where the glide is going. Each notch goes as far as the event's own delta, which is the engine's distance.
//
// The engine keeps every other scroll: a zoom (Ctrl) or sideways wheel, a wheel over a scrolling box inside the
// main area that can still move that way, one that the main area cannot follow (at its end), the keyboard, the
// scroll bar, and the page's own scrolls. Any of those that moves the main area, or a key that may scroll it, ends
// a glide where it stands at once, and the glide keeps its hands off the area until the area has stood still for a
// few frames: a wheel meanwhile is left to the engine, which adds it to its own scroll. Writing the area's position
// in the middle of the engine's animated scroll would end that scroll, and its first frames may move the area by
// less than a pixel, so the key itself is the sign, not the position.
//
// The end of the cards built is no end of the way: a long card list grows as the view nears its end, and a burst of
// notches can outrun the growth, the more so on a loaded machine whose frames come late. The glide goes on towards
// the sum of its notches and waits at the end of what is built for a few frames; it stops there only when the area
// does not grow.

// The glide's time constant: after it, about a third of the way is left; the last pixel comes after some 150 ms.
const GLIDE_MS = 40;
// The frame the first step is worth: the engine's display runs at 60 frames a second.
const FRAME_MS = 1000 / 60;
// How far the main area may stand from where the glide put it before the glide counts as overtaken by another
// scroll (the engine rounds a position to whole device pixels).
const OVERTAKEN_PX = 2;
// Frames in a row that the area must stand still before a glide may start after another scroll moved it: the
// engine's animated scrolls move the content within a frame or two of their start.
const STILL_FRAMES = 4;
// Frames in a row that a glide going past the end of the area waits there for the area to grow.
const END_WAIT_FRAMES = 6;
// The keys with which the engine scrolls the focused element's scrolling box.
const SCROLL_KEYS = new Set(['PageUp', 'PageDown', 'Home', 'End', 'ArrowUp', 'ArrowDown', ' ', 'Spacebar']);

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

// Whether the engine may scroll with the key: one of its scrolling keys, that the page did not take, pressed where
// it does not edit text (nor, for the space bar, press a control).
function mayScrollWithKey(win, event) {
  if (event.defaultPrevented || !SCROLL_KEYS.has(event.key)) return false;
  const target = event.target instanceof win.Element ? event.target : null;
  if (target === null) return true;
  if (target.isContentEditable || target.closest('input, textarea, select')) return false;
  return !(event.key === ' ' || event.key === 'Spacebar') || target.closest('button, a[href], summary') === null;
}

export function glideWheelScrolls({ root, win, selector = '#main-content', lineHeight = 40 }) {
  const reducedMotion = win.matchMedia?.('(prefers-reduced-motion: reduce)');
  // The glide: the area it moves (none when no glide runs), where it is going (which may lie past the end of what
  // is built), where it last put the area, when, and its next frame.
  let area = null;
  let target = 0;
  let position = 0;
  let lastStep = 0;
  let frame = 0;
  let atEnd = { frames: 0, furthest: 0 };
  // Another scroll of the main area: the area it moves, until it has stood still for STILL_FRAMES frames.
  let other = null;
  let otherTop = 0;
  let stillFrames = 0;
  let otherFrame = 0;

  function furthest(el) {
    return Math.max(0, el.scrollHeight - el.clientHeight);
  }

  // Whether `el` stands where the glide last put it (or at its end, when it shrank under that place): no other
  // scroll has moved it since.
  function onCourse(el) {
    return Math.abs(el.scrollTop - Math.min(position, furthest(el))) <= OVERTAKEN_PX;
  }

  function stop() {
    if (frame) win.cancelAnimationFrame(frame);
    frame = 0;
    area = null;
  }

  function place(next) {
    position = Math.min(next, furthest(area));
    area.scrollTop = position;
  }

  function watchStill() {
    otherFrame = 0;
    if (other === null || !other.isConnected) {
      other = null;
      return;
    }
    const top = other.scrollTop;
    if (top !== otherTop) {
      otherTop = top;
      stillFrames = 0;
    } else if (++stillFrames >= STILL_FRAMES) {
      // The area is the glide's again, from where the other scroll left it.
      position = top;
      other = null;
      return;
    }
    otherFrame = win.requestAnimationFrame(watchStill);
  }

  // Another scroll moves `el`, or may start to: a glide ends where the area stands, and none starts until the area
  // has stood still.
  function yieldTo(el) {
    stop();
    other = el;
    otherTop = el.scrollTop;
    stillFrames = 0;
    if (!otherFrame) otherFrame = win.requestAnimationFrame(watchStill);
  }

  function step() {
    frame = 0;
    if (!area || !area.isConnected) {
      area = null;
      return;
    }
    if (!onCourse(area)) {
      yieldTo(area);
      return;
    }
    const now = win.performance.now();
    const left = glideLeft(target - position, now - lastStep);
    lastStep = now;
    if (Math.abs(left) < 0.5) {
      place(target);
      area = null;
      return;
    }
    const end = furthest(area);
    if (target - left > end) {
      // Past the end of what is built: wait there for the area to grow, else end there.
      atEnd = { frames: position >= end && end <= atEnd.furthest ? atEnd.frames + 1 : 0, furthest: end };
      if (atEnd.frames >= END_WAIT_FRAMES) {
        place(end);
        area = null;
        return;
      }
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
    if (other === main) {
      // Another scroll is under way: the engine adds this notch to it.
      stillFrames = 0;
      return;
    }
    const dy = wheelPixels(event, { lineHeight, pageHeight: main.clientHeight });
    if (innerScrollerTakes(win, element, main, dy)) return;
    // A glide still under way goes on from where it is going; one turned back, from no further than the end.
    const gliding = area === main && frame !== 0 && onCourse(main);
    const end = furthest(main);
    let from = main.scrollTop;
    if (gliding) from = Math.sign(dy) === Math.sign(target - position) ? target : Math.min(target, end);
    const to = Math.max(0, from + dy);
    if (!gliding && (dy > 0 ? from >= end : from <= 0)) return;  // at its end: the engine's, which does nothing
    event.preventDefault();
    if (to === from) return;  // a glide under way already goes to the top
    if (!gliding) {
      stop();
      area = main;
      position = main.scrollTop;
      atEnd = { frames: 0, furthest: end };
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

  // A scroll of the main area that the glide did not make: the scroll bar's, the keyboard's, the engine's with a
  // wheel left to it, the page's own.
  root.addEventListener('scroll', (event) => {
    const el = event.target;
    if (!(el instanceof win.Element) || !el.matches(selector) || el === other) return;
    if (Math.abs(el.scrollTop - Math.min(position, furthest(el))) > OVERTAKEN_PX) yieldTo(el);
  }, { capture: true, passive: true });

  // A key with which the engine may scroll: it wins over a glide at once, whatever its first frame moves. The
  // listener is the window's, after the page's own, which may take the key.
  win.addEventListener('keydown', (event) => {
    if (!mayScrollWithKey(win, event)) return;
    const main = area ?? root.querySelector(selector);
    if (main) yieldTo(main);
  });

  // A press on the main area itself (not on its content) is on its scroll bar: the drag that may follow wins.
  root.addEventListener('pointerdown', (event) => {
    if (event.target instanceof win.Element && event.target.matches(selector)) yieldTo(event.target);
  }, { capture: true, passive: true });
}
