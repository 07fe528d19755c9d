"""The program's commands answered through the real window: workspace state, uninstall and external links."""

import os
import sqlite3
import unittest

from webdriver import harness, session


class Commands(unittest.TestCase):
    def setUp(self):
        self.s = session()
        self.s.wait_for("return document.readyState === 'complete' && !!window.__CASTWELL__")
        self.data_dir = os.path.join(harness().data_home, "com.vorn.castwell")

    def test_workspace_state_answers_an_empty_workspace_on_a_fresh_data_folder(self):
        reply = self.s.invoke("workspace_state")
        self.assertEqual(reply, {"ok": {
            "installed": [],
            "downloads": [],
            "asset_dir": os.path.join(self.data_dir, "assets"),
            "state_path": os.path.join(self.data_dir, "state.sqlite"),
        }})
        self.assertTrue(os.path.isfile(os.path.join(self.data_dir, "state.sqlite")))
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, "assets")))

    def test_a_workspace_reading_that_waits_for_a_writer_leaves_the_window_free_and_comes_before_later_events(self):
        self.assertIn("ok", self.s.invoke("workspace_state"))  # the state file exists
        # A writer holds the state file, as an install worker does while it commits.
        writer = sqlite3.connect(os.path.join(self.data_dir, "state.sqlite"), isolation_level=None, timeout=0)
        self.addCleanup(writer.close)
        writer.execute("BEGIN EXCLUSIVE")
        self.s.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__order = [];"
            "window.__CASTWELL__.listen('window-order', () => window.__order.push('event')).then(() => {"
            "  window.__CASTWELL__.invoke('workspace_state').then("
            "    (v) => window.__order.push('answer ' + v.installed.length),"
            "    (e) => window.__order.push('refused ' + e));"
            "  done(true);"
            "}, (e) => done(String(e)));")
        # The event is emitted after the reading was called: it waits for the reading's answer, while the window
        # goes on answering the page.
        self.assertEqual(self.s.invoke("shell:event|emit", {"event": "window-order", "payload": 1}), {"ok": None})
        self.assertEqual(self.s.invoke("health"), {"ok": "ok"})
        self.assertEqual(self.s.execute("return window.__order"), [])
        writer.execute("ROLLBACK")
        order = self.s.wait_for("return window.__order.length === 2 && window.__order")
        # Answered, or refused once the store's busy timeout ran out on a slow machine: before the event either way.
        self.assertEqual(order[1], "event")
        self.assertRegex(order[0], r"^(answer 0|refused .*locked)")

    def test_uninstalling_an_unknown_item_is_refused_with_the_not_found_text(self):
        self.assertEqual(self.s.invoke("uninstall_item", {"itemId": "no-such-item"}),
                         {"error": "not found: installed item: no-such-item"})

    def test_a_link_that_is_not_https_is_refused_and_nothing_is_opened(self):
        self.assertEqual(self.s.invoke("open_external_url", {"url": "http://example.com"}),
                         {"error": "只允许打开 HTTPS 外部链接"})

    def test_a_missing_argument_is_rejected_with_a_text_naming_the_key(self):
        reply = self.s.invoke("uninstall_item", {})
        self.assertIsInstance(reply.get("error"), str)
        self.assertIn("itemId", reply["error"])


if __name__ == "__main__":
    unittest.main()
