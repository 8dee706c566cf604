"""End-to-end tests of who-and-which-file on the tray: the real kelvane executable against the
real kelvane-board with two members, with the tests' own StatusNotifierWatcher and
notification server on a private session bus; a member removed from the project; changed
lines told apart; the menu's Notify me, Start at login, Check for updates and Open board
items; the --background start; the floating sign's remembered place."""
import json
import os
import subprocess
import sys
import threading
import time
import unittest

import dbus
import harness
from board import RealBoard
from harness import Home, wait_for, _read_line
from test_shell import ShellTest, make_repo

sys.path.insert(0, os.path.join(harness.HERE, "..", "..", "icons"))
import tray_icons  # noqa: E402

ENTRY = "com.tallowmere.kelvane.desktop"
DASH = "\u2014"
# A cycle a second, so that "no second notification" is seen over several cycles.
FAST = {"KELVANE_TEST_CYCLE_PAUSE_MS": "1000"}


class Notifications:
    """The tests' notification server; collects every Notify call."""

    def __init__(self, desktop):
        self.proc = subprocess.Popen([harness.PYTHON, os.path.join(harness.HERE, "notifications.py"),
                                      desktop.bus_address], stdout=subprocess.PIPE)
        assert _read_line(self.proc.stdout, 10) == "READY"
        self.calls = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def stop(self):
        # The reader ends when the server's output does; only then is it closed.
        self.proc.terminate()
        self.proc.wait(10)
        self.reader.join(10)
        self.proc.stdout.close()

    def _read(self):
        for line in self.proc.stdout:
            kind, _, payload = line.decode().partition(" ")
            if kind == "NOTIFY":
                self.calls.append(json.loads(payload))

    def texts(self):
        """The notifications' texts (the body; the summary is the application's name)."""
        return [c["body"] for c in list(self.calls)]


class Project:
    """A project on the real board: Marno shares it and reports what the test says; ann
    joins, and the application runs with her token."""

    def __init__(self, board):
        self.board = board
        status, shared = board.call("POST", "/projects",
                                    {"repo": "repo", "user": "Marno", "inviteeName": "ann"})
        assert status == 200, shared
        status, joined = board.call("POST", "/join", {"code": shared["code"], "user": "ann"})
        assert status == 200, joined
        self.teammate_token = shared["token"]
        self.member_token = joined["token"]

    def teammate_reports(self, files, branch="main", lines=None):
        body = {"branch": branch, "files": list(files), "repo": "repo", "user": "Marno"}
        if lines is not None:
            body["lines"] = lines
        status, reply = self.board.call("POST", "/report", body, token=self.teammate_token)
        assert status == 200, reply


class TrayTest(ShellTest):
    def setUp(self):
        super().setUp()
        self.notifications = Notifications(self.desktop)
        self.addCleanup(self.notifications.stop)

    def labels(self, app):
        return [str(p.get("label", "")) for _, p in app.layout()]


def tooltip_body(app):
    return str(app.prop("ToolTip")[3])


def layout_revision(app):
    revision, _ = app.menu().GetLayout(0, -1, dbus.Array([], signature="s"),
                                       dbus_interface=harness.MENU_IFACE)
    return int(revision)


def plain_image(colour):
    """The tray image without a badge, as (width, height, ARGB bytes) like app.icon()."""
    width, height, rgba = tray_icons.read_png(os.path.join(harness.HERE, "..", "..", "icons",
                                                           "tray-%s.png" % colour))
    argb = bytearray()
    for i in range(0, len(rgba), 4):
        argb += bytes((rgba[i + 3], rgba[i], rgba[i + 1], rgba[i + 2]))
    return width, height, bytes(argb)


def changed_pixels(icon, plain):
    """(x, y) of the pixels in which two images differ."""
    w, h, _ = icon
    return [(x, y) for y in range(h) for x in range(w)
            if harness.pixel(icon, x, y) != harness.pixel(plain, x, y)]


def assert_badged(test, icon, colour):
    """The image is the plain one with a badge of white and dark pixels at its lower right."""
    plain = plain_image(colour)
    test.assertEqual(icon[:2], plain[:2])
    changed = changed_pixels(icon, plain)
    w, h, _ = icon
    test.assertTrue(changed, "no badge")
    test.assertTrue(all(x >= w // 3 and y >= h // 3 for x, y in changed), changed)
    pixels = [harness.pixel(icon, x, y) for x, y in changed]
    test.assertTrue(any(min(p[:3]) >= 230 and p[3] == 255 for p in pixels), "no white digit")
    test.assertTrue(any(max(p[:3]) <= 60 and p[3] == 255 for p in pixels), "no dark disc")


class OverlapTest(TrayTest):
    def test_red_shows_who_and_which_file_and_notifies_once_per_new_path(self):
        board = RealBoard(os.path.join(self.desktop.tmp, "board"))
        self.addCleanup(board.stop)
        project = Project(board)
        project.teammate_reports(["README.md", "docs/x.md"])
        home = Home(self.desktop)
        repo = os.path.join(home.path, "repo")
        make_repo(repo, changed=("README.md", "b.txt"))
        home.write_config(url=board.url, token=project.member_token, user="ann", repo_path=repo)
        app = self.launch(home, env=FAST)

        wait_for(lambda: app.label() == " 1", what="red title")
        line = "README.md " + DASH + " Marno (main)"
        # The image: the red drop with the count badge drawn into it.
        assert_badged(self, app.icon(), "red")
        # The tooltip: the title as before, the details in the body.
        self.assertIn("don't touch", app.tooltip())
        self.assertEqual(tooltip_body(app), line)
        # The menu: the detail line, disabled, above "Settings…" with a separator.
        items = app.layout()
        labels = [str(p.get("label", "")) for _, p in items]
        self.assertEqual(labels[:3], [line, "", "Settings\u2026"])
        self.assertFalse(bool(items[0][1].get("enabled", True)))
        self.assertEqual(str(items[1][1]["type"]), "separator")
        # Exactly one notification, however many cycles the overlap lasts.
        wait_for(lambda: self.notifications.texts(), what="notification")
        first = self.notifications.calls[0]
        self.assertEqual((first["summary"], first["body"]),
                         ("kelvane", "Marno is also changing README.md"))
        # Not installed (the theme has no icon of its own): the picture comes along.
        self.assertEqual((first["app_name"], first["app_icon"], first["desktop_entry"],
                          first["image_size"]),
                         ("kelvane", "", "com.tallowmere.kelvane", [64, 64]))
        time.sleep(4)
        self.assertEqual(len(self.notifications.calls), 1)

        # A second path joins: one more notification, in place of the first.
        revision = layout_revision(app)
        project.teammate_reports(["README.md", "b.txt"], branch="dev")
        wait_for(lambda: len(self.notifications.calls) == 2, timeout=30,
                 what="second notification")
        second = self.notifications.calls[1]
        self.assertEqual(second["body"], "Marno is also changing b.txt")
        self.assertEqual(second["replaces_id"], first["id"])
        wait_for(lambda: self.labels(app)[:3] ==
                 ["README.md " + DASH + " Marno (dev)", "b.txt " + DASH + " Marno (dev)", ""],
                 what="two detail lines")
        wait_for(lambda: app.label() == " 2", what="count 2")
        self.assertGreater(layout_revision(app), revision)
        assert_badged(self, app.icon(), "red")

        # Active elsewhere: the details leave the menu, the tooltip names the teammate, the
        # yellow drop carries the count of active teammates.
        project.teammate_reports(["elsewhere.txt"])
        wait_for(lambda: self.labels(app)[0] == "Settings\u2026", timeout=30,
                 what="details gone")
        wait_for(lambda: tooltip_body(app) == "Marno (main)", what="yellow body")
        self.assertEqual(app.label(), " 1")
        assert_badged(self, app.icon(), "yellow")
        # Hosts may read the body as markup: what the board says is shown as text.
        project.teammate_reports(["elsewhere.txt"], branch="<b>x&y</b>")
        wait_for(lambda: tooltip_body(app) == "Marno (&lt;b&gt;x&amp;y&lt;/b&gt;)",
                 what="escaped body")
        time.sleep(2)
        self.assertEqual(len(self.notifications.calls), 2)
        self.assertEqual(app.stderr_text(), "")


class LinesTest(TrayTest):
    def test_same_file_tells_other_lines_from_a_likely_conflict(self):
        board = RealBoard(os.path.join(self.desktop.tmp, "board"))
        self.addCleanup(board.stop)
        project = Project(board)
        home = Home(self.desktop)
        repo = os.path.join(home.path, "repo")
        make_repo(repo, changed=())
        source = "".join("line %d\n" % i for i in range(1, 21))
        with open(os.path.join(repo, "main.c"), "w") as f:
            f.write(source)
        git = lambda *a: subprocess.run(["git", "-C", repo, *a], check=True, capture_output=True,
                                        text=True, env=dict(os.environ, GIT_AUTHOR_NAME="t",
                                                            GIT_AUTHOR_EMAIL="t@example.com",
                                                            GIT_COMMITTER_NAME="t",
                                                            GIT_COMMITTER_EMAIL="t@example.com"))
        git("add", "main.c")
        git("commit", "-q", "-m", "main.c")
        base = git("rev-parse", "HEAD:main.c").stdout.strip()
        # ann changes lines 3 and 4.
        with open(os.path.join(repo, "main.c"), "w") as f:
            f.write(source.replace("line 3\n", "ann 3\n").replace("line 4\n", "ann 4\n"))
        home.write_config(url=board.url, token=project.member_token, user="ann", repo_path=repo,
                          share_lines=True)
        app = self.launch(home, env=FAST)

        # Her report carries the lines she changed, never their text; the radar shows them to
        # a teammate who changes the same file.
        project.teammate_reports(["main.c"])

        def anns_lines():
            status, radar = board.call("GET", "/radar?user=Marno&repo=repo",
                                       token=project.teammate_token)
            peers = radar.get("peers", []) if status == 200 else []
            return peers[0].get("lines") if peers else None
        # With the blob id of the file as it is now, which tells the same change apart.
        result = git("hash-object", "main.c").stdout.strip()
        wait_for(lambda: anns_lines() == {"main.c": {"base": base, "ranges": [[3, 5]],
                                                     "result": result}},
                 timeout=30, what="ann's lines on the board")

        project.teammate_reports(["main.c"], lines={"main.c": {"base": base,
                                                               "ranges": [[15, 17]]}})
        wait_for(lambda: tooltip_body(app) == "main.c " + DASH + " Marno (main), other lines",
                 timeout=30, what="other lines")
        self.assertEqual(app.label(), " 1")
        project.teammate_reports(["main.c"], lines={"main.c": {"base": base, "ranges": [[4, 6]]}})
        wait_for(lambda: tooltip_body(app) ==
                 "main.c " + DASH + " Marno (main), lines 4\u20135 (conflict likely)",
                 timeout=30, what="conflict likely")
        assert_badged(self, app.icon(), "red")

        # Red only for clashing lines: the same file on other lines is yellow.
        app.click("Red only for clashing lines")
        wait_for(lambda: app.checked("Red only for clashing lines"), what="check mark")
        self.assertTrue(home.read_config()["red_for_lines_only"])
        project.teammate_reports(["main.c"], lines={"main.c": {"base": base,
                                                               "ranges": [[15, 17]]}})
        wait_for(lambda: tooltip_body(app) == "Marno (main)", timeout=30, what="yellow")
        assert_badged(self, app.icon(), "yellow")
        self.assertEqual(app.stderr_text(), "")


class BoardWaitTest(TrayTest):
    def test_a_teammates_report_turns_the_light_red_within_seconds(self):
        """Between cycles the application waits on the board rather than for its 20 s pause
        (kept here: no shortened pause): the board answers the held radar question as soon
        as the teammate's report makes the reply differ."""
        board = RealBoard(os.path.join(self.desktop.tmp, "board"))
        self.addCleanup(board.stop)
        project = Project(board)
        project.teammate_reports(["elsewhere.txt"])
        home = Home(self.desktop)
        repo = os.path.join(home.path, "repo")
        make_repo(repo, changed=("README.md",))
        home.write_config(url=board.url, token=project.member_token, user="ann", repo_path=repo)
        app = self.launch(home)
        wait_for(lambda: tooltip_body(app) == "Marno (main)", timeout=30, what="yellow light")
        # Past the start's cycles: the application now waits on the board.
        time.sleep(3)
        red = ["README.md " + DASH + " Marno (main)", ""]
        self.assertNotEqual(self.labels(app)[:2], red)

        reported = time.monotonic()
        project.teammate_reports(["README.md"])
        wait_for(lambda: self.labels(app)[:2] == red, timeout=30, what="red light")
        self.assertLess(time.monotonic() - reported, 3.0)
        assert_badged(self, app.icon(), "red")
        # The same status as data on the session bus, for editors, prompts and hooks.
        def cli(*args):
            return subprocess.run([harness.cli_binary(), "status", *args],
                                  env=self.desktop.env(home.path), capture_output=True,
                                  text=True, timeout=60)
        asked = cli("--json")
        self.assertEqual(asked.returncode, 1, asked.stderr)
        status = json.loads(asked.stdout)
        self.assertEqual((status["schema"], status["light"], status["count"]), (1, "red", 1))
        overlap = status["projects"][0]["overlaps"][0]
        self.assertEqual((overlap["path"], overlap["user"], overlap["branch"]),
                         ("README.md", "Marno", "main"))
        self.assertEqual(status["projects"][0]["path"], repo)
        text = cli()
        self.assertEqual(text.returncode, 1)
        self.assertEqual(text.stdout.splitlines()[1:], ["  README.md " + DASH + " Marno (main)"])
        # Yellow, green and grey as the light turns, each with its exit status.
        project.teammate_reports(["elsewhere.txt"])
        wait_for(lambda: cli("--prompt").stdout == "\u25cb\n", timeout=30, what="yellow prompt")
        self.assertEqual(cli().returncode, 0)
        project.teammate_reports([])
        wait_for(lambda: json.loads(cli("--json").stdout)["light"] == "green", timeout=30,
                 what="green status")
        self.assertEqual((cli("--prompt").stdout, cli("--prompt").returncode), ("", 0))
        board.stop()
        wait_for(lambda: cli("--prompt").stdout == "?\n", timeout=60, what="grey prompt")
        grey = json.loads(cli("--json").stdout)
        self.assertEqual((grey["light"], cli().returncode), ("offline", 3))
        self.assertTrue(grey["reason"])
        self.assertEqual(app.stderr_text(), "")


class RemovedTest(TrayTest):
    def test_a_member_removed_while_settings_is_closed_is_told_once(self):
        """The owner removes the member while Settings is closed: within the cycle under way
        the tray turns grey, its tooltip and its first (disabled) menu line say so, and one
        notification says the same, however many cycles follow."""
        board = RealBoard(os.path.join(self.desktop.tmp, "board"))
        self.addCleanup(board.stop)
        project = Project(board)
        project.teammate_reports(["elsewhere.txt"])
        home = Home(self.desktop)
        repo = os.path.join(home.path, "repo")
        make_repo(repo, changed=("README.md",))
        home.write_config(url=board.url, token=project.member_token, user="ann", repo_path=repo)
        app = self.launch(home, args=["--background"], env=FAST)
        wait_for(lambda: tooltip_body(app) == "Marno (main)", timeout=30, what="yellow light")
        self.assertEqual(app.settings_pid(), 0, "Settings is closed")
        # Past the start's cycles: the application waits on the board.
        time.sleep(2)

        _, members = board.call("GET", "/members", token=project.teammate_token)
        ann = [m for m in members["members"] if m["user"] == "ann"][0]
        status, _ = board.call("POST", "/revoke", {"hash": ann["hash"]},
                               token=project.teammate_token)
        self.assertEqual(status, 200)
        removed = time.monotonic()
        text = "kelvane \u00b7 removed from repo - open Settings to join again"
        wait_for(lambda: app.tooltip() == text, timeout=10, interval=0.05, what="removed tooltip")
        self.assertLess(time.monotonic() - removed, 3.0)
        self.assertEqual(app.label(), "")
        self.assertTrue(harness.find_colour(app.icon(), harness.GREY))
        self.assertEqual(tooltip_body(app), "")
        wait_for(lambda: self.labels(app)[:3] == [text, "", "Settings\u2026"],
                 what="menu line")
        items = app.layout()
        self.assertFalse(bool(items[0][1].get("enabled", True)))
        self.assertEqual(str(items[1][1]["type"]), "separator")
        wait_for(lambda: self.notifications.texts(), what="notification")
        self.assertEqual(self.notifications.calls[0]["summary"], "kelvane")

        # Several cycles later: still said, never told again, nothing changed behind the
        # user's back (the token goes when they open Settings).
        time.sleep(4)
        self.assertEqual(self.notifications.texts(), [text])
        self.assertEqual(app.tooltip(), text)
        self.assertEqual(self.labels(app)[0], text)
        self.assertEqual(home.read_config()["token"], project.member_token)
        self.assertEqual(app.settings_pid(), 0)
        self.assertEqual(app.stderr_text(), "")


class MenuItemsTest(TrayTest):
    def test_notify_me_is_saved_and_mutes_notifications(self):
        board = RealBoard(os.path.join(self.desktop.tmp, "board"))
        self.addCleanup(board.stop)
        project = Project(board)
        project.teammate_reports(["elsewhere.txt"])
        home = Home(self.desktop)
        repo = os.path.join(home.path, "repo")
        make_repo(repo, changed=("README.md",))
        home.write_config(url=board.url, token=project.member_token, user="ann", repo_path=repo)
        app = self.launch(home, env=FAST)
        wait_for(lambda: app.label() == " 1" and tooltip_body(app) == "Marno (main)",
                 what="yellow light")
        self.assertTrue(app.checked("Notify me"))

        app.click("Notify me")
        wait_for(lambda: home.read_config().get("notify") is False, what="notify saved")
        self.assertFalse(app.checked("Notify me"))
        project.teammate_reports(["README.md"])
        wait_for(lambda: self.labels(app)[0] == "README.md " + DASH + " Marno (main)",
                 what="red light")
        time.sleep(3)
        self.assertEqual(self.notifications.texts(), [])

        app.click("Notify me")
        wait_for(lambda: home.read_config().get("notify") is True, what="notify saved")
        self.assertTrue(app.checked("Notify me"))
        self.assertEqual(app.stderr_text(), "")

    def test_start_at_login_writes_and_removes_the_autostart_entry(self):
        home = Home(self.desktop)
        app = self.launch(home)
        entry = os.path.join(home.path, "config", "autostart", ENTRY)
        self.assertFalse(app.checked("Start at login"))
        app.click("Start at login")
        wait_for(lambda: os.path.exists(entry), what="autostart entry")
        wait_for(lambda: app.checked("Start at login"), what="check mark")
        with open(entry) as f:
            text = f.read()
        exe = os.path.realpath(harness.kelvane_binary())
        self.assertIn("\nExec=%s --background\n" % exe, text)
        validated = subprocess.run(["desktop-file-validate", entry], capture_output=True,
                                   text=True)
        self.assertEqual(validated.returncode, 0, validated.stdout + validated.stderr)
        app.click("Start at login")
        wait_for(lambda: not os.path.exists(entry), what="autostart entry removed")
        wait_for(lambda: not app.checked("Start at login"), what="check mark removed")
        self.assertEqual(self.notifications.texts(), [])
        self.assertEqual(app.stderr_text(), "")


class UpdateAnswerTest(TrayTest):
    def test_a_manual_check_that_cannot_reach_the_server_says_so(self):
        home = Home(self.desktop)
        app = self.launch(home)
        # The check at start fails silently.
        wait_for(lambda: self.desktop.update_connections >= 1, what="check at start")
        time.sleep(1)
        self.assertEqual(self.notifications.texts(), [])
        app.click("Check for updates\u2026")
        wait_for(lambda: self.notifications.texts(), what="answer")
        self.assertEqual(len(self.notifications.calls), 1)
        self.assertTrue(self.notifications.texts()[0].startswith(
            "Could not check for updates: "), self.notifications.texts())
        self.assertEqual(app.stderr_text(), "")

    def test_a_package_manager_build_answers_without_asking_any_server(self):
        home = Home(self.desktop)
        app = self.launch(home, env={"KELVANE_TEST_UPDATER": "package-manager"})
        app.click("Check for updates\u2026")
        wait_for(lambda: self.notifications.texts(), what="answer")
        self.assertEqual(self.notifications.texts(),
                         ["kelvane is updated by your package manager."])
        time.sleep(1)
        self.assertEqual(self.desktop.update_connections, 0)
        self.assertEqual(app.stderr_text(), "")


class StartOptionsTest(TrayTest):
    def test_background_start_keeps_the_settings_window_hidden(self):
        home = Home(self.desktop)
        app = self.launch(home, args=["--background"])
        wait_for(lambda: app.tooltip() != "kelvane", what="first status")
        time.sleep(1)
        self.assertEqual(app.settings_pid(), 0)
        # Settings… still brings it up.
        app.click("Settings\u2026")
        wait_for(lambda: app.window_info("main").get("mapped"), what="settings window")
        self.assertEqual(app.stderr_text(), "")

    def test_no_warnings_at_start_or_on_a_second_launch_and_windows_carry_the_icon(self):
        home = Home(self.desktop)
        app = self.launch(home)
        wait_for(lambda: app.window_info("main").get("mapped"), what="settings window")
        second = subprocess.run([harness.kelvane_binary()], env=self.desktop.env(home.path),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(second.returncode, 0)
        self.assertEqual(second.stderr.decode(errors="replace"), "")
        app.click("Floating sign")
        wait_for(lambda: app.window_info("float").get("mapped"), what="floating sign")
        for window in ("main", "float"):
            self.assertIn('"com.tallowmere.kelvane"', app.xprop(window, "WM_CLASS"))
            # The built-in icon (the tree is not installed), at its three sizes.
            icon = app.xprop(window, "_NET_WM_ICON")
            for size in (32, 64, 128):
                self.assertIn("Icon (%d x %d)" % (size, size), icon, window)
        self.assertEqual(app.stderr_text(), "")


class FloatPositionTest(ShellTest):
    """The floating sign comes back where the user left it. Without a window manager the
    sign takes one drag per run (see DragTest), so each run drags at most once."""

    def mapped(self, app):
        wait_for(lambda: app.window_info("float").get("mapped"), what="floating sign")

    def quit(self, app):
        app.click("Quit kelvane")
        self.assertEqual(app.wait_exit(10), 0)
        self.assertEqual(app.stderr_text(), "")

    def test_moved_then_started_again_at_the_same_place(self):
        home = Home(self.desktop)
        home.write_config(float_on=True)  # settings from before the position was kept
        first = self.launch(home)
        self.mapped(first)
        x0, y0 = first.position("float")
        first.drag("float", 39, 60, 150, 90)
        moved = (x0 + 150, y0 + 90)
        wait_for(lambda: first.position("float") == moved, what="moved")
        # Saved once the drag has ended, while the application runs; the size stays unsaved.
        wait_for(lambda: "float_x" in home.read_config(), what="position saved")
        saved = home.read_config()
        self.assertEqual((saved["float_x"], saved["float_y"], saved["float_w"], saved["float_h"]),
                         (float(moved[0]), float(moved[1]), 0.0, 0.0))
        self.quit(first)

        second = self.launch(home)
        self.mapped(second)
        self.assertEqual(second.position("float"), moved)
        # Moved and quit straight away: the move is kept all the same.
        second.drag("float", 39, 60, -100, 50)
        again = (moved[0] - 100, moved[1] + 50)
        wait_for(lambda: second.position("float") == again, what="moved again")
        self.quit(second)
        saved = home.read_config()
        self.assertEqual((saved["float_x"], saved["float_y"]), (float(again[0]), float(again[1])))

        third = self.launch(home)
        self.mapped(third)
        self.assertEqual(third.position("float"), again)
        self.quit(third)

    def test_a_place_off_the_screen_is_brought_back_onto_it(self):
        # The screen here is one monitor of 1280 x 1024; the sign is 78 x 188.
        for place, expected in (((5000.0, 300.0), (1202, 300)),
                                ((-400.0, -2000.0), (0, 0)),
                                ((1250.5, 1000.0), (1202, 836))):
            with self.subTest(place=place):
                home = Home(self.desktop, "home-%d-%d" % place)
                home.write_config(float_on=True, float_x=place[0], float_y=place[1])
                app = self.launch(home)
                self.mapped(app)
                self.assertEqual(app.position("float"), expected)
                info = app.window_info("float")
                self.assertEqual((info["width"], info["height"]), (78, 188))
                self.quit(app)


def share_without_applications(path):
    """A data folder like /usr/share but without its applications: no web browser is
    registered for web addresses, while everything else GTK and GIO read is there."""
    os.makedirs(path)
    for name in os.listdir("/usr/share"):
        if name != "applications":
            os.symlink(os.path.join("/usr/share", name), os.path.join(path, name))
    return path


def write_script(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)


def register_browser(home, name, program):
    """Makes a desktop entry running `program` the handler of web addresses."""
    apps = os.path.join(home.path, "data", "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=%s\nExec=%s %%u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n" % (name, program))
    config = os.path.join(home.path, "config")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=browser.desktop\n"
                "x-scheme-handler/https=browser.desktop\n")


class OpenBoardFailureTest(TrayTest):
    def test_a_browser_that_does_not_start_is_reported_once(self):
        board = RealBoard(os.path.join(self.desktop.tmp, "board"))
        self.addCleanup(board.stop)
        project = Project(board)
        share = share_without_applications(os.path.join(self.desktop.tmp, "share"))
        system_path = os.environ.get("PATH", "/usr/bin:/bin")
        prefix = "Could not open the board: "

        def xdg_open_fails(home):
            bin_dir = os.path.join(home.path, "bin")
            os.makedirs(bin_dir)
            write_script(os.path.join(bin_dir, "xdg-open"),
                         "echo \"$1\" > %s/asked\nexit 3\n" % home.path)
            return {"PATH": bin_dir + ":" + system_path}

        def no_opener(home):
            bin_dir = os.path.join(home.path, "bin")
            os.makedirs(bin_dir)
            return {"PATH": bin_dir}

        def browser_exits_1(home):
            script = os.path.join(home.path, "browser.sh")
            write_script(script, "echo \"$1\" > %s/asked\nexit 1\n" % home.path)
            register_browser(home, "Broken Browser", script)
            return {}

        def browser_works(home):
            script = os.path.join(home.path, "browser.sh")
            write_script(script, "echo \"$1\" > %s/asked\n" % home.path)
            register_browser(home, "Good Browser", script)
            return {}

        # (what is there, how to set it up, the notification's text; None: no notification)
        cases = (
            ("xdg-open that fails", xdg_open_fails,
             prefix + "no web browser found (xdg-open failed)"),
            ("no opener at all", no_opener, prefix + "no web browser found (no xdg-open)"),
            ("a browser that ends at once", browser_exits_1,
             prefix + "Broken Browser did not start (it exited with status 1)"),
            ("a browser that opens it", browser_works, None),
        )
        for name, setup, text in cases:
            with self.subTest(name):
                home = Home(self.desktop, "home-" + name.replace(" ", "-"))
                home.write_config(url=board.url, token=project.member_token, user="ann")
                env = dict(setup(home), XDG_DATA_DIRS=share)
                before = len(self.notifications.calls)
                app = self.launch(home, env=env, args=["--background"])
                app.click("Open board")
                asked = os.path.join(home.path, "asked")
                if text is None:
                    wait_for(lambda: os.path.exists(asked), timeout=30, what="browser started")
                else:
                    wait_for(lambda: len(self.notifications.calls) > before, timeout=30,
                             what="notification")
                # Past the time a starting browser has to fail: nothing more is said.
                time.sleep(4)
                texts = self.notifications.texts()[before:]
                self.assertEqual(texts, [text] if text else [])
                # The opener was asked for the board (a link with a fresh view token),
                # which neither the notification nor the log repeats.
                log = os.path.join(home.path, ".local", "state", "kelvane", "kelvane.log")
                logged = ""
                if os.path.exists(log):
                    with open(log) as f:
                        logged = f.read()
                if os.path.exists(asked):
                    with open(asked) as f:
                        link = f.read().strip()
                    self.assertTrue(link.startswith(board.url), link)
                    self.assertNotIn(link, "".join(texts) + logged)
                lines = [line for line in logged.splitlines() if "could not open" in line]
                expected = ["shell: could not open the board: " + text[len(prefix):]] if text else []
                self.assertEqual([line.partition(" ")[2] for line in lines], expected)
                if setup is no_opener:
                    # From the Settings page the reason goes to the page, which shows it;
                    # no notification says it again.
                    app.click("Settings\u2026")
                    app.wait_page("main")
                    said = len(self.notifications.calls)
                    self.assertEqual(app.invoke("open_board"),
                                     ["error", "no web browser found (no xdg-open)"])
                    time.sleep(1)
                    self.assertEqual(len(self.notifications.calls), said)
                app.click("Quit kelvane")
                self.assertEqual(app.wait_exit(10), 0)


class FolderChooserTest(TrayTest):
    def choose_at_once(self, app):
        """Opens the chooser from the page and takes the folder it opened on."""
        app.eval("main", "window.__pick = window.kelvane.invoke('pick_folder').then("
                         "(v) => JSON.stringify(['ok', v]), (e) => JSON.stringify(['error', e]));"
                         " return true")
        dialog = wait_for(lambda: app.xdotool("search", "--onlyvisible", "--name",
                                              "^Choose the repository folder$").split(),
                          what="titled chooser")[0]
        app.xdotool("windowfocus", "--sync", dialog)
        time.sleep(0.5)
        app.xdotool("key", "Return")
        return json.loads(app.eval("main", "return await window.__pick"))

    def test_opens_on_the_working_copy_else_in_the_home_folder(self):
        home = Home(self.desktop)
        app = self.launch(home)
        app.wait_page("main")
        self.assertEqual(self.choose_at_once(app), ["ok", home.path])

        repo = os.path.join(home.path, "work", "proj")
        make_repo(repo)
        new = {"url": "", "token": "", "user": "ann", "repo_path": repo, "ignore": ""}
        self.assertEqual(app.invoke("save_config", {"config": new}), ["ok", None])
        self.assertEqual(self.choose_at_once(app), ["ok", repo])
        self.assertEqual(app.stderr_text(), "")


if __name__ == "__main__":
    unittest.main()
