"""A private X display (Xvfb) with an optional tray host, and the xdotool/xwininfo/xprop
helpers that find, click and photograph the programs' windows."""

import ctypes
import os
import re
import subprocess
import time

from .processes import stop_popen, wait_until

TRAYER_ARGS = ["--edge", "top", "--align", "right", "--widthtype", "request",
               "--height", "32", "--transparent", "false"]


def _tray_owner(display_name):
    """The window that owns the system tray selection, or 0."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XGetSelectionOwner.restype = ctypes.c_ulong
    x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    handle = x11.XOpenDisplay(display_name.encode())
    if not handle:
        return 0
    try:
        atom = x11.XInternAtom(handle, b"_NET_SYSTEM_TRAY_S0", 0)
        return x11.XGetSelectionOwner(handle, atom)
    finally:
        x11.XCloseDisplay(handle)


class Display:
    """Xvfb on a free display number, no window manager; trayer when tray=True."""

    def __init__(self, log_folder, tray=True, size="1024x768x24"):
        self.log_folder = log_folder
        self.tray = tray
        self.size = size
        self.xvfb = None
        self.trayer = None
        self.name = None

    def start(self):
        read_end, write_end = os.pipe()
        self._xvfb_log = open(os.path.join(self.log_folder, "xvfb.log"), "wb")
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", self.size,
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=self._xvfb_log, stderr=subprocess.STDOUT,
            start_new_session=True)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            deadline = time.monotonic() + 30
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                chunk = pipe.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip():
            raise RuntimeError("Xvfb did not start (see xvfb.log)")
        self.name = ":" + number.decode().strip()
        if self.tray:
            self._trayer_log = open(os.path.join(self.log_folder, "trayer.log"), "wb")
            self.trayer = subprocess.Popen(
                ["trayer", *TRAYER_ARGS], env=self.env(), stdout=self._trayer_log,
                stderr=subprocess.STDOUT, start_new_session=True)
            wait_until(lambda: _tray_owner(self.name), 20, "the tray host to take the tray")
        return self

    def stop(self):
        stop_popen(self.trayer)
        stop_popen(self.xvfb)
        for log in ("_trayer_log", "_xvfb_log"):
            if hasattr(self, log):
                getattr(self, log).close()

    def env(self, base=None):
        env = dict(os.environ if base is None else base)
        env["DISPLAY"] = self.name
        env.pop("QT_QPA_PLATFORM", None)
        env.pop("WAYLAND_DISPLAY", None)
        return env

    # --- tools -------------------------------------------------------------------------

    def run(self, *args, check=True):
        result = subprocess.run(list(args), env=self.env(), capture_output=True, text=True,
                                timeout=30)
        if check and result.returncode != 0:
            raise RuntimeError(f"{args[0]} failed: {result.stderr.strip()}")
        return result.stdout

    def top_windows(self):
        """Ids of the root window's children (the top-level windows), in stacking order."""
        out = self.run("xwininfo", "-root", "-children")
        return [int(m.group(1), 16) for m in re.finditer(r"^\s+(0x[0-9a-f]+)", out, re.M)]

    def window_info(self, wid):
        """Name, map state and geometry of a window; None once it is gone."""
        result = subprocess.run(["xwininfo", "-id", hex(wid)], env=self.env(),
                                capture_output=True, text=True, timeout=30)
        if result.returncode != 0:
            return None
        out = result.stdout
        name = re.search(r'xwininfo: Window id: \S+ (?:"(.*)"|\(has no name\))', out)

        def number(label):
            return int(re.search(rf"{label}:\s+(-?\d+)", out).group(1))

        return {
            "id": wid,
            "name": name.group(1) if name and name.group(1) is not None else "",
            "viewable": "IsViewable" in out,
            "x": number("Absolute upper-left X"),
            "y": number("Absolute upper-left Y"),
            "width": number("Width"),
            "height": number("Height"),
        }

    def window_type(self, wid):
        result = subprocess.run(["xprop", "-id", hex(wid), "_NET_WM_WINDOW_TYPE"],
                                env=self.env(), capture_output=True, text=True, timeout=30)
        return result.stdout

    def named_windows(self):
        """Ids of viewable windows that have a name; under a window manager these are the
        programs' own windows inside the manager's frames."""
        result = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."],
                                env=self.env(), capture_output=True, text=True, timeout=30)
        return [int(line) for line in result.stdout.split()]

    def visible_windows(self, name=None):
        """Viewable top-level windows, optionally only those with exactly this title."""
        found = []
        ids = self.top_windows()
        if name is not None:
            ids += [wid for wid in self.named_windows() if wid not in ids]
        for wid in ids:
            info = self.window_info(wid)
            if info and info["viewable"] and (name is None or title_is(info["name"], name)):
                # A tray icon embedded in the tray host carries the application's title too.
                if name is not None and info["width"] < 64 and info["height"] < 64:
                    continue
                found.append(info)
        return found

    def find_window(self, name, timeout, what=None):
        return wait_until(lambda: (self.visible_windows(name) or [None])[0], timeout,
                          what or f'window "{name}" to be shown')

    def balloons(self):
        """Viewable top-level tooltip windows: the tray's balloons."""
        return [info for info in self.visible_windows()
                if "_NET_WM_WINDOW_TYPE_TOOLTIP" in self.window_type(info["id"])]

    def click(self, x, y, button=1):
        """A real pointer click at screen coordinates."""
        self.run("xdotool", "mousemove", str(x), str(y))
        time.sleep(0.1)
        self.run("xdotool", "click", str(button))

    def click_in(self, info, x, y):
        self.click(info["x"] + x, info["y"] + y)

    def double_click(self, x, y):
        self.run("xdotool", "mousemove", str(x), str(y))
        time.sleep(0.1)
        self.run("xdotool", "click", "--repeat", "2", "--delay", "80", "1")

    def tray_panel(self):
        """The tray host's window: along the top edge, at the right, 32 high."""
        for info in self.visible_windows():
            if info["y"] == 0 and info["height"] == 32 and info["width"] < 400:
                return info
        return None

    def tray_icon_centre(self):
        """With one icon in the tray, its middle is the middle of the tray host."""
        panel = wait_until(self.tray_panel, 20, "the tray host's window")
        return panel["x"] + panel["width"] // 2, panel["y"] + panel["height"] // 2

    def key(self, *keys):
        self.run("xdotool", "key", *keys)

    def answer_box(self, info, key="Return"):
        """Gives a message box the keyboard focus and presses a key in it."""
        # Activation needs a window manager; without one the focus is set directly.
        self.run("xdotool", "windowactivate", str(info["id"]), check=False)
        self.run("xdotool", "windowfocus", str(info["id"]), check=False)
        time.sleep(0.2)
        self.key(key)

    def screenshot(self, path, info=None):
        """The whole screen, or the given window's area, as a PNG."""
        args = ["import", "-display", self.name, "-window", "root"]
        if info is not None:
            args += ["-crop", f"{info['width']}x{info['height']}+{info['x']}+{info['y']}",
                     "+repage"]
        subprocess.run(args + [path], check=True, timeout=60, capture_output=True)
        return path


def title_is(title, caption):
    """Qt on X11 appends " — " and the application's display name to a window's title when
    the program sets one; the caption is still the part before it."""
    return title == caption or title.startswith(caption + " \u2014 ")


def distinct_colours(path):
    out = subprocess.run(["identify", "-format", "%k", path], check=True, timeout=60,
                         capture_output=True, text=True).stdout
    return int(out.strip())
