#!/usr/bin/env python3
"""View switches and frames in the real window, for catalogs of several sizes served over loopback HTTPS.

    bench/bench_window_views.py [--sizes 20,200,300,5000] [--rounds 2] [--clicks 5] [--installs 5]
                                [--rate MB/s] [--program PATH]... [--serve PATH] [--cache DIR]
    defaults: the sizes above, 2 rounds, 5 clicks per view, 5 installs at 32 MB/s together, the programs of
    build/default

For each catalog size a loopback HTTPS server (castwell_https_serve, certificate made when it starts) serves, as
the download host of the test program, online catalogs that bring the page's catalog to that many items (the four
built-in items, plug-ins of the three hosts, assets) and an asset package. Each round starts, per size and per
program, a fresh castwell-test on its own Xvfb through WebKitWebDriver, with the program's own renderer choice (no
renderer variable is set here), and waits until the page shows the whole catalog. Then:
- view switches: each navigation button (installed, discover, downloads, settings) is clicked in turn, `--clicks`
  times; each click is timed in the page, from the click event's time stamp to the second animation frame after it;
- streaming: with the discover view shown, `--installs` real installs of the package (each its own item) start at
  once and stream their progress events to the page; from the first start until every download has ended (each
  install's `installing` event), the page counts animation frames. The server sends the package in pieces at
  `--rate` for all installs together (a download from the network, not one as fast as loopback allows, which would
  leave the page no core of its own), so the stream lasts some seconds and is alike from run to run: the longest gap between two of them and the
  frames per second.
Printed: per program, a table with a row per view switch (median ms over rounds and clicks), the longest frame gap
(the largest of the rounds) and the frames per second while streaming (median of the rounds), a column per catalog
size; besides, the events that the installs streamed and the load average. Several --program paths (a build from
before a change and one from after, say) are run side by side, alternating within each round, so that their
figures share the machine's load.

The package (64 MB, 400 files) is made once in the cache folder and kept for later runs. Needs what the window
tests need (Xvfb, WebKitWebDriver); build castwell-test and castwell_https_serve first. Run by hand, never by the
tests or CI; figures depend on the machine's load.
"""

import argparse
import json
import os
import shutil
import statistics
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts", "window-tests"))
import webdriver  # noqa: E402  (the harness of the window tests)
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


def one_run(program, server, size, package, clicks, installs, rate):
    args = [f"--test-ca-file={server.ca_file}", f"--test-download-host=127.0.0.1:{server.port}"]
    h = webdriver.separate_harness(program, args, env={}, log_name=f"views-{size}.log")
    try:
        s = h.session
        s.wait_for("const p = window.__castwellPage;"
                   "return !!p && !p.state.loading && p.state.catalog.items.length === arguments[0] &&"
                   " document.querySelector('#app .app-shell .primary-nav') !== null", 120, size)
        s.execute(ARM)
        times = {view: [] for view in VIEWS}
        for _ in range(clicks):
            for view in VIEWS:
                s.execute("window.__switch = null; return true;")
                s.click(f'.primary-nav [data-nav="{view}"]')
                times[view].append(s.wait_for("return window.__switch;", 60))
        s.click('.primary-nav [data-nav="discover"]')
        s.wait_for("return document.querySelector('.discover-view') !== null", 60)
        if s.execute_async(LISTEN) is not True:
            raise RuntimeError("the page could not listen to the install events")
        name, sha256, bytes_ = package
        items = [asset_item(server.url(name), sha256, bytes_, f"bench-stream-{k}", f"BenchStream{k}")
                 for k in range(installs)]
        # Each download's first piece goes by itself.
        pacer = pace(server, installs * (-(-bytes_ // server.PIECE) - 1), rate)
        started = s.execute_async(STREAM, items)
        if started is not True:
            raise RuntimeError(f"start_install: {started}")
        streamed = s.wait_for(STREAMED, 600)
        ends = s.wait_for(FINISHED, 600, installs)
        pacer.join()
        if any(end != "completed" for end in ends):
            raise RuntimeError(f"an install failed: {ends}")
        return times, streamed
    finally:
        h.stop()


def load():
    return "%.2f %.2f %.2f" % os.getloadavg()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="20,200,300,5000")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--clicks", type=int, default=5)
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
                    times, streamed = one_run(program, servers[size], size, served, args.clicks, args.installs,
                                               args.rate * 1e6)
                    results[(program, size)].append((times, streamed))
                    print(f"  round {r + 1}, {size} items, {program}: "
                          + ", ".join(f"{v} {statistics.median(times[v]):.0f}" for v in VIEWS)
                          + f" ms; streaming {streamed['seconds']:.1f} s, {streamed['events']} events, "
                          f"longest gap {streamed['gap']:.0f} ms, {streamed['fps']:.1f} frames/s; load {load()}",
                          flush=True)
    finally:
        for server in servers.values():
            server.stop()

    print(f"\nload average at the end: {load()}; {args.rounds} rounds, {args.clicks} clicks per view, "
          f"{args.installs} installs streaming at {args.rate:g} MB/s with the discover view shown")
    for program in programs:
        print(f"\n{program}")
        print("| ms, frames/s | " + " | ".join(f"{size} items" for size in sizes) + " |")
        print("|---|" + "---|" * len(sizes))
        for view in VIEWS:
            cells = [statistics.median(t for times, _ in results[(program, size)] for t in times[view])
                     for size in sizes]
            print(f"| {view} switch, median ms | " + " | ".join(f"{c:.0f}" for c in cells) + " |")
        gaps = [max(streamed["gap"] for _, streamed in results[(program, size)]) for size in sizes]
        print("| longest frame gap while streaming, ms | " + " | ".join(f"{g:.0f}" for g in gaps) + " |")
        rates = [statistics.median(streamed["fps"] for _, streamed in results[(program, size)]) for size in sizes]
        print("| frames/s while streaming | " + " | ".join(f"{f:.1f}" for f in rates) + " |")


if __name__ == "__main__":
    main()
