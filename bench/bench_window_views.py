#!/usr/bin/env python3
"""View switches, wheel scrolls and frames in the real window, for catalogs of several sizes served over loopback
HTTPS.

    bench/bench_window_views.py [--sizes 20,200,300,5000] [--rounds 2] [--clicks 5] [--steps 15] [--installs 5]
                                [--rate MB/s] [--program PATH]... [--serve PATH] [--cache DIR]
    defaults: the sizes above, 2 rounds, 5 clicks per view, scrolls of 15 notches, 5 installs at 32 MB/s together,
    the programs of build/default

For each catalog size a loopback HTTPS server (castwell_https_serve, certificate made when it starts) serves, as
the download host of the test program, online catalogs that bring the page's catalog to that many items (the four
built-in items, plug-ins of the three hosts, assets) and an asset package. Each round starts, per size and per
program, a fresh castwell-test on its own Xvfb through WebKitWebDriver, with the program's own renderer choice (no
renderer variable is set here), and waits until the page shows the whole catalog. Then:
- view switches: each navigation button (installed, discover, downloads, settings) is clicked in turn, `--clicks`
  times; each click is timed in the page, from the click event's time stamp to the second animation frame after it;
- a scroll: with the pointer over the discover view's grid, first `--steps` notches down and as many up, each sent
  (XTest) once the window has shown nothing new for 150 ms, timed from its sending to the window's next picture on
  the X screen (the server's damage reports, screen_frames.py); then real wheel input (xdotool, X events on the
  display) turns the wheel as many notches down and up, 60 ms apart; the page times each wheel event, from its time
  stamp to the end of the first frame after the page was given it that painted the main area at another position
  (the main thread is done with a frame when a message posted in its animation frame callback is handled; the
  position then is the one painted), and the longest gap between frames until the area is still;
- streaming: with the discover view shown, `--installs` real installs of the package (each its own item) start at
  once and stream their progress events to the page; from the first start until every download has ended (each
  install's `installing` event), the page counts animation frames. The server sends the package in pieces at
  `--rate` for all installs together (a download from the network, not one as fast as loopback allows, which would
  leave the page no core of its own), so the stream lasts some seconds and is alike from run to run: the longest
  gap between two of them and the frames per second. A second stream of as many installs follows, with the scroll
  above running meanwhile.
Printed: one table, a column per catalog size and a row per figure: each view switch (median and largest over
rounds and clicks), the scroll alone and while streaming (the median and 90th percentile of wheel to painted frame,
and the longest frame gap), the notches with the window still (median and 90th percentile to the screen), the longest frame gap (the largest of the rounds) and the frames per second while
streaming (median of the rounds); besides, the events that the installs streamed and the load average. Several
--program paths (a build from before a change and one from after, say) are run side by side, alternating within
each round so that their figures share the machine's load, and each cell gives their figures in that order.

The package (64 MB, 400 files) is made once in the cache folder and kept for later runs. Needs what the window
tests need (Xvfb, WebKitWebDriver) and xdotool; build castwell-test and castwell_https_serve first. Run by hand,
never by the tests or CI; figures depend on the machine's load.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts", "window-tests"))
import webdriver  # noqa: E402  (the harness of the window tests)
import screen_frames  # noqa: E402
from window_bench import EVENT, GENERATOR, Server, asset_item, make_package, sha256_of  # noqa: E402

VIEWS = ["installed", "discover", "downloads", "settings"]
BUILTIN_ITEMS = 4
PACKAGE = (400, 64_000_000)  # files, bytes
# The online catalogs of the download host: three of plug-ins (one per host) and one of assets.
CATALOGS = [
    ("/download/su/plugins.json", {"kind": "plugin", "format": "rbz_plugin", "host": "sketchup",
                                   "min_sketchup_year": 2021}),
    ("/download/ps-plugins/plugins.json", {"kind": "plugin", "format": "zip_directory", "host": "photoshop",
                                           "min_photoshop_year": 2025}),
    ("/download/3dmax/plugins.json", {"kind": "plugin", "format": "zip_directory", "host": "3dsmax",
                                      "min_3dsmax_year": 2024}),
    ("/download/castwell/materials.json", {"kind": "asset", "format": "zip_asset", "host": "photoshop"}),
]

ARM = (
    "window.__switch = null;"
    "document.addEventListener('click', (e) => {"
    "  if (!e.target.closest('.primary-nav [data-nav]')) return;"
    "  const start = e.timeStamp;"
    "  requestAnimationFrame(() => requestAnimationFrame(() => { window.__switch = performance.now() - start; }));"
    "}, true); return true;"
)
# Listens to the install events: per task its latest status; the frames are counted from the call of STREAM until
# every task has reached `installing` (or an end).
LISTEN = (
    "const done = arguments[arguments.length - 1];"
    "window.__stream = {tasks: {}, events: 0, frames: [], counting: false, expected: 0};"
    f"window.__CASTWELL__.listen('{EVENT}', (e) => {{"
    "  const s = window.__stream;"
    "  s.events += 1;"
    "  s.tasks[e.payload.task_id] = e.payload.status;"
    "  const past = Object.values(s.tasks).filter((t) => ['installing', 'completed', 'failed'].includes(t));"
    "  if (s.counting && past.length === s.expected) s.counting = false;"
    "}).then(() => done(true), (e) => done(String(e)));"
)
STREAM = (
    "const done = arguments[arguments.length - 1];"
    "const items = arguments[0];"
    "const s = window.__stream;"
    "Object.assign(s, {tasks: {}, events: 0, frames: [performance.now()], counting: true, expected: items.length});"
    "const tick = (now) => { s.frames.push(now); if (s.counting) requestAnimationFrame(tick); };"
    "requestAnimationFrame(tick);"
    "Promise.all(items.map((item) => window.__CASTWELL__.invoke('start_install', {item})))"
    "  .then(() => done(true), (e) => done(String(e)));"
)
STREAMED = (
    "const s = window.__stream;"
    "if (s.counting) return null;"
    "const f = s.frames; let gap = 0;"
    "for (let i = 1; i < f.length; i++) gap = Math.max(gap, f[i] - f[i - 1]);"
    "const seconds = (f[f.length - 1] - f[0]) / 1000;"
    "return {gap, fps: (f.length - 1) / seconds, seconds, events: s.events, tasks: s.tasks};"
)
# Watches a scroll of the discover view's main area by real wheel input: the time stamp of each wheel event and when
# the page was given it, the time of each animation frame (taken in the frame's callback), when the main thread is
# done with that frame (a message posted in the callback is handled after the frame's layout and paint) and the main
# area's position then, which is the position that frame painted.
SCROLL_ARM = (
    "const s = window.__scroll = {wheels: [], handled: [], frames: [], painted: [], tops: [], counting: true,"
    "  sent: false};"
    "const area = document.querySelector('#main-content');"
    "if (!window.__scrollWatched) {"
    "  window.__scrollWatched = true;"
    "  const w = () => window.__scroll;"
    "  document.addEventListener('wheel', (e) => {"
    "    if (w().counting) { w().wheels.push(e.timeStamp); w().handled.push(performance.now()); }"
    "  }, {capture: true, passive: true});"
    "}"
    "const channel = new MessageChannel();"
    "channel.port1.onmessage = (e) => { s.painted[e.data] = performance.now(); s.tops[e.data] = area.scrollTop; };"
    "const tick = () => {"
    "  channel.port2.postMessage(s.frames.length); s.frames.push(performance.now());"
    "  if (s.counting) requestAnimationFrame(tick);"
    "};"
    "requestAnimationFrame(tick);"
    "return true;"
)
# Once the wheel input has been sent and ten frames have passed since the last wheel event: per wheel event, the
# time from its time stamp to the end of the first frame after the page was given it whose painted position of the
# main area differs from the frame's before (the position is read when the main thread is done with the frame; a
# wheel at an end moves nothing and counts not); the longest gap between frames from the first wheel event to the
# end of the frame that last moved the area (from the frame before the first wheel event); how many wheel events
# came.
SCROLLED = (
    "const s = window.__scroll;"
    "if (!s.sent || s.wheels.length === 0) return null;"
    "const painted = s.frames.map((f, k) => s.painted[k] === undefined ? -1 : k).filter((k) => k >= 0);"
    "const moved = painted.filter((k, i) => i > 0 && s.tops[k] !== s.tops[painted[i - 1]]);"
    "const lastMove = moved.at(-1) ?? -1;"
    "const quiet = painted.filter((k) => k > lastMove && s.frames[k] > s.handled.at(-1));"
    "if (quiet.length < 10) return null;"
    "s.counting = false;"
    "const latency = [];"
    "for (let i = 0; i < s.wheels.length; i++) {"
    "  const k = moved.find((m) => s.frames[m] > s.handled[i]);"
    "  if (k !== undefined) latency.push(s.painted[k] - s.wheels[i]);"
    "}"
    "const end = Math.max(lastMove, s.frames.findIndex((f) => f > s.handled.at(-1)));"
    "const start = Math.max(0, s.frames.findIndex((f) => f > s.wheels[0]) - 1);"
    "const during = [...s.frames.slice(start, end + 1), s.painted[end]];"
    "let gap = 0;"
    "for (let i = 1; i < during.length; i++) gap = Math.max(gap, during[i] - during[i - 1]);"
    "return {latency, gap, wheels: s.wheels.length};"
)
FINISHED = ("const t = Object.values(window.__stream.tasks);"
            "return t.length === arguments[0] && t.every((s) => s === 'completed' || s === 'failed') ? t : null;")


def catalog_items(count):
    """`count` items spread over the online catalogs, in catalog order."""
    spread = [[] for _ in CATALOGS]
    for i in range(count):
        k = i % len(CATALOGS)
        path, fields = CATALOGS[k]
        spread[k].append({
            "id": f"bench-card-{i}", "name": f"基准资源 {i}", "delivery": "direct", "version": f"1.{i % 7}.{i}",
            "min_photoshop_year": None, "max_photoshop_year": None, "min_sketchup_year": None,
            "max_sketchup_year": None, "min_3dsmax_year": None, "max_3dsmax_year": None,
            "download_url": f"https://127.0.0.1/bench/card-{i}.zip", "sha256": f"{i:064x}",
            "size_bytes": 100_000 + 7919 * i, "install_name": f"bench_card_{i}", "external_url": None,
            "legacy_install_name": None, "coming_soon": False,
            "description": f"用于测量的第 {i} 个资源，说明文字有两行左右，和目录里常见的描述一样长。",
            "preview_url": None, "latest_manifest_url": None, "latest_release": None, **fields,
        })
    return spread


def make_site(folder, size, package):
    """The served folder of one catalog size: its online catalogs and a link to the package."""
    shutil.rmtree(folder, ignore_errors=True)
    for (path, _), items in zip(CATALOGS, catalog_items(size - BUILTIN_ITEMS)):
        file = os.path.join(folder, path.lstrip("/"))
        os.makedirs(os.path.dirname(file), exist_ok=True)
        with open(file, "w", encoding="utf-8") as out:
            json.dump({"schema_version": 1, "items": items}, out, ensure_ascii=False)
    os.link(package, os.path.join(folder, os.path.basename(package)))


def pace(server, pieces, rate):
    """Lets `pieces` pieces of the paced package go, evenly at `rate` bytes per second; returns the thread."""
    def run():
        start = time.monotonic()
        sent = 0
        while sent < pieces:
            time.sleep(0.02)
            due = min(pieces, int((time.monotonic() - start) * rate / server.PIECE))
            if due > sent:
                server.let_go(due - sent)
                sent = due
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


SCROLL_PAUSE_MS = 60


def wheel_scroll(h, steps, pause_ms, at_rest=False):
    """Scrolls the discover view's main area with the wheel, as the user does with the pointer over the grid: `steps`
    notches down then as many up, `pause_ms` apart (xdotool, real X input on the harness's display). Returns the
    page's figures (SCROLLED); with `at_rest`, first as many notches each sent with the window still, timed from
    their sending to the window's next picture on the X screen (screen_frames), under "screen"."""
    s = h.session
    rect = s.window_rect()
    area = s.execute("const r = document.querySelector('#main-content').getBoundingClientRect();"
                     "return [r.left + r.width / 2, r.top + r.height / 2];")
    env = dict(os.environ, DISPLAY=h.display)
    x, y = int(rect["x"] + area[0]), int(rect["y"] + area[1])
    subprocess.run(["xdotool", "mousemove", str(x), str(y)], env=env, check=True)
    screen = screen_frames.notches_at_rest(h.display, x, y, steps) if at_rest else None
    s.execute(SCROLL_ARM)
    for button in ("5", "4"):
        subprocess.run(["xdotool", "click", "--repeat", str(steps), "--delay", str(pause_ms), button], env=env,
                       check=True)
    s.execute("window.__scroll.sent = true; return true;")
    scrolled = s.wait_for(SCROLLED, 120)
    if screen is not None:
        scrolled["screen"] = screen
    return scrolled


def start_window(program, server, size, extra_args=(), log_name="views.log"):
    """A harness of the test program for the served catalog, once its page shows the whole catalog."""
    args = [f"--test-ca-file={server.ca_file}", f"--test-download-host=127.0.0.1:{server.port}", *extra_args]
    h = webdriver.separate_harness(program, args, env={}, log_name=log_name)
    try:
        h.session.wait_for("const p = window.__castwellPage;"
                           "return !!p && !p.state.loading && p.state.catalog.items.length === arguments[0] &&"
                           " document.querySelector('#app .app-shell .primary-nav') !== null", 120, size)
    except BaseException:
        h.stop()
        raise
    return h


def stream(s, server, package, installs, rate, batch, meanwhile=None):
    """Starts `installs` installs of the package (items of their own, named after `batch`) and waits until they have
    completed; returns what `meanwhile` returns, run once they have started, else the page's frames (STREAMED)."""
    name, sha256, bytes_ = package
    items = [asset_item(server.url(name), sha256, bytes_, f"bench-stream-{batch}{k}", f"BenchStream{batch}{k}")
             for k in range(installs)]
    # Each download's first piece goes by itself.
    pacer = pace(server, installs * (-(-bytes_ // server.PIECE) - 1), rate)
    started = s.execute_async(STREAM, items)
    if started is not True:
        raise RuntimeError(f"start_install: {started}")
    result = meanwhile() if meanwhile is not None else None
    streamed = s.wait_for(STREAMED, 600)
    ends = s.wait_for(FINISHED, 600, installs)
    pacer.join()
    if any(end != "completed" for end in ends):
        raise RuntimeError(f"an install failed: {ends}")
    return streamed if meanwhile is None else result


def one_run(program, server, size, package, clicks, installs, rate, steps):
    h = start_window(program, server, size, log_name=f"views-{size}.log")
    try:
        s = h.session
        s.execute(ARM)
        times = {view: [] for view in VIEWS}
        for _ in range(clicks):
            for view in VIEWS:
                s.execute("window.__switch = null; return true;")
                s.click(f'.primary-nav [data-nav="{view}"]')
                times[view].append(s.wait_for("return window.__switch;", 60))
        s.click('.primary-nav [data-nav="discover"]')
        s.wait_for("return document.querySelector('.discover-view') !== null", 60)
        scrolled = wheel_scroll(h, steps, SCROLL_PAUSE_MS, at_rest=True)
        if s.execute_async(LISTEN) is not True:
            raise RuntimeError("the page could not listen to the install events")
        # Two streams of installs: the frames of the first, with nothing else going on; the same scroll during the
        # second.
        streamed = stream(s, server, package, installs, rate, "a")
        scrolled_streaming = stream(s, server, package, installs, rate, "b",
                                    lambda: wheel_scroll(h, steps, SCROLL_PAUSE_MS))
        return {"times": times, "scroll": scrolled, "scroll streaming": scrolled_streaming, "streamed": streamed}
    finally:
        h.stop()


def load():
    return "%.2f %.2f %.2f" % os.getloadavg()


def ninetieth(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(0.9 * len(ordered)))]


# The rows of the table: a label and, from the runs of one program and size, the figure.
ROWS = [
    *[(f"{view} switch, median / max ms",
       lambda runs, view=view: (statistics.median(t for run in runs for t in run["times"][view]),
                                max(t for run in runs for t in run["times"][view])))
      for view in VIEWS],
    *[(f"{label}: wheel to painted frame, median / 90th percentile ms",
       lambda runs, key=key: (statistics.median(t for run in runs for t in run[key]["latency"]),
                              ninetieth([t for run in runs for t in run[key]["latency"]])))
      for key, label in (("scroll", "discover scroll"), ("scroll streaming", "discover scroll while streaming"))],
    ("discover scroll, a notch with the window still: wheel to the screen's next picture, median / 90th percentile ms",
     lambda runs: (statistics.median(t for run in runs for t in run["scroll"]["screen"]),
                   ninetieth([t for run in runs for t in run["scroll"]["screen"]]))),
    *[(f"{label}: longest frame gap ms", lambda runs, key=key: (max(run[key]["gap"] for run in runs),))
      for key, label in (("scroll", "discover scroll"), ("scroll streaming", "discover scroll while streaming"))],
    ("longest frame gap while streaming, ms", lambda runs: (max(run["streamed"]["gap"] for run in runs),)),
    ("frames/s while streaming", lambda runs: (statistics.median(run["streamed"]["fps"] for run in runs),)),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="20,200,300,5000")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--clicks", type=int, default=5)
    parser.add_argument("--steps", type=int, default=15, help="wheel notches of a scroll, down and up each")
    parser.add_argument("--installs", type=int, default=5)
    parser.add_argument("--rate", type=float, default=32, help="MB/s for all installs together")
    parser.add_argument("--program", action="append")
    parser.add_argument("--serve", default=os.path.join(ROOT, "build", "default", "testing", "castwell_https_serve"))
    parser.add_argument("--cache", default="/tmp/castwell-bench-views")
    args = parser.parse_args()
    programs = args.program or [os.path.join(ROOT, "build", "default", "app", "castwell-test")]
    sizes = [int(size) for size in args.sizes.split(",")]

    os.makedirs(args.cache, exist_ok=True)
    files, bytes_ = PACKAGE
    package = os.path.join(args.cache, f"assets-{GENERATOR}-{files}-{bytes_}.zip")
    if not os.path.exists(package):
        print(f"making {package} ...", flush=True)
        make_package(package, files, bytes_)
    served = (os.path.basename(package), sha256_of(package), os.path.getsize(package))

    print(f"load average at the start: {load()}", flush=True)
    servers = {}
    results = {(program, size): [] for program in programs for size in sizes}
    try:
        for size in sizes:
            site = os.path.join(args.cache, f"site-{size}")
            make_site(site, size, package)
            servers[size] = Server(args.serve, site, paced=[f"/{served[0]}"])
        for r in range(args.rounds):
            for size in sizes:
                order = programs if r % 2 == 0 else list(reversed(programs))
                for program in order:
                    run = one_run(program, servers[size], size, served, args.clicks, args.installs,
                                  args.rate * 1e6, args.steps)
                    results[(program, size)].append(run)
                    times, streamed = run["times"], run["streamed"]
                    print(f"  round {r + 1}, {size} items, {program}: "
                          + ", ".join(f"{v} {statistics.median(times[v]):.0f}" for v in VIEWS)
                          + f" ms; scroll {statistics.median(run['scroll']['latency']):.0f} ms (a notch at rest to"
                          f" the screen {statistics.median(run['scroll']['screen']):.0f} ms), gap "
                          f"{run['scroll']['gap']:.0f} ms, while streaming "
                          f"{statistics.median(run['scroll streaming']['latency']):.0f} ms; streaming "
                          f"{streamed['seconds']:.1f} s, {streamed['events']} events, longest gap "
                          f"{streamed['gap']:.0f} ms, {streamed['fps']:.1f} frames/s; load {load()}", flush=True)
    finally:
        for server in servers.values():
            server.stop()

    print(f"\nload average at the end: {load()}; {args.rounds} rounds, {args.clicks} clicks per view, scrolls of "
          f"{args.steps} wheel notches down and up, {args.installs} installs streaming at {args.rate:g} MB/s with "
          "the discover view shown")
    print("each cell: " + " / ".join(f"({k + 1}) {program}" for k, program in enumerate(programs)) + "\n")
    print("| ms, frames/s | " + " | ".join(f"{size} items" for size in sizes) + " |")
    print("|---|" + "---|" * len(sizes))
    for label, figure in ROWS:
        cells = []
        for size in sizes:
            cells.append(" / ".join(", ".join(f"{value:.{1 if 'frames/s' in label else 0}f}"
                                              for value in figure(results[(program, size)]))
                                    for program in programs))
        print(f"| {label} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
