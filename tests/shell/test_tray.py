"""End-to-end tests of who-and-which-file on the tray: the real kelvane executable against the
real kelvane-board, with the tests' own StatusNotifierWatcher and notification server on a
private session bus."""
import json
import os
import subprocess
import threading
import time
import unittest

import dbus
import harness
from harness import App, Desktop, Home, wait_for, _read_line
from real_board import RealBoard
from test_shell import make_repo

ENTRY = "com.tallowmere.kelvane.desktop"
DASH = "\u2014"


class Notifications:
    """The tests' notification server; collects every Notify call."""

    def __init__(self, desktop):
        self.proc = subprocess.Popen([harness.PYTHON, os.path.join(harness.HERE, "notifications.py"),
                                      desktop.bus_address], stdout=subprocess.PIPE)
        desktop.procs.append(self.proc)
        assert _read_line(self.proc.stdout, 10) == "READY"
        self.calls = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            kind, _, payload = line.decode().partition(" ")
            if kind == "NOTIFY":
                self.calls.append(json.loads(payload))

    def summaries(self):
        return [c["summary"] for c in list(self.calls)]


class TrayTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)
        self.desktop.start_watcher()
        self.notifications = Notifications(self.desktop)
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

    def labels(self, app):
        return [str(p.get("label", "")) for _, p in app.layout()]


def tooltip_body(app):
    return str(app.prop("ToolTip")[3])


def badge_pixels(icon):
    """Opaque pixels in the corners of the image, where the plain drop is transparent."""
    w, h, _ = icon
    corners = [(x, y) for y in range(h) for x in range(w)
               if (x < 10 or x >= w - 10) and (y < 10 or y >= h - 10)]
    return sum(1 for x, y in corners if harness.pixel(icon, x, y)[3] > 200)


class OverlapTest(TrayTest):
    def test_red_shows_who_and_which_file_and_notifies_once_per_new_path(self):
        board = RealBoard()
        self.addCleanup(board.stop)
        board.teammate_reports(["README.md", "docs/x.md"])
        home = Home(self.desktop)
        repo = os.path.join(home.path, "repo")
        make_repo(repo, changed=("README.md", "b.txt"))
        home.write_config(url=board.url, token=board.member_token, user="ann", repo_path=repo)
        app = self.launch(home)

        wait_for(lambda: app.label() == " 1", what="red title")
        line = "README.md " + DASH + " Marno (main)"
        # The image: the red drop with the count badge.
        icon = app.icon()
        self.assertTrue(harness.find_colour(icon, harness.RED))
        self.assertGreater(badge_pixels(icon), 0)
        # The tooltip: the title as before, the details in the body.
        self.assertEqual(app.tooltip(), "kelvane \u00b7 \U0001F534 kelvane " + DASH +
                         " don't touch \u00b7 1 file(s) \u00b7 1/1 teammate(s) active")
        self.assertEqual(tooltip_body(app), line)
        # The menu: the detail line, disabled, above "Settings…" with a separator.
        items = app.layout()
        labels = [str(p.get("label", "")) for _, p in items]
        self.assertEqual(labels[:3], [line, "", "Settings\u2026"])
        self.assertFalse(bool(items[0][1].get("enabled", True)))
        self.assertEqual(str(items[1][1]["type"]), "separator")
        # Exactly one notification, however many cycles the overlap lasts.
        wait_for(lambda: self.notifications.summaries(), what="notification")
        first = self.notifications.calls[0]
        self.assertEqual(first["summary"], "Marno is also changing README.md")
        self.assertEqual((first["app_name"], first["app_icon"]),
                         ("kelvane", "com.tallowmere.kelvane"))
        queries = board.radar_queries()
        wait_for(lambda: board.radar_queries() >= queries + 1, timeout=60, what="another cycle")
        time.sleep(1)
        self.assertEqual(len(self.notifications.calls), 1)

        # A second path joins: one more notification, in place of the first.
        board.teammate_reports(["README.md", "b.txt"], branch="dev")
        wait_for(lambda: len(self.notifications.calls) == 2, timeout=60, what="second notification")
        second = self.notifications.calls[1]
        self.assertEqual(second["summary"], "Marno is also changing b.txt")
        self.assertEqual(second["replaces_id"], first["id"])
        wait_for(lambda: self.labels(app)[:3] ==
                 ["README.md " + DASH + " Marno (dev)", "b.txt " + DASH + " Marno (dev)", ""],
                 what="two detail lines")

        # Back to yellow: the details leave the menu, the tooltip names the teammate.
        revisions = []
        app.menu().connect_to_signal("LayoutUpdated", lambda rev, parent: revisions.append(rev),
                                     dbus_interface=harness.MENU_IFACE)
        board.teammate_reports(["elsewhere.txt"])
        wait_for(lambda: app.label() == " 1" and self.labels(app)[0] == "Settings\u2026",
                 timeout=60, what="details gone")
        self.assertEqual(tooltip_body(app), "Marno (main)")
        self.assertTrue(harness.find_colour(app.icon(), harness.YELLOW))
        self.assertEqual(len(self.notifications.calls), 2)
        self.assertEqual(app.stderr_text(), "")


class MenuItemsTest(TrayTest):
    def test_notify_me_and_start_at_login(self):
        home = Home(self.desktop)
        home.write_config(user="ann")
        app = self.launch(home)
        labels = self.labels(app)
        self.assertEqual(labels, ["Settings\u2026", "Open board", "Floating sign", "Notify me",
                                  "Start at login", "Check for updates\u2026", "",
                                  "Quit kelvane"])
        self.assertTrue(app.checked("Notify me"))
        self.assertFalse(app.checked("Start at login"))

        app.click("Notify me")
        wait_for(lambda: home.read_config().get("notify") is False, what="notify saved")
        self.assertFalse(app.checked("Notify me"))
        app.click("Notify me")
        wait_for(lambda: home.read_config().get("notify") is True, what="notify saved")

        entry = os.path.join(home.path, "config", "autostart", ENTRY)
        app.click("Start at login")
        wait_for(lambda: os.path.exists(entry), what="autostart entry")
        self.assertTrue(app.checked("Start at login"))
        with open(entry) as f:
            text = f.read()
        exe = os.path.realpath(harness.kelvane_binary())
        self.assertIn("\nExec=%s --background\n" % exe, text)
        app.click("Start at login")
        wait_for(lambda: not os.path.exists(entry), what="autostart entry removed")
        self.assertFalse(app.checked("Start at login"))
        self.assertEqual(app.stderr_text(), "")


class StartOptionsTest(TrayTest):
    def test_background_start_keeps_the_settings_window_hidden(self):
        home = Home(self.desktop)
        app = self.launch(home, args=["--background"])
        self.assertEqual(app.tooltip(), "kelvane")
        app.wait_page("main")
        time.sleep(1)
        self.assertFalse(app.window_info("main").get("mapped"))
        # Settings… still brings it up.
        app.click("Settings\u2026")
        wait_for(lambda: app.window_info("main").get("mapped"), what="settings window")

    def test_no_warnings_at_start_or_on_a_second_launch_and_windows_carry_the_icon(self):
        home = Home(self.desktop)
        app = self.launch(home)
        wait_for(lambda: app.window_info("main").get("mapped"), what="settings window")
        app.wait_page("main")
        second = subprocess.run([harness.kelvane_binary()], env=self.desktop.env(home.path),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(second.returncode, 0)
        self.assertEqual(second.stderr.decode(errors="replace"), "")
        self.assertIn('"com.tallowmere.kelvane"', app.xprop("main", "WM_CLASS"))
        self.assertIn("_NET_WM_ICON(CARDINAL)", app.xprop("main", "_NET_WM_ICON"))
        self.assertEqual(app.stderr_text(), "")

    def test_folder_chooser_title_and_typed_path(self):
        home = Home(self.desktop)
        chosen = os.path.join(home.path, "work", "proj")
        os.makedirs(chosen)
        app = self.launch(home)
        app.wait_page("main")
        app.eval("main", "window.__pick = window.kelvane.invoke('pick_folder').then("
                         "(v) => JSON.stringify(['ok', v]), (e) => JSON.stringify(['error', e]));"
                         " return true")
        dialog = wait_for(lambda: app.xdotool("search", "--onlyvisible", "--name",
                                              "^Choose the repository folder$").split(),
                          what="titled chooser")[0]
        app.xdotool("windowfocus", "--sync", dialog)
        time.sleep(0.3)
        app.xdotool("type", "/")
        time.sleep(1.5)
        app.xdotool("type", "--delay", 40, chosen[1:] + "/")
        time.sleep(0.5)
        app.xdotool("key", "Return")
        self.assertEqual(json.loads(app.eval("main", "return await window.__pick")),
                         ["ok", chosen])
        self.assertEqual(app.stderr_text(), "")


if __name__ == "__main__":
    unittest.main()
