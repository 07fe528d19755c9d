#!/usr/bin/env python3
"""View switches in the real window with WebKit's DMA-BUF renderer (WEBKIT_DISABLE_DMABUF_RENDERER=0, which the
program leaves as set: the old behaviour) against the program's own start-up choice (the variable unset).

    bench/bench_window_views.py [rounds] [clicks per view]     defaults: 2 rounds, 5 clicks per view

Each round starts a fresh castwell-test on its own Xvfb through WebKitWebDriver; the two settings alternate.
Each click on a navigation button is timed in the page, from the click event's time stamp to the second
animation frame after it. Also printed: the web process's CPU seconds over the clicks and the animation frames
per second over 2 s (requestAnimationFrame count). The page shows the built-in catalog. Needs what the window
tests need (Xvfb, WebKitWebDriver); build castwell-test first. Run by hand, never by the tests or CI."""

import os
import statistics
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts", "window-tests"))
import webdriver  # noqa: E402

VIEWS = ["installed", "discover", "downloads", "settings"]
ARM = (
    "window.__switch = null;"
    "document.addEventListener('click', (e) => {"
    "  if (!e.target.closest('.primary-nav [data-nav]')) return;"
    "  const start = e.timeStamp;"
    "  requestAnimationFrame(() => requestAnimationFrame(() => { window.__switch = performance.now() - start; }));"
    "}, true); return true;"
)
FPS = (
    "const done = arguments[arguments.length - 1];"
    "let frames = 0; const start = performance.now();"
    "const tick = () => { frames++; if (performance.now() - start < 2000) requestAnimationFrame(tick);"
    "  else done(frames / ((performance.now() - start) / 1000)); };"
    "requestAnimationFrame(tick);"
)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def one_round(setting, clicks):
    env = {"WEBKIT_DISABLE_DMABUF_RENDERER": setting}
    h = webdriver.separate_harness(webdriver.PROGRAM, [], env=env, log_name=f"views-{setting}.log")
    try:
        s = h.session
        s.wait_for("return document.querySelector('#app .app-shell .primary-nav') !== null", 60)
        s.execute(ARM)
        web = h.web_process()
        times = {view: [] for view in VIEWS}
        cpu0 = cpu_seconds(web)
        for _ in range(clicks):
            for view in VIEWS:
                s.execute("window.__switch = null; return true;")
                s.click(f'.primary-nav [data-nav="{view}"]')
                times[view].append(s.wait_for("return window.__switch;", 30))
        cpu = cpu_seconds(web) - cpu0
        fps = s.execute_async(FPS)
        line = [l for l in h.output().splitlines() if "renderer:" in l]
        return times, cpu, fps, line
    finally:
        h.stop()


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 2
    clicks = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    results = {"0": [], None: []}
    for _ in range(rounds):
        for setting in ("0", None):
            results[setting].append(one_round(setting, clicks))
    with open("/proc/loadavg") as load:
        print("load average:", load.read().split()[:3])
    for setting, label in (("0", "DMA-BUF renderer (before)"), (None, "program's choice (after)")):
        runs = results[setting]
        print(f"{label}: {runs[0][3]}")
        for view in VIEWS:
            all_times = [t for run in runs for t in run[0][view]]
            print(f"  {view:10s} median {statistics.median(all_times):7.1f} ms  min {min(all_times):6.1f}"
                  f"  max {max(all_times):7.1f}  (n={len(all_times)})")
        print(f"  web process CPU over {len(VIEWS) * clicks} clicks: "
              + ", ".join(f"{run[1]:.2f} s" for run in runs))
        print("  animation frames/s, idle page: " + ", ".join(f"{run[2]:.1f}" for run in runs))


if __name__ == "__main__":
    main()
