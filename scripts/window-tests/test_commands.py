"""The program's commands answered through the real window."""

import unittest

from webdriver import session


class Commands(unittest.TestCase):
    def setUp(self):
        self.s = session()
        self.s.wait_for("return document.readyState === 'complete' && !!window.__CASTWELL__")

    def test_a_link_that_is_not_https_is_refused_and_nothing_is_opened(self):
        self.assertEqual(self.s.invoke("open_external_url", {"url": "http://example.com"}),
                         {"error": "只允许打开 HTTPS 外部链接"})

    def test_a_missing_argument_is_rejected_with_a_text_naming_the_key(self):
        reply = self.s.invoke("uninstall_item", {})
        self.assertIsInstance(reply.get("error"), str)
        self.assertIn("itemId", reply["error"])


if __name__ == "__main__":
    unittest.main()
