"""A small WebDriver client (standard library only) and the harness of the real-window tests.

The harness starts a virtual display (Xvfb), WebKitWebDriver, and one session of the test program
(build/default/app/castwell-test --automation) with a fresh data folder (`harness().data_home`, the program's
XDG_DATA_HOME); every test module shares that session through `session()`. Everything started here is stopped
when the tests end. The shared session's page runs held-timers.js before its own scripts: its timers that wait never
fire, so a toast stays until the next one replaces it and nothing changes on the clock while a test looks. Tests
wait for the event they are about (`wait_for` a condition on the page, `wait_for_output` a line the program writes,
`reload` for the new document), never for a while.

A test that ends or restarts the program gets a harness of its own with `separate_harness(program, args)`.

A module that needs more of the program (the test-only HTTPS trust of a loopback server, say) appends to
`PROGRAM_ARGS` when it is imported, before any test asks for the session:
    webdriver.PROGRAM_ARGS += [f"--test-ca-file={ca}", f"--test-resolve=downloads.vorn.example:443:127.0.0.1"]
and sets the program's environment (a fake wine prefix, say) in `PROGRAM_ENV`; a value of None removes a variable:
    webdriver.PROGRAM_ENV.update({"WINEPREFIX": prefix, "ProgramFiles(x86)": None})
"""

import atexit
import base64
import http.client
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROGRAM = os.environ.get("CASTWELL_TEST_PROGRAM", os.path.join(ROOT, "build", "default", "app", "castwell-test"))
# The shared session's page holds its timers that wait (held-timers.js), so that no toast expires under a test.
HELD_TIMERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "held-timers.js")
PROGRAM_ARGS = [f"--test-page-script={HELD_TIMERS}"]
# The shared session keeps WebKit's DMA-BUF renderer (the variable set to 0, which the program leaves as the user's
# choice): with the shared-memory renderer that the program chooses on a machine without a GPU, WebKitWebDriver's
# screenshot of a page that paints nothing new never answers (WebKitGTK 2.50). test_shell.Renderer checks the
# program's own choice in a harness of its own.
PROGRAM_ENV = {"WEBKIT_DISABLE_DMABUF_RENDERER": "0"}
ARTIFACTS = os.environ.get("CASTWELL_WINDOW_ARTIFACTS", os.path.join(ROOT, "build", "window-tests"))


# Page script that counts the native calls which delivered events: a listener calls `window.__countCall()`; every
# listener run of one call happens before the page's next microtask checkpoint, so each call counts once.
COUNT_DELIVERY_CALLS = (
    "window.__deliveryCalls = 0;"
    "let __callOpen = false;"
    "window.__countCall = () => {"
    "  if (__callOpen) return;"
    "  __callOpen = true;"
    "  window.__deliveryCalls += 1;"
    "  queueMicrotask(() => { __callOpen = false; });"
    "};"
)


class WebDriverError(Exception):
    def __init__(self, status, value):
        super().__init__(f"{status}: {value.get('error')}: {value.get('message')}")
        self.error = value.get("error")


class Session:
    """One WebDriver session, talking to the driver on 127.0.0.1:port."""

    def __init__(self, port, capabilities):
        self.port = port
        value = self._request("POST", "/session", {"capabilities": capabilities})
        self.id = value["sessionId"]

    def _request(self, method, path, body=None, timeout=60):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            payload = None if body is None else json.dumps(body)
            headers = {"Content-Type": "application/json; charset=utf-8"} if payload is not None else {}
            conn.request(method, path, body=payload, headers=headers)
            response = conn.getresponse()
            data = json.loads(response.read().decode("utf-8") or "{}")
        finally:
            conn.close()
        value = data.get("value")
        if response.status >= 400:
            raise WebDriverError(response.status, value if isinstance(value, dict) else {"message": value})
        return value

    def command(self, method, path, body=None, timeout=60):
        return self._request(method, f"/session/{self.id}{path}", body, timeout)

    def execute(self, script, *args):
        return self.command("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.command("POST", "/execute/async", {"script": script, "args": list(args)})

    def invoke(self, command, args=None):
        """Calls a command through the page's bridge; returns {"ok": value} or {"error": value}."""
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__CASTWELL__.invoke(arguments[0], arguments[1])"
            ".then((v) => done({ok: v}), (e) => done({error: e}));",
            command,
            {} if args is None else args,
        )

    def find(self, css):
        """The first element that matches the CSS selector, as a WebDriver element reference."""
        return self.command("POST", "/element", {"using": "css selector", "value": css})

    def click(self, css):
        """Clicks the first element that matches, as the user would (scrolled into view, at its centre)."""
        element = self.find(css)
        element_id = next(iter(element.values()))
        self.command("POST", f"/element/{element_id}/click", {})

    def press(self, key):
        """Presses and releases one key, as the user would; `key` is a WebDriver key code ("\\ue004" is Tab)."""
        self.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}]})

    def reload(self):
        """Loads the page afresh and waits until the new document has loaded and its bridge is there. The driver's
        refresh returns once the new document has loaded; the mark set on the old one tells the two apart."""
        self.execute("window.__oldDocument = true;")
        self.command("POST", "/refresh", {})
        self.wait_for("return !window.__oldDocument && document.readyState === 'complete' && !!window.__CASTWELL__")

    def url(self):
        return self.command("GET", "/url")

    def title(self):
        return self.command("GET", "/title")

    def window_rect(self):
        return self.command("GET", "/window/rect")

    def set_window_rect(self, **rect):
        return self.command("POST", "/window/rect", rect)

    def window_handles(self):
        return self.command("GET", "/window/handles")

    # Waits for the transitions under way (endless animations aside) and two frames, so that the picture is the
    # page as drawn now rather than a frame the compositor has not replaced yet.
    SETTLE = (
        "const done = arguments[arguments.length - 1];"
        "Promise.all(document.getAnimations()"
        "  .filter((a) => a.effect && a.effect.getComputedTiming().iterations !== Infinity)"
        "  .map((a) => a.finished.catch(() => {})))"
        "  .then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));"
    )

    def screenshot(self, name):
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name)
        self.execute_async(self.SETTLE)
        with open(path, "wb") as out:
            out.write(base64.b64decode(self.command("GET", "/screenshot")))
        return path

    def wait_for(self, script, timeout=15, *args):
        """Runs `script` until it returns a truthy value; returns that value."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.execute(script, *args)
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for: {script}\n{self._what_the_page_shows()}")
            time.sleep(0.1)

    def _what_the_page_shows(self):
        """For a wait that timed out: the text of the page's main view and status bar, for the failure's message."""
        try:
            return "the page shows: " + self.execute(
                "const text = (css) => { const e = document.querySelector(css); return e ? e.innerText : '(none)'; };"
                "return `${text('#main-content')} | ${text('.status-bar')}`.replace(/\\s+/g, ' ').slice(0, 600);")
        except Exception as error:  # the page itself may be what is broken
            return f"the page could not be read: {error}"

    def close(self):
        try:
            self._request("DELETE", f"/session/{self.id}", timeout=10)
        except Exception:
            pass


class Screen:
    """One dump of a display's whole screen (`xwd -root`, 24 or 32 bits a pixel): `pixel(x, y)` is (r, g, b)."""

    def __init__(self, display):
        data = subprocess.run(["xwd", "-root", "-silent", "-display", display], check=True,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout
        fields = struct.unpack(">25I", data[:100])
        self.width, self.height = fields[4], fields[5]
        self._order = "little" if fields[7] == 0 else "big"
        self._step = fields[11] // 8
        self._line = fields[12]
        self._masks = fields[14:17]
        self._shifts = [(m & -m).bit_length() - 1 for m in self._masks]
        self._offset = fields[0] + fields[19] * 12
        self._data = data

    def pixel(self, x, y):
        at = self._offset + y * self._line + x * self._step
        value = int.from_bytes(self._data[at:at + self._step], self._order)
        return tuple((value & m) >> s for m, s in zip(self._masks, self._shifts))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class _Harness:
    processes = ()
    session = None
    driver_log = None
    data_home = None

    def __init__(self, program=None, args=None, env=None, log_name="driver.log", on_display=None):
        self.processes = []
        self.log_name = log_name
        self.data_home = tempfile.mkdtemp(prefix="castwell-window-")
        self.display = self._start_display()
        if on_display is not None:
            on_display(self.display)
        environment = dict(os.environ)
        environment.update({"DISPLAY": self.display, "XDG_DATA_HOME": self.data_home, "GDK_BACKEND": "x11"})
        environment.pop("WAYLAND_DISPLAY", None)
        for name, value in (PROGRAM_ENV if env is None else env).items():
            if value is None:
                environment.pop(name, None)
            else:
                environment[name] = value
        self.env = environment
        self.driver_log = open(os.path.join(self.data_home, log_name), "wb")
        port = self._start_driver(environment)
        capabilities = {
            "alwaysMatch": {
                "webkitgtk:browserOptions": {
                    "binary": PROGRAM if program is None else program,
                    "args": ["--automation"] + (PROGRAM_ARGS if args is None else list(args)),
                },
            }
        }
        self.session = Session(port, capabilities)

    def _spawn(self, argv, env=None, out=None):
        proc = subprocess.Popen(argv, env=env, stdout=out or subprocess.DEVNULL, stderr=subprocess.STDOUT,
                                start_new_session=True)
        self.processes.append(proc)
        return proc

    def _start_display(self):
        read_fd, write_fd = os.pipe()
        proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write_fd)
        self.processes.append(proc)
        with os.fdopen(read_fd) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        return f":{number}"

    def _start_driver(self, environment, attempts=5):
        """Starts WebKitWebDriver on a free port; returns the port once it listens there. The port is free when it
        is chosen, but another program (the tests of another tree, say) may take it before the driver does: the
        driver then ends, and it starts again on another port."""
        for _ in range(attempts):
            port = free_port()
            driver = self._spawn(["WebKitWebDriver", f"--port={port}", "--host=127.0.0.1"], environment,
                                 self.driver_log)
            if self._wait_for_port(port, driver):
                return port
        raise RuntimeError("WebKitWebDriver did not start")

    @staticmethod
    def _wait_for_port(port, driver, timeout=20):
        """True once `driver` listens on `port`, false once it has ended without."""
        deadline = time.monotonic() + timeout
        while driver.poll() is None and time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    pass
            except OSError:
                time.sleep(0.05)
                continue
            # Whoever answered, the driver is still running only if it holds the port itself.
            return driver.poll() is None
        if driver.poll() is None:
            raise RuntimeError("WebKitWebDriver did not start")
        return False

    def web_process(self):
        """The id of the web process that runs the page of this harness's program."""
        children = {}
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/stat") as stat:
                    parent = int(stat.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            children.setdefault(parent, []).append(int(pid))
        pending = [proc.pid for proc in self.processes]
        while pending:
            pid = pending.pop()
            try:
                if os.path.basename(os.readlink(f"/proc/{pid}/exe")) == "WebKitWebProcess":
                    return pid
            except OSError:
                pass
            pending += children.get(pid, [])
        raise RuntimeError("no web process runs the page")

    def output(self):
        """What the driver and the program (and the page's console, under automation) have written so far: they
        share one log, which stays when the program ends or restarts."""
        with open(self.driver_log.name, "rb") as log:
            return log.read().decode("utf-8", "replace")

    def wait_for_output(self, text, timeout=30):
        """Waits until the output holds `text`."""
        deadline = time.monotonic() + timeout
        while text not in self.output():
            if time.monotonic() > deadline:
                raise AssertionError(f"the program did not write: {text}")
            time.sleep(0.05)

    def stop(self):
        if getattr(self, "session", None) is not None:
            self.session.close()
        for proc in reversed(self.processes):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
        # The driver's and the program's output stay beside the screenshots for a failed run.
        if getattr(self, "driver_log", None) is not None:
            self.driver_log.close()
            os.makedirs(ARTIFACTS, exist_ok=True)
            shutil.copy(self.driver_log.name, os.path.join(ARTIFACTS, self.log_name))
        if self.data_home:
            shutil.rmtree(self.data_home, ignore_errors=True)


_harness = None


def harness():
    global _harness
    if _harness is None:
        _harness = _Harness.__new__(_Harness)
        atexit.register(_harness.stop)
        _harness.__init__()
    return _harness


def session():
    """The shared session of the test program, created on first use."""
    return harness().session


def separate_harness(program, args, env=None, log_name="driver.log", on_display=None):
    """A harness of its own (display, driver, session) for `program` with `args`, for a test that must not share
    the common session (one that ends or restarts the program, say). `on_display` is called with the display's
    name once it runs, before the program starts. The caller stops it with .stop()."""
    separate = _Harness.__new__(_Harness)
    try:
        separate.__init__(program, args, {} if env is None else env, log_name, on_display)
    except BaseException:
        separate.stop()
        raise
    return separate
