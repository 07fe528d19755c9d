"""An install from the page to the host's add-on folder and back: a SketchUp extension package served by the
loopback HTTPS server, installed for the SketchUp 2024 of a fake wine prefix, then uninstalled.

The package server and the prefix are made when this module is imported, so that the shared session of the test
program starts with the server's CA trusted and with the prefix as its Windows machine.
"""

import atexit
import hashlib
import os
import shutil
import subprocess
import tempfile
import unittest
import zipfile

import webdriver
from webdriver import ROOT, session

SERVE = os.environ.get("CASTWELL_HTTPS_SERVE",
                       os.path.join(ROOT, "build", "default", "testing", "castwell_https_serve"))
EVENT = "install-task-updated"
EVENT_KEYS = ["task_id", "item_id", "version", "status", "downloaded_bytes", "total_bytes", "error", "target_path"]
ITEM_ID = "vorn-sketch-tool"
VERSION = "1.4.0"
# The package: the extension's loader beside its folder, as SketchUp extensions ship. The data file is random, so
# the compressed package is large enough for the download to report progress more than once.
PACKAGE_FILES = {
    "vorn_sketch_tool.rb": b"require 'sketchup.rb'\nSketchup.require 'vorn_sketch_tool/main'\n",
    "vorn_sketch_tool/main.rb": "# 工具栏与菜单\nmodule VornSketchTool; end\n".encode("utf-8"),
    "vorn_sketch_tool/data.bin": os.urandom(3 * 1024 * 1024),
}


class _Machine:
    """The served package and the fake Windows machine, alive for the whole test run."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="castwell-install-")
        atexit.register(shutil.rmtree, self.root, True)
        self._make_prefix()
        self._make_package()
        self._start_server()

    def _make_prefix(self):
        self.prefix = os.path.join(self.root, "prefix")
        drive_c = os.path.join(self.prefix, "drive_c")
        os.makedirs(os.path.join(self.prefix, "dosdevices"))
        os.symlink("../drive_c", os.path.join(self.prefix, "dosdevices", "c:"))
        program = os.path.join(drive_c, "Program Files", "SketchUp", "SketchUp 2024")
        os.makedirs(program)
        open(os.path.join(program, "SketchUp.exe"), "wb").close()
        self.roaming = os.path.join(drive_c, "users", "me", "AppData", "Roaming")
        os.makedirs(self.roaming)
        os.makedirs(os.path.join(drive_c, "users", "me", "AppData", "Local"))
        self.plugins = os.path.join(self.roaming, "SketchUp", "SketchUp 2024", "SketchUp", "Plugins")
        webdriver.PROGRAM_ENV.update({
            "WINEPREFIX": self.prefix,
            "ProgramFiles": "C:\\Program Files",
            "ProgramW6432": None,
            "ProgramFiles(x86)": None,
            "APPDATA": "C:\\users\\me\\AppData\\Roaming",
            "LOCALAPPDATA": "C:\\users\\me\\AppData\\Local",
        })

    def _make_package(self):
        self.served = os.path.join(self.root, "served")
        os.makedirs(self.served)
        self.package = os.path.join(self.served, f"{ITEM_ID}-{VERSION}.rbz")
        with zipfile.ZipFile(self.package, "w", zipfile.ZIP_DEFLATED) as archive:
            for name, data in PACKAGE_FILES.items():
                archive.writestr(name, data)
        with open(self.package, "rb") as package:
            self.sha256 = hashlib.sha256(package.read()).hexdigest()
        self.size = os.path.getsize(self.package)

    def _start_server(self):
        # The server stops when its standard input closes, which happens when this process ends however it ends.
        self.server = subprocess.Popen([SERVE, self.served], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       text=True, start_new_session=True)
        atexit.register(self._stop_server)
        line = self.server.stdout.readline().split()
        if len(line) != 2:
            raise RuntimeError(f"{SERVE} did not start")
        self.port, ca_file = int(line[0]), line[1]
        webdriver.PROGRAM_ARGS.append(f"--test-ca-file={ca_file}")

    def _stop_server(self):
        if self.server.poll() is None:
            self.server.stdin.close()
            try:
                self.server.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.server.kill()

    def item(self):
        """The catalog item as the page sends it: every key of the record."""
        return {
            "id": ITEM_ID, "name": "Vorn 草图工具", "kind": "plugin", "format": "rbz_plugin", "host": "sketchup",
            "delivery": "direct", "version": VERSION,
            "min_photoshop_year": None, "max_photoshop_year": None,
            "min_sketchup_year": 2021, "max_sketchup_year": 2025,
            "min_3dsmax_year": None, "max_3dsmax_year": None,
            "download_url": f"https://127.0.0.1:{self.port}/{os.path.basename(self.package)}",
            "sha256": self.sha256, "size_bytes": self.size, "install_name": "vorn_sketch_tool",
            "external_url": None, "legacy_install_name": None, "coming_soon": False,
            "description": "草图工具", "preview_url": None, "latest_manifest_url": None, "latest_release": None,
        }


MACHINE = _Machine()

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
        self.assertEqual(os.listdir(MACHINE.plugins), [])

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


if __name__ == "__main__":
    unittest.main()
