// When the page renders: one render per animation frame, at once for the user's input, none during an input method
// composition.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRenderSchedule } from '../src/render-schedule.js';

// A window whose animation frames run only when the test says so.
function fakeWindow() {
  const frames = new Map();
  let next = 1;
  return {
    requestAnimationFrame(fn) {
      frames.set(next, fn);
      return next++;
    },
    cancelAnimationFrame(id) {
      frames.delete(id);
    },
    runFrame() {
      const due = [...frames.values()];
      frames.clear();
      for (const fn of due) fn();
    },
    get pendingFrames() {
      return frames.size;
    },
  };
}

function scheduled() {
  const win = fakeWindow();
  const log = { renders: 0, inFrame: [] };
  const schedule = createRenderSchedule({ win, render: (inFrame) => {
    log.renders += 1;
    log.inFrame.push(inFrame);
  } });
  return { win, log, schedule };
}

test('requests render once at the next frame; a flush renders the pending one at once and only that', () => {
  const cases = [
    // [steps, renders after them, frames still pending]
    [['request', 'request', 'request'], 0, 1],
    [['request', 'request', 'frame'], 1, 0],
    [['request', 'frame', 'request', 'frame'], 2, 0],
    [['request', 'flush', 'frame'], 1, 0],
    [['flush'], 0, 0],
    [['request', 'flush', 'flush'], 1, 0],
    [['perform', 'perform'], 2, 0],
  ];
  for (const [steps, renders, pending] of cases) {
    const { win, log, schedule } = scheduled();
    for (const step of steps) {
      if (step === 'frame') win.runFrame();
      else schedule[step]();
    }
    assert.deepEqual([log.renders, win.pendingFrames], [renders, pending], steps.join(' '));
  }
});

test('the render is told whether it runs in an animation frame or at once', () => {
  const cases = [
    [['request', 'frame'], [true]],
    [['request', 'flush'], [false]],
    [['perform', 'request', 'frame', 'perform'], [false, true, false]],
  ];
  for (const [steps, inFrame] of cases) {
    const { win, log, schedule } = scheduled();
    for (const step of steps) {
      if (step === 'frame') win.runFrame();
      else schedule[step]();
    }
    assert.deepEqual(log.inFrame, inFrame, steps.join(' '));
  }
});

test('a composition holds every render back and tells at its end whether one was asked for', () => {
  const idle = scheduled();
  idle.schedule.compositionStarted();
  assert.equal(idle.schedule.composing, true);
  assert.equal(idle.schedule.compositionEnded(), false);
  assert.equal(idle.schedule.composing, false);

  const { win, log, schedule } = scheduled();
  schedule.request();
  schedule.compositionStarted();
  win.runFrame(); // a frame asked for before the composition began
  schedule.request();
  schedule.perform();
  schedule.flush();
  assert.deepEqual([log.renders, win.pendingFrames], [0, 0]);
  assert.equal(schedule.compositionEnded(), true);
  assert.equal(schedule.compositionEnded(), false);
  schedule.request();
  win.runFrame();
  assert.equal(log.renders, 1);
});
