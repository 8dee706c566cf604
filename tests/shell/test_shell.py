"""End-to-end tests of the kelvane executable: a private X server and session bus, a
StatusNotifierWatcher of our own standing in for the panel, the pages driven through the
real web views and the command bridge."""
import html
import json
import os
import shutil
import socket
import stat
import subprocess
import tarfile
import time
import signal
import unittest

import dbus

import harness
from board import Board, RealBoard
from harness import App, Desktop, Home, install_browser, wait_for

NOBODY = 65534
NOT_SET_UP = "kelvane \u00b7 not set up - open Settings to share or join a project"
# current_status of an application that is not set up: grey, and why.
GREY_NOT_SET_UP = ["ok", {"count": 0, "light": "offline",
                          "reason": "not set up - open Settings to share or join a project"}]
SHOTS = os.environ.get("KELVANE_SHOTS_DIR", os.path.join(os.getcwd(), "screenshots"))


def make_repo(path, changed=("a.txt",)):
    os.makedirs(path, exist_ok=True)
    env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.com",
               GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.com")
    run = lambda *a: subprocess.run(["git", "-C", path, *a], check=True, env=env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("init", "-q", "-b", "main")
    with open(os.path.join(path, "tracked.txt"), "w") as f:
        f.write("x\n")
    run("add", "tracked.txt")
    run("commit", "-q", "-m", "start")
    for name in changed:
        with open(os.path.join(path, name), "w") as f:
            f.write("changed\n")


def read_text(path):
    with open(path) as f:
        return f.read()


def kill_quietly(pid):
    try:
        os.kill(pid, 9)
    except OSError:
        pass


def give_to_nobody(path):
    for root, dirs, files in os.walk(path):
        os.chown(root, NOBODY, NOBODY)
        for f in files:
            os.chown(os.path.join(root, f), NOBODY, NOBODY)


class ShellTest(unittest.TestCase):
    compositor = False

    def setUp(self):
        self.desktop = Desktop(compositor=self.compositor)
        self.addCleanup(self.desktop.close)
        self.desktop.start_watcher()
        self.apps = []

    def tearDown(self):
        for app in self.apps:
            app.stop()
            if self._outcome_failed():
                print(app.stderr_text()[-4000:])

    def _outcome_failed(self):
        result = getattr(self._outcome, "result", None)
        return bool(result and (result.failures or result.errors))

    def launch(self, home, **kw):
        app = App(self.desktop, home, **kw)
        self.apps.append(app)
        return app


class StartTest(ShellTest):
    def test_first_start_without_settings(self):
        home = Home(self.desktop)
        app = self.launch(home)
        # The tray item: grey drop, a tooltip that says what to do, no title beside it.
        wait_for(lambda: app.tooltip() == NOT_SET_UP, what="not set up")
        w, h, data = icon = app.icon()
        self.assertEqual((w, h, len(data)), (44, 44, 44 * 44 * 4))
        self.assertEqual(harness.pixel(icon, 0, 0)[3], 0)
        self.assertTrue(harness.find_colour(icon, harness.GREY))
        self.assertFalse(harness.find_colour(icon, harness.GREEN))
        self.assertEqual(app.label(), "")
        self.assertEqual(str(app.prop("Status")), "Active")
        self.assertTrue(bool(app.prop("ItemIsMenu")))
        # The menu, in order.
        items = app.layout()
        labels = [str(p.get("label", "")) for _, p in items]
        self.assertEqual(labels, ["Settings\u2026", "Open board", "Floating sign", "Notify me",
                                  "Red only for clashing lines", "Start at login",
                                  "Check for updates\u2026", "", "Quit kelvane"])
        self.assertEqual(str(items[7][1]["type"]), "separator")
        self.assertFalse(app.checked("Red only for clashing lines"))
        self.assertEqual(str(items[2][1]["toggle-type"]), "checkmark")
        self.assertFalse(app.checked("Floating sign"))
        # Settings window shown, floating sign not.
        wait_for(lambda: app.window_info("main").get("mapped"), what="settings window")
        info = app.window_info("main")
        self.assertEqual((info["width"], info["height"]), (480, 600))
        self.assertFalse(app.window_info("float").get("mapped"))
        self.assertIn("kelvane", app.xprop("main", "WM_NAME"))
        app.wait_page("main")
        self.assertEqual(app.invoke("current_status"), GREY_NOT_SET_UP)
        self.assertFalse(os.path.exists(home.config_file))
        self.assertEqual(app.stderr_text(), "")

    def test_start_up_failures_are_reported_on_standard_error(self):
        home = Home(self.desktop)
        env = self.desktop.env(home.path)
        no_display = dict(env)
        del no_display["DISPLAY"]
        no_bus = dict(env, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/bus")
        for name, case_env, expected in (
                ("no display", no_display, "error while running kelvane: "),
                ("no session bus", no_bus, "Failed to setup app: ")):
            with self.subTest(name):
                run = subprocess.run([harness.kelvane_binary()], env=case_env, timeout=60,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertNotEqual(run.returncode, 0)
                lines = run.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(expected), lines)
        self.assertFalse(os.path.exists(home.config_file))

    def test_float_on_at_start_uses_remembered_size_and_checks_the_item(self):
        for size, expected in (((100.0, 200.0), (100, 200)), ((40.0, 200.0), (78, 188))):
            with self.subTest(size=size):
                home = Home(self.desktop, "home%d" % size[0])
                home.write_config(float_on=True, float_w=size[0], float_h=size[1])
                app = self.launch(home)
                self.assertTrue(app.checked("Floating sign"))
                wait_for(lambda: app.window_info("float").get("mapped"), what="floating sign")
                info = app.window_info("float")
                self.assertEqual((info["width"], info["height"]), expected)
                app.click("Quit kelvane")
                self.assertEqual(app.wait_exit(10), 0)

    def test_second_launch_hands_over(self):
        home = Home(self.desktop)
        app = self.launch(home)
        wait_for(lambda: app.window_info("main").get("mapped"), what="settings window")
        app.wait_page("main")
        # Leave a mark in the page, then close the window: it only hides.
        app.eval("main", "document.body.dataset.mark = 'kept'; return true")
        # A close request hides the window instead of closing it.
        app.close_window("main")
        wait_for(lambda: not app.window_info("main").get("mapped"), what="hidden")
        second = subprocess.run([harness.kelvane_binary()], env=self.desktop.env(home.path),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(second.returncode, 0, second.stderr.decode(errors="replace"))
        wait_for(lambda: app.window_info("main").get("mapped"), what="settings forward")
        self.assertEqual(app.eval("main", "return document.body.dataset.mark"), "kept")
        self.assertEqual(self.desktop.registrations(), [])
        names = [str(n) for n in self.desktop.bus.list_names()
                 if str(n).startswith("org.kde.StatusNotifierItem-")]
        self.assertEqual(names, [app.service])


class RestartTest(ShellTest):
    def test_restart_hands_the_instance_to_the_new_process(self):
        home = Home(self.desktop)
        home.write_config(user="ann")
        app = self.launch(home)
        app.wait_page("main")
        app.hook().Restart(dbus_interface=harness.HOOK_IFACE)
        # The old process ends in the orderly way with status 0 ...
        self.assertEqual(app.wait_exit(30), 0)
        # ... and the new one becomes the running instance with its own tray item.
        service = self.desktop.next_registration()
        self.assertNotEqual(service, app.service)
        new_pid = int(service.split("-")[1])
        self.addCleanup(kill_quietly, new_pid)
        app.service = service
        wait_for(lambda: app.tooltip() == NOT_SET_UP, what="not set up")
        app.wait_page("main")
        self.assertEqual(app.invoke("get_config")[1]["user"], "ann")
        app.click("Quit kelvane")
        wait_for(lambda: not os.path.exists("/proc/%d/stat" % new_pid) or
                 read_text("/proc/%d/stat" % new_pid).split(")")[1].split()[0] == "Z",
                 what="new process ended")


class LateWatcherTest(ShellTest):
    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)
        self.apps = []

    def test_item_registers_when_a_watcher_appears_later(self):
        home = Home(self.desktop)
        app = self.launch(home, register=False)
        wait_for(lambda: app.window_info("main").get("mapped"), what="settings window")
        self.desktop.start_watcher()
        app.service = self.desktop.next_registration()
        wait_for(lambda: app.tooltip() == NOT_SET_UP, what="not set up")


class MenuTest(ShellTest):
    def test_update_checks_at_start_and_from_the_menu(self):
        home = Home(self.desktop)
        app = self.launch(home)
        wait_for(lambda: self.desktop.update_connections >= 1, what="check at start")
        before = self.desktop.update_connections
        app.click("Check for updates\u2026")
        app.click("Check for updates\u2026")
        wait_for(lambda: self.desktop.update_connections >= before + 2, what="two more checks")
        self.assertIsNone(app.proc.poll())
        wait_for(lambda: app.tooltip() == NOT_SET_UP, what="not set up")

    def test_open_board_without_a_board_shows_settings_and_open_external(self):
        home = Home(self.desktop)
        opened = install_browser(home)
        app = self.launch(home)
        app.wait_page("main")
        gone = socket.socket()
        gone.bind(("127.0.0.1", 0))
        closed_port = gone.getsockname()[1]
        gone.close()
        # No project (nothing set, or one of server, token and name missing), or a board
        # that cannot be reached: "Open board" brings Settings forward and opens nothing.
        for name, config in (
                ("nothing set", {"url": "", "token": "", "user": ""}),
                ("no token", {"url": "https://team.example/", "token": "", "user": "ana"}),
                ("no name", {"url": "https://team.example/", "token": "kvm_x", "user": ""}),
                ("no server", {"url": "", "token": "kvm_x", "user": "ana"}),
                ("unreachable", {"url": "http://127.0.0.1:%d" % closed_port,
                                 "token": "kvm_x", "user": "ana"})):
            with self.subTest(name):
                self.assertEqual(app.invoke("save_config", {"config": dict(config, repo_path="")}),
                                 ["ok", None])
                wait_for(lambda: app.window_info("main").get("mapped"), what="settings window")
                app.close_window("main")
                wait_for(lambda: not app.window_info("main").get("mapped"),
                         what="settings hidden")
                app.click("Open board")
                wait_for(lambda: app.window_info("main").get("mapped"), what="settings shown")
        self.assertEqual(opened(), [])
        for url in ("file:///etc/passwd", "", "javascript:alert(1)",
                    "https://board.example/?join=abc"):
            self.assertEqual(app.invoke("open_external", {"url": url}), ["ok", None])
        wait_for(lambda: len(opened()) == 1, what="page link opened")
        self.assertEqual(opened(), ["https://board.example/?join=abc"])

    def test_floating_sign_toggle_and_settings(self):
        home = Home(self.desktop)
        home.write_config(float_w=90.0, float_h=200.0)
        app = self.launch(home)
        self.assertFalse(app.checked("Floating sign"))
        app.click("Floating sign")
        wait_for(lambda: app.window_info("float").get("mapped"), what="floating sign shown")
        info = app.window_info("float")
        self.assertEqual((info["width"], info["height"]), (90, 200))
        self.assertEqual(info["depth"], 32)
        self.assertTrue(app.checked("Floating sign"))
        self.assertTrue(home.read_config()["float_on"])
        state = app.xprop("float", "_NET_WM_STATE")
        self.assertIn("_NET_WM_STATE_ABOVE", state)
        self.assertIn("_NET_WM_STATE_SKIP_TASKBAR", state)
        self.assertIn("_NET_WM_STATE_SKIP_PAGER", state)
        hints = app.xprop("float", "WM_NORMAL_HINTS")
        self.assertIn("minimum size: 56 by 130", hints)
        self.assertIn("maximum size: 220 by 520", hints)
        self.assertIn("_MOTIF_WM_HINTS", app.xprop("float", "_MOTIF_WM_HINTS"))
        # Twice: everything as before the first choice.
        app.click("Floating sign")
        wait_for(lambda: not app.window_info("float").get("mapped"), what="floating sign hidden")
        self.assertFalse(app.checked("Floating sign"))
        self.assertEqual(home.read_config(), {"url": "", "token": "", "user": "", "repo_path": "",
                                              "ignore": "", "float_on": False, "float_w": 90.0,
                                              "float_h": 200.0, "notify": True,
                                              "share_lines": False,
                                              "red_for_lines_only": False})
        # Settings…: after a close it comes back and takes the focus.
        wait_for(lambda: app.window_info("main").get("mapped"), what="settings window")
        app.close_window("main")
        wait_for(lambda: not app.window_info("main").get("mapped"), what="settings hidden")
        app.click("Settings\u2026")
        wait_for(lambda: app.window_info("main").get("mapped"), what="settings shown again")
        focus = lambda: subprocess.run(["xdotool", "getwindowfocus"],
                                       env={"DISPLAY": self.desktop.display},
                                       capture_output=True, text=True).stdout.strip()
        wait_for(lambda: focus() == str(app.xid("main")), what="settings focused")

    def test_floating_sign_with_read_only_settings_file(self):
        home = Home(self.desktop)
        home.write_config(float_w=0.0, float_h=0.0)
        give_to_nobody(home.path)
        # The folder and the file belong to root: the toggle cannot write them.
        os.chown(home.config_dir, 0, 0)
        os.chown(home.config_file, 0, 0)
        os.chmod(home.config_dir, 0o755)
        os.chmod(home.config_file, 0o644)
        before = read_text(home.config_file)
        app = self.launch(home, uid=NOBODY)
        app.click("Floating sign")
        wait_for(lambda: app.window_info("float").get("mapped"), what="floating sign shown")
        info = app.window_info("float")
        self.assertEqual((info["width"], info["height"]), (78, 188))
        self.assertTrue(app.checked("Floating sign"))
        self.assertEqual(read_text(home.config_file), before)
        app.click("Floating sign")
        wait_for(lambda: not app.window_info("float").get("mapped"), what="floating sign hidden")
        self.assertFalse(app.checked("Floating sign"))
        self.assertEqual(read_text(home.config_file), before)

    def test_quit_ends_at_once_while_a_report_is_in_flight(self):
        board = Board({"peers": [], "memberCount": 1})
        self.addCleanup(board.stop)
        board.hold_reports = True
        home = Home(self.desktop)
        repo = os.path.join(home.path, "repo")
        make_repo(repo)
        home.write_config(url=board.url, token="t0k", user="ann", repo_path=repo)
        app = self.launch(home)
        wait_for(lambda: any(p.startswith("/report") for _, p in board.requests),
                 what="report in flight")
        app.click("Quit kelvane")
        started = time.monotonic()
        self.assertEqual(app.wait_exit(5), 0)
        self.assertLess(time.monotonic() - started, 1.0)


class DragTest(ShellTest):
    # Without a window manager GDK carries a move or resize out itself, and after the first
    # such drag the sign takes no further one here; each case therefore starts the
    # application afresh and drags once.
    def size(self, app):
        info = app.window_info("float")
        return info["width"], info["height"]

    def test_move_the_floating_sign(self):
        home = Home(self.desktop)
        home.write_config(float_on=True)
        app = self.launch(home)
        wait_for(lambda: app.window_info("float").get("mapped"), what="floating sign")
        x0, y0 = app.position("float")
        # A press on a lamp lands on the housing: the window moves, its size stays.
        app.drag("float", 39, 60, 100, 50)
        wait_for(lambda: app.position("float") == (x0 + 100, y0 + 50), what="moved")
        self.assertEqual(self.size(app), (78, 188))
        # Hidden and shown again from the tray: same place, same size; a move saves no size.
        app.click("Floating sign")
        wait_for(lambda: not app.window_info("float").get("mapped"), what="hidden")
        app.click("Floating sign")
        wait_for(lambda: app.window_info("float").get("mapped"), what="shown")
        self.assertEqual(self.size(app), (78, 188))
        self.assertEqual(app.position("float"), (x0 + 100, y0 + 50))
        self.assertEqual((home.read_config()["float_w"], home.read_config()["float_h"]),
                         (0.0, 0.0))

    def test_resize_from_the_grip_within_the_limits(self):
        # (size at start, press in the window, drag by, size after)
        cases = (((78, 188), (68, 178), (30, 40), (108, 228)),
                 ((108, 228), (104, 218), (-100, -150), (56, 130)),
                 ((78, 188), (68, 178), (400, 600), (220, 520)))
        for start, press, by, expected in cases:
            with self.subTest(start=start, by=by):
                # A desktop of its own for each case: nothing of one drag carries over.
                self.desktop = Desktop()
                self.addCleanup(self.desktop.close)
                self.desktop.start_watcher()
                home = Home(self.desktop, "home-%d-%d" % by)
                home.write_config(float_on=True, float_w=float(start[0]),
                                  float_h=float(start[1]))
                app = self.launch(home)
                wait_for(lambda: app.window_info("float").get("mapped"), what="floating sign")
                self.assertEqual(self.size(app), start)
                position = app.position("float")
                # A press on the grip resizes and never moves; the size is saved once it
                # settles.
                app.drag("float", press[0], press[1], by[0], by[1])
                wait_for(lambda: self.size(app) == expected, what="resized to %s" % (expected,))
                self.assertEqual(app.position("float"), position)
                wait_for(lambda: (home.read_config()["float_w"],
                                  home.read_config()["float_h"]) == expected, what="size saved")
                # Kept across hide and show, and across a restart.
                app.click("Floating sign")
                wait_for(lambda: not app.window_info("float").get("mapped"), what="hidden")
                app.click("Floating sign")
                wait_for(lambda: app.window_info("float").get("mapped"), what="shown")
                self.assertEqual(self.size(app), expected)
                app.click("Quit kelvane")
                self.assertEqual(app.wait_exit(10), 0)
                again = self.launch(home)
                wait_for(lambda: again.window_info("float").get("mapped"), what="shown again")
                self.assertEqual(self.size(again), expected)
                again.click("Quit kelvane")
                self.assertEqual(again.wait_exit(10), 0)


# The application's own menu items, as the tray shows them ("" for the separator).
MENU_ITEMS = ["Settings\u2026", "Open board", "Floating sign", "Notify me",
              "Red only for clashing lines", "Start at login", "Check for updates\u2026", "",
              "Quit kelvane"]


class FloatAsking(ShellTest):
    """Starting the application with the floating sign shown, and reading the sign's and
    the tray's tooltip and menu."""

    RED = {"peers": [{"files": ["a.txt", "b.txt"]}, {"files": ["a.txt"]}], "memberCount": 3}
    GREEN = {"peers": [], "memberCount": 1}

    def start(self, radar, register=True):
        """The application in the background (no Settings window) with the sign shown, red
        once the board has answered."""
        board = Board(radar)
        self.addCleanup(board.stop)
        home = Home(self.desktop)
        repo = os.path.join(home.path, "repo")
        make_repo(repo, changed=("a.txt", "b.txt"))
        home.write_config(url=board.url, token="t0k", user="ann", repo_path=repo, float_on=True)
        app = self.launch(home, register=register, args=["--background"],
                          env={"KELVANE_TEST_CYCLE_PAUSE_MS": "500"})
        wait_for(lambda: app.window_info("float").get("mapped"), what="floating sign")
        wait_for(lambda: "a.txt" in app.float_sign()["description"], what="red on the sign")
        return board, home, app

    def tray_text(self, app):
        """The tray's tooltip as one text: its title, and under it its body (markup there)."""
        tooltip = app.prop("ToolTip")
        title, body = str(tooltip[2]), html.unescape(str(tooltip[3]))
        return title + ("\n" + body if body else "")

    def tray_menu(self, app):
        """The tray menu's labels and check marks: [(label, checked or None)]."""
        return [(str(p.get("label", "")),
                 int(p["toggle-state"]) == 1 if "toggle-state" in p else None)
                for _, p in app.layout()]

    def sign_menu(self, app):
        """The sign's open menu as tray_menu gives the tray's, else None."""
        menu = app.float_sign()["menu"]
        return None if menu is None else [(e["label"], e.get("checked")) for e in menu]

    def point_at(self, app, x, y):
        app.xdotool("mousemove", "--window", app.xid("float"), x, y)

    def right_click(self, app):
        self.point_at(app, 39, 60)
        app.xdotool("click", 3)
        return wait_for(lambda: self.sign_menu(app), what="menu open")

    def close_menu(self, app):
        app.xdotool("key", "Escape")
        wait_for(lambda: app.float_menu() is None, what="menu closed")


class FloatAskTest(FloatAsking):
    """The floating sign answers as the tray icon does: the tray's tooltip on hover, the
    tray's menu on a right click, on a click (a click on the tray icon opens its menu too)
    and on the Menu key, Shift+F10, Enter and space; screen readers get its name and the
    tooltip's text. Without a window manager the sign takes one drag per run (see
    DragTest)."""

    def test_hover_shows_the_trays_tooltip_and_it_follows_the_light(self):
        board, _, app = self.start(self.RED)
        red = self.tray_text(app)
        self.assertIn("don't touch", red)
        self.assertIn("\na.txt", red)  # the body: the shared file
        sign = app.float_sign()
        self.assertEqual((sign["name"], sign["description"]), ("kelvane", red))
        self.point_at(app, 39, 60)
        wait_for(lambda: app.float_sign()["tooltip"] == red, what="red tooltip")
        # Beside the sign, not over its lamps.
        x, y = app.position("float")
        info = app.window_info("float")
        tx, ty, tw, th = app.float_sign()["tooltip_rect"]
        self.assertTrue(tx >= x + info["width"] or tx + tw <= x, (tx, tw, x, info["width"]))
        self.assertEqual(ty, y)
        # The light changes under the resting pointer: the tooltip on screen and the
        # description change with it.
        board.radar = self.GREEN
        wait_for(lambda: app.label() == "", what="green on the tray")
        green = self.tray_text(app)
        self.assertNotEqual(green, red)
        wait_for(lambda: app.float_sign()["tooltip"] == green, what="green tooltip")
        self.assertEqual(app.float_sign()["description"], green)
        # The grip keeps its own.
        self.point_at(app, 68, 178)
        wait_for(lambda: app.float_sign()["tooltip"] == "Drag to resize", what="grip tooltip")

    def test_right_click_opens_the_trays_menu_and_its_items_work(self):
        _, home, app = self.start(self.RED)
        menu = self.right_click(app)
        self.assertEqual(menu, self.tray_menu(app))
        self.assertIn(("a.txt", None), [(label.split(" ")[0], c) for label, c in menu])
        self.assertEqual([label for label, _ in menu][-len(MENU_ITEMS):], MENU_ITEMS)
        lines = app.float_sign()["menu"][:len(menu) - len(MENU_ITEMS) - 1]
        self.assertTrue(lines)
        self.assertFalse(any(e["enabled"] for e in lines), lines)
        # A check item chosen on the sign: saved, and both menus show the new mark.
        app.choose_on_float_menu("Notify me")
        wait_for(lambda: app.float_menu() is None, what="menu closed")
        wait_for(lambda: home.read_config()["notify"] is False, what="notify off")
        self.assertFalse(app.checked("Notify me"))
        self.assertIn(("Notify me", False), self.right_click(app))
        self.close_menu(app)
        # Chosen on the tray: the sign's menu follows.
        app.click("Notify me")
        wait_for(lambda: home.read_config()["notify"] is True, what="notify on")
        self.assertEqual(self.right_click(app), self.tray_menu(app))
        self.assertIn(("Notify me", True), self.sign_menu(app))
        # Settings…, from the background.
        self.assertEqual(app.settings_pid(), 0)
        app.choose_on_float_menu("Settings\u2026")
        wait_for(lambda: app.window_info("main").get("mapped"), what="settings window")

    def test_a_click_opens_the_menu_and_a_drag_moves_without_opening_it(self):
        _, home, app = self.start(self.RED)
        self.point_at(app, 39, 60)
        app.xdotool("click", 1)
        self.assertEqual(wait_for(lambda: self.sign_menu(app), what="menu open"),
                         self.tray_menu(app))
        self.close_menu(app)
        x0, y0 = app.position("float")
        app.drag("float", 39, 60, 120, 70)
        wait_for(lambda: app.position("float") == (x0 + 120, y0 + 70), what="moved")
        # Saved once the button was up for a while: no click waits, no menu opened.
        wait_for(lambda: home.read_config().get("float_x") == x0 + 120, what="position saved")
        sign = app.float_sign()
        self.assertEqual((sign["menu"], sign["click_pending"]), (None, False))

    def test_keys_open_the_menu_once_the_sign_has_the_focus(self):
        _, _, app = self.start(self.RED)
        app.xdotool("windowfocus", "--sync", app.xid("float"))
        wait_for(lambda: app.float_sign()["focus"], what="sign focused")
        for key in ("shift+F10", "Menu", "Return", "space"):
            with self.subTest(key=key):
                app.xdotool("key", key)
                self.assertEqual(wait_for(lambda: self.sign_menu(app), what="menu open"),
                                 self.tray_menu(app))
                self.close_menu(app)


class FloatAskWithoutPanelTest(FloatAsking):
    """No StatusNotifierWatcher: the tray icon is shown nowhere, the sign's menu works."""

    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)
        self.apps = []

    def test_the_menu_works_without_a_panel(self):
        _, _, app = self.start(self.RED, register=False)
        menu = [label for label, _ in self.right_click(app)]
        self.assertEqual(menu[-len(MENU_ITEMS):], MENU_ITEMS)
        self.assertTrue(menu[0].startswith("a.txt"), menu)
        app.choose_on_float_menu("Settings\u2026")
        wait_for(lambda: app.window_info("main").get("mapped"), what="settings window")
        # Without a window manager the Settings window may stand over the sign.
        app.close_window("main")
        wait_for(lambda: not app.window_info("main").get("mapped"), what="settings hidden")
        self.right_click(app)
        app.choose_on_float_menu("Quit kelvane")
        self.assertEqual(app.wait_exit(10), 0)


class StatusTest(ShellTest):
    def test_overlap_then_server_down(self):
        board = Board({"peers": [{"files": ["a.txt", "b.txt"]}, {"files": ["a.txt"]}],
                       "memberCount": 3})
        home = Home(self.desktop)
        repo = os.path.join(home.path, "repo")
        make_repo(repo)
        home.write_config(url=board.url, token="t0k", user="ann", repo_path=repo)
        app = self.launch(home)
        wait_for(lambda: app.label() == " 2", what="red title")
        self.assertTrue(harness.find_colour(app.icon(), harness.RED))
        self.assertEqual(app.tooltip(), "kelvane \u00b7 \U0001F534 kelvane \u2014 don't touch"
                                        " \u00b7 2 file(s) \u00b7 2/2 teammate(s) active")
        app.wait_page("main")
        self.assertEqual(app.invoke("current_status"), ["ok", {"count": 2, "light": "red"}])
        # The pages hear the event.
        app.eval("main", "window.__heard = []; await window.kelvane.listen('status', "
                         "(p) => window.__heard.push(p)); return true")
        board.stop()
        wait_for(lambda: app.tooltip() == "kelvane \u00b7 can't reach the server", timeout=45,
                 what="offline tooltip")
        self.assertEqual(app.label(), "")
        self.assertTrue(harness.find_colour(app.icon(), harness.GREY))
        # With the reason of the grey light, in the tooltip's words.
        self.assertEqual(app.eval("main", "return window.__heard"),
                         [{"count": 0, "light": "offline", "reason": "can't reach the server"}])


class SignedOutTest(ShellTest):
    def test_revoked_member_is_signed_out(self):
        board = RealBoard(os.path.join(self.desktop.tmp, "board"))
        self.addCleanup(board.stop)
        home = Home(self.desktop)
        repo = os.path.join(home.path, "repo")
        make_repo(repo, changed=("a.txt",))
        # The owner shares the project and reports a.txt; bo joins with the invite.
        status, project = board.call("POST", "/projects",
                                     {"repo": "repo", "user": "ana", "inviteeName": "bo"})
        self.assertEqual(status, 200, project)
        status, joined = board.call("POST", "/join", {"code": project["code"], "user": "bo"})
        self.assertEqual(status, 200, joined)
        board.call("POST", "/report", {"branch": "main", "files": ["a.txt"], "repo": "repo",
                                       "user": "ana"}, token=project["token"])
        home.write_config(url=board.url, token=joined["token"], user="bo", repo_path=repo)
        pause = 2.0
        app = self.launch(home, env={"KELVANE_TEST_CYCLE_PAUSE_MS": str(int(pause * 1000))})
        wait_for(lambda: app.label() == " 1", what="red light")
        app.wait_page("main")

        _, members = board.call("GET", "/members", token=project["token"])
        bo = [m for m in members["members"] if m["user"] == "bo"][0]
        status, _ = board.call("POST", "/revoke", {"hash": bo["hash"]}, token=project["token"])
        self.assertEqual(status, 200)
        revoked = time.monotonic()
        # The page asks the board at once (opening the members list), so it usually meets
        # the refusal before the tray does and signs out on its own.
        app.eval("main", "const d = document.getElementById('r_membersBlock');"
                         " d.open = true; return true")
        removed = "kelvane \u00b7 removed from repo - open Settings to join again"
        # Within two cycles the light is grey and says why, whoever meets the refusal
        # first: the tray, or the settings page (which signs out at once); the page says
        # the user was removed and the token is dropped.
        wait_for(lambda: app.tooltip() == removed, timeout=2 * pause + 40,
                 interval=0.02, what="signed-out light")
        self.assertLess(time.monotonic() - revoked, 2 * pause + 40)
        self.assertEqual(app.label(), "")
        self.assertTrue(harness.find_colour(app.icon(), harness.GREY))
        wait_for(lambda: app.eval("main", "return !document.getElementById('welcomeMsg')"
                                          ".classList.contains('hidden')"),
                 what="removed notice")
        self.assertTrue(app.eval("main", "return document.getElementById('welcomeMsg').textContent")
                        .startswith("You were removed from this project"))
        wait_for(lambda: home.read_config()["token"] == "", what="token dropped")
        self.assertEqual(app.invoke("current_status")[1]["light"], "offline")


class PrivilegedInstallTest(ShellTest):
    def test_main_loop_answers_while_the_password_prompt_is_open(self):
        tmp = self.desktop.tmp
        marks = os.path.join(tmp, "marks")
        os.makedirs(marks)
        os.chmod(marks, 0o777)
        # A pkexec whose password prompt stays open for a while, then is cancelled.
        fake_bin = os.path.join(tmp, "fakebin")
        os.makedirs(fake_bin)
        pkexec = os.path.join(fake_bin, "pkexec")
        with open(pkexec, "w") as f:
            f.write("#!/bin/sh\ntouch %s/started\nsleep 10\ntouch %s/ended\nexit 126\n"
                    % (marks, marks))
        os.chmod(pkexec, 0o755)
        # The installed application, in a folder that only root may change.
        apps = os.path.join(tmp, "apps")
        folder = os.path.join(apps, "kelvane")
        os.makedirs(os.path.join(folder, "bin"))
        os.chmod(apps, 0o755)
        with open(os.path.join(folder, "bin", "kelvane"), "w") as f:
            f.write("old\n")
        package = os.path.join(tmp, "update.tar.gz")
        with tarfile.open(package, "w:gz") as t:
            new = os.path.join(tmp, "new")
            os.makedirs(os.path.join(new, "bin"))
            with open(os.path.join(new, "bin", "kelvane"), "w") as f:
                f.write("new\n")
            os.chmod(os.path.join(new, "bin", "kelvane"), 0o755)  # the program to restart
            t.add(new, arcname="kelvane-0.2.0")
        os.chmod(package, 0o644)
        home = Home(self.desktop)
        give_to_nobody(home.path)
        app = self.launch(home, uid=NOBODY,
                          env={"PATH": fake_bin + ":" + os.environ.get("PATH", "/usr/bin:/bin")})
        app.wait_page("main")

        app.hook().Install(package, folder, dbus_interface=harness.HOOK_IFACE)
        wait_for(lambda: os.path.exists(os.path.join(marks, "started")), what="password prompt")
        # While the prompt is open, the tray menu, the tray item and the pages answer.
        labels = [str(p.get("label", "")) for _, p in app.layout()]
        self.assertIn("Settings\u2026", labels)
        app.tooltip()
        self.assertEqual(app.invoke("current_status")[0], "ok")
        self.assertFalse(os.path.exists(os.path.join(marks, "ended")),
                         "the main loop waited for the password prompt")
        # Cancelled: the installed application stays as it was.
        wait_for(lambda: os.path.exists(os.path.join(marks, "ended")), timeout=30,
                 what="prompt closed")
        time.sleep(0.5)
        self.assertEqual(read_text(os.path.join(folder, "bin", "kelvane")), "old\n")
        self.assertIsNone(app.proc.poll())


class CommandTest(ShellTest):
    def test_commands_through_the_page(self):
        home = Home(self.desktop)
        home.write_config(url="https://board.example", token="tok", user="ann",
                          float_on=False, float_w=90.0, float_h=200.0)
        app = self.launch(home)
        app.wait_page("main")
        kind, config = app.invoke("get_config")
        self.assertEqual(kind, "ok")
        self.assertEqual(list(config), ["url", "token", "user", "repo_path", "ignore",
                                        "float_on", "float_w", "float_h", "notify",
                                        "share_lines", "red_for_lines_only"])
        self.assertEqual(config["token"], "tok")

        # save_config: the page's five keys keep the floating sign's fields; extra keys go.
        new = {"url": "https://b.example", "token": "t2", "user": "bo", "repo_path": "/r",
               "ignore": "*.env", "theme": "dark"}
        self.assertEqual(app.invoke("save_config", {"config": new}), ["ok", None])
        saved = home.read_config()
        self.assertNotIn("theme", saved)
        self.assertEqual(saved["user"], "bo")
        self.assertEqual((saved["float_w"], saved["float_h"]), (90.0, 200.0))
        self.assertEqual(app.invoke("get_config")[1]["url"], "https://b.example")

        # A record without "user" is refused by the bridge, naming argument and command.
        bad = dict(new)
        del bad["user"]
        kind, error = app.invoke("save_config", {"config": bad})
        self.assertEqual(kind, "error")
        for part in ("`config`", "`save_config`", "user"):
            self.assertIn(part, error)
        self.assertEqual(home.read_config()["user"], "bo")
        self.assertEqual(app.invoke("get_config")[1]["user"], "bo")
        for args, name in (({}, "config"), ({"config": "x"}, "config")):
            kind, error = app.invoke("save_config", args)
            self.assertEqual(kind, "error")
            self.assertIn("`%s`" % name, error)

        # repo_info with and without "ignore".
        repo = os.path.join(home.path, "repo")
        make_repo(repo, changed=("a.txt", "secret.env"))
        kind, info = app.invoke("repo_info", {"path": repo})
        self.assertEqual(kind, "ok")
        self.assertEqual(list(info), ["repo", "branch", "dirty", "top"])
        self.assertEqual((info["repo"], info["branch"], info["dirty"]), ("repo", "main", 2))
        self.assertEqual(info["top"], os.path.realpath(repo))
        # A folder inside the working copy stands for its top.
        os.makedirs(os.path.join(repo, "inner"), exist_ok=True)
        inner = app.invoke("repo_info", {"path": os.path.join(repo, "inner")})[1]
        self.assertEqual((inner["repo"], inner["top"]), ("repo", os.path.realpath(repo)))
        self.assertEqual(app.invoke("repo_info", {"path": repo, "ignore": ""})[1], info)
        self.assertEqual(app.invoke("repo_info", {"path": repo, "ignore": None})[1], info)
        self.assertEqual(app.invoke("repo_info", {"path": repo, "ignore": "*.env"})[1]["dirty"], 1)
        self.assertEqual(app.invoke("repo_info", {"path": "/nonexistent"})[1],
                         {"repo": "", "branch": "", "dirty": 0, "top": ""})
        kind, error = app.invoke("repo_info", {"ignore": ""})
        self.assertEqual(kind, "error")
        self.assertIn("`path`", error)
        self.assertIn("`repo_info`", error)

        # current_status: grey, and why. The settings saved above name a folder that is not
        # there, and the reporter follows a change of the settings at once.
        wait_for(lambda: app.invoke("current_status") ==
                 ["ok", {"count": 0, "light": "offline",
                         "reason": "the folder /r does not exist"}],
                 timeout=30, what="the missing folder told")

        # set_float_size stores the numbers as they come.
        self.assertEqual(app.invoke("set_float_size", {"w": 30, "h": 200}), ["ok", None])
        saved = home.read_config()
        self.assertEqual((saved["float_w"], saved["float_h"]), (30.0, 200.0))
        kind, error = app.invoke("set_float_size", {"w": "30", "h": 200})
        self.assertEqual(kind, "error")
        self.assertIn("`w`", error)
        self.assertEqual(home.read_config()["float_w"], 30.0)

        # open_external answers null for anything.
        for url in ("", "file:///etc/passwd", "https://example.invalid/"):
            self.assertEqual(app.invoke("open_external", {"url": url}), ["ok", None])

        # Unknown commands and requests other than a subscription are refused.
        kind, error = app.invoke("delete_everything")
        self.assertEqual(kind, "error")
        self.assertIn("delete_everything", error)
        for request in ("set_size", "start_move", "toggle_maximize"):
            reply = app.eval("main", "return JSON.parse(await window.webkit.messageHandlers"
                                     ".kelvane.postMessage(JSON.stringify({kind: '%s', "
                                     "page: location.pathname})))" % request)
            self.assertFalse(reply["ok"], request)
            self.assertIn("not allowed", reply["error"])
        # A message whose fields have the wrong types is refused as such.
        for fields in ("kind: 'listen', page: 3",
                       "kind: 'invoke', command: 1, page: location.pathname"):
            reply = app.eval("main", "return JSON.parse(await window.webkit.messageHandlers"
                                     ".kelvane.postMessage(JSON.stringify({%s})))" % fields)
            self.assertEqual(reply, {"ok": False, "error": "malformed request"}, fields)
        # A subscription is answered.
        self.assertEqual(app.eval("main", "return typeof await window.kelvane.listen('status',"
                                          " () => {})"), "function")
        # Navigation away from the application's origin is refused.
        app.eval("main", "location.href = 'https://example.invalid/'; return true")
        time.sleep(0.5)
        self.assertEqual(app.eval("main", "return location.origin + location.pathname"),
                         "kelvane://app/index.html")

    def test_pick_folder_leaves_the_main_loop_free(self):
        home = Home(self.desktop)
        chosen = os.path.join(home.path, "work", "proj")
        os.makedirs(os.path.join(chosen, ".git"))
        app = self.launch(home)
        app.wait_page("main")
        start = ("window.__pick = window.kelvane.invoke('pick_folder').then("
                 "(v) => JSON.stringify(['ok', v]), (e) => JSON.stringify(['error', e]));"
                 " return true")
        # The location entry's completion easily ends on the working copy's ".git"
        # folder, which stands for the working copy.
        for answer, typed in (("cancel", None), ("choose", chosen + "/"),
                              ("choose", chosen + "/.git/")):
            with self.subTest(answer=answer, typed=typed):
                app.eval("main", start)
                main = app.xid("main")
                dialog = wait_for(lambda: [w for w in app.visible_windows() if w != main],
                                  what="folder chooser")[0]
                # Other commands are answered while the chooser is open.
                self.assertEqual(app.invoke("current_status"), GREY_NOT_SET_UP)
                app.xdotool("windowfocus", "--sync", dialog)
                time.sleep(0.3)
                if answer == "cancel":
                    app.xdotool("key", "Escape")
                    expected = ["ok", None]
                else:
                    # A typed "/" opens the location entry; the rest follows once it is
                    # there, so that no letter is lost while it appears.
                    app.xdotool("type", "/")
                    time.sleep(1.5)
                    app.xdotool("type", "--delay", 40, typed[1:])
                    time.sleep(0.5)
                    app.xdotool("key", "Return")
                    expected = ["ok", chosen]
                self.assertEqual(json.loads(app.eval("main", "return await window.__pick")),
                                 expected)
                wait_for(lambda: dialog not in app.visible_windows(), what="chooser closed")

    def test_save_config_into_a_read_only_folder(self):
        home = Home(self.desktop)
        home.write_config(user="ann", url="", token="", repo_path="")
        give_to_nobody(home.path)
        os.chown(home.config_dir, 0, 0)
        os.chmod(home.config_dir, 0o755)
        os.chown(home.config_file, 0, 0)
        os.chmod(home.config_file, 0o644)
        app = self.launch(home, uid=NOBODY)
        app.wait_page("main")
        new = {"url": "", "token": "", "user": "bo", "repo_path": "", "ignore": ""}
        kind, error = app.invoke("save_config", {"config": new})
        self.assertEqual(kind, "error")
        self.assertIn("Permission denied", error)
        self.assertEqual(app.invoke("get_config")[1]["user"], "ann")
        self.assertEqual(home.read_config()["user"], "ann")


class SettingsProcessTest(ShellTest):
    """The Settings window runs in a process of its own, started on demand."""
    LINGER = {"KELVANE_SETTINGS_LINGER_MS": "300"}

    def helper(self, app, not_pid=0):
        pid = wait_for(lambda: (lambda p: p if p and p != not_pid else 0)(app.settings_pid()),
                       what="Settings window process")
        self.assertEqual(os.path.basename(os.readlink("/proc/%d/exe" % pid)),
                         "kelvane-settings-window")
        app.wait_page("main")
        return pid

    def test_started_on_demand_and_gone_when_closed(self):
        home = Home(self.desktop)
        app = self.launch(home, env=self.LINGER)
        first = self.helper(app)
        # The tray process itself never loads the web engine.
        maps = read_text("/proc/%d/maps" % app.proc.pid)
        self.assertNotIn("webkit", maps.lower())
        self.assertNotIn("javascriptcore", maps.lower())
        # Page commands go through it to the tray process.
        new = {"url": "", "token": "", "user": "zed", "repo_path": "", "ignore": ""}
        self.assertEqual(app.invoke("save_config", {"config": new}), ["ok", None])
        self.assertEqual(home.read_config()["user"], "zed")
        tree = harness.process_tree(first)
        self.assertGreater(len(tree), 1, "no web processes under the Settings window")
        # Closed: hidden, then the process ends and takes its web processes with it.
        app.close_window("main")
        wait_for(lambda: app.settings_pid() == 0, what="Settings window process ended")
        wait_for(lambda: not any(harness.running(p) for p in tree), what="web processes ended")
        self.assertIsNone(app.proc.poll())
        # "Settings…" starts a fresh one, whose page reads the saved settings.
        app.click("Settings\u2026")
        self.helper(app, not_pid=first)
        wait_for(lambda: app.window_info("main").get("mapped"), what="settings shown")
        self.assertEqual(app.invoke("get_config")[1]["user"], "zed")
        # A second launch brings it forward rather than starting another, also when it
        # comes just as the hidden window's process is ending (its lingering is 0.3 s).
        for delay in (0.0, 0.15, 0.25, 0.3, 0.35):
            with self.subTest(delay=delay):
                app.close_window("main")
                wait_for(lambda: not app.window_info("main").get("mapped"), what="hidden")
                time.sleep(delay)
                run = subprocess.run([harness.kelvane_binary()], env=self.desktop.env(home.path),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     timeout=60)
                self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
                wait_for(lambda: app.window_info("main").get("mapped"), what="settings forward")
        self.assertEqual(app.stderr_text(), "")

    def test_a_killed_or_stopped_window_process_never_takes_the_tray_down(self):
        home = Home(self.desktop)
        app = self.launch(home)
        pid = self.helper(app)
        for sig in (signal.SIGKILL, signal.SIGSTOP):
            with self.subTest(signal=sig.name):
                os.kill(pid, sig)
                if sig == signal.SIGKILL:
                    wait_for(lambda: app.settings_pid() == 0, what="gone")
                started = time.monotonic()
                app.click("Settings\u2026")
                # The tray keeps answering meanwhile.
                self.assertEqual(app.tooltip(), NOT_SET_UP)
                self.assertEqual(len(app.layout()), 9)
                # A stopped one is given up after its Present call times out.
                new = self.helper(app, not_pid=pid)
                if sig == signal.SIGSTOP:
                    self.assertGreaterEqual(time.monotonic() - started, 4.5)
                    wait_for(lambda: not harness.running(pid), what="stopped process ended")
                wait_for(lambda: app.window_info("main").get("mapped"), what="settings shown")
                self.assertEqual(app.invoke("current_status"), GREY_NOT_SET_UP)
                self.assertIsNone(app.proc.poll())
                pid = new

    def test_only_the_started_process_may_attach_or_invoke(self):
        home = Home(self.desktop)
        home.write_config(user="ann", token="secret")
        app = self.launch(home)
        self.helper(app)
        host = self.desktop.bus.get_object(harness.APP_ID, "/com/tallowmere/kelvane/SettingsHost")
        iface = "com.tallowmere.kelvane.SettingsHost"
        for method, args in (("Attach", ()), ("Invoke", ("main", "get_config", "{}"))):
            with self.subTest(method=method):
                with self.assertRaises(dbus.exceptions.DBusException) as caught:
                    getattr(host, method)(*args, dbus_interface=iface)
                self.assertEqual(caught.exception.get_dbus_name(),
                                 "org.freedesktop.DBus.Error.AccessDenied")
        # The real window still works.
        self.assertEqual(app.invoke("get_config")[1]["user"], "ann")


class InstallTest(ShellTest):
    def test_installed_pair_finds_its_settings_window(self):
        build = os.environ["KELVANE_BUILD_DIR"]
        prefix = os.path.join(self.desktop.tmp, "prefix")
        # The install rules of the tray program and of the Settings window program alone.
        for part in ("shell", "settings_window"):
            subprocess.run(["cmake", "-DCMAKE_INSTALL_PREFIX=" + prefix, "-P",
                            os.path.join(build, "src", part, "cmake_install.cmake")],
                           check=True, stdout=subprocess.DEVNULL)
        tray = os.path.join(prefix, "bin", "kelvane")
        window = os.path.join(prefix, "libexec", "kelvane", "kelvane-settings-window")
        self.assertTrue(os.access(tray, os.X_OK))
        self.assertTrue(os.access(window, os.X_OK))
        home = Home(self.desktop)
        app = self.launch(home, binary=tray)
        pid = wait_for(lambda: app.settings_pid(), what="Settings window process")
        self.assertEqual(os.readlink("/proc/%d/exe" % pid), window)
        app.wait_page("main")
        self.assertEqual(app.invoke("current_status"), GREY_NOT_SET_UP)


def lamp_centres(width, height):
    """Where the sign draws its red, amber and green lamps, and their radius."""
    inset, lamp_share, padding_share = 4, 0.58, 0.09
    housing_w, housing_h = width - 2 * inset, height - 2 * inset
    diameter = lamp_share * housing_w
    padding = padding_share * width
    free = housing_h - 2 * padding - 3 * diameter
    gap = max(free, 0) / 3
    first = inset + padding + (gap / 2 if free >= 0 else free / 2)
    return [(width / 2, first + diameter / 2 + i * (diameter + gap)) for i in range(3)], \
        diameter / 2


LAMPS = (("red", (232, 81, 59)), ("yellow", (255, 201, 60)), ("green", (81, 207, 102)))
COUNT_COLOUR = (28, 25, 23)


def sign_state(image):
    """The lit lamp's light (or "offline") and how many pixels of the count it carries."""
    centres, radius = lamp_centres(image.width, image.height)
    lit = []
    for (light, colour), (cx, cy) in zip(LAMPS, centres):
        # Beside the centre, clear of the count.
        if all(harness.close_to(image.at(cx + dx, cy), colour, 12)
               for dx in (-0.7 * radius, 0.7 * radius)):
            lit.append(light)
    if len(lit) != 1:
        return ("offline" if not lit else lit), 0
    cx, cy = centres[[name for name, _ in LAMPS].index(lit[0])]
    r = int(radius * 0.6)
    count = sum(1 for y in range(int(cy) - r, int(cy) + r) for x in range(int(cx) - r, int(cx) + r)
                if harness.close_to(image.at(x, y), COUNT_COLOUR, 12))
    return lit[0], count


class ScreenshotTest(ShellTest):
    compositor = True

    def test_settings_window_and_floating_sign(self):
        os.makedirs(SHOTS, exist_ok=True)
        board = Board({"peers": [{"files": ["a.txt", "b.txt"]}, {"files": ["a.txt"]}],
                       "memberCount": 3})
        self.addCleanup(board.stop)
        home = Home(self.desktop)
        repo = os.path.join(home.path, "repo")
        make_repo(repo)
        home.write_config(url=board.url, token="t0k", user="ann", repo_path=repo, float_on=True,
                          float_w=100.0, float_h=240.0)
        app = self.launch(home)
        app.wait_page("main")
        wait_for(lambda: app.window_info("float").get("mapped"), what="floating sign")
        app.screenshot("main", os.path.join(SHOTS, "settings.png"))
        # Each light as the board's answers change: the lit lamp's colour, the count on a lit
        # red or amber lamp only, the other lamps dimmed.
        steps = (("red", " 2", {"peers": [{"files": ["a.txt", "b.txt"]}, {"files": ["a.txt"]}],
                                "memberCount": 3}),
                 ("yellow", " 3", {"peers": [{"files": ["x"]}, {"files": ["y"]}, {"files": []}],
                                   "memberCount": 4}),
                 ("green", "", {"peers": [], "memberCount": 1}),
                 ("offline", "", None))
        for light, label, radar in steps:
            with self.subTest(light=light):
                if radar is None:
                    board.stop()
                    wait_for(lambda: app.tooltip() == "kelvane \u00b7 can't reach the server",
                             timeout=45, what="offline")
                else:
                    board.radar = radar
                    wait_for(lambda: app.label() == label and
                             app.invoke("current_status")[1]["light"] == light,
                             timeout=45, what=light)
                state = wait_for(lambda: (lambda s: s if s[0] == light else None)(
                    sign_state(app.image("float"))), timeout=5, what="sign shows " + light)
                if label:
                    self.assertGreater(state[1], 15, light)
                else:
                    self.assertEqual(state[1], 0, light)
                app.screenshot("float", os.path.join(SHOTS, "float-%s.png" % light))


if __name__ == "__main__":
    unittest.main()
