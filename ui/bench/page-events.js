// Page benchmark, run by hand: the built page in Debian's chromium with a fake bridge, a catalog of 200 items (or
// --items, e.g. 5000 or 20000), and 30,000 install-task-updated events for one task fed in bursts as the shell
// delivers them. Reports the renders done, the frames elapsed, the longest main-thread task, the time from a click
// on a navigation button to the changed view while the events stream, the main thread's own working time for each
// of those clicks (its CPU time from a trace, which a busy machine inflates less than the wall clock), the time from
// the page's load to "检测完成", and the resident memory of the page's web process at the end.
//
//   node ui/bench/page-events.js [--events=30000] [--items=200] [--burst=200]
//   (CASTWELL_PAGE_DIR names the built page; default ui/dist)
import { readFileSync } from 'node:fs';
import { launch, openPage, servePage, bootstrapPayload, catalogItem, emptyWorkspace } from '../browser-tests/support.js';

const arg = (name, fallback) => Number(process.argv.find((a) => a.startsWith(`--${name}=`))?.split('=')[1] ?? fallback);
const EVENTS = arg('events', 30000);
const ITEMS = arg('items', 200);
const BURST = arg('burst', 200);

// Per view clicked: the main thread's CPU time from the click to the frame that showed the view (the marks' thread
// clock).
function mainThreadTimes(trace) {
  const marks = new Map(trace.traceEvents.filter((e) => e.cat?.includes('blink.user_timing')).map((e) => [e.name, e.tts]));
  const times = {};
  for (const [name, from] of marks) {
    if (name.startsWith('click ')) times[name.slice(6)] = Math.round((marks.get(`shown ${name.slice(6)}`) - from) / 1000);
  }
  return times;
}

// The resident memory of the web (renderer) processes, in MiB.
async function webProcessMiB(browser) {
  const session = await browser.newBrowserCDPSession();
  const { processInfo } = await session.send('SystemInfo.getProcessInfo');
  let kib = 0;
  for (const { type, id } of processInfo) {
    if (type !== 'renderer') continue;
    kib += Number(readFileSync(`/proc/${id}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]);
  }
  return Math.round(kib / 1024);
}

const items = Array.from({ length: ITEMS }, (_, i) =>
  catalogItem(`bench-${i}`, { host: ['sketchup', 'photoshop', '3dsmax'][i % 3], kind: i % 7 === 0 ? 'asset' : 'plugin' }));
const server = await servePage();
const browser = await launch();
try {
  const page = await openPage(browser, server.url, {
    realTimers: true,
    answers: {
      'shell:app|version': '0.1.6',
      bootstrap: bootstrapPayload({
        items,
        installations: [{ year: 2025, path: '/ps', executable: '/ps/Photoshop.exe', plugins_path: '/ps/Plug-ins' }],
        sketchup: [{ year: 2024, path: '/su', executable: '/su/SketchUp.exe', plugins_path: '/su/Plugins' }],
        max: [{ year: 2024, path: '/max', executable: '/max/3dsmax.exe', scripts_path: '/max/scripts' }],
      }),
      workspace_state: emptyWorkspace,
      'shell:updater|check': null,
      start_install: 'bench-1@1.0.0',
    },
  });
  await page.locator('.toast', { hasText: '检测完成' }).waitFor({ timeout: 300000 });
  const readyMs = Math.round(await page.evaluate(() => performance.now()));
  // The install is started by a click, as the user does: the page switches to the downloads view.
  await page.locator('.catalog-grid [data-action="start-install"][data-item-id="bench-1"]').click();
  await page.locator('.downloads-view .task-row').waitFor();
  await page.waitForTimeout(3000);

  await browser.startTracing(page, { categories: ['devtools.timeline', 'blink.user_timing'] });
  const result = await page.evaluate(async ({ EVENTS, BURST }) => {
    const ctx = window.__castwellPage;
    const longTasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) longTasks.push(entry.duration);
    }).observe({ type: 'longtask', buffered: false });
    let frames = 0;
    let counting = true;
    const countFrames = () => {
      frames += 1;
      if (counting) requestAnimationFrame(countFrames);
    };
    requestAnimationFrame(countFrames);
    const total = EVENTS * 1000;
    const event = (i) => ({
      task_id: 'bench-1@1.0.0', item_id: 'bench-1', version: '1.0.0',
      status: i === 0 ? 'queued' : 'downloading', downloaded_bytes: i * 1000, total_bytes: total, error: null,
      target_path: null,
    });
    const rendersBefore = ctx.renderCount;
    window.__longTasks = longTasks;
    const start = performance.now();
    const clicks = {};
    const clickTo = async (view, done) => {
      const clicked = performance.now();
      performance.mark(`click ${view}`);
      document.querySelector(`.nav-item[data-nav="${view}"]`).click();
      await new Promise((resolve) => {
        // The changed view is on the page and the frame that shows it has been produced.
        const check = () => (document.querySelector(done) ? requestAnimationFrame(resolve) : requestAnimationFrame(check));
        requestAnimationFrame(check);
      });
      performance.mark(`shown ${view}`);
      clicks[view] = Math.round(performance.now() - clicked);
    };
    for (let sent = 0; sent < EVENTS; sent += BURST) {
      const burst = [];
      for (let i = sent; i < Math.min(EVENTS, sent + BURST); i += 1) burst.push(event(i));
      window.__emitTasks(burst);
      if (sent === Math.floor(EVENTS / BURST / 2) * BURST) {
        // Clicks on navigation buttons halfway through the stream: the installed view, the discover view with the
        // whole catalog, and back to the downloads view.
        await clickTo('installed', '.installed-view');
        await clickTo('discover', '.discover-view .catalog-grid');
        await clickTo('downloads', '.downloads-view .task-row');
      }
      // The shell delivers a batch per main-loop turn; let the page breathe between them.
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    counting = false;
    const elapsed = performance.now() - start;
    await new Promise((resolve) => setTimeout(resolve, 200));
    return {
      events: EVENTS,
      renders: ctx.renderCount - rendersBefore,
      frames,
      elapsedMs: Math.round(elapsed),
      longestTaskMs: longTasks.length ? Math.round(Math.max(...longTasks)) : 0,
      longTasks: longTasks.length,
      clickToViewMs: clicks,
      lastRow: ctx.state.downloads[0].downloaded_bytes,
    };
  }, { EVENTS, BURST });
  result.clickCpuMs = mainThreadTimes(JSON.parse((await browser.stopTracing()).toString()));
  result.readyMs = readyMs;
  result.webProcessMiB = await webProcessMiB(browser);
  console.log(JSON.stringify(result, null, 2));
  console.log(`renders per frame: ${(result.renders / Math.max(1, result.frames)).toFixed(2)} (at most one per frame: ${result.renders <= result.frames + 1})`);
} finally {
  await browser.close();
  await server.close();
}
