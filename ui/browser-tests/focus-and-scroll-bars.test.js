// The built page in chromium: the thin styled scroll bars of every scrolling region.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  bootstrapPayload, catalogItem, emptyWorkspace, openPage, pixelsOf, screenshot, useBrowser,
} from './support.js';

const session = useBrowser();

const nativeAnswers = {
  'shell:app|version': '0.1.6',
  bootstrap: bootstrapPayload({ items: Array.from({ length: 40 }, (_, i) => catalogItem(`item-${i}`)) }),
  workspace_state: emptyWorkspace,
  'shell:updater|check': null,
};

async function nativePage(viewport) {
  const page = await openPage(session.browser, session.url, { answers: nativeAnswers, viewport });
  await page.locator('.toast', { hasText: '检测完成' }).waitFor();
  return page;
}

// The rows of a vertical scroll bar that its thumb covers: the bar's middle column, rows clearly brighter than the
// track (the bar's most common shade).
async function thumbRows(page, element) {
  const box = await element.boundingBox();
  const bar = await element.evaluate((el) => el.offsetWidth - el.clientWidth);
  const png = await page.screenshot({ clip: { x: box.x + box.width - bar, y: box.y, width: bar, height: box.height } });
  const pixels = await pixelsOf(page, png);
  const x = Math.floor(pixels.width / 2);
  const shades = Array.from({ length: pixels.height }, (_, y) => pixels.at(x, y).slice(0, 3).reduce((a, b) => a + b, 0));
  const track = [...shades].sort((a, b) => a - b)[Math.floor(shades.length / 2)];
  const covered = shades.map((shade, y) => (shade > track + 45 ? y : -1)).filter((y) => y >= 0);
  return { first: covered[0], last: covered.at(-1), height: pixels.height };
}

test('the scroll bars are the thin styled ones: 8px wide and high, a thumb that runs the whole track', async () => {
  const page = await nativePage({ width: 1440, height: 700 });
  const main = page.locator('#main-content');
  assert.equal(await main.evaluate((el) => el.scrollHeight > el.clientHeight), true);
  assert.equal(await main.evaluate((el) => el.offsetWidth - el.clientWidth), 8);

  // No arrow buttons: at either end of the list the thumb reaches the end of the track, short only of its inset.
  const top = await thumbRows(page, main);
  assert.ok(top.first <= 3, `thumb starts at ${top.first}`);
  await main.evaluate((el) => { el.scrollTop = el.scrollHeight; });
  await page.waitForFunction(() => {
    const el = document.querySelector('#main-content');
    return el.scrollTop + el.clientHeight >= el.scrollHeight - 1;
  });
  const bottom = await thumbRows(page, main);
  assert.ok(bottom.last >= bottom.height - 4, `thumb ends at ${bottom.last} of ${bottom.height}`);
  await screenshot(page, 'scroll-bar-1440');
  await page.close();

  // The filters of a narrow window scroll sideways under a bar 8px high.
  const narrow = await nativePage({ width: 360, height: 700 });
  const filters = narrow.locator('.filter-group');
  assert.equal(await filters.evaluate((el) => el.scrollWidth > el.clientWidth), true);
  assert.equal(await filters.evaluate((el) => el.offsetHeight - el.clientHeight), 8);
  await narrow.close();
});
