"""Runs the real kelvane executable on a private X server and session bus, with a
StatusNotifierWatcher of our own, and reads the tray item and the windows from outside."""
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import socket
import tempfile
import threading
import time

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
HOOK_IFACE = "com.tallowmere.kelvane.TestHook"
APP_ID = "com.tallowmere.kelvane"

GREEN = (52, 141, 80)
YELLOW = (198, 146, 46)
RED = (205, 68, 50)
GREY = (130, 137, 150)


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def wait_for(predicate, timeout=20.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = predicate()
            if value:
                return value
        except Exception as e:  # the thing polled may not exist yet
            last_error = e
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}" + (f": {last_error}" if last_error else ""))


def _read_line(stream, timeout):
    deadline = time.monotonic() + timeout
    buf = b""
    fd = stream.fileno()
    while time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not r:
            break
        ch = os.read(fd, 1)
        if not ch:
            break
        if ch == b"\n":
            return buf.decode()
        buf += ch
    raise AssertionError("no line from helper process (got %r)" % buf)


class Desktop:
    """A private X server (with an optional compositor) and a private session bus."""

    def __init__(self, compositor=False):
        self.tmp = tempfile.mkdtemp(prefix="kelvane-shell-")
        os.chmod(self.tmp, 0o755)
        self.procs = []
        r, w = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
             "+extension", "Composite", "-ac"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        self.procs.append(xvfb)
        with os.fdopen(r) as f:
            self.display = ":" + f.readline().strip()
        # A session bus that also lets the unprivileged user (some cases run the
        # application as nobody) connect.
        bus_config = os.path.join(self.tmp, "bus.conf")
        with open(bus_config, "w") as f:
            f.write(BUS_CONFIG)
        bus = subprocess.Popen(["dbus-daemon", "--config-file=" + bus_config, "--nofork",
                                "--nopidfile", "--print-address=1"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
        self.procs.append(bus)
        self.bus_address = _read_line(bus.stdout, 10).strip()
        if compositor:
            self.procs.append(subprocess.Popen(["xcompmgr", "-d", self.display],
                                               stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL))
        self.bus = dbus.bus.BusConnection(self.bus_address)
        self.watcher = None
        # Update checks go to a listener on the loopback interface that only counts the
        # connections (the TLS handshake then fails, which ends the check silently).
        self.update_connections = 0
        self._updates = socket.socket()
        self._updates.bind(("127.0.0.1", 0))
        self._updates.listen(16)
        self.update_endpoint = "https://127.0.0.1:%d/latest.json" % self._updates.getsockname()[1]
        threading.Thread(target=self._count_updates, daemon=True).start()

    def _count_updates(self):
        while True:
            try:
                conn, _ = self._updates.accept()
            except OSError:
                return
            self.update_connections += 1
            conn.close()

    def start_watcher(self):
        self.watcher = subprocess.Popen([PYTHON, os.path.join(HERE, "watcher.py"),
                                         self.bus_address], stdout=subprocess.PIPE)
        self.procs.append(self.watcher)
        assert _read_line(self.watcher.stdout, 10) == "READY"

    def next_registration(self, timeout=30):
        line = _read_line(self.watcher.stdout, timeout)
        parts = line.split()
        assert parts[0] == "REGISTERED", line
        return parts[1]

    def registrations(self):
        """The registrations announced so far without waiting."""
        out = []
        while select.select([self.watcher.stdout.fileno()], [], [], 0.2)[0]:
            out.append(_read_line(self.watcher.stdout, 1).split()[1])
        return out

    def env(self, home):
        runtime = os.path.join(home, "run")
        os.makedirs(runtime, exist_ok=True)
        os.chmod(runtime, 0o700)
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "DISPLAY": self.display,
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "XDG_RUNTIME_DIR": runtime,
            "NO_AT_BRIDGE": "1",
            "GSETTINGS_BACKEND": "memory",
            "KELVANE_TEST_HOOK": "1",
            "KELVANE_TEST_UPDATE_ENDPOINT": self.update_endpoint,
            "LANG": "C.UTF-8",
        }
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        return env

    def close(self):
        self._updates.close()
        for p in reversed(self.procs):
            for stream in (p.stdout, p.stderr):
                if stream:
                    stream.close()
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


def kelvane_binary():
    return os.environ["KELVANE_BINARY"]


def cli_binary():
    return os.environ["KELVANE_CLI_BINARY"]


def _read_lines(path):
    with open(path) as f:
        return f.read().splitlines()


def install_browser(home):
    """Makes a recording script the default handler of http and https addresses."""
    log = os.path.join(home.path, "opened.txt")
    script = os.path.join(home.path, "browser.sh")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> %s\n" % log)
    os.chmod(script, 0o755)
    apps = os.path.join(home.path, "data", "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "recorder.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n" % script)
    config = os.path.join(home.path, "config")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=recorder.desktop\n"
                "x-scheme-handler/https=recorder.desktop\n")
    return lambda: _read_lines(log) if os.path.exists(log) else []


class Home:
    """A home folder with the settings file at its conventional place."""

    def __init__(self, desktop, name="home"):
        self.path = os.path.join(desktop.tmp, name)
        os.makedirs(self.path, exist_ok=True)
        self.config_dir = os.path.join(self.path, "config", APP_ID)
        self.config_file = os.path.join(self.config_dir, "config.json")

    def write_config(self, **fields):
        record = {"url": "", "token": "", "user": "", "repo_path": "", "ignore": "",
                  "float_on": False, "float_w": 0.0, "float_h": 0.0}
        record.update(fields)
        os.makedirs(self.config_dir, exist_ok=True)
        with open(self.config_file, "w") as f:
            json.dump(record, f, indent=2)

    def read_config(self):
        with open(self.config_file) as f:
            return json.load(f)


class App:
    """One running kelvane process."""

    def __init__(self, desktop, home, uid=None, register=True, env=None, binary=None, args=()):
        self.desktop = desktop
        self.home = home
        cmd = [binary or kelvane_binary(), *args]
        if uid is not None:
            cmd = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"] + cmd
        self.stderr_path = os.path.join(home.path, "stderr.txt")
        self.stderr = open(self.stderr_path, "wb")
        self.started = time.monotonic()
        self.proc = subprocess.Popen(cmd, env=dict(desktop.env(home.path), **(env or {})),
                                     stdout=subprocess.DEVNULL,
                                     stderr=self.stderr, start_new_session=True)
        desktop.procs.append(self.proc)
        self.service = None
        if register:
            self.service = desktop.next_registration()

    # --- tray ---
    def item(self):
        return self.desktop.bus.get_object(self.service, "/StatusNotifierItem")

    def prop(self, name):
        return self.item().Get(ITEM_IFACE, name, dbus_interface=dbus.PROPERTIES_IFACE)

    def tooltip(self):
        return str(self.prop("ToolTip")[2])

    def label(self):
        return str(self.prop("XAyatanaLabel"))

    def icon(self):
        pixmaps = self.prop("IconPixmap")
        assert len(pixmaps) == 1
        w, h, data = pixmaps[0]
        return int(w), int(h), bytes(data)

    def menu(self):
        return self.desktop.bus.get_object(self.service, str(self.prop("Menu")))

    def layout(self):
        _, root = self.menu().GetLayout(0, -1, dbus.Array([], signature="s"),
                                        dbus_interface=MENU_IFACE)
        items = []
        for child in root[2]:
            items.append((int(child[0]), {str(k): v for k, v in child[1].items()}))
        return items

    def item_id(self, label):
        for id_, props in self.layout():
            if str(props.get("label", "")) == label:
                return id_
        raise AssertionError("no menu item " + label)

    def click(self, label):
        self.menu().Event(self.item_id(label), "clicked", dbus.Int32(0, variant_level=1),
                          dbus.UInt32(0), dbus_interface=MENU_IFACE)

    def checked(self, label):
        for _, props in self.layout():
            if str(props.get("label", "")) == label:
                return int(props.get("toggle-state", 0)) == 1
        raise AssertionError("no menu item " + label)

    # --- pages and windows (test hook) ---
    def hook(self):
        return self.desktop.bus.get_object(APP_ID, "/com/tallowmere/kelvane/TestHook")

    def eval(self, label, body, timeout=30):
        text = self.hook().Eval(label, body, dbus_interface=HOOK_IFACE, timeout=timeout)
        return json.loads(str(text))

    def wait_page(self, label):
        wait_for(lambda: self.eval(label, "return document.readyState === 'complete' && "
                                          "typeof window.kelvane === 'object'"),
                 what=f"page in {label}")

    def invoke(self, command, args=None, label="main"):
        """Calls a command through the page API; returns ("ok", value) or ("error", text)."""
        # The page turns the answer into text itself, so that key order survives.
        body = ("try { return JSON.stringify(['ok', await window.kelvane.invoke(%s, %s)]); }"
                " catch (e) { return JSON.stringify(['error', e]); }"
                % (json.dumps(command), json.dumps(args if args is not None else {})))
        return json.loads(self.eval(label, body))

    def xid(self, label):
        return int(self.hook().WindowId(label, dbus_interface=HOOK_IFACE))

    def window_info(self, label):
        xid = self.xid(label)
        if not xid:
            return {"mapped": False}
        out = subprocess.run(["xwininfo", "-id", str(xid)], env={"DISPLAY": self.desktop.display},
                             capture_output=True, text=True).stdout
        info = {"xid": xid}
        for line in out.splitlines():
            line = line.strip()
            if line.startswith("Width:"):
                info["width"] = int(line.split()[1])
            elif line.startswith("Height:"):
                info["height"] = int(line.split()[1])
            elif line.startswith("Map State:"):
                info["mapped"] = line.split(":", 1)[1].strip() == "IsViewable"
            elif line.startswith("Depth:"):
                info["depth"] = int(line.split()[1])
        return info

    def close_window(self, label):
        """Asks the window to close as a window manager does (WM_DELETE_WINDOW)."""
        send_delete_window(self.desktop.display, self.xid(label))

    def xprop(self, label, prop):
        out = subprocess.run(["xprop", "-id", str(self.xid(label)), prop],
                             env={"DISPLAY": self.desktop.display}, capture_output=True,
                             text=True).stdout
        return out

    def screenshot(self, label, path):
        subprocess.run(["import", "-display", self.desktop.display, "-window",
                        str(self.xid(label)), path], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def image(self, label):
        """The window's pixels as an Image, taken from the X server."""
        out = subprocess.run(["import", "-display", self.desktop.display, "-window",
                              str(self.xid(label)), "-depth", "8", "ppm:-"], check=True,
                             capture_output=True).stdout
        return Image.from_ppm(out)

    def float_sign(self):
        """What the floating sign shows (the hook's FloatSign): "shown", "tooltip" (the text of
        the tooltip on screen, None when none is) and "tooltip_rect" ([x, y, width, height] on
        the screen), "name", "description", "focus",
        "click_pending" and "menu": None, or the open menu's entries, each with "label",
        "separator", "enabled", "checked" (check items) and its middle "x", "y" on screen."""
        return json.loads(str(self.hook().FloatSign(dbus_interface=HOOK_IFACE)))

    def float_menu(self):
        """The labels of the floating sign's open menu ("" for a separator), else None."""
        menu = self.float_sign()["menu"]
        return None if menu is None else [entry["label"] for entry in menu]

    def choose_on_float_menu(self, label):
        """Clicks the entry `label` of the floating sign's open menu, as the user does."""
        entries = [e for e in self.float_sign()["menu"] or [] if e["label"] == label]
        assert len(entries) == 1, "no single menu entry " + label
        self.xdotool("mousemove", entries[0]["x"], entries[0]["y"])
        self.xdotool("click", 1)

    def settings_pid(self):
        """The Settings window process, 0 when none runs."""
        return int(self.hook().SettingsWindowPid(dbus_interface=HOOK_IFACE))

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *[str(a) for a in args]],
                              env={"DISPLAY": self.desktop.display}, capture_output=True,
                              text=True).stdout

    def position(self, label):
        out = self.xdotool("getwindowgeometry", self.xid(label))
        for line in out.splitlines():
            line = line.strip()
            if line.startswith("Position:"):
                x, y = line.split()[1].split(",")
                return int(x), int(y)
        raise AssertionError("no position in " + out)

    def drag(self, label, x, y, dx, dy, steps=10):
        """Presses the left button at (x, y) in the window and moves by (dx, dy)."""
        self.xdotool("mousemove", "--window", self.xid(label), x, y)
        time.sleep(0.2)
        self.xdotool("mousedown", 1)
        time.sleep(0.3)
        for _ in range(steps):
            self.xdotool("mousemove_relative", "--", dx // steps, dy // steps)
            time.sleep(0.05)
        self.xdotool("mouseup", 1)

    def visible_windows(self):
        return [int(w) for w in self.xdotool("search", "--onlyvisible", "--name", ".").split()]

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.stderr.close()

    def stderr_text(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")


class Image:
    """RGB pixels of a window."""

    def __init__(self, width, height, data):
        self.width, self.height, self.data = width, height, data

    @staticmethod
    def from_ppm(raw):
        # "P6 <width> <height> <maxval>" and one whitespace byte, then the pixels.
        fields, pos = [], 0
        while len(fields) < 4:
            while raw[pos:pos + 1].isspace():
                pos += 1
            end = pos
            while not raw[end:end + 1].isspace():
                end += 1
            fields.append(raw[pos:end])
            pos = end
        assert fields[0] == b"P6" and fields[3] == b"255", fields
        width, height = int(fields[1]), int(fields[2])
        return Image(width, height, raw[pos + 1:pos + 1 + width * height * 3])

    def at(self, x, y):
        i = (int(y) * self.width + int(x)) * 3
        return tuple(self.data[i:i + 3])


def process_tree(pid):
    """pid and all its descendants that are still running."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z":
            children.setdefault(int(fields[1]), []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        if p == pid and not running(p):
            continue
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def running(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def send_delete_window(display, xid):
    import ctypes
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    dpy = x11.XOpenDisplay(display.encode())
    assert dpy, "cannot open display"
    ev = Event()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.window = xid
    ev.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    ev.xclient.format = 32
    ev.xclient.l[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    ev.xclient.l[1] = 0
    x11.XSendEvent(dpy, xid, 0, 0, ctypes.byref(ev))
    x11.XFlush(dpy)
    x11.XCloseDisplay(dpy)


def pixel(icon, x, y):
    w, h, data = icon
    i = (y * w + x) * 4
    a, r, g, b = data[i:i + 4]
    return r, g, b, a


def close_to(rgb, target, tolerance=40):
    return all(abs(int(a) - int(b)) <= tolerance for a, b in zip(rgb, target))


def find_colour(icon, target):
    """True when some opaque pixel of the icon has the target colour."""
    w, h, _ = icon
    return any(pixel(icon, x, y)[3] == 255 and close_to(pixel(icon, x, y)[:3], target, 25)
               for y in range(h) for x in range(w))
