// The built page in chromium with a catalog far longer than usual: the first cards built, the rest reached by
// scrolling and by the keyboard, the counts those of the whole catalog; and the discover view opened again after
// another view, keeping its cards (a grown list its first ones) and showing what changed meanwhile.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { bootstrapPayload, catalogItem, emptyWorkspace, openPage, useBrowser, frames } from './support.js';

const session = useBrowser();

const HOSTS = ['sketchup', 'photoshop', '3dsmax'];
const answersFor = (count, extra = {}) => ({
  'shell:app|version': '0.1.6',
  bootstrap: bootstrapPayload({
    items: Array.from({ length: count }, (_, i) => catalogItem(`item-${i}`, { host: HOSTS[i % 3] })),
    installations: [{ year: 2025, path: '/ps', executable: '/ps/Photoshop.exe', plugins_path: '/ps/Plug-ins' }],
  }),
  workspace_state: emptyWorkspace,
  'shell:updater|check': null,
  ...extra,
});
const cardCount = (page) => page.locator('.catalog-grid > .resource-card-slot').count();
const ready = (page) => page.locator('.toast', { hasText: '检测完成' }).waitFor();

test('a long catalog: the first cards built, scrolling reaches the rest in order, the counts are whole', async () => {
  const page = await openPage(session.browser, session.url, { answers: answersFor(1000) });
  await ready(page);
  const first = await cardCount(page);
  assert.ok(first > 0 && first < 200, `first built: ${first}`);
  assert.equal(await page.locator('.catalog-section .section-metric strong').textContent(), '1000');
  assert.deepEqual(await page.locator('.filter-count').allTextContents(), ['1000', '333', '333', '334', '0']);
  assert.equal(await page.locator('.status-bar .status-text').textContent(), '目录已同步 · 1000 个条目');

  // Each scroll to the end builds more cards, until the whole catalog is there and no marker is left.
  let built = first;
  while (await page.locator('.catalog-more').count() > 0) {
    await page.locator('#main-content').evaluate((el) => { el.scrollTop = el.scrollHeight; });
    await page.waitForFunction((before) => document.querySelectorAll('.catalog-grid > .resource-card-slot').length > before, built);
    built = await cardCount(page);
  }
  // The list may have grown again by itself (its marker still in view) between the count and the look for the
  // marker: the cards are counted once no marker is left.
  assert.equal(await cardCount(page), 1000);
  const keys = await page.locator('.catalog-grid > .resource-card-slot').evaluateAll((slots) => slots.map((s) => s.dataset.key));
  assert.deepEqual(keys, Array.from({ length: 1000 }, (_, i) => `item-${i}`));

  // A filter shows the first cards of its own list; its count stays.
  await page.locator('[data-filter="3dsmax"]').click();
  assert.equal(await page.locator('.catalog-section .section-metric strong').textContent(), '333');
  assert.equal(await page.locator('.catalog-grid > .resource-card-slot').first().getAttribute('data-key'), 'item-2');
  assert.ok(await cardCount(page) < 333);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a list grown by scrolling is back at its first cards, the same elements, when the view is opened again', async () => {
  const page = await openPage(session.browser, session.url, { answers: answersFor(1000) });
  await ready(page);
  const first = await cardCount(page);
  await page.evaluate(() => {
    for (const slot of document.querySelectorAll('.catalog-grid > .resource-card-slot')) slot.marked = slot.dataset.key;
  });
  await page.locator('#main-content').evaluate((el) => { el.scrollTop = el.scrollHeight; });
  await page.waitForFunction((before) => document.querySelectorAll('.catalog-grid > .resource-card-slot').length > before, first);

  await page.locator('.nav-item[data-nav="downloads"]').click();
  await page.locator('.downloads-view').waitFor();
  await page.locator('.nav-item[data-nav="discover"]').click();
  await page.locator('.discover-view .catalog-grid').waitFor();
  await frames(page);
  const slots = await page.locator('.catalog-grid > .resource-card-slot').evaluateAll((all) =>
    all.map((s) => [s.dataset.key, s.marked ?? null]));
  assert.deepEqual(slots, Array.from({ length: first }, (_, i) => [`item-${i}`, `item-${i}`]));
  assert.equal(await page.locator('.catalog-more').getAttribute('data-more-cards'), String(1000 - first));
  assert.equal(await page.locator('#main-content').evaluate((el) => el.scrollTop), 0);
  // It grows again as before.
  await page.locator('#main-content').evaluate((el) => { el.scrollTop = el.scrollHeight; });
  await page.waitForFunction((before) => document.querySelectorAll('.catalog-grid > .resource-card-slot').length > before, first);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('Tab goes from the last card built on to the next one', async () => {
  const page = await openPage(session.browser, session.url, { answers: answersFor(1000) });
  await ready(page);
  const first = await cardCount(page);
  const last = page.locator('.catalog-grid > .resource-card-slot').last();
  const lastKey = await last.getAttribute('data-key');
  // The card whose control has the focus, and that control's own attribute.
  const focusedCard = () => page.evaluate(() => {
    const control = document.activeElement;
    return [control.closest('.resource-card-slot')?.dataset.key ?? null, control.getAttribute('data-select') ?? control.getAttribute('data-item-id')];
  });
  await last.locator('.card-hit').focus();
  // The card's own action button is skipped when it is disabled (this catalog has no 3ds Max or SketchUp). The
  // focus grew the list, so the card is named by its key: the last card built is another one now.
  const enabled = await page.locator(`.catalog-grid > .resource-card-slot[data-key="${lastKey}"] .button-card`).isEnabled();
  if (enabled) {
    await page.keyboard.press('Tab');
    assert.deepEqual(await focusedCard(), [lastKey, lastKey]);
  }
  await page.keyboard.press('Tab');
  assert.deepEqual(await focusedCard(), [`item-${first}`, `item-${first}`]);
  await page.keyboard.press('Shift+Tab');
  assert.deepEqual(await focusedCard(), [lastKey, lastKey]);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the discover view opened again keeps its cards and shows what changed while it was away', async () => {
  const page = await openPage(session.browser, session.url, { answers: answersFor(40, { start_install: 'item-1@1.0.0' }) });
  await ready(page);
  await page.evaluate(() => {
    for (const slot of document.querySelectorAll('.catalog-grid > .resource-card-slot')) slot.marked = slot.dataset.key;
  });
  await page.locator('.catalog-grid [data-action="start-install"][data-item-id="item-1"]').click();
  await page.locator('.downloads-view .task-row').waitFor();
  await page.evaluate(() => window.__emitTask({ task_id: 'item-1@1.0.0', item_id: 'item-1', version: '1.0.0',
    status: 'downloading', downloaded_bytes: 10, total_bytes: 100, error: null, target_path: null }));
  await page.locator('.task-row .badge', { hasText: '正在下载' }).waitFor();
  await page.locator('.nav-item[data-nav="discover"]').click();
  await page.locator('.discover-view .catalog-grid').waitFor();
  await frames(page);
  const slots = await page.locator('.catalog-grid > .resource-card-slot').evaluateAll((all) =>
    all.map((s) => [s.dataset.key, s.marked ?? null, s.querySelector('.badge').textContent, s.querySelector('.button-card').textContent.trim()]));
  assert.equal(slots.length, 40);
  for (const [key, marked, badge, action] of slots) {
    assert.equal(marked, key, `${key} is the same element`);
    if (key === 'item-1') assert.deepEqual([badge, action], ['正在下载', '正在下载']);
    else assert.notEqual(badge, '正在下载', key);
  }
  assert.equal(await page.locator('.catalog-grid [data-item-id="item-1"].button-card').isDisabled(), true);
  assert.deepEqual(page.errors, []);
  await page.close();
});
