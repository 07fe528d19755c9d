"""What reaches the screen of an X display: the server's damage reports on the top-level window under a point, with
wheel notches sent through the XTest extension, so that a notch is timed from its sending to the first picture the
window shows after it. Over ctypes (libX11, libXdamage, libXtst), which the window's toolkit already brings, so
nothing is built for it."""

import ctypes
import ctypes.util
import select
import time

_x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
_damage = ctypes.CDLL(ctypes.util.find_library("Xdamage"))
_xtst = ctypes.CDLL(ctypes.util.find_library("Xtst"))

_P = ctypes.c_void_p
_XID = ctypes.c_ulong
_x11.XOpenDisplay.restype = _P
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XDefaultRootWindow.restype = _XID
_x11.XDefaultRootWindow.argtypes = [_P]
_x11.XConnectionNumber.argtypes = [_P]
_x11.XPending.argtypes = [_P]
_x11.XNextEvent.argtypes = [_P, _P]
_x11.XFlush.argtypes = [_P]
_x11.XSync.argtypes = [_P, ctypes.c_int]
_x11.XCloseDisplay.argtypes = [_P]
_x11.XQueryPointer.argtypes = [_P, _XID, ctypes.POINTER(_XID), ctypes.POINTER(_XID)] + \
    [ctypes.POINTER(ctypes.c_int)] * 4 + [ctypes.POINTER(ctypes.c_uint)]
_damage.XDamageQueryExtension.argtypes = [_P, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
_damage.XDamageCreate.restype = _XID
_damage.XDamageCreate.argtypes = [_P, _XID, ctypes.c_int]
_damage.XDamageSubtract.argtypes = [_P, _XID, _XID, _XID]
_xtst.XTestFakeButtonEvent.argtypes = [_P, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
_xtst.XTestFakeMotionEvent.argtypes = [_P, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]

_REPORT_NON_EMPTY = 3  # one report until the damage is subtracted
_XEVENT_SIZE = 192
WHEEL_DOWN, WHEEL_UP = 5, 4


class Screen:
    """A connection to `display` with the pointer at (x, y), watching the top-level window there for damage."""

    def __init__(self, display, x, y):
        self.dpy = _x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open the display {display}")
        base, error = ctypes.c_int(), ctypes.c_int()
        if not _damage.XDamageQueryExtension(self.dpy, ctypes.byref(base), ctypes.byref(error)):
            _x11.XCloseDisplay(self.dpy)
            raise RuntimeError("the display has no DAMAGE extension")
        self.notify = base.value  # XDamageNotify is the extension's first event
        _xtst.XTestFakeMotionEvent(self.dpy, -1, x, y, 0)
        _x11.XSync(self.dpy, 0)
        root, child = _XID(), _XID()
        i, mask = ctypes.c_int(), ctypes.c_uint()
        _x11.XQueryPointer(self.dpy, _x11.XDefaultRootWindow(self.dpy), ctypes.byref(root), ctypes.byref(child),
                           ctypes.byref(i), ctypes.byref(i), ctypes.byref(i), ctypes.byref(i), ctypes.byref(mask))
        if not child.value:
            _x11.XCloseDisplay(self.dpy)
            raise RuntimeError(f"no window at {x}, {y}")
        self.damage = _damage.XDamageCreate(self.dpy, child.value, _REPORT_NON_EMPTY)
        _x11.XSync(self.dpy, 0)
        self.fd = _x11.XConnectionNumber(self.dpy)
        self.event = ctypes.create_string_buffer(_XEVENT_SIZE)

    def close(self):
        _x11.XCloseDisplay(self.dpy)

    def _reports(self):
        times = []
        while _x11.XPending(self.dpy):
            _x11.XNextEvent(self.dpy, self.event)
            if ctypes.c_int.from_buffer(self.event).value == self.notify:
                times.append(time.monotonic())
                _damage.XDamageSubtract(self.dpy, self.damage, 0, 0)
        if times:
            _x11.XFlush(self.dpy)
        return times

    def reports_until(self, until, first=False):
        """The times (time.monotonic) of the damage reports that come before `until`; with `first`, only the first."""
        times = []
        while True:
            times += self._reports()
            left = until - time.monotonic()
            if left <= 0 or (first and times):
                return times[:1] if first else times
            select.select([self.fd], [], [], left)

    def settle(self, quiet, limit=10.0):
        """Waits until the window has shown nothing new for `quiet` seconds (at most `limit` seconds)."""
        end = time.monotonic() + limit
        while time.monotonic() < end and self.reports_until(time.monotonic() + quiet):
            pass

    def wheel(self, button):
        """One notch (press and release); returns when it was sent."""
        _xtst.XTestFakeButtonEvent(self.dpy, button, 1, 0)
        _xtst.XTestFakeButtonEvent(self.dpy, button, 0, 0)
        _x11.XFlush(self.dpy)
        return time.monotonic()


def notches_at_rest(display, x, y, steps, quiet=0.15, limit=1.0):
    """`steps` notches down then as many up, each sent once the window has been still for `quiet` seconds: per notch
    that the window answered within `limit` seconds, the ms from its sending to the window's first new picture."""
    screen = Screen(display, x, y)
    try:
        latency = []
        for button in [WHEEL_DOWN] * steps + [WHEEL_UP] * steps:
            screen.settle(quiet)
            sent = screen.wheel(button)
            shown = screen.reports_until(sent + limit, first=True)
            if shown:
                latency.append((shown[0] - sent) * 1000)
        screen.settle(quiet)
        return latency
    finally:
        screen.close()
