"""Page calls answered long after they were made, in the real window. The download host is a listener here that
takes every connection the program opens and answers none until the test lets them go, so the bootstraps (the
page's own at start-up and those a test makes) wait on the network while the page is reloaded and while the web
view's script engine sits idle, and are answered afterwards: each to the page that asked, if it is still there.

The program runs in a harness of its own, whose download host is that listener.
"""

import socket
import threading
import unittest

import webdriver

READY = "return document.readyState === 'complete' && !!window.__CASTWELL__"
OFFLINE_SOURCE = "内置演示目录 · VornAI版本源暂不可用 · 素材目录暂不可用"


class HeldHost:
    """A listener on 127.0.0.1 that accepts every connection and sends nothing on it. `release` closes what it holds
    and stops listening, so that every later connection is refused at once."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.held = []
        self.changed = threading.Condition()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with self.changed:
                self.held.append(connection)
                self.changed.notify_all()

    def wait_for_connections(self, count, timeout):
        """Waits until `count` connections have come in; true when they have."""
        with self.changed:
            return self.changed.wait_for(lambda: len(self.held) >= count, timeout)

    def release(self):
        self.listener.close()
        with self.changed:
            for connection in self.held:
                connection.close()


class LateAnswers(unittest.TestCase):
    def setUp(self):
        self.host = HeldHost()
        self.harness = webdriver.separate_harness(
            webdriver.PROGRAM, [f"--test-download-host=127.0.0.1:{self.host.port}"], log_name="late-answers.log")
        self.addCleanup(self.harness.stop)
        self.addCleanup(self.host.release)
        self.s = self.harness.session

    def test_bootstraps_that_wait_through_a_reload_and_an_idle_engine_answer_the_page_that_asked(self):
        s = self.s
        s.wait_for(READY)
        # The page's own bootstrap holds the download host with the manifest of the built-in release.
        self.assertTrue(self.host.wait_for_connections(1, timeout=60))
        # One more from this page, waiting its turn; then the page is replaced by a new one, which makes its own and
        # one more, which keeps what it answers.
        s.execute("window.__old = window.__CASTWELL__.invoke('bootstrap', {forceRefresh: true}); return true;")
        s.command("POST", "/refresh", {})
        s.wait_for(READY + " && !window.__old")
        s.execute(
            "window.__answer = null;"
            "window.__CASTWELL__.invoke('bootstrap', {forceRefresh: true})"
            ".then((v) => { window.__answer = {ok: v.source}; }, (e) => { window.__answer = {error: String(e)}; });"
            "return true;")
        # A call answered at once is not held up by the four waiting ones.
        self.assertEqual(s.invoke("health"), {"ok": "ok"})
        # The first bootstrap gives up on the manifest only after its 20-second limit and asks for the first online
        # catalog: by then nothing has been sent to the page or asked by it for longer than the web view keeps its
        # idle script engine, so every answer from here on is made after that engine was dropped.
        self.assertTrue(self.host.wait_for_connections(2, timeout=120))
        self.host.release()
        self.assertEqual(s.wait_for("return window.__answer", timeout=120), {"ok": OFFLINE_SOURCE})
        self.assertEqual(s.invoke("health"), {"ok": "ok"})
        # And the program goes on answering what waits on the network.
        again = s.invoke("bootstrap", {"forceRefresh": True})
        self.assertIn("ok", again, again)
        self.assertEqual(again["ok"]["source"], OFFLINE_SOURCE)


if __name__ == "__main__":
    unittest.main()
