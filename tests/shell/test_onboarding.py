"""From install to a shared light: one kelvane shares a project on a real kelvane-board,
a second kelvane with no settings file joins from the invite link alone, and both lights
turn red on a change to the same file. Each application runs on its own private X server
and session bus (one instance per session), as two teammates' machines would. Also the
board port check of scripts/run.sh."""
import base64
import http.client
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import harness
from board import RealBoard
from harness import App, Desktop, Home, install_browser, wait_for

REPO_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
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

    def choose_folder(self, variable):
        # The native folder chooser has tests of its own; here the page takes the folder as
        # the chooser would hand it over, inspected by the real repo_info command.
        return self.page(
            "const path = %s;"
            " const info = await window.kelvane.invoke('repo_info', {path, ignore: state.ignore});"
            " %s = {path, repo: info.repo}; return info.repo" % (json.dumps(self.work), variable))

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
        self.assertNotEqual(ann.choose_folder("shareFolder"), "")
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
        repo = ann.page("return state.repo")

        # Bo: a fresh install, no settings file; only the link travels.
        bo.launch(self)
        self.assertFalse(os.path.exists(bo.home.config_file))
        bo.page("document.getElementById('goJoin').click(); return true")
        wait_for(lambda: bo.section() == "join", what="join screen")
        bo.page(type_into("j_invite", "here you go: " + link) + "return true")
        self.assertEqual(bo.page("return document.getElementById('j_user').value"), "bo")
        self.assertEqual(bo.page("return document.getElementById('j_inviteInfo').textContent"),
                         "Invite for %s on %s" % (repo, self.server))
        bo.choose_folder("joinFolder")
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

        # A token the board no longer takes: Settings comes forward, nothing opens.
        status, rotated = self.board.call("POST", "/rotate", None, token=project["token"])
        self.assertEqual(status, 200, rotated)
        app.close_window("main")
        wait_for(lambda: not app.window_info("main").get("mapped"), what="settings hidden")
        app.click("Open board")
        wait_for(lambda: app.window_info("main").get("mapped"), timeout=30,
                 what="settings shown")
        self.assertEqual(len(opened()), 2)


class RunScriptPortTest(unittest.TestCase):
    def test_a_taken_board_port_stops_run_sh_before_anything_starts(self):
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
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
        self.assertEqual(result.stderr, "port %d is in use; set KELVANE_BOARD_PORT\n" % port)


if __name__ == "__main__":
    unittest.main()
