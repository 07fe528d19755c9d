"""The client's self-update in the real window: this build installed into a temporary prefix (cmake --install, with
the test program's component), a newer release archive of it signed with a test key made by minisign, and a feed
for it on the loopback HTTPS server. The page's bridge checks, downloads with progress and installs; the program then
restarts into the new installation. A package whose signature does not match leaves the installation as it was.

The program runs in a harness of its own (it restarts, which would end the shared session); the feed address and the
key reach the test program through its --test-update-feed and --test-update-key flags.
"""

import base64
import hashlib
import json
import os
import shutil
import signal
import subprocess
import tarfile
import tempfile
import time
import unittest

import webdriver
from webdriver import ROOT

BUILD = os.environ.get("CASTWELL_BUILD_DIR", os.path.join(ROOT, "build", "default"))
SERVE = os.environ.get("CASTWELL_HTTPS_SERVE", os.path.join(BUILD, "testing", "castwell_https_serve"))
TOP = "castwell-0.1.7-linux-x86_64"
LIST = os.path.join("share", "castwell", "installed-files")
PROGRAM = os.path.join("bin", "castwell-test")
BADGE = "update row badge: "  # the page's console line of each badge the update row shows

# Runs download_and_install through the bridge with a progress callback made by transformCallback; the messages and
# the outcome are kept on the page.
INSTALL = (
    "const done = arguments[arguments.length - 1];"
    "window.__progress = [];"
    "const onEvent = window.__CASTWELL__.transformCallback((m) => window.__progress.push(m));"
    "window.__CASTWELL__.invoke('shell:updater|download_and_install', {rid: arguments[0], onEvent})"
    ".then((v) => done({ok: v, progress: window.__progress}), (e) => done({error: e, progress: window.__progress}));"
)


def tree(root):
    """Every file under root with the SHA-256 of its contents."""
    files = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as data:
                files[os.path.relpath(path, root)] = hashlib.sha256(data.read()).hexdigest()
    return files


def processes_running(program, other_than=None):
    """The ids of the processes whose program file is `program` as it is now (same file, not a deleted old one);
    none while there is no such file, or while it is still the file `other_than` (an os.stat result)."""
    try:
        wanted = os.stat(program)
    except FileNotFoundError:
        return []
    if other_than is not None and (wanted.st_dev, wanted.st_ino) == (other_than.st_dev, other_than.st_ino):
        return []
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            running = os.stat(f"/proc/{pid}/exe")
        except OSError:
            continue
        if (running.st_dev, running.st_ino) == (wanted.st_dev, wanted.st_ino):
            found.append(int(pid))
    return found


class _Release:
    """The installation, the signed newer release, the feed server and the program's own harness."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="castwell-update-")
        self.prefix = os.path.join(self.root, "opt", "castwell")
        for component in ([], ["--component", "testing"]):
            subprocess.run(["cmake", "--install", BUILD, "--prefix", self.prefix, "--strip"] + component,
                           check=True, stdout=subprocess.DEVNULL)
        self.old_tree = tree(self.prefix)
        self.old_inode = os.stat(self.prefix).st_ino

        # The newer release: the same programs with a mark of their own, listed like every installed file.
        release = os.path.join(self.root, "release", TOP)
        shutil.copytree(self.prefix, release)
        self.mark = os.urandom(8).hex()
        with open(os.path.join(release, "share", "castwell", "release-mark"), "w") as out:
            out.write(self.mark)
        with open(os.path.join(release, LIST), "a") as out:
            out.write("share/castwell/release-mark\n")
        self.new_tree = tree(release)
        self.served = os.path.join(self.root, "served")
        os.makedirs(self.served)
        self.archive = os.path.join(self.served, f"{TOP}.tar.gz")
        with tarfile.open(self.archive, "w:gz") as archive:
            archive.add(release, arcname=TOP)
        # Another archive, for the case whose package does not match its signature.
        self.other = os.path.join(self.served, "castwell-0.1.7-other.tar.gz")
        with open(self.other, "wb") as out, open(self.archive, "rb") as data:
            out.write(data.read() + b"\0")

        self.key = os.path.join(self.root, "test.key")
        public = os.path.join(self.root, "test.pub")
        subprocess.run(["minisign", "-G", "-W", "-p", public, "-s", self.key], check=True, stdout=subprocess.DEVNULL)
        self.setting = subprocess.run([os.path.join(ROOT, "scripts", "updater-public-key"), public], check=True,
                                      capture_output=True, text=True).stdout.strip()
        subprocess.run(["minisign", "-S", "-s", self.key, "-m", self.archive, "-t", "castwell 0.1.7"], check=True,
                       stdout=subprocess.DEVNULL)
        with open(self.archive + ".minisig", "rb") as signature:
            self.signature = base64.b64encode(signature.read()).decode("ascii")

        self.server = subprocess.Popen([SERVE, self.served], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       text=True, start_new_session=True)
        port, ca_file = self.server.stdout.readline().split()
        self.url = f"https://127.0.0.1:{port}"
        self.harness = webdriver.separate_harness(
            os.path.join(self.prefix, PROGRAM),
            [f"--test-ca-file={ca_file}", f"--test-update-feed={self.url}/latest.json",
             f"--test-update-key={self.setting}"],
            log_name="driver-update.log")
        self.session = self.harness.session

    def offer(self, package):
        """Publishes the feed offering 0.1.7 at `package`, with the signature of the real archive."""
        feed = {"version": "0.1.7", "notes": "新版本", "pub_date": "2025-06-01T08:00:00Z",
                "platforms": {"linux-x86_64": {"url": f"{self.url}/{os.path.basename(package)}",
                                               "signature": self.signature}}}
        with open(os.path.join(self.served, "latest.json"), "w") as out:
            json.dump(feed, out)

    def stop(self):
        self.harness.stop()
        for pid in processes_running(os.path.join(self.prefix, PROGRAM)) if os.path.exists(self.prefix) else []:
            os.kill(pid, signal.SIGTERM)
        if self.server.poll() is None:
            self.server.stdin.close()
            self.server.wait(timeout=5)
        shutil.rmtree(self.root, ignore_errors=True)


class SelfUpdate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.release = _Release()

    @classmethod
    def tearDownClass(cls):
        cls.release.stop()

    def check(self):
        s = self.release.session
        s.wait_for("return document.readyState === 'complete' && !!window.__CASTWELL__")
        offered = s.invoke("shell:updater|check", {"timeout": 8000})
        self.assertIn("ok", offered, offered)
        handle = offered["ok"]
        self.assertEqual({k: handle[k] for k in ("version", "currentVersion", "body", "date")},
                         {"version": "0.1.7", "currentVersion": "0.1.6", "body": "新版本",
                          "date": "2025-06-01T08:00:00Z"})
        self.assertIsInstance(handle["rid"], int)
        return handle["rid"]

    def beside_the_installation(self):
        return sorted(os.listdir(os.path.dirname(self.release.prefix)))

    def test_an_update_with_progress_then_a_restart_into_the_new_installation(self):
        r, s = self.release, self.release.session

        # A package that does not match its signature: refused, and the installation stays as it was.
        r.offer(r.other)
        rid = self.check()
        refused = s.execute_async(INSTALL, rid)
        self.assertIn("error", refused, refused)
        self.assertEqual(refused["error"], "update refused: the package does not match its signature")
        self.assertEqual(tree(r.prefix), r.old_tree)
        self.assertEqual(os.stat(r.prefix).st_ino, r.old_inode)
        self.assertEqual(self.beside_the_installation(), ["castwell"])
        self.assertEqual(s.invoke("shell:resources|close", {"rid": rid}), {"ok": None})
        self.assertIn("error", s.invoke("shell:resources|close", {"rid": rid}))

        # The page: the bell starts a check, offers the update and leads to the settings row, whose button
        # installs it. A package that does not match its signature fails there with the page's texts.
        row = "return document.querySelector('.client-update-row ' + arguments[0]).textContent"
        s.click(".update-bell")
        s.wait_for("return document.querySelector('.update-bell.has-update .notification-dot') !== null", 15)
        self.assertEqual(s.execute("return document.querySelector('.update-bell').title"), "发现客户端 v0.1.7")
        s.click(".update-bell")
        s.wait_for("return document.querySelector('.client-update-row') !== null")
        self.assertEqual(s.execute(row, "p"), "当前版本 v0.1.6 · 新版本")
        self.assertEqual(s.execute(row, ".button"), "立即更新")
        s.click(".client-update-row .button")
        s.wait_for(f"{row.replace('return ', 'return (')}) === '检查失败'", 30, ".badge")
        self.assertEqual(s.execute(row, "p"), "当前版本 v0.1.6 · 更新失败：客户端更新检查失败")
        self.assertEqual(s.execute(row, ".button"), "重试检查")
        self.assertEqual(tree(r.prefix), r.old_tree)
        self.assertEqual(self.beside_the_installation(), ["castwell"])

        # The real package: the row's check offers it again, its button installs it with progress in its badge,
        # and the page then restarts the program itself.
        r.offer(r.archive)
        # Each badge the row shows is written to the page's console, whose lines outlast the page and the program.
        s.execute("window.__badges = []; new MutationObserver(() => {"
                  "  const b = document.querySelector('.client-update-row .badge');"
                  "  if (b && window.__badges[window.__badges.length - 1] !== b.textContent) {"
                  "    window.__badges.push(b.textContent);"
                  "    console.log(`${arguments[0]}${b.textContent}`);"
                  "  }"
                  "}).observe(document.getElementById('app'), {childList: true, subtree: true, characterData: true});",
                  BADGE)
        s.click(".client-update-row .button")
        s.wait_for(f"{row.replace('return ', 'return (')}) === '立即更新'", 15, ".button")
        program = os.path.join(r.prefix, PROGRAM)
        old_program = os.stat(program)
        s.click(".client-update-row .button")

        # The page asks for the restart once the update is installed: the program runs again from the new
        # installation's file, and by then the new tree is in place and the old one, kept beside it during the swap,
        # is gone. The badges the page showed before it went are in the old program's output.
        deadline = time.monotonic() + 50
        restarted = []
        while not restarted and time.monotonic() < deadline:
            restarted = processes_running(program, other_than=old_program)
            time.sleep(0.1)
        self.assertEqual(len(restarted), 1, "the program did not start again from its installation")
        badges = [line.split(BADGE, 1)[1] for line in r.harness.output().splitlines() if BADGE in line]
        self.assertTrue(any(b.startswith("更新中") or b == "正在更新" for b in badges), badges)
        self.assertEqual(tree(r.prefix), r.new_tree)
        self.assertNotEqual(os.stat(r.prefix).st_ino, r.old_inode)
        with open(os.path.join(r.prefix, "share", "castwell", "release-mark")) as mark:
            self.assertEqual(mark.read(), r.mark)
        self.assertEqual(self.beside_the_installation(), ["castwell"])
        with open(f"/proc/{restarted[0]}/cmdline", "rb") as cmdline:
            args = cmdline.read().split(b"\0")
        self.assertEqual(args[0].decode(), program)
        self.assertIn(f"--test-update-feed={r.url}/latest.json".encode(), args)


if __name__ == "__main__":
    unittest.main()
