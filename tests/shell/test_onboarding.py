"""From install to a shared light: one kelvane shares a project on a real kelvane-board,
a second kelvane with no settings file joins from the invite link alone, and both lights
turn red on a change to the same file. Each application runs on its own private X server
and session bus (one instance per session), as two teammates' machines would. Also a first
start without settings, and scripts/run.sh: its board port check and the local board server
it shares between the kelvanes it starts."""
import base64
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import dbus

import harness
from board import RealBoard, board_binary
from harness import APP_ID, App, Desktop, Home, install_browser, wait_for

REPO_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
RUN_SH = os.path.join(REPO_ROOT, "scripts", "run.sh")
GIT_ENV = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.com",
               GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.com")


def git(*args, cwd=None):
    subprocess.run(["git", *args], cwd=cwd, env=GIT_ENV, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class HealthFront:
    """For a kelvane-board built before it had GET /health: answers that route as the board
    does and passes every other request through to the board unchanged."""

    def __init__(self, board_url):
        target = board_url[len("http://"):]

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _send(self, status, headers, body):
                self.send_response(status)
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def _pass(self):
                length = int(self.headers.get("content-length") or 0)
                body = self.rfile.read(length) if length else None
                if self.command == "GET" and self.path == "/health":
                    cors = [("access-control-allow-origin", self.headers.get("origin") or "*")]
                    return self._send(200, cors + [("content-type", "application/json")],
                                      b'{"service":"kelvane-board","version":"0.0.0"}')
                conn = http.client.HTTPConnection(target, timeout=30)
                try:
                    headers = {k: v for k, v in self.headers.items()
                               if k.lower() not in ("host", "connection", "content-length")}
                    conn.request(self.command, self.path, body=body, headers=headers)
                    res = conn.getresponse()
                    data = res.read()
                    keep = [(k, v) for k, v in res.getheaders()
                            if k.lower() not in ("connection", "content-length",
                                                 "transfer-encoding", "keep-alive")]
                    self._send(res.status, keep, data)
                finally:
                    conn.close()

            do_GET = do_POST = do_OPTIONS = _pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Teammate:
    """One machine: a private desktop, a home folder, a working copy, a running kelvane."""

    def __init__(self, test, name):
        self.desktop = Desktop()
        test.addCleanup(self.desktop.close)
        self.desktop.start_watcher()
        self.home = Home(self.desktop, name)
        self.work = os.path.join(self.home.path, "work", "acme")
        self.app = None

    def launch(self, test):
        self.app = App(self.desktop, self.home)
        test.addCleanup(self.app.stop)
        self.app.wait_page("main")
        return self.app

    def page(self, body):
        return self.app.eval("main", body)

    def section(self):
        return self.page("return [...document.querySelectorAll('body > section')]"
                         ".filter((s) => !s.classList.contains('hidden')).map((s) => s.id)"
                         ".join(',')")

    def page_state(self, body):
        """Runs `body` with the page's own settings and choices (pages/state.js) as `m`."""
        return self.page("const m = await import(new URL('state.js', location.href).href); "
                         + body)

    def choose_folder(self, screen):
        # The native folder chooser has tests of its own; here the page takes the folder as
        # the chooser would hand it over, inspected by the real repo_info command.
        return self.page_state(
            "const path = %s; const ignore = m.state.ignore;"
            " const info = await window.kelvane.invoke('repo_info', {path, ignore});"
            " m.picked.%s = {path, repo: info.repo}; return info.repo"
            % (json.dumps(self.work), screen))

    def light(self):
        return self.app.invoke("current_status")


def type_into(field, text):
    return ("{ const f = document.getElementById(%s); f.value = %s;"
            " f.dispatchEvent(new Event('input', {bubbles: true})); }"
            % (json.dumps(field), json.dumps(text)))


class JoinFromInviteTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kelvane-onboarding-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.board = RealBoard(os.path.join(self.tmp, "board-data"))
        self.addCleanup(self.board.stop)
        self.server = self.board.url
        if not self.board.answers_health():
            front = HealthFront(self.board.url)
            self.addCleanup(front.stop)
            self.server = front.url

    def make_working_copies(self, *folders):
        origin = os.path.join(self.tmp, "acme.git")
        git("init", "-q", "--bare", "-b", "main", origin)
        seed = os.path.join(self.tmp, "seed")
        git("clone", "-q", origin, seed)
        with open(os.path.join(seed, "shared.txt"), "w") as f:
            f.write("one\n")
        git("add", "shared.txt", cwd=seed)
        git("commit", "-q", "-m", "start", cwd=seed)
        git("push", "-q", "origin", "HEAD:main", cwd=seed)
        for folder in folders:
            os.makedirs(os.path.dirname(folder), exist_ok=True)
            git("clone", "-q", origin, folder)

    def test_second_install_joins_from_the_link_alone_and_both_lights_turn_red(self):
        ann = Teammate(self, "ann")
        bo = Teammate(self, "bo")
        self.make_working_copies(ann.work, bo.work)
        for who in (ann, bo):
            with open(os.path.join(who.work, "shared.txt"), "w") as f:
                f.write("changed by %s\n" % who.home.path)

        # Ann: the settings that scripts/run.sh writes on a first start.
        ann.home.write_config(url=self.server)
        ann.launch(self)
        ann.page("document.getElementById('goShare').click(); return true")
        wait_for(lambda: ann.section() == "share", what="share screen")
        self.assertEqual(ann.page("return document.getElementById('s_server').value"),
                         self.server)
        self.assertNotEqual(ann.choose_folder("share"), "")
        ann.page(type_into("s_user", "ann") + type_into("s_invitee", "bo") +
                 "document.getElementById('s_start').click(); return true")
        wait_for(lambda: ann.section() == "shareDone", timeout=30, what="project shared")
        link = ann.page("return document.getElementById('sd_link').textContent")
        self.assertTrue(link.startswith(self.server + "/?join="), link)
        note = ann.page("return document.getElementById('sd_serverNote').textContent")
        self.assertIn("only reachable from this computer", note)
        saved = ann.home.read_config()
        self.assertEqual(saved["url"], self.server)
        self.assertEqual(saved["repo_path"], ann.work)
        self.assertEqual(saved["ignore"], ".env*, *.pem, *.key, id_rsa*, secrets/")
        self.assertTrue(saved["token"])
        repo = ann.page_state("return m.state.repo")

        # Bo: a fresh install, no settings file; only the link travels.
        bo.launch(self)
        self.assertFalse(os.path.exists(bo.home.config_file))
        bo.page("document.getElementById('goJoin').click(); return true")
        wait_for(lambda: bo.section() == "join", what="join screen")
        bo.page(type_into("j_invite", "here you go: " + link) + "return true")
        self.assertEqual(bo.page("return document.getElementById('j_user').value"), "bo")
        self.assertEqual(bo.page("return document.getElementById('j_inviteInfo').textContent"),
                         "Invite for %s on %s" % (repo, self.server))
        bo.choose_folder("join")
        bo.page("document.getElementById('j_join').click(); return true")
        wait_for(lambda: bo.section() == "reporting", timeout=30,
                 what="joined: " + str(bo.page(
                     "return document.getElementById('j_status').textContent")))
        joined = bo.home.read_config()
        self.assertEqual(joined["url"], self.server)
        self.assertEqual(joined["user"], "bo")
        self.assertEqual(joined["repo_path"], bo.work)
        self.assertTrue(joined["token"])
        self.assertNotEqual(joined["token"], saved["token"])

        # Both report shared.txt: each sees the other on the same file.
        for who in (ann, bo):
            wait_for(lambda: who.light() == ["ok", {"count": 1, "light": "red"}], timeout=120,
                     interval=1, what="red light for " + who.home.path)
            self.assertTrue(harness.find_colour(who.app.icon(), harness.RED))
        # Bo's page lists the members from the server named in the invite.
        wait_for(lambda: "ann" in bo.page("return document.getElementById('r_members')"
                                          ".textContent"), what="members on bo's page")


class OpenBoardTest(unittest.TestCase):
    """"Open board" in the tray menu opens the live board with a fresh view token."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kelvane-open-board-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.board = RealBoard(os.path.join(self.tmp, "board-data"))
        self.addCleanup(self.board.stop)
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)
        self.desktop.start_watcher()

    def test_board_link_with_a_view_token_the_board_accepts(self):
        status, project = self.board.call("POST", "/projects", {"repo": "github.com/acme/rocket",
                                                        "user": "Jos\u00e9", "inviteeName": ""})
        self.assertEqual(status, 200, project)
        home = Home(self.desktop)
        home.write_config(url=self.board.url + "/", token=project["token"],
                          user="Jos\u00e9 Mar\u00eda")
        opened = install_browser(home)
        app = App(self.desktop, home)
        self.addCleanup(app.stop)
        app.wait_page("main")

        app.click("Open board")
        app.click("Open board")
        wait_for(lambda: len(opened()) == 2, timeout=30, what="board links opened")
        # The Settings page's "Open board" is the same: the application asks for the view
        # token and writes the link.
        self.assertEqual(app.invoke("open_board"), ["ok", None])
        wait_for(lambda: len(opened()) == 3, timeout=30, what="board link opened for the page")
        prefix = self.board.url + "/?join="
        views = []
        for link in opened():
            self.assertTrue(link.startswith(prefix), link)
            self.assertNotIn(project["token"], link)
            # Standard base64 of a JSON text with one byte per character.
            payload = json.loads(base64.b64decode(link[len(prefix):], validate=True)
                                 .decode("latin-1"))
            self.assertEqual(list(payload), ["t", "u"])
            self.assertEqual(payload["u"], "Jos\u00e9 Mar\u00eda")
            status, body = self.board.request("GET", "/board", token=payload["t"])
            self.assertEqual(status, 200, body)
            self.assertEqual(json.loads(body)["repo"], "github.com/acme/rocket")
            views.append(payload["t"])
        # A fresh view token on each choice.
        self.assertNotEqual(views[0], views[1])
        self.assertEqual(len(set(views)), 3)

        # A token the board no longer takes: Settings comes forward, nothing opens.
        status, rotated = self.board.call("POST", "/rotate", None, token=project["token"])
        self.assertEqual(status, 200, rotated)
        app.close_window("main")
        wait_for(lambda: not app.window_info("main").get("mapped"), what="settings hidden")
        app.click("Open board")
        wait_for(lambda: app.window_info("main").get("mapped"), timeout=30,
                 what="settings shown")
        self.assertEqual(len(opened()), 3)
        # The page is told why, in the words it looks for.
        self.assertEqual(app.invoke("open_board"), ["error", "Session expired"])
        self.assertEqual(len(opened()), 3)


class FirstStartTest(unittest.TestCase):
    """A kelvane without settings has no board server; "Open board" leads to choosing one."""

    def test_open_board_without_a_server_shows_the_empty_server_field_and_what_it_is(self):
        ann = Teammate(self, "ann")
        ann.launch(self)
        self.assertFalse(os.path.exists(ann.home.config_file))
        self.assertEqual(ann.page_state("return m.state.url"), "")
        ann.app.click("Open board")
        wait_for(lambda: ann.section() == "share", timeout=30, what="share screen")
        self.assertEqual(ann.page("return document.getElementById('s_server').value"), "")
        self.assertEqual(ann.page("return document.activeElement.id"), "s_server")
        self.assertEqual(
            ann.page("return document.getElementById('s_serverHelp').textContent"),
            "The address of your team's kelvane board server - run one with kelvane-board, "
            "see how to run a board server.")
        # Sharing without one is refused at the field; nothing is saved.
        git("init", "-q", "-b", "main", ann.work)
        git("remote", "add", "origin", "https://example.com/acme.git", cwd=ann.work)
        self.assertNotEqual(ann.choose_folder("share"), "")
        ann.page(type_into("s_user", "ann") +
                 "document.getElementById('s_start').click(); return true")
        wait_for(lambda: ann.page("return document.getElementById('s_serverError').textContent")
                 == "Enter the board server address.", what="refusal at the server field")
        self.assertFalse(os.path.exists(ann.home.config_file))
        # The light is grey, and the page can tell why.
        grey = ["ok", {"count": 0, "light": "offline",
                       "reason": "not set up - open Settings to share or join a project"}]
        wait_for(lambda: ann.light() == grey, timeout=60, what="grey light: %s" % ann.light())


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_answers(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except OSError:
        return False


def kelvane_on(bus):
    """The process id of the kelvane that owns its name on `bus`, or None."""
    try:
        return int(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
                   .GetConnectionUnixProcessID(APP_ID, dbus_interface="org.freedesktop.DBus"))
    except dbus.DBusException:
        return None


class RunScriptReuseTest(unittest.TestCase):
    """scripts/run.sh with the programs under test (KELVANE_RUN_BUILD: nothing is built): every
    kelvane it starts uses one local board server, which stops when the last of them quits,
    also when a run.sh before was killed outright."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kelvane-run-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        # A build folder of links to the programs under test; run.sh keeps its records and
        # the teammates' home folders there.
        self.build = os.path.join(self.tmp, "build")
        for sub, target in (("src/kelvane", harness.kelvane_binary()),
                            ("src/cli/kelvane-cli", harness.cli_binary()),
                            ("board/kelvane-board", board_binary())):
            os.makedirs(os.path.dirname(os.path.join(self.build, sub)), exist_ok=True)
            os.symlink(os.path.realpath(target), os.path.join(self.build, sub))
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self.records = os.path.join(self.build, "run", "board-%d" % self.port)
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)
        self.desktop.start_watcher()
        self.home = Home(self.desktop, "ann")
        self.addCleanup(self.stop_leftovers)
        self.kelvanes = []

    def stop_leftovers(self):
        for pid in self.kelvanes + [self.board_pid()]:
            if pid:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass

    def run_sh(self, name, *args):
        env = dict(self.desktop.env(self.home.path), KELVANE_RUN_BUILD=self.build,
                   KELVANE_BOARD_PORT=str(self.port),
                   KELVANE_BOARD_DATA=os.path.join(self.tmp, "board-data"))
        log = os.path.join(self.tmp, name + ".txt")
        with open(log, "wb") as out:
            proc = subprocess.Popen(["bash", RUN_SH, *args], env=env, stdout=subprocess.DEVNULL,
                                    stderr=out, start_new_session=True)

        def stop():
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
                try:
                    proc.wait(90)
                except subprocess.TimeoutExpired:
                    # A busy machine may still be building when the test ends: the clean-up
                    # ends what is left rather than failing the test.
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait(30)
        self.addCleanup(stop)
        return proc, lambda: open(log, encoding="utf-8", errors="replace").read()

    def board_pid(self):
        try:
            with open(os.path.join(self.records, "board")) as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return None

    def started_kelvane(self, bus):
        pid = wait_for(lambda: kelvane_on(bus), timeout=60, what="kelvane on its bus")
        self.kelvanes.append(pid)
        return pid

    def teammate(self, name):
        """Starts run.sh --teammate NAME; returns its process, its words, its bus, its kelvane."""
        proc, said = self.run_sh(name, "--teammate", name)
        home = os.path.join(self.build, "teammates", name)
        bus_file = os.path.join(home, ".run-bus")
        wait_for(lambda: os.path.exists(bus_file) and os.path.getsize(bus_file), timeout=60,
                 what="%s's session bus: %s" % (name, said()))
        with open(bus_file) as f:
            bus = dbus.bus.BusConnection(f.read().split()[2])
        self.addCleanup(bus.close)
        return proc, said, home, self.started_kelvane(bus)

    def test_teammates_share_one_board_until_the_last_kelvane_quits(self):
        ann, ann_said = self.run_sh("ann")
        wait_for(lambda: "local board server on " + self.url in ann_said(), timeout=60,
                 what="the board started: " + ann_said())
        board = self.board_pid()
        self.assertTrue(board)
        # A first start: settings that point at it, written whole by kelvane-cli.
        wait_for(lambda: os.path.exists(self.home.config_file), what="settings written")
        self.assertEqual(self.home.read_config()["url"], self.url)
        self.assertEqual(list(self.home.read_config()),
                         ["url", "token", "user", "repo_path", "ignore", "float_on", "float_w",
                          "float_h", "notify", "share_lines", "red_for_lines_only"])
        self.assertFalse(self.home.read_config()["float_on"])
        wait_for(lambda: "kelvane: board server set to %s in %s (new settings file)\n"
                 % (self.url, self.home.config_file) in ann_said(), what="run.sh says so")
        ann_kelvane = self.started_kelvane(self.desktop.bus)

        # A teammate on the same machine: the same board, a home and a session bus of its own.
        bo, bo_said, bo_home, bo_kelvane = self.teammate("bo")
        self.assertIn("using the local board server on %s that run.sh started" % self.url,
                      bo_said())
        self.assertEqual(self.board_pid(), board)
        self.assertNotEqual(bo_kelvane, ann_kelvane)
        with open(os.path.join(bo_home, ".config", APP_ID, "config.json")) as f:
            bo_config = json.load(f)
        self.assertEqual(bo_config["url"], self.url)
        self.assertTrue(bo_config["float_on"])  # no panel watches bo's bus for a tray icon

        # Ann, who started the board, quits: her run.sh ends; the board stays for bo.
        os.kill(ann_kelvane, signal.SIGTERM)
        ann.wait(30)
        self.assertTrue(port_answers(self.port))
        self.assertNotIn("stopped", ann_said())

        # Cy comes; bo's run.sh is killed outright, and bo's kelvane quits: the board stays
        # for cy.
        cy, cy_said, _, cy_kelvane = self.teammate("cy")
        self.assertEqual(self.board_pid(), board)
        os.killpg(bo.pid, signal.SIGKILL)
        bo.wait(30)
        os.kill(bo_kelvane, signal.SIGTERM)
        self.assertTrue(port_answers(self.port))

        # Cy quits last: the board stops, the entry bo's run.sh left behind counting for
        # nothing.
        os.kill(cy_kelvane, signal.SIGTERM)
        cy.wait(30)
        self.assertIn("local board server stopped", cy_said())
        wait_for(lambda: not port_answers(self.port), what="the board stopped")
        self.assertEqual(os.listdir(os.path.join(self.records, "users")), [])

        # The next start finds no board and starts one again.
        again, again_said = self.run_sh("ann-again")
        wait_for(lambda: "local board server on " + self.url in again_said(), timeout=60,
                 what="the board started again: " + again_said())
        self.assertNotEqual(self.board_pid(), board)


class RunScriptPortTest(unittest.TestCase):
    def test_a_taken_board_port_stops_run_sh_before_anything_starts(self):
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen(8)
        port = taken.getsockname()[1]
        # Should the check let it through, the build and the package installation fail at
        # once instead of running.
        stubs = os.path.join(tempfile.mkdtemp(prefix="kelvane-run-"), "bin")
        self.addCleanup(shutil.rmtree, os.path.dirname(stubs), True)
        os.makedirs(stubs)
        for tool in ("cmake", "apt-get"):
            with open(os.path.join(stubs, tool), "w") as f:
                f.write("#!/bin/sh\nexit 99\n")
            os.chmod(os.path.join(stubs, tool), 0o755)
        env = dict(os.environ, KELVANE_BOARD_PORT=str(port),
                   PATH=stubs + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"))
        result = subprocess.run(["bash", os.path.join(REPO_ROOT, "scripts", "run.sh")],
                                env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "kelvane: port %d is in use by something that is not a "
                                        "kelvane board server; stop it or set KELVANE_BOARD_PORT\n"
                                        % port)


if __name__ == "__main__":
    unittest.main()
