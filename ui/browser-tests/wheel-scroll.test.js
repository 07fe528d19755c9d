// The built page in chromium, told that the engine paints it on the CPU: the page glides the main area with the
// wheel itself (wheel-scroll.js). A notch is on the page in the frame after it and comes to rest as far as the
// wheel asked, also past the end of the cards built while the list grows; the wheels the engine keeps are left to
// it; a key or another scroll during a glide wins; without the shell's word the engine scrolls as ever.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { bootstrapPayload, catalogItem, emptyWorkspace, openPage, useBrowser } from './support.js';

const session = useBrowser();

const answers = {
  'shell:app|version': '0.1.6',
  bootstrap: bootstrapPayload({
    items: Array.from({ length: 120 }, (_, i) => catalogItem(`item-${i}`, { host: 'sketchup' })),
    installations: [{ year: 2025, path: '/ps', executable: '/ps/Photoshop.exe', plugins_path: '/ps/Plug-ins' }],
  }),
  workspace_state: emptyWorkspace,
  'shell:updater|check': null,
};

async function openGrid(cpuPaint) {
  const page = await openPage(session.browser, session.url, { answers, cpuPaint, realTimers: true });
  await page.locator('.toast', { hasText: '检测完成' }).waitFor();
  const box = await page.locator('#main-content').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  // Per animation frame, the main area's position; per wheel event, whether the page took it and the frame it
  // came in.
  await page.evaluate(() => {
    const area = document.querySelector('#main-content');
    const seen = window.__seen = { tops: [], wheels: [] };
    const tick = () => {
      seen.tops.push(area.scrollTop);
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    window.addEventListener('wheel', (e) => seen.wheels.push({ frame: seen.tops.length, taken: e.defaultPrevented }));
  });
  return page;
}

const restsAt = (page, top) => page.waitForFunction((t) => {
  const tops = window.__seen.tops;
  return tops.length > 3 && tops.slice(-3).every((v) => v === t);
}, top);

test('painted on the CPU, a notch moves the main area in the next frame and glides to rest a notch further; notches '
  + 'in a row add up, and the way back ends at the top', async () => {
  const page = await openGrid(true);
  await page.mouse.wheel(0, 100);
  await restsAt(page, 100);
  let seen = await page.evaluate(() => window.__seen);
  assert.deepEqual(seen.wheels.map((w) => w.taken), [true]);
  const after = seen.tops.slice(seen.wheels[0].frame);
  assert.ok(after[0] > 0 && after[0] < 100, `the first frame after the notch: ${after[0]}`);
  assert.ok(after.every((top, i) => i === 0 || top >= after[i - 1]), `a glide, never back: ${after}`);
  assert.ok(after.some((top) => top > after[0] && top < 100), `eased over frames: ${after}`);

  for (let k = 0; k < 3; k += 1) await page.mouse.wheel(0, 100);
  await restsAt(page, 400);
  for (let k = 0; k < 6; k += 1) await page.mouse.wheel(0, -100);
  await restsAt(page, 0);
  seen = await page.evaluate(() => window.__seen);
  // Every notch that moved the area was the page's (the two past the top are the engine's once the glide is over).
  assert.ok(seen.wheels.slice(0, 8).every((w) => w.taken), JSON.stringify(seen.wheels));
  assert.deepEqual(page.errors, []);
  await page.close();
});

// Run in the page: a wheel event of `init` on the element `on` names, and what came of it once the glide is done.
async function wheelOn(page, on, init) {
  return page.evaluate(async ([selector, options]) => {
    const area = document.querySelector('#main-content');
    const target = document.querySelector(selector);
    const before = area.scrollTop;
    const event = new WheelEvent('wheel', { bubbles: true, cancelable: true, ...options });
    target.dispatchEvent(event);
    let still = 0;
    let last = area.scrollTop;
    while (still < 3) {
      await new Promise(requestAnimationFrame);
      still = area.scrollTop === last ? still + 1 : 0;
      last = area.scrollTop;
    }
    return { taken: event.defaultPrevented, moved: area.scrollTop - before };
  }, [on, init]);
}

test('the wheels the engine keeps: a zoom, a sideways wheel, one past the end, one that a box inside can still '
  + 'follow; lines and pages are the main area\'s own', async () => {
  const page = await openGrid(true);
  // A box inside the grid that scrolls on its own, 40px of its 240px on view, at its top.
  await page.evaluate(() => {
    const inner = document.createElement('div');
    inner.id = 'inner-scroller';
    inner.style.cssText = 'height: 40px; overflow-y: auto';
    inner.innerHTML = '<div style="height: 240px"></div>';
    document.querySelector('.catalog-grid').before(inner);
  });
  const cases = [
    ['a zoom', '.catalog-grid', { deltaY: 100, ctrlKey: true }, { taken: false, moved: 0 }],
    ['sideways', '.catalog-grid', { deltaX: 100, deltaY: 10 }, { taken: false, moved: 0 }],
    ['up at the top', '.catalog-grid', { deltaY: -100 }, { taken: false, moved: 0 }],
    ['over a box that can follow', '#inner-scroller', { deltaY: 100 }, { taken: false, moved: 0 }],
    ['three lines', '.catalog-grid', { deltaY: 3, deltaMode: 1 }, { taken: true, moved: 120 }],
    ['back a line', '.catalog-grid', { deltaY: -1, deltaMode: 1 }, { taken: true, moved: -40 }],
  ];
  for (const [name, on, init, expected] of cases) {
    assert.deepEqual(await wheelOn(page, on, init), expected, name);
  }
  // The inner box at its end: the main area follows.
  await page.evaluate(() => { document.querySelector('#inner-scroller').scrollTop = 200; });
  assert.deepEqual(await wheelOn(page, '#inner-scroller', { deltaY: 100 }), { taken: true, moved: 100 });
  // A page is the main area's height.
  const height = await page.locator('#main-content').evaluate((el) => el.clientHeight);
  assert.deepEqual(await wheelOn(page, '.catalog-grid', { deltaY: 1, deltaMode: 2 }), { taken: true, moved: height });
  await page.close();
});

test('a burst of notches that outruns the growth of the card list goes as far as its notches', async () => {
  const page = await openGrid(true);
  // Only the first page of cards is built: forty notches lead far past its end.
  const room = await page.locator('#main-content').evaluate((el) => el.scrollHeight - el.clientHeight);
  assert.ok(room < 4000, `room before the burst: ${room}`);
  // All of them at once, before a frame could grow the list: as a loaded machine delivers a burst.
  await page.evaluate(() => {
    const grid = document.querySelector('.catalog-grid');
    for (let k = 0; k < 40; k += 1) {
      grid.dispatchEvent(new WheelEvent('wheel', { bubbles: true, cancelable: true, deltaY: 100 }));
    }
  });
  await restsAt(page, 4000);
  const seen = await page.evaluate(() => window.__seen);
  assert.equal(seen.wheels.length, 40);
  assert.ok(seen.wheels.every((w) => w.taken), JSON.stringify(seen.wheels));
  await page.close();
});

test('a key or a scroll by another hand during a glide wins at once, and a wheel meanwhile is the engine\'s',
  async () => {
    const page = await openGrid(true);
    const area = page.locator('#main-content');
    await page.locator('#main-content .section-heading').first().click();
    // A glide under way; the page's own scroll (a view put back, say) stands, the glide does not take it back.
    await page.mouse.wheel(0, 100);
    await page.mouse.wheel(0, 100);
    await area.evaluate((el) => { el.scrollTop = 1000; });
    await restsAt(page, 1000);
    // Home during a glide down: the key's scroll goes to the top.
    await page.mouse.wheel(0, 100);
    await page.mouse.wheel(0, 100);
    await page.keyboard.press('Home');
    await restsAt(page, 0);
    // A notch right after a key is added to the engine's scroll, not glided over it.
    await page.keyboard.press('PageDown');
    await page.mouse.wheel(0, 100);
    const seen = await page.evaluate(() => window.__seen);
    assert.equal(seen.wheels.at(-1).taken, false, JSON.stringify(seen.wheels));
    // Once the area has stood still the wheel is the glide's again.
    const still = await (await page.waitForFunction(() => {
      const tops = window.__seen.tops;
      return tops.length > 10 && tops.slice(-10).every((v) => v === tops.at(-1)) && tops.at(-1);
    })).jsonValue();
    assert.ok(still > 100, `after PageDown and a notch: ${still}`);
    await page.mouse.wheel(0, 100);
    await restsAt(page, still + 100);
    assert.equal((await page.evaluate(() => window.__seen)).wheels.at(-1).taken, true);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

test('without the shell\'s word that it paints on the CPU the engine scrolls the main area itself', async () => {
  const page = await openGrid(false);
  assert.deepEqual(await wheelOn(page, '.catalog-grid', { deltaY: 100 }), { taken: false, moved: 0 });
  await page.close();
});
