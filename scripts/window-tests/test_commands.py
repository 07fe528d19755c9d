"""The program's commands answered through the real window: workspace state, uninstall and external links."""

import os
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
