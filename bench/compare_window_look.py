#!/usr/bin/env python3
"""The look of the real window drawn by two builds, compared pixel by pixel.

    bench/compare_window_look.py --program BEFORE --program AFTER [--size 200] [--out DIR]
    defaults: 200 items, build/window-look

Each program runs in turn on its own Xvfb (castwell-test through WebKitWebDriver, with the program's own renderer
choice, so that WebKit paints on the CPU where there is no GPU), with the page's timers held (a toast stays), over a
catalog of --size items served on loopback HTTPS as bench_window_views.py serves it, and with the same download and
installed rows put into the page's state. With the pointer outside the window, every view is shown at 1440 x 900 and
at 1040 x 680 and the window's place on the screen is dumped (xwd) once two dumps in a row are the same. Printed: per
view and size the largest difference of a colour channel between the two builds (0-255), its 99.9th percentile and
the share of pixels that differ at all. Written to --out: each picture as PNG and the difference, eight times
brighter, to look at side by side.

Needs what the window tests need (Xvfb, WebKitWebDriver) and xdotool; build castwell-test and castwell_https_serve
of both builds first. Run by hand, never by the tests or CI.
"""

import argparse
import os
import struct
import subprocess
import sys
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts", "window-tests"))
import webdriver  # noqa: E402  (the harness of the window tests)
from bench_window_views import PACKAGE, VIEWS, make_site, start_window  # noqa: E402
from window_bench import GENERATOR, Server, make_package  # noqa: E402

SIZES = [(1440, 900), (1040, 680)]
# The rows every build is shown with: a download under way, a failed and a finished one, two installed items, and
# the same data folder.
ROWS = """
const ctx = window.__castwellPage;
const items = ctx.state.catalog.items;
const task = (item, status, done, error = null) => ({task_id: `${item.id}@${item.version}`, item_id: item.id, status,
  downloaded_bytes: done, total_bytes: 1000000, error, updated_at_epoch: 1700000000});
ctx.state.downloads = [task(items[4], 'downloading', 420000), task(items[5], 'failed', 1000, '下载失败：连接被重置'),
  task(items[6], 'completed', 1000000)];
ctx.state.installed = [6, 7].map((k) => ({item_id: items[k].id, kind: items[k].kind, version: items[k].version,
  target_path: `/home/user/.local/share/castwell/assets/${items[k].install_name}`, backup_path: null,
  installed_paths: [], backup_entries: [], installed_at_epoch: 1700000000}));
// The data folder of each run is a fresh temporary one: the settings view shows the same paths for both.
ctx.state.assetDir = '/home/user/.local/share/com.vorn.castwell/assets';
ctx.state.statePath = '/home/user/.local/share/com.vorn.castwell/state.sqlite';
ctx.render();
return true;
"""
# Done once the page has nothing left to render and two frames have passed.
SETTLED = (
    "const done = arguments[arguments.length - 1];"
    "const check = () => window.__castwellPage.regionsWaiting === 0"
    "  ? requestAnimationFrame(() => requestAnimationFrame(() => done(true))) : requestAnimationFrame(check);"
    "requestAnimationFrame(check);"
)


class Picture:
    """One box of an X screen dump, as rows of RGB bytes."""

    def __init__(self, dump, box):
        fields = struct.unpack(">25I", dump[:100])
        order = "little" if fields[7] == 0 else "big"
        step, line = fields[11] // 8, fields[12]
        masks = fields[14:17]
        shifts = [(m & -m).bit_length() - 1 for m in masks]
        offset = fields[0] + fields[19] * 12
        left, top, self.width, self.height = box
        self.rows = []
        for y in range(top, top + self.height):
            start = offset + y * line + left * step
            row = bytearray()
            for x in range(self.width):
                value = int.from_bytes(dump[start + x * step:start + x * step + step], order)
                row += bytes((value & m) >> s for m, s in zip(masks, shifts))
            self.rows.append(bytes(row))

    def png(self, path, rows=None):
        def chunk(kind, body):
            return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
        raw = b"".join(b"\0" + row for row in (rows or self.rows))
        with open(path, "wb") as out:
            out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2,
                                                                         0, 0, 0))
                      + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def compare(a, b):
    """The histogram of channel differences, the number of pixels that differ, and the difference rows × 8."""
    histogram = [0] * 256
    differing = 0
    rows = []
    for row_a, row_b in zip(a.rows, b.rows):
        diff = bytes(abs(x - y) for x, y in zip(row_a, row_b))
        for value in diff:
            histogram[value] += 1
        differing += sum(1 for i in range(0, len(diff), 3) if diff[i] or diff[i + 1] or diff[i + 2])
        rows.append(bytes(min(255, 8 * value) for value in diff))
    return histogram, differing, rows


def percentile(histogram, share):
    total = sum(histogram)
    seen = 0
    for value, count in enumerate(histogram):
        seen += count
        if seen >= share * total:
            return value
    return 255


def pictures(program, label, server, size, out):
    """Every view at every size as the program draws it: {(view, width, height): Picture}."""
    h = start_window(program, server, size, [f"--test-page-script={webdriver.HELD_TIMERS}"], "look.log")
    env = dict(os.environ, DISPLAY=h.display)
    taken = {}
    try:
        s = h.session
        s.wait_for("return document.querySelector('.toast') !== null", 30)
        s.execute(ROWS)
        for width, height in SIZES:
            s.set_window_rect(width=width, height=height)
            s.wait_for("return innerWidth === arguments[0] && innerHeight === arguments[1]", 30, width, height)
            for view in VIEWS:
                s.click(f'.primary-nav [data-nav="{view}"]')
                s.wait_for(f"return document.querySelector('.{view}-view') !== null", 30)
                subprocess.run(["xdotool", "mousemove", "0", "0"], env=env, check=True)
                s.execute_async(SETTLED)
                rect = s.window_rect()
                box = (rect["x"], rect["y"], width, height)
                dump = None
                while True:
                    again = subprocess.run(["xwd", "-root", "-silent", "-display", h.display], check=True,
                                           stdout=subprocess.PIPE).stdout
                    if again == dump:
                        break
                    dump = again
                    s.execute_async(SETTLED)
                picture = Picture(dump, box)
                picture.png(os.path.join(out, f"{label}-{view}-{width}.png"))
                taken[(view, width, height)] = picture
    finally:
        h.stop()
    return taken


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", action="append", required=True)
    parser.add_argument("--size", type=int, default=200)
    parser.add_argument("--serve", default=os.path.join(ROOT, "build", "default", "testing", "castwell_https_serve"))
    parser.add_argument("--cache", default="/tmp/castwell-bench-views")
    parser.add_argument("--out", default=os.path.join(ROOT, "build", "window-look"))
    args = parser.parse_args()
    if len(args.program) != 2:
        parser.error("give two programs: before and after")
    os.makedirs(args.out, exist_ok=True)
    os.makedirs(args.cache, exist_ok=True)
    files, bytes_ = PACKAGE
    package = os.path.join(args.cache, f"assets-{GENERATOR}-{files}-{bytes_}.zip")
    if not os.path.exists(package):
        make_package(package, files, bytes_)
    site = os.path.join(args.cache, f"site-{args.size}")
    make_site(site, args.size, package)
    server = Server(args.serve, site)
    try:
        before, after = (pictures(program, label, server, args.size, args.out)
                         for program, label in zip(args.program, ("before", "after")))
    finally:
        server.stop()
    print(f"{args.program[0]} against {args.program[1]}, {args.size} items")
    print("| view, window | largest channel difference | 99.9th percentile | pixels that differ |")
    print("|---|---|---|---|")
    for key, picture in before.items():
        histogram, differing, rows = compare(picture, after[key])
        view, width, height = key
        picture.png(os.path.join(args.out, f"difference-{view}-{width}.png"), rows)
        largest = max(value for value, count in enumerate(histogram) if count)
        print(f"| {view}, {width} x {height} | {largest} | {percentile(histogram, 0.999)} | "
              f"{100 * differing / (picture.width * picture.height):.2f}% |")


if __name__ == "__main__":
    main()
