"""The machine of the install tests: a SketchUp extension package served by the loopback HTTPS server
(castwell_https_serve over a folder), and a fake wine prefix with SketchUp 2024. Made once, when this module is first
imported, so that the shared session of the test program starts with the server's CA trusted, with the server as its
download host and with the prefix as its Windows machine.
"""

import atexit
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time
import zipfile

import webdriver
from webdriver import ROOT

SERVE = os.environ.get("CASTWELL_HTTPS_SERVE",
                       os.path.join(ROOT, "build", "default", "testing", "castwell_https_serve"))
EVENT = "install-task-updated"
PIECE = 64 * 1024  # the paced package's pieces (castwell_https_serve --paced)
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
BURST_ID = "vorn-sketch-burst"
BURST_FILES = {
    "vorn_sketch_burst.rb": b"Sketchup.require 'vorn_sketch_burst/main'\n",
    "vorn_sketch_burst/main.rb": b"module VornSketchBurst; end\n",
    "vorn_sketch_burst/data.bin": os.urandom(24 * 1024 * 1024),
}


def entries_left(folder, timeout=60):
    """What `folder` holds once the program's set-aside folders in it (".castwell-discard-...") are gone: an
    uninstall answers as soon as it has moved the item's files there, and they are deleted in the background."""
    deadline = time.monotonic() + timeout
    while True:
        names = os.listdir(folder)
        if not any(name.startswith(".castwell-discard-") for name in names) or time.monotonic() > deadline:
            return names
        time.sleep(0.05)


class _LegacyName(zipfile.ZipInfo):
    """An entry whose name is stored in a code page, without the UTF-8 flag, from an MS-DOS host."""

    def __init__(self, name, code_page):
        super().__init__(name)
        self.create_system = 0
        self._code_page = code_page

    def _encodeFilenameFlags(self):  # zipfile's own hook for the stored name and the flag bits
        return self.filename.encode(self._code_page), self.flag_bits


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
        self.package, self.sha256, self.size = self.make_package(ITEM_ID, PACKAGE_FILES)
        # The same package again, sent in pieces that the test lets go (let_pieces_go), for tests that watch its
        # progress stand at known points.
        self.paced_package = os.path.join(self.served, f"paced-{ITEM_ID}-{VERSION}.rbz")
        os.link(self.package, self.paced_package)
        self.pieces = -(-self.size // PIECE)
        # A large paced package of another extension, whose download makes hundreds of events.
        self.burst = self.make_package(BURST_ID, BURST_FILES)
        self.burst_pieces = -(-self.burst[2] // PIECE)

    def make_package(self, item_id, files, name_code_page=None):
        """Serves an extension package of `files` for `item_id`; returns its path, SHA-256 and size. With
        `name_code_page` the names are stored in that code page without the UTF-8 flag, from an MS-DOS host, as the
        archivers of Windows store them."""
        path = os.path.join(self.served, f"{item_id}-{VERSION}.rbz")
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
            for name, data in files.items():
                entry = zipfile.ZipInfo(name) if name_code_page is None else _LegacyName(name, name_code_page)
                entry.compress_type = zipfile.ZIP_DEFLATED
                archive.writestr(entry, data)
        with open(path, "rb") as package:
            sha256 = hashlib.sha256(package.read()).hexdigest()
        return path, sha256, os.path.getsize(path)

    def _start_server(self):
        # The server stops when its standard input closes, which happens when this process ends however it ends.
        paced = [f"--paced=/{os.path.basename(path)}" for path in (self.paced_package, self.burst[0])]
        self.server = subprocess.Popen([SERVE, self.served] + paced, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       text=True, start_new_session=True)
        atexit.register(self._stop_server)
        line = self.server.stdout.readline().split()
        if len(line) != 2:
            raise RuntimeError(f"{SERVE} did not start")
        self.port, ca_file = int(line[0]), line[1]
        webdriver.PROGRAM_ARGS.append(f"--test-ca-file={ca_file}")
        # The catalogs of the download host come from the served folder too; a test that wants an online catalog
        # writes it there (online_catalog) and removes it when it is done.
        webdriver.PROGRAM_ARGS.append(f"--test-download-host=127.0.0.1:{self.port}")

    def _stop_server(self):
        if self.server.poll() is None:
            self.server.stdin.close()
            try:
                self.server.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.server.kill()

    def let_pieces_go(self, count):
        """Lets `count` more pieces of the paced packages go; the first piece of each request goes by itself."""
        self.server.stdin.write(f"{count}\n")
        self.server.stdin.flush()

    def online_catalog(self, path, items):
        """Serves a catalog of `items` at `path` of the download host until the returned function is called."""
        file = os.path.join(self.served, path.lstrip("/"))
        os.makedirs(os.path.dirname(file), exist_ok=True)
        with open(file, "w", encoding="utf-8") as out:
            json.dump({"schema_version": 1, "items": items}, out, ensure_ascii=False)
        return lambda: os.path.exists(file) and os.remove(file)

    def item(self, paced=False, item_id=ITEM_ID, package=None):
        """The catalog item as the page sends it: every key of the record. A paced item's package comes in the
        pieces that the test lets go; `package` (what make_package gave) is another extension, for `item_id`."""
        path, sha256, size = package or (self.paced_package if paced else self.package, self.sha256, self.size)
        return {
            "id": item_id, "name": "Vorn 草图工具", "kind": "plugin", "format": "rbz_plugin", "host": "sketchup",
            "delivery": "direct", "version": VERSION,
            "min_photoshop_year": None, "max_photoshop_year": None,
            "min_sketchup_year": 2021, "max_sketchup_year": 2025,
            "min_3dsmax_year": None, "max_3dsmax_year": None,
            "download_url": f"https://127.0.0.1:{self.port}/{os.path.basename(path)}",
            "sha256": sha256, "size_bytes": size, "install_name": item_id.replace("-", "_"),
            "external_url": None, "legacy_install_name": None, "coming_soon": False,
            "description": "草图工具", "preview_url": None, "latest_manifest_url": None, "latest_release": None,
        }


MACHINE = _Machine()
