"""The page's wheel glide in the real window, with real X input (xdotool on the harness's display): where WebKit paints
the page on the CPU the page glides the main area with the wheel itself, and every other scroll (a key, the scroll
bar) wins over a glide at once; a burst of notches goes as far as its notches, also where it outruns the growth of
the card list.

One program of its own (painted on the CPU, told so by the renderer variable) shows a catalog of 245 items that a
loopback HTTPS server serves as its download host's online catalogs; the discover view builds their cards as the
view nears their end.
"""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from test_shell import RENDERER_VARIABLES
from webdriver import PROGRAM, ROOT, separate_harness

SERVE = os.environ.get("CASTWELL_HTTPS_SERVE",
                       os.path.join(ROOT, "build", "default", "testing", "castwell_https_serve"))

ITEMS = 245
BUILTIN_ITEMS = 4

# Per wheel event its delta, at each key press where the area stood and its end, at each release of a mouse button
# where the area stood, the order in which wheels ("w") and keys ("k") came, and per scroll of the area after a key
# where it stood and whether that was its end.
WATCH = """
const m = document.querySelector('#main-content');
window.__watch = {wheels: [], keys: [], ups: [], order: [], afterKey: []};
const w = () => window.__watch;
const end = () => m.scrollHeight - m.clientHeight;
window.addEventListener('wheel', (e) => { w().wheels.push(e.deltaY); w().order.push('w'); },
                        {capture: true, passive: true});
window.addEventListener('keydown', (e) => { w().keys.push([e.key, m.scrollTop, end()]); w().order.push('k'); }, true);
window.addEventListener('mouseup', () => w().ups.push(m.scrollTop), true);
m.addEventListener('scroll', () => {
  if (w().keys.length > 0) w().afterKey.push([m.scrollTop, m.scrollTop >= end() - 2]);
});
return true;
"""
# Once the main area has stood still for 30 frames since the input was sent: its position and end.
REST = """
const done = arguments[arguments.length - 1];
const m = document.querySelector('#main-content');
let still = 0, last = m.scrollTop;
const tick = () => {
  if (m.scrollTop !== last) { last = m.scrollTop; still = 0; } else if (++still >= 30) {
    return done([m.scrollTop, m.scrollHeight - m.clientHeight]);
  }
  requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
"""


def catalogs(folder):
    """Online catalogs of the download host that bring the page's catalog to ITEMS items, all of them assets."""
    items = [{
        "id": f"glide-card-{i}", "name": f"滚动资源 {i}", "kind": "asset", "format": "zip_asset", "host": "photoshop",
        "delivery": "direct", "version": "1.0.0",
        "min_photoshop_year": None, "max_photoshop_year": None, "min_sketchup_year": None, "max_sketchup_year": None,
        "min_3dsmax_year": None, "max_3dsmax_year": None,
        "download_url": f"https://127.0.0.1/glide/card-{i}.zip", "sha256": f"{i:064x}", "size_bytes": 1000 + i,
        "install_name": f"glide_card_{i}", "external_url": None, "legacy_install_name": None, "coming_soon": False,
        "description": f"第 {i} 个资源的说明，两行左右，和目录里常见的描述一样长，用来把卡片撑到平常的高度。",
        "preview_url": None, "latest_manifest_url": None, "latest_release": None,
    } for i in range(ITEMS - BUILTIN_ITEMS)]
    path = os.path.join(folder, "download", "castwell", "materials.json")
    os.makedirs(os.path.dirname(path))
    with open(path, "w", encoding="utf-8") as out:
        json.dump({"schema_version": 1, "items": items}, out, ensure_ascii=False)


class WheelGlide(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="castwell-glide-")
        catalogs(cls.folder)
        cls.addClassCleanup(shutil.rmtree, cls.folder, ignore_errors=True)
        cls.server = subprocess.Popen([SERVE, cls.folder], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                      start_new_session=True)
        cls.addClassCleanup(cls.server.wait, timeout=30)
        cls.addClassCleanup(cls.server.stdin.close)
        port, ca_file = cls.server.stdout.readline().split()
        env = {name: None for name in RENDERER_VARIABLES}
        env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1"
        cls.h = separate_harness(PROGRAM, [f"--test-ca-file={ca_file}", f"--test-download-host=127.0.0.1:{port}"],
                                 env=env, log_name="wheel-glide-driver.log")
        cls.addClassCleanup(cls.h.stop)
        s = cls.h.session
        s.wait_for("const p = window.__castwellPage;"
                   "return !!p && !p.state.loading && p.state.catalog.items.length === arguments[0] &&"
                   " document.querySelector('#app .app-shell .discover-view') !== null", 120, ITEMS)
        assert s.execute("return window.__castwellPaintsOnCpu === true")
        cls.env = dict(os.environ, DISPLAY=cls.h.display)
        rect = s.window_rect()
        boxes = s.execute(
            "const box = (el) => { const r = el.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };"
            "const m = document.querySelector('#main-content');"
            "return [box(m), box(m.querySelector('.section-heading')), m.offsetWidth - m.clientWidth];")
        (left, top, width, height), heading, bar = boxes
        cls.origin = (rect["x"], rect["y"])
        cls.grid = (left + width / 2, top + height / 2)
        cls.heading = (heading[0] + 5, heading[1] + heading[3] / 2)
        cls.bar = (left + width - bar / 2, top, height)
        s.execute(WATCH)
        # The delta of one notch of the X wheel, as the engine gives it.
        cls.xdotool("mousemove", *cls.at(cls.grid), "click", "5")
        cls.notch = s.wait_for("const w = window.__watch.wheels; return w.length === 1 ? w[0] : null;", 60)

    @classmethod
    def xdotool(cls, *args):
        subprocess.run(["xdotool", *args], env=cls.env, check=True)

    @classmethod
    def at(cls, point):
        """The screen's coordinates of a point of the page."""
        return [str(int(cls.origin[0] + point[0])), str(int(cls.origin[1] + point[1]))]

    def rest(self, notches=0, keys=0, ups=0):
        """Once the page has been given `notches` notches' worth of wheel events (negative ones up), `keys` key
        presses and `ups` button releases, and the main area has then stood still: its position and end."""
        self.h.session.wait_for(
            "const w = window.__watch; return Math.abs(w.wheels.reduce((a, b) => a + b, 0) - arguments[0]) < 0.5 &&"
            " w.keys.length === arguments[1] && w.ups.length === arguments[2];", 60, notches * self.notch, keys, ups)
        return self.h.session.execute_async(REST)

    def start_at(self, top):
        """The main area at `top` and at rest, the focus in it (a click on its section heading), the pointer over the
        grid; the watch's records from here on."""
        s = self.h.session
        s.execute("document.querySelector('#main-content').scrollTop = 0; return true;")
        s.execute_async(REST)
        self.xdotool("mousemove", *self.at(self.heading), "click", "1", "mousemove", *self.at(self.grid))
        s.execute("document.querySelector('#main-content').scrollTop = arguments[0]; return true;", top)
        self.assertEqual(s.execute_async(REST)[0], top)
        s.execute("window.__watch = {wheels: [], keys: [], ups: [], order: [], afterKey: []}; return true;")

    def watched(self):
        return self.h.session.execute("return window.__watch")

    @staticmethod
    def reached_the_end(w, end_at_key):
        """Whether the area came to the end of the cards built after the key: the end it had when the key came (the
        list may grow before the view gets there), or the end it had when the view stood there (the list's growth
        can draw the end a little nearer for a frame)."""
        return any(top >= end_at_key - 2 or at_end for top, at_end in w["afterKey"])

    def grow_whole_list(self):
        """Scrolls to the end of the cards built until every card is built."""
        s = self.h.session
        s.wait_for("const m = document.querySelector('#main-content'); m.scrollTop = m.scrollHeight;"
                   "return document.querySelector('.catalog-more') === null;", 120)

    def test_a_key_right_after_a_burst_of_notches_wins(self):
        # The engine's own page step, from the top.
        self.start_at(0)
        self.xdotool("key", "Next")
        page_step = self.rest(keys=1)[0]
        self.assertGreater(page_step, 0)
        for key in ("End", "Home", "Next"):
            with self.subTest(key):
                self.start_at(0)
                self.xdotool("click", "--repeat", "10", "--delay", "10", "5", "key", key)
                top, _ = self.rest(notches=10, keys=1)
                w = self.watched()
                self.assertEqual(sum(w["wheels"]), 10 * self.notch)
                if w["order"][-1] != "k":
                    # The engine sends keys and wheels to the page by separate queues: on a busy machine the key may
                    # come before the last notches, which then are the engine's to add to the key's scroll.
                    self.skipTest(f"the key came before the last notches: {w['order']}")
                [(_, at_key, end_at_key)] = w["keys"]
                if key == "End":
                    # To the end of the cards built, and not taken back from there.
                    self.assertTrue(self.reached_the_end(w, end_at_key), (top, w["keys"], w["afterKey"]))
                    self.assertGreater(top, end_at_key - self.notch, (top, w["keys"]))
                elif key == "Home":
                    self.assertEqual(top, 0)
                else:
                    # A page on from where the glide stood when the key came.
                    self.assertLess(abs(top - (at_key + page_step)), 3, (top, at_key, page_step))

    def test_end_then_a_burst_up_goes_to_the_end_and_back_by_the_notches(self):
        self.start_at(930)
        self.xdotool("key", "End", "click", "--repeat", "5", "--delay", "10", "4")
        top, _ = self.rest(notches=-5, keys=1)
        w = self.watched()
        [(_, _, end_at_key)] = w["keys"]
        self.assertEqual(sum(w["wheels"]), -5 * self.notch)
        # End was not taken back: the view went towards the end and the five notches up came off it (the list may
        # have grown meanwhile, so the end may lie further).
        self.assertGreaterEqual(top, end_at_key + sum(w["wheels"]) - 3, (top, end_at_key, w["wheels"]))

    def test_a_burst_of_forty_notches_8_ms_apart_goes_forty_notches_far(self):
        # The catalog holds room enough; the cards ahead are built as the view nears their end, which such a burst
        # outruns.
        self.start_at(0)
        self.xdotool("click", "--repeat", "40", "--delay", "8", "5")
        top, end = self.rest(notches=40)
        w = self.watched()
        self.assertEqual(sum(w["wheels"]), 40 * self.notch)
        self.assertLess(top, end)
        self.assertEqual(top, sum(w["wheels"]))

    def test_the_scroll_bar_dragged_during_a_glide_wins(self):
        # Every card built, so that the scroll bar's thumb stands still but for the scroll; the glide heads for ten
        # notches down while the thumb is taken there and dragged down by 200 px.
        self.grow_whole_list()
        self.start_at(0)
        s = self.h.session
        scroll_height, client_height = s.execute("const m = document.querySelector('#main-content');"
                                                 "return [m.scrollHeight, m.clientHeight];")
        x, top, track = self.bar
        thumb = max(track * client_height / scroll_height, 20)
        heading_for = 10 * self.notch
        thumb_y = top + heading_for / (scroll_height - client_height) * (track - thumb) + thumb / 2
        self.xdotool("click", "--repeat", "10", "--delay", "10", "5", "mousemove", *self.at((x, thumb_y)),
                     "mousedown", "1", "mousemove", *self.at((x, thumb_y + 100)), "mousemove",
                     *self.at((x, thumb_y + 200)), "mouseup", "1")
        rest, _ = self.rest(notches=10, ups=1)
        w = self.watched()
        self.assertEqual(sum(w["wheels"]), 10 * self.notch)
        # The drag moved the area far past where the notches led, and it stays where the drag left it.
        self.assertGreater(rest, sum(w["wheels"]) + 1000, (rest, w["wheels"]))
        self.assertEqual(w["ups"], [rest])


if __name__ == "__main__":
    unittest.main()
