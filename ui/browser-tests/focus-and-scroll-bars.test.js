// The built page in chromium: the keyboard's focus ring shown whole on every control of every view, and the thin
// styled scroll bars of every scrolling region.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  bootstrapPayload, catalogItem, emptyWorkspace, focusRingCuts, openPage, pixelsOf, screenshot, showView, useBrowser,
} from './support.js';

const session = useBrowser();

const nativeAnswers = {
  'shell:app|version': '0.1.6',
  bootstrap: bootstrapPayload({ items: Array.from({ length: 40 }, (_, i) => catalogItem(`item-${i}`)) }),
  workspace_state: emptyWorkspace,
  'shell:updater|check': null,
};

async function nativePage(viewport, answers = nativeAnswers) {
  const page = await openPage(session.browser, session.url, { answers, viewport });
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
  const shades = Array.from({ length: pixels.height }, (_, y) => {
    const [r, g, b] = pixels.at(x, y);
    return r + g + b;
  });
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

// A workspace with enough of everything for each view to scroll: plug-ins for each host, assets, external items,
// a Photoshop plug-in without Photoshop (its cards offer "下载 PS"), installed rows and failed tasks that offer a
// retry.
const hosts = ['photoshop', 'sketchup', '3dsmax'];
const asset = (i) => ({
  kind: 'asset', host: 'sketchup', format: 'zip_asset', delivery: i === 7 ? 'external' : 'direct',
  external_url: 'https://pan.example/s',
});
const busyItems = Array.from({ length: 12 }, (_, i) =>
  catalogItem(`item-${i}`, i % 4 === 3 ? asset(i) : { host: hosts[i % 3] }));
const busyAnswers = {
  ...nativeAnswers,
  bootstrap: bootstrapPayload({
    items: busyItems,
    sketchup: [{ year: 2024, path: '/su', executable: '/su/SketchUp.exe', plugins_path: '/su/Plugins' }],
  }),
  workspace_state: {
    ...emptyWorkspace,
    installed: busyItems.slice(0, 8).map((item) => ({
      item_id: item.id, kind: item.kind, version: '0.9.0', target_path: `/targets/${item.id}`, backup_path: null,
      installed_paths: [], backup_entries: [], installed_at_epoch: 1,
    })),
    downloads: busyItems.slice(0, 10).map((item, i) => ({
      task_id: `${item.id}@1.0.0`, item_id: item.id, status: 'failed', downloaded_bytes: 10, total_bytes: 100,
      error: '下载失败', updated_at_epoch: 1000 - i,
    })),
  },
};

// Presses Tab from the start of the page until the focus comes round again; for each control it reaches, where its
// ring is cut and whether it shows the keyboard's focus. Transitions are off, so that each focused control shows
// its ring at once as it stays.
async function tabRound(page) {
  await page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; }' });
  await page.evaluate(() => {
    document.activeElement?.blur();
    window.__tabbed = new Set();
  });
  const reached = [];
  for (let step = 0; step < 400; step += 1) {
    await page.keyboard.press('Tab');
    const control = await page.evaluate(`(() => {
      const control = document.activeElement;
      if (!control || control === document.body || window.__tabbed.has(control)) return null;
      window.__tabbed.add(control);
      return { ...(${focusRingCuts})(control), keyboard: control.matches(':focus-visible') };
    })()`);
    if (!control) return reached;
    reached.push(control);
  }
  throw new Error('Tab never came round');
}

test('the focus ring of every control that Tab reaches is shown whole, in every view and at both widths', async () => {
  const cases = [
    // [viewport, view, open the narrow navigation]
    ...['discover', 'installed', 'downloads', 'settings'].map((view) => [{ width: 1440, height: 900 }, view, false]),
    ...['discover', 'installed', 'downloads', 'settings'].map((view) => [{ width: 420, height: 860 }, view, false]),
    [{ width: 420, height: 860 }, 'discover', true],
  ];
  for (const [viewport, view, navOpen] of cases) {
    const where = `${view} at ${viewport.width}px${navOpen ? ' with the navigation open' : ''}`;
    const page = await nativePage(viewport, busyAnswers);
    await showView(page, view, navOpen);
    const reached = await tabRound(page);
    const problems = reached
      .filter((control) => !control.keyboard || control.reach <= 0 || control.cuts.length > 0)
      .map((control) => `${control.name}: reach ${control.reach}${control.keyboard ? '' : ', no keyboard focus'} ` +
        control.cuts.join('; '));
    assert.deepEqual(problems, [], where);
    const count = (pattern) => reached.filter((control) => pattern.test(control.name)).length;
    const shown = (selector) => page.locator(selector).count();
    if (view === 'discover') {
      assert.equal(count(/card-hit/), await shown('.card-hit'), where);
      assert.equal(count(/button-card/), await shown('.button-card:not([disabled])'), where);
      assert.equal(count(/filter-button/), 5, where);
      if (viewport.width > 980) assert.equal(count(/inspector-row/), 4, where);
    }
    if (view === 'installed') assert.equal(count(/uninstall-item/), 8, where);
    if (view === 'downloads') assert.equal(count(/retry-install/), 10, where);
    if (navOpen) assert.equal(count(/nav-item/), 4, where);
    if (view === 'discover' && !navOpen) {
      await page.evaluate(() => document.activeElement?.blur());
      await page.locator('.catalog-grid .card-hit').first().focus();
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Tab');
      await screenshot(page, `focus-ring-card-${viewport.width}`);
    }
    await page.close();
  }
});
