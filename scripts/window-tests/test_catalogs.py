"""The catalog commands answered through the real window, with no network and no cache files."""

import unittest

from webdriver import session

BUILTIN_IDS = ["fenlow", "halo-desk-pack", "halo-sketch-pack", "halo-max-pack"]


class Catalogs(unittest.TestCase):
    def setUp(self):
        self.s = session()
        self.s.wait_for("return document.readyState === 'complete' && !!window.__CASTWELL__")

    def test_bootstrap_offline_answers_the_built_in_catalog(self):
        reply = self.s.invoke("bootstrap", {"forceRefresh": True})
        self.assertIn("ok", reply, reply)
        payload = reply["ok"]
        self.assertEqual(sorted(payload.keys()), sorted(["catalog", "installations", "sketchup_installations",
                                                "three_ds_max_installations", "platform", "source"]))
        self.assertEqual([item["id"] for item in payload["catalog"]["items"]], BUILTIN_IDS)
        self.assertEqual(payload["catalog"]["preview_urls"], {})
        self.assertEqual(payload["platform"], "windows")
        self.assertEqual(payload["source"], "内置演示目录 · VornAI版本源暂不可用 · 素材目录暂不可用")

    def test_bootstrap_without_its_flag_is_refused_before_it_runs(self):
        reply = self.s.invoke("bootstrap", {})
        self.assertIsInstance(reply.get("error"), str)
        self.assertIn("forceRefresh", reply["error"])

    def test_load_catalog_without_a_source_answers_the_built_in_catalog(self):
        reply = self.s.invoke("load_catalog", {})
        self.assertIn("ok", reply, reply)
        self.assertEqual([item["id"] for item in reply["ok"]["items"]], BUILTIN_IDS)
        self.assertIsNone(reply["ok"]["items"][0]["latest_release"])

    def test_load_catalog_of_a_missing_local_file_answers_the_system_text(self):
        reply = self.s.invoke("load_catalog", {"source": "http://downloads.vorn.example/plugins.json"})
        self.assertIsInstance(reply.get("error"), str)
        self.assertIn("(os error 2)", reply["error"])


if __name__ == "__main__":
    unittest.main()
