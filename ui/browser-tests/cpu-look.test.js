// The built page in chromium: told that the engine paints it on the CPU, the page draws the look of its blurs
// without them (styles.css, `paints-on-cpu`). Both looks, pictured view by view at the window's size and at its
// smallest, differ by a few levels of a colour channel at most, bar a few pixels at the edges of text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { examinePictures, openPage, screenshot, showView, useBrowser } from './support.js';

const session = useBrowser();

const VIEWS = ['discover', 'installed', 'downloads', 'settings'];
const SIZES = [[1440, 900], [1040, 680]];

// Run in the page: the differences of the colour channels between two pictures of the same size, the largest and
// the 99.9th and 99.99th percentiles.
function difference([one, other]) {
  const histogram = new Array(256).fill(0);
  for (let i = 0; i < one.data.length; i += 4) {
    for (let c = 0; c < 3; c += 1) histogram[Math.abs(one.data[i + c] - other.data[i + c])] += 1;
  }
  const total = (one.data.length / 4) * 3;
  const percentile = (share) => {
    let seen = 0;
    let value = 0;
    while (seen + histogram[value] < total * share) seen += histogram[value++];
    return value;
  };
  return { largest: histogram.findLastIndex((count) => count > 0), p999: percentile(0.999), p9999: percentile(0.9999) };
}

test('the look drawn without blurs is the blurred look in every view, at 1440 x 900 and 1040 x 680', async () => {
  for (const [width, height] of SIZES) {
    const looks = [];
    for (const cpuPaint of [false, true]) {
      const page = await openPage(session.browser, session.url, { viewport: { width, height }, cpuPaint });
      await page.locator('.toast', { hasText: '已切换到内置预览数据' }).waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('paints-on-cpu')), cpuPaint);
      looks.push(page);
    }
    for (const view of VIEWS) {
      const pictures = [];
      for (const [k, page] of looks.entries()) {
        await showView(page, view);
        pictures.push(readFileSync(await screenshot(page, `look-${view}-${width}-${k ? 'cpu' : 'blurred'}`)));
      }
      // A few pixels at the edges of text differ more: chromium draws the text of an element with a backdrop filter
      // apart from the text beside it.
      const { largest, p999, p9999 } = await examinePictures(looks[0], pictures, difference);
      assert.ok(p999 <= 4 && p9999 <= 8, `${view} at ${width} x ${height}: ${p999}, ${p9999}, largest ${largest}`);
    }
    for (const page of looks) await page.close();
  }
});
