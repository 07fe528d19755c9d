"""The real window: the page under its policy, the bridge, the window's size, the navigation guard and the renderer
the program chooses."""

import collections
import glob
import http.server
import os
import subprocess
import threading
import time
import unittest

from webdriver import COUNT_DELIVERY_CALLS, PROGRAM, Screen, harness, separate_harness, session

# WebKit's renderer variables, which the program leaves to the user when they are set.
RENDERER_VARIABLES = ("WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DMABUF_RENDERER_FORCE_SHM",
                      "WEBKIT_DMABUF_RENDERER_DISABLE_GBM", "WEBKIT_DMABUF_RENDERER_BUFFER_FORMAT",
                      "WEBKIT_WEB_RENDER_DEVICE_FILE", "WEBKIT_DISABLE_COMPOSITING_MODE",
                      "WEBKIT_FORCE_COMPOSITING_MODE", "WEBKIT_SKIA_ENABLE_CPU_RENDERING")


class _Recorder(http.server.BaseHTTPRequestHandler):
    requests = []

    def do_GET(self):
        _Recorder.requests.append(self.path)
        body = b"<html><body>elsewhere</body></html>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Page(unittest.TestCase):
    def setUp(self):
        self.s = session()
        self.s.wait_for("return document.readyState === 'complete' && !!window.__CASTWELL__")

    def test_page_is_served_from_the_app_origin(self):
        self.assertEqual(self.s.url(), "castwell://localhost/index.html")
        self.assertEqual(self.s.title(), "VornAI管理器")
        self.assertTrue(self.s.execute("return document.getElementById('app') !== null"))

    def test_chinese_text_is_drawn_with_real_glyphs(self):
        # Without a Chinese font every character is drawn as the same empty box: two different characters, drawn in
        # the page's own font, must come out as different pixels.
        drawn = self.s.execute(
            "const font = getComputedStyle(document.body).fontFamily;"
            "const pixels = (text) => { const c = document.createElement('canvas'); c.width = c.height = 48;"
            "  const g = c.getContext('2d'); g.font = '40px ' + font; g.fillText(text, 0, 40);"
            "  return Array.from(g.getImageData(0, 0, 48, 48).data).join(','); };"
            "return [pixels('管'), pixels('理')];")
        self.assertNotEqual(drawn[0], drawn[1])

    def test_an_injected_inline_script_does_not_run(self):
        ran = self.s.execute(
            "const s = document.createElement('script');"
            "s.textContent = 'window.__inlineRan = true;';"
            "document.head.appendChild(s);"
            "return window.__inlineRan === true;")
        self.assertFalse(ran)

    def test_health_answers_ok_through_the_bridge(self):
        self.assertEqual(self.s.invoke("health"), {"ok": "ok"})

    def test_an_unknown_command_is_rejected_with_a_text_naming_it(self):
        reply = self.s.invoke("no_such_command", {"x": 1})
        self.assertIsInstance(reply.get("error"), str)
        self.assertIn("no_such_command", reply["error"])

    def test_a_refused_shell_operation_is_rejected_with_a_text_and_runs_nothing(self):
        reply = self.s.invoke("shell:window|close")
        self.assertIsInstance(reply.get("error"), str)
        self.assertIn("not allowed", reply["error"])
        self.assertEqual(len(self.s.window_handles()), 1)
        self.assertEqual(self.s.invoke("health"), {"ok": "ok"})

    def test_the_version_query_answers_the_application_version(self):
        self.assertEqual(self.s.invoke("shell:app|version"), {"ok": "0.1.6"})

    def test_events_reach_the_page_in_order_with_their_payloads_intact(self):
        payloads = [{"n": 1, "text": "</script><script>window.__x=1</script>"}, {"n": 2, "text": "a\u2028b\u2029c"},
                    {"n": 3, "text": "引号\"与\\反斜杠"}]
        self.s.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__got = [];"
            "window.__CASTWELL__.listen('window-test', (e) => window.__got.push(e.payload))"
            ".then((un) => { window.__unlisten = un; done(true); }, (e) => done(String(e)));")
        for payload in payloads:
            self.assertEqual(self.s.invoke("shell:event|emit", {"event": "window-test", "payload": payload}),
                             {"ok": None})
        got = self.s.wait_for("return window.__got.length === 3 && window.__got")
        self.assertEqual(got, payloads)
        self.assertFalse(self.s.execute("return window.__x === 1"))
        self.s.execute_async("const done = arguments[arguments.length - 1]; window.__unlisten().then(() => done(1));")


    def test_a_burst_of_events_reaches_every_listener_complete_and_in_order_in_few_calls(self):
        count = 3000
        listening = self.s.execute_async(
            "const done = arguments[arguments.length - 1];" + COUNT_DELIVERY_CALLS +
            "window.__burst = {first: [], second: []};"
            "const bridge = window.__CASTWELL__;"
            "Promise.all(["
            "  bridge.listen('burst-test', (e) => {"
            "    window.__countCall();"
            "    window.__burst.first.push([e.event, e.id, e.payload]);"
            "    if (e.payload.n % 1000 === 0) throw new Error('a failing listener');"
            "  }),"
            "  bridge.listen('burst-test', (e) => window.__burst.second.push([e.id, e.payload])),"
            "]).then((un) => { window.__burstUnlisten = un; done(true); }, (e) => done(String(e)));")
        self.assertIs(listening, True)
        # The page sends every emit at once; the events pile up behind the page's own calls.
        sent = self.s.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const sends = [];"
            "for (let i = 0; i < arguments[0]; i++) {"
            "  sends.push(window.__CASTWELL__.invoke('shell:event|emit',"
            "                                       {event: 'burst-test', payload: {n: i, text: `进度 \"${i}\"`}}));"
            "}"
            "Promise.all(sends).then(() => done(true), (e) => done(String(e)));", count)
        self.assertIs(sent, True)
        got = self.s.wait_for(f"return window.__burst.second.length >= {count} && window.__burst", 60)
        calls = self.s.execute("return window.__deliveryCalls")
        self.s.execute_async("const done = arguments[arguments.length - 1];"
                             "Promise.all(window.__burstUnlisten.map((un) => un())).then(() => done(1));")

        expected = [{"n": i, "text": f'进度 "{i}"'} for i in range(count)]
        self.assertEqual([payload for _, _, payload in got["first"]], expected)
        self.assertEqual({(event, type(listener)) for event, listener, _ in got["first"]}, {("burst-test", int)})
        # The second listener gets every event too, in order, though the first one threw on some.
        self.assertEqual([payload for _, payload in got["second"]], expected)
        self.assertNotEqual(got["first"][0][1], got["second"][0][0])
        self.assertLessEqual(calls, count // 10, f"{calls} calls for {count} events")


class Reload(unittest.TestCase):
    def test_after_a_reload_each_event_reaches_the_new_page_once(self):
        s = session()
        listen = (
            "const done = arguments[arguments.length - 1];"
            "window.__got = [];"
            "window.__CASTWELL__.listen('reload-test', (e) => window.__got.push(e.payload))"
            ".then(() => done(true), (e) => done(String(e)));")
        self.assertTrue(s.execute_async(listen))
        s.reload()
        self.assertFalse(s.execute("return !!window.__got"))
        self.assertTrue(s.execute_async(listen))
        self.assertEqual(s.invoke("shell:event|emit", {"event": "reload-test", "payload": 1}), {"ok": None})
        # Events arrive in order: once the second is there, a second copy of the first would be there too.
        self.assertEqual(s.invoke("shell:event|emit", {"event": "reload-test", "payload": 2}), {"ok": None})
        s.wait_for("return window.__got.length >= 2")
        self.assertEqual(s.execute("return window.__got"), [1, 2])


class Window(unittest.TestCase):
    def test_opens_at_1440_by_900_centred_and_cannot_be_made_smaller_than_1040_by_680(self):
        s = session()
        rect = s.window_rect()
        self.assertEqual((rect["width"], rect["height"]), (1440, 900))
        self.assertEqual((rect["x"], rect["y"]), ((1920 - 1440) // 2, (1080 - 900) // 2))
        # The window takes a new size once the display's server has applied it: each check waits for a change.
        def size_after(change, until):
            change()
            deadline = time.monotonic() + 15
            while True:
                rect = s.window_rect()
                size = (rect["width"], rect["height"])
                if until(size) or time.monotonic() > deadline:
                    return size
                time.sleep(0.05)

        shrunk = size_after(lambda: s.set_window_rect(width=600, height=400), lambda size: size != (1440, 900))
        self.assertGreaterEqual(shrunk[0], 1040)
        self.assertGreaterEqual(shrunk[1], 680)
        grown = size_after(lambda: s.set_window_rect(width=1600, height=1000), lambda size: size == (1600, 1000))
        self.assertEqual(grown, (1600, 1000))
        s.set_window_rect(width=1440, height=900)

    def test_navigation_to_another_origin_and_new_windows_are_refused(self):
        s = session()
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Recorder)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            elsewhere = f"http://127.0.0.1:{server.server_address[1]}/elsewhere"
            # A page's script opens no window: the call answers at once that none was opened.
            self.assertTrue(s.execute("return window.open(arguments[0]) === null;", elsewhere + "?popup"))
            s.execute("setTimeout(() => { location.href = arguments[0]; }, 0); return true;", elsewhere)
            # The test program writes each refusal: once it has, the navigation is over.
            harness().wait_for_output(f"castwell: refused a navigation: {elsewhere}\n")
            self.assertEqual(s.url(), "castwell://localhost/index.html")
            self.assertEqual(len(s.window_handles()), 1)
            self.assertEqual(_Recorder.requests, [])
            self.assertEqual(s.invoke("health"), {"ok": "ok"})
        finally:
            server.shutdown()


def _openable_render_node():
    for node in glob.glob("/dev/dri/renderD*"):
        try:
            os.close(os.open(node, os.O_RDWR))
            return node
        except OSError:
            pass
    return None


class Renderer(unittest.TestCase):
    def test_without_a_render_node_the_page_is_painted_into_shared_memory(self):
        node = _openable_render_node()
        if node is not None:
            self.skipTest(f"this machine has a render node ({node}): the DMA-BUF renderer stays")
        # Started as the desktop starts it, with none of WebKit's renderer variables set, the program says what it
        # chose, and the web process that paints the page was started with that choice.
        separate = separate_harness(PROGRAM, [], env={name: None for name in RENDERER_VARIABLES},
                                    log_name="renderer-driver.log")
        try:
            separate.session.wait_for("return document.querySelector('#app .app-shell') !== null")
            separate.wait_for_output("castwell: renderer: shared memory, WEBKIT_DISABLE_DMABUF_RENDERER=1 (")
            with open(f"/proc/{separate.web_process()}/environ", "rb") as environ:
                variables = environ.read().split(b"\0")
            # The page is told that it is painted on the CPU (its changes then reach it one region a frame).
            told = separate.session.execute("return window.__castwellPaintsOnCpu === true")
        finally:
            separate.stop()
        self.assertIn(b"WEBKIT_DISABLE_DMABUF_RENDERER=1", variables)
        self.assertTrue(told)

    def test_painted_on_the_cpu_a_wheel_notch_is_glided_by_the_page_as_far_as_the_engine_scrolls_it(self):
        # Real wheel input on the display (X, through xdotool) over the discover view's main area: the page takes
        # the notch (it glides the area itself where it is painted on the CPU) and the area comes to rest as far
        # down as the notch's own delta, then back at the top.
        separate = separate_harness(PROGRAM, [], env={name: None for name in RENDERER_VARIABLES},
                                    log_name="wheel-driver.log")
        try:
            s = separate.session
            s.wait_for("return document.querySelector('#app .app-shell .discover-view') !== null", 60)
            room = s.execute("const m = document.querySelector('#main-content');"
                             "window.__wheels = [];"
                             "window.addEventListener('wheel', (e) => window.__wheels.push([e.deltaY, e.defaultPrevented]));"
                             "return m.scrollHeight - m.clientHeight;")
            rect = s.window_rect()
            area = s.execute("const r = document.querySelector('#main-content').getBoundingClientRect();"
                             "return [r.left + r.width / 2, r.top + r.height / 2];")
            env = dict(os.environ, DISPLAY=separate.display)
            subprocess.run(["xdotool", "mousemove", str(int(rect["x"] + area[0])), str(int(rect["y"] + area[1]))],
                           env=env, check=True)
            rests = ("const w = window.__wheels, m = document.querySelector('#main-content');"
                     "return w.length === arguments[0] && m.scrollTop === arguments[1] ? w : null;")
            subprocess.run(["xdotool", "click", "5"], env=env, check=True)
            down = s.wait_for("const w = window.__wheels; return w.length === 1 ? w[0] : null;")
            self.assertGreater(down[0], 0)
            s.wait_for(rests, 60, 1, min(down[0], room))
            subprocess.run(["xdotool", "click", "4"], env=env, check=True)
            wheels = s.wait_for(rests, 60, 2, 0)
        finally:
            separate.stop()
        self.assertEqual([taken for _, taken in wheels], [True, True])

    def test_with_the_dma_buf_renderer_the_page_is_not_told_it_is_painted_on_the_cpu(self):
        # The shared session keeps the DMA-BUF renderer (the variable set to 0).
        self.assertIs(session().execute("return window.__castwellPaintsOnCpu === undefined"), True)


# The window's place on the screen: centred, 1440 x 900 (Window checks that it opens there).
_WINDOW_BOX = ((1920 - 1440) // 2, (1080 - 900) // 2, 1440, 900)


def _frame_kind(screen):
    """What a dump of the screen shows in the window's place: "none" while it shows the empty screen (the root's
    black and white stipple), "light" when half of it is light, "page" when it is dark with the page's content on it,
    "dark" when it is a plain dark ground, else "other"."""
    left, top, width, height = _WINDOW_BOX
    samples = [screen.pixel(x, y) for y in range(top + 4, top + height, 12) for x in range(left + 4, left + width, 12)]
    n = len(samples)
    if samples.count((0, 0, 0)) > n * 0.3 and samples.count((255, 255, 255)) > n * 0.3:
        return "none"
    if sum(1 for p in samples if min(p) >= 170) >= n / 2:
        return "light"
    if sum(1 for p in samples if max(p) <= 48) < n * 0.85:
        return "other"
    common = collections.Counter(samples).most_common(1)[0][0]
    varied = sum(1 for p in samples if max(abs(a - b) for a, b in zip(p, common)) > 6)
    return "page" if varied > n * 0.01 else "dark"


class Launch(unittest.TestCase):
    def test_from_the_window_s_first_frame_to_the_painted_page_no_frame_is_light(self):
        # The screen is dumped over and over from before the program starts until the page has painted; every dump
        # that shows the window shows it dark: the window's ground and the web view's are the page's.
        kinds = []
        painted = threading.Event()
        ended = threading.Event()

        def watch(display):
            def run():
                try:
                    while not painted.is_set():
                        try:
                            screen = Screen(display)
                        except subprocess.CalledProcessError:
                            # xwd fails when a window it asks about goes away during the dump (the short-lived
                            # windows of the program's start): that dump shows nothing, the next one follows.
                            continue
                        kind = _frame_kind(screen)
                        kinds.append(kind)
                        if kind == "page" and rendered.is_set():
                            painted.set()
                finally:
                    ended.set()
            threading.Thread(target=run, daemon=True).start()

        rendered = threading.Event()
        separate = separate_harness(PROGRAM, [], on_display=watch, log_name="launch-driver.log")
        try:
            separate.session.wait_for("return document.querySelector('#app .app-shell') !== null")
            rendered.set()
            ended.wait(60)
        finally:
            painted.set()
            separate.stop()
        shown = [kind for kind in kinds if kind != "none"]
        self.assertTrue(shown, kinds)
        self.assertEqual(shown[-1], "page", shown)
        self.assertNotIn("light", shown, shown)
        self.assertNotIn("other", shown, shown)


if __name__ == "__main__":
    unittest.main()
