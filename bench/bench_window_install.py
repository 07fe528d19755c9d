#!/usr/bin/env python3
"""The whole install road in the real window against the command-line road, for three asset packages.

    bench/bench_window_install.py [--quick] [--rounds N] [--only 1,2,3] [--cache DIR] [--program PATH] [--serve PATH]
    defaults: 5 rounds, all three packages, cache /tmp/castwell-bench-window, the programs of build/default

Our road: the test program (castwell-test) in its window under a virtual display, driven through WebKitWebDriver
(scripts/window-tests/webdriver.py). The page listens to install-task-updated (its listener keeps the task's latest
event, as the page's task list does), calls start_install through its bridge and takes the times of the
`installing` and `completed` events as the page receives them. The command-line road: `curl -s -o`, then
`openssl dgst -sha256`, then `unzip -q`, one after another. Both fetch the same package from the same loopback
HTTPS server (castwell_https_serve, the project's own; nginx is not needed), each side goes first in every other
round, and the figures are medians.

Printed per package (package sizes are of the archive):
- whole road / command line: start_install to the `completed` event, against curl + openssl + unzip;
- download and verify / `curl -o` alone: start_install to the `installing` event (the package downloaded and its
  SHA-256 checked), against curl alone;
- memory of the program's process: the growth of its peak resident memory during the install (VmHWM, reset before
  each install through /proc/PID/clear_refs, minus the resident memory just before), and its resident memory
  after the install (a second after the `completed` event, then after uninstalling) against before it.
Besides: events and the script calls that carried them, the CPU time of the program and of its web process.

The packages (mixed file sizes, about 60% text-like files deflated, the rest stored random data, all content
deterministic) are made once in the cache folder and kept for later runs. Full: 393 MB of 5,000 files, 1.57 GB of
5,000 files, 170 MB of 50,000 files; --quick: a tenth of each. Needs what the window tests need (Xvfb,
WebKitWebDriver) and curl, openssl, unzip; build castwell-test and castwell_https_serve first. Run by hand, never
by the tests or CI; the machine should otherwise be quiet (the load average is printed).
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts", "window-tests"))
import webdriver  # noqa: E402  (the harness of the window tests)
from window_bench import (  # noqa: E402
    EVENT, GENERATOR, ITEM_ID, VERSION, Server, asset_item, children, comm, cpu_seconds, descendants, kib,
    make_package, sha256_of)

# (label, number of files, package bytes)
PACKAGES = [
    ("393 MB, 5,000 files", 5000, 393_000_000),
    ("1.57 GB, 5,000 files", 5000, 1_570_000_000),
    ("170 MB, 50,000 files", 50000, 170_000_000),
]


# ---- our road

LISTEN = (
    "const done = arguments[arguments.length - 1];"
    "window.__bench = {events: 0, calls: 0, open: false, last: null, installing: null, final: null, t0: 0};"
    f"window.__CASTWELL__.listen('{EVENT}', (e) => {{"
    "  const b = window.__bench;"
    "  const now = performance.now();"
    "  if (!b.open) { b.open = true; b.calls += 1; queueMicrotask(() => { b.open = false; }); }"
    "  if (b.events === 0) b.first = now - b.t0;"
    "  b.events += 1;"
    "  b.last = e.payload;"
    "  if (e.payload.status === 'downloading' && e.payload.downloaded_bytes === e.payload.total_bytes)"
    "    b.downloaded = now - b.t0;"
    "  if (e.payload.status === 'installing') b.installing = now - b.t0;"
    "  if (e.payload.status === 'completed' || e.payload.status === 'failed') b.final = [now - b.t0, e.payload];"
    "}).then(() => done(true), (e) => done(String(e)));"
)
START = (
    "const done = arguments[arguments.length - 1];"
    "const b = window.__bench;"
    "Object.assign(b, {events: 0, calls: 0, last: null, first: null, downloaded: null, installing: null, final: null,"
    "                  t0: performance.now()});"
    "window.__CASTWELL__.invoke('start_install', {item: arguments[0]}).then((id) => done({ok: id}),"
    "                                                                       (e) => done({error: e}));"
)


class Window:
    """The test program's window, one session for every install of the run."""

    def __init__(self, program, ca_file):
        self.harness = webdriver.separate_harness(program, [f"--test-ca-file={ca_file}"], log_name="bench-driver.log")
        self.s = self.harness.session
        self.s.wait_for("return document.readyState === 'complete' && !!window.__CASTWELL__")
        # The program is the driver's child, or further down when --program names a wrapper (a profiler, say).
        driver = self.harness.processes[1].pid
        programs = [pid for pid in descendants(driver) if comm(pid).startswith("castwell-test")]
        if not programs:
            raise RuntimeError(f"cannot find the program's process below {driver}")
        self.pid = programs[0]
        self.data = os.path.join(self.harness.data_home, "com.vorn.castwell")
        if self.s.execute_async(LISTEN) is not True:
            raise RuntimeError("the page could not listen to the install events")

    def web_processes(self):
        return [pid for pid in children(self.pid) if comm(pid).startswith("WebKitWebProces")]

    def install(self, item):
        rss_before = kib(self.pid, "VmRSS")
        anon_before, file_before = kib(self.pid, "RssAnon"), kib(self.pid, "RssFile")
        with open(f"/proc/{self.pid}/clear_refs", "w") as f:
            f.write("5")  # the peak resident memory starts again from the present
        web = self.web_processes()
        cpu_before = cpu_seconds(self.pid), sum(cpu_seconds(p) for p in web)
        reply = self.s.execute_async(START, item)
        if "ok" not in reply:
            raise RuntimeError(f"start_install: {reply}")
        deadline = time.monotonic() + 900
        while True:
            final = self.s.execute("return window.__bench.final")
            if final:
                break
            if time.monotonic() > deadline:
                raise RuntimeError("no final event within 15 minutes")
            time.sleep(0.25)
        seconds, payload = final[0] / 1000, final[1]
        if payload["status"] != "completed":
            raise RuntimeError(f"the install failed: {payload}")
        peak = kib(self.pid, "VmHWM")
        bench = self.s.execute("return window.__bench")
        cpu_after = cpu_seconds(self.pid), sum(cpu_seconds(p) for p in web)
        time.sleep(1)
        rss_after = kib(self.pid, "VmRSS")
        anon_after, file_after = kib(self.pid, "RssAnon"), kib(self.pid, "RssFile")
        removed = self.s.invoke("uninstall_item", {"itemId": ITEM_ID})
        if "ok" not in removed:
            raise RuntimeError(f"uninstall_item: {removed}")
        os.remove(os.path.join(self.data, "downloads", f"{ITEM_ID}-{VERSION}.zip"))
        time.sleep(1)
        rss_uninstalled = kib(self.pid, "VmRSS")
        return {
            "total": seconds, "first": bench["first"] / 1000, "downloaded": (bench["downloaded"] or 0) / 1000, "installing": bench["installing"] / 1000, "events": bench["events"],
            "calls": bench["calls"], "peak_growth": (peak - rss_before) / 1024, "rss_before": rss_before / 1024,
            "rss_after": rss_after / 1024, "rss_uninstalled": rss_uninstalled / 1024,
            "anon_growth": (anon_after - anon_before) / 1024, "file_growth": (file_after - file_before) / 1024,
            "cpu_program": cpu_after[0] - cpu_before[0], "cpu_web": cpu_after[1] - cpu_before[1],
        }

    def stop(self):
        self.harness.stop()


# ---- the command line

def run_timed(argv):
    """Runs a command; its wall time in seconds, its peak resident memory in KiB and its output."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = proc.stdout.read()
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed ({proc.returncode}): {err.decode(errors='replace')}")
    return seconds, usage.ru_maxrss, out


def command_line(server, ca_file, name, sha256, work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    os.sync()
    zip_path = os.path.join(work, "package.zip")
    curl = run_timed(["curl", "-s", "--cacert", ca_file, "-o", zip_path, server.url(name)])
    dgst = run_timed(["openssl", "dgst", "-sha256", "-r", zip_path])
    if dgst[2].split()[0].decode() != sha256:
        raise RuntimeError("openssl dgst does not give the package's digest")
    unzip = run_timed(["unzip", "-q", zip_path, "-d", os.path.join(work, "out")])
    shutil.rmtree(work, ignore_errors=True)
    return {"curl": curl[0], "dgst": dgst[0], "unzip": unzip[0], "total": curl[0] + dgst[0] + unzip[0],
            "curl_kib": curl[1], "unzip_kib": unzip[1]}


def load():
    return "%.2f %.2f %.2f" % os.getloadavg()


def span(values, unit="", digits=1):
    low, high = min(values), max(values)
    fmt = f"%.{digits}f"
    return (fmt % low if abs(high - low) < 10 ** -digits else f"{fmt % low} to {fmt % high}") + unit


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="packages a tenth of the size")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--only", default="1,2,3", help="which packages, by position (1,2,3)")
    parser.add_argument("--cache", default="/tmp/castwell-bench-window")
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "default", "app", "castwell-test"))
    parser.add_argument("--serve", default=os.path.join(ROOT, "build", "default", "testing", "castwell_https_serve"))
    args = parser.parse_args()

    chosen = [PACKAGES[int(i) - 1] for i in args.only.split(",")]
    if args.quick:
        chosen = [(f"{label} / 10", max(1, files // 10), size // 10) for label, files, size in chosen]
    site = os.path.join(args.cache, "site")
    os.makedirs(site, exist_ok=True)
    packages = []
    for label, files, size in chosen:
        name = f"assets-{GENERATOR}-{files}-{size}.zip"
        path = os.path.join(site, name)
        if not os.path.exists(path):
            print(f"making {path} ...", flush=True)
            make_package(path, files, size)
        packages.append((label, files, name, path, sha256_of(path), os.path.getsize(path)))

    print(f"program: {args.program}; load average at the start: {load()}", flush=True)
    server = Server(args.serve, site)
    window = None
    try:
        window = Window(args.program, server.ca_file)
        summary = []
        for label, files, name, path, sha256, size in packages:
            item = asset_item(server.url(name), sha256, size)
            ours, theirs = [], []
            print(f"\n{label}: {size / 1e6:.1f} MB, {files} files", flush=True)
            for r in range(args.rounds):
                sides = [lambda: ours.append(window.install(item)),
                         lambda: theirs.append(command_line(server, server.ca_file, name, sha256,
                                                            os.path.join(args.cache, "run")))]
                for side in sides if r % 2 == 0 else reversed(sides):
                    os.sync()
                    side()
                o, t = ours[-1], theirs[-1]
                print(f"  round {r + 1}: ours {o['total']:.2f} s (first event at {o['first']:.3f}, all bytes at {o['downloaded']:.2f}, installing at {o['installing']:.2f}; "
                      f"{o['events']} events in {o['calls']} calls; CPU program {o['cpu_program']:.1f} s, "
                      f"web process {o['cpu_web']:.1f} s; peak +{o['peak_growth']:.1f} MiB; resident "
                      f"{o['rss_before']:.1f} -> {o['rss_after']:.1f} MiB, {o['rss_uninstalled']:.1f} after "
                      f"uninstalling; anonymous {o['anon_growth']:+.1f}, files {o['file_growth']:+.1f}) | curl {t['curl']:.2f} + openssl {t['dgst']:.2f} + unzip {t['unzip']:.2f} "
                      f"= {t['total']:.2f} s | load {load()}", flush=True)
            med = lambda rows, key: statistics.median(row[key] for row in rows)  # noqa: E731
            summary.append((label,
                            med(ours, "total") / med(theirs, "total"),
                            med(ours, "installing") / med(theirs, "curl"),
                            med(ours, "installing") / (med(theirs, "curl") + med(theirs, "dgst")),
                            [o["peak_growth"] for o in ours],
                            [o["rss_after"] - o["rss_before"] for o in ours],
                            ours[0]["rss_before"], ours[-1]["rss_after"],
                            med(ours, "events"), med(ours, "calls"), med(ours, "cpu_web")))
        print(f"\nmedians of {args.rounds}; load average at the end: {load()}")
        print("| package | whole road / command line | download and verify / `curl -o` alone "
              "| peak memory growth during the install | resident memory after vs before |")
        print("|---|---|---|---|---|")
        for label, whole, download, download_dgst, peaks, growth, first, last, _, _, _ in summary:
            print(f"| {label} | {whole:.2f} | {download:.2f} (against curl + openssl dgst: {download_dgst:.2f}) "
                  f"| {span(peaks, ' MiB')} | {span(growth, ' MiB')} per install; {first:.1f} -> {last:.1f} MiB "
                  f"over the rounds |")
        print("\nevents per install, script calls that carried them, web process CPU (medians):")
        for row in summary:
            print(f"  {row[0]}: {row[8]:.0f} events, {row[9]:.0f} calls, {row[10]:.1f} s")
    finally:
        if window is not None:
            window.stop()
        server.stop()
        shutil.rmtree(os.path.join(args.cache, "run"), ignore_errors=True)


if __name__ == "__main__":
    main()
