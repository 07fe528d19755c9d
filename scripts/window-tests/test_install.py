"""An install from the page to the host's add-on folder and back: a SketchUp extension package served by the
loopback HTTPS server, installed for the SketchUp 2024 of a fake wine prefix, then uninstalled.

The package server and the prefix are install_machine's.
"""

import os
import signal
import time
import unittest

from install_machine import (BURST_ID, EVENT, EVENT_KEYS, ITEM_ID, MACHINE, PACKAGE_FILES, PIECE, VERSION,
                             entries_left)
from webdriver import COUNT_DELIVERY_CALLS, harness, session

LISTEN = (
    "const done = arguments[arguments.length - 1];"
    "window.__installEvents = [];"
    f"window.__CASTWELL__.listen('{EVENT}', (e) => window.__installEvents.push([Object.keys(e.payload), e.payload]))"
    ".then((un) => { window.__unlistenInstall = un; done(true); }, (e) => done(String(e)));"
)
FINISHED = ("const e = window.__installEvents || [];"
            "return e.length > 0 && ['completed', 'failed'].includes(e[e.length - 1][1].status) ? e : null;")


class Install(unittest.TestCase):
    def setUp(self):
        self.s = session()
        self.s.wait_for("return document.readyState === 'complete' && !!window.__CASTWELL__")
        self.assertIs(self.s.execute_async(LISTEN), True)
        self.addCleanup(self.s.execute_async,
                        "const done = arguments[arguments.length - 1]; window.__unlistenInstall().then(() => done(1));")

    def test_every_event_of_an_install_reaches_a_busy_page_in_order_in_few_calls(self):
        item_id, package = BURST_ID, MACHINE.burst
        counting = self.s.execute_async(
            "const done = arguments[arguments.length - 1];" + COUNT_DELIVERY_CALLS +
            f"window.__CASTWELL__.listen('{EVENT}', () => window.__countCall())"
            ".then((un) => { window.__unlistenCount = un; done(true); }, (e) => done(String(e)));")
        self.assertIs(counting, True)
        self.addCleanup(self.s.execute_async,
                        "const done = arguments[arguments.length - 1]; window.__unlistenCount().then(() => done(1));")
        self.addCleanup(self.s.invoke, "uninstall_item", {"itemId": item_id})

        started = self.s.invoke("start_install", {"item": MACHINE.item(item_id=item_id, package=package)})
        self.assertEqual(started, {"ok": f"{item_id}@{VERSION}"})
        # The package is paced: the download stands after its first piece until the test lets the rest go.
        self.s.wait_for("return (window.__installEvents || []).some(([, e]) => e.downloaded_bytes === arguments[0])",
                        60, PIECE)
        # The page is held still (its web process stopped) while the rest of the download runs and its events pile up;
        # it goes on once the package is installed, that is once every download event has been sent.
        page = harness().web_process()
        os.kill(page, signal.SIGSTOP)
        try:
            MACHINE.let_pieces_go(MACHINE.burst_pieces - 1)
            installed = os.path.join(MACHINE.plugins, "vorn_sketch_burst.rb")
            deadline = time.monotonic() + 60
            while not os.path.exists(installed):
                self.assertLess(time.monotonic(), deadline, "the package was not installed")
                time.sleep(0.05)
        finally:
            os.kill(page, signal.SIGCONT)
        keyed = self.s.wait_for(FINISHED, 60)
        calls = self.s.execute("return window.__deliveryCalls")

        events = [payload for _, payload in keyed]
        statuses = [e["status"] for e in events]
        self.assertEqual(statuses[0], "queued")
        self.assertEqual(statuses[-2:], ["installing", "completed"], events[-3:])
        self.assertEqual(set(statuses[1:-2]), {"downloading"})
        counts = [e["downloaded_bytes"] for e in events[1:-2]]
        self.assertEqual(counts, sorted(counts))
        self.assertEqual(counts[-1], package[2])
        for keys, event in keyed:
            self.assertEqual(keys, EVENT_KEYS)
            self.assertEqual(event["task_id"], f"{item_id}@{VERSION}")
        # Each read of the download is an event: hundreds of them, carried by a few calls.
        self.assertGreater(len(events), 300)
        self.assertLessEqual(calls, len(events) // 10, f"{calls} calls for {len(events)} events")

    def test_sketchup_extension_installs_into_the_plugins_folder_and_uninstalls(self):
        detected = self.s.invoke("detect_sketchup", {})
        self.assertIn("ok", detected, detected)
        self.assertEqual([i["year"] for i in detected["ok"]], [2024])

        reply = self.s.invoke("start_install", {"item": MACHINE.item()})
        self.assertEqual(reply, {"ok": f"{ITEM_ID}@{VERSION}"})
        keyed = self.s.wait_for(FINISHED, 60)
        events = [payload for _, payload in keyed]
        self.s.screenshot("install-completed.png")

        # queued, then downloading as the bytes arrive, then installing and completed, each with all eight keys.
        statuses = [e["status"] for e in events]
        self.assertEqual(statuses[0], "queued", statuses)
        self.assertEqual(statuses[-2:], ["installing", "completed"], events[-3:])
        downloading = [e for e in events if e["status"] == "downloading"]
        self.assertGreater(len(downloading), 1)
        self.assertEqual(statuses[1:-2], ["downloading"] * len(downloading))
        counts = [e["downloaded_bytes"] for e in downloading]
        self.assertEqual(counts, sorted(counts))
        self.assertEqual(counts[-1], MACHINE.size)
        for keys, event in keyed:
            self.assertEqual(keys, EVENT_KEYS)
            self.assertEqual((event["task_id"], event["item_id"], event["version"]),
                             (f"{ITEM_ID}@{VERSION}", ITEM_ID, VERSION))
            self.assertEqual(event["total_bytes"], MACHINE.size)
            self.assertIsNone(event["error"])
        # An extension package installs into the Plugins folder itself: both events name it.
        for event in events[-2:]:
            self.assertEqual(os.path.realpath(event["target_path"]), os.path.realpath(MACHINE.plugins))

        # The files are in the Plugins folder of SketchUp 2024, byte for byte.
        for name, data in PACKAGE_FILES.items():
            with open(os.path.join(MACHINE.plugins, name), "rb") as installed:
                self.assertEqual(installed.read(), data, name)

        state = self.s.invoke("workspace_state", {})
        self.assertIn("ok", state, state)
        installed = [i for i in state["ok"]["installed"] if i["item_id"] == ITEM_ID]
        self.assertEqual(len(installed), 1, state)
        self.assertEqual((installed[0]["kind"], installed[0]["version"]), ("plugin", VERSION))
        tasks = [t for t in state["ok"]["downloads"] if t["item_id"] == ITEM_ID]
        self.assertEqual([(t["status"], t["downloaded_bytes"]) for t in tasks], [("completed", MACHINE.size)])

        # Uninstalling removes the extension's files and its record; the Plugins folder itself stays.
        removed = self.s.invoke("uninstall_item", {"itemId": ITEM_ID})
        self.assertIn("ok", removed, removed)
        self.assertEqual([i for i in removed["ok"]["installed"] if i["item_id"] == ITEM_ID], [])
        self.assertTrue(os.path.isdir(MACHINE.plugins))
        self.assertEqual(entries_left(MACHINE.plugins), [])

    def test_a_package_whose_digest_does_not_match_fails_and_installs_nothing(self):
        item = MACHINE.item()
        item["id"] = "vorn-sketch-broken"
        item["sha256"] = "0" * 64
        reply = self.s.invoke("start_install", {"item": item})
        self.assertEqual(reply, {"ok": f"vorn-sketch-broken@{VERSION}"})
        events = [payload for _, payload in self.s.wait_for(FINISHED, 60)]
        self.assertEqual(events[-1]["status"], "failed")
        # The whole package arrived, so the check of its digest fails; a failed download reports no bytes.
        self.assertTrue(events[-1]["error"].startswith("verification failed: SHA-256 mismatch"), events[-1])
        self.assertEqual(events[-1]["downloaded_bytes"], 0)
        self.assertEqual({e["status"] for e in events[:-1]}, {"queued", "downloading"})
        state = self.s.invoke("workspace_state", {})["ok"]
        self.assertEqual([i for i in state["installed"] if i["item_id"] == "vorn-sketch-broken"], [])
        row = [t for t in state["downloads"] if t["item_id"] == "vorn-sketch-broken"]
        self.assertEqual([(t["status"], t["error"]) for t in row], [("failed", events[-1]["error"])])

    def test_a_package_with_an_entry_under_the_programs_own_names_fails_and_installs_nothing(self):
        # A maker's package may hold an entry named like the folders the program leaves beside installed items; the
        # program's own clean-ups would later delete it under the installed item, so such a package is refused.
        item_id = "vorn-sketch-reserved"
        for n, reserved in enumerate([f".castwell-discard-{item_id}-1234567890", ".castwell-write-check-7",
                                      ".vorn_sketch.backup-1"]):
            with self.subTest(reserved):
                before = sorted(entries_left(MACHINE.plugins))
                self.s.execute("window.__installEvents = [];")
                files = {"vorn_sketch_reserved.rb": b"Sketchup.require 'x'\n", f"{reserved}/inside.txt": b"inside"}
                this = f"{item_id}-{n}"
                reply = self.s.invoke("start_install",
                                      {"item": MACHINE.item(item_id=this, package=MACHINE.make_package(this, files))})
                self.assertEqual(reply, {"ok": f"{this}@{VERSION}"})
                events = [payload for _, payload in self.s.wait_for(FINISHED, 60)]
                self.assertEqual(events[-1]["status"], "failed", events[-1])
                self.assertEqual(events[-1]["error"], "security violation: name reserved for the installer's own files "
                                                      f"is not allowed: {reserved}")
                self.assertEqual(sorted(entries_left(MACHINE.plugins)), before)
                state = self.s.invoke("workspace_state", {})["ok"]
                self.assertEqual([i for i in state["installed"] if i["item_id"] == this], [])
                row = [t for t in state["downloads"] if t["item_id"] == this]
                self.assertEqual([(t["status"], t["error"]) for t in row], [("failed", events[-1]["error"])])

    def test_an_extension_zipped_on_chinese_windows_installs_under_its_makers_names(self):
        # WinRAR and 7-Zip on Chinese Windows store these names in GBK without the UTF-8 flag; 淺 and 誠 end in the
        # byte of a backslash, which the extension's folder name must keep.
        item_id = "vorn-sketch-gbk"
        files = {"草图工具.rb": b"Sketchup.require '\xe8\x8d\x89\xe5\x9b\xbe\xe5\xb7\xa5\xe5\x85\xb7/main'\n",
                 "草图工具/": b"", "草图工具/淺誠.rb": b"module VornSketchGbk; end\n", "草图工具/说明.txt": b"read me"}
        package = MACHINE.make_package(item_id, files, name_code_page="gbk")
        reply = self.s.invoke("start_install", {"item": MACHINE.item(item_id=item_id, package=package)})
        self.assertEqual(reply, {"ok": f"{item_id}@{VERSION}"})
        events = [payload for _, payload in self.s.wait_for(FINISHED, 60)]
        self.assertEqual(events[-1]["status"], "completed", events[-1])

        self.assertEqual(sorted(entries_left(MACHINE.plugins)), ["草图工具", "草图工具.rb"])
        for name, data in files.items():
            if not name.endswith("/"):
                with open(os.path.join(MACHINE.plugins, name), "rb") as installed:
                    self.assertEqual(installed.read(), data, name)
        state = self.s.invoke("workspace_state", {})["ok"]
        [record] = [i for i in state["installed"] if i["item_id"] == item_id]
        self.assertEqual([os.path.relpath(p, MACHINE.plugins) for p in record["installed_paths"]],
                         ["草图工具", "草图工具.rb"])

        removed = self.s.invoke("uninstall_item", {"itemId": item_id})
        self.assertIn("ok", removed, removed)
        self.assertEqual(entries_left(MACHINE.plugins), [])


if __name__ == "__main__":
    unittest.main()
