"""A tiny board server on 127.0.0.1 for the shell tests: answers /radar with a set reply
and /report with {} (or holds /report without answering, to keep a report in flight)."""
import json
import os
import re
import select
import subprocess
import threading
import time
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Board:
    def __init__(self, radar):
        self.radar = radar
        self.hold_reports = False
        self.requests = []
        self.released = threading.Event()
        board = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _reply(self, body):
                data = json.dumps(body).encode()
                try:
                    self.send_response(200)
                except OSError:
                    return
                self.send_response = lambda *a: None
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(data)))
                self.end_headers()
                try:
                    self.wfile.write(data)
                except OSError:
                    pass

            def do_GET(self):
                board.requests.append(("GET", self.path))
                self._reply(board.radar)

            def do_POST(self):
                length = int(self.headers.get("content-length", "0"))
                self.rfile.read(length)
                board.requests.append(("POST", self.path))
                if self.path.startswith("/report") and board.hold_reports:
                    board.released.wait(60)
                self._reply({})

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()


def board_binary():
    """The kelvane-board next to the kelvane under test, unless the environment names one."""
    import harness
    return os.environ.get("KELVANE_BOARD_BINARY") or os.path.join(
        os.path.dirname(harness.kelvane_binary()), "..", "board", "kelvane-board")


class RealBoard:
    """The real kelvane-board executable on a port of 127.0.0.1 that it picks itself, with a
    data folder of its own."""

    def __init__(self, data):
        self.proc = subprocess.Popen(
            [board_binary(), "--listen", "127.0.0.1:0", "--data", data,
             "--rate-per-minute", "100000"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # Warnings (a low file limit, say) may come before the line that names the address.
        line = b""
        found = None
        deadline = time.monotonic() + 30
        while not found and time.monotonic() < deadline:
            if not select.select([self.proc.stderr], [], [], 1)[0]:
                continue
            chunk = os.read(self.proc.stderr.fileno(), 1)
            if not chunk:
                break
            line += chunk
            if chunk == b"\n":
                found = re.search(rb"listening on (http://127\.0\.0\.1:\d+)", line)
        if not found:
            self.stop()
            raise RuntimeError("kelvane-board did not start: %r" % line)
        self.url = found.group(1).decode()
        # Its access log goes to standard error: keep reading, so that it never blocks.
        threading.Thread(target=self.proc.stderr.read, daemon=True).start()

    def request(self, method, path, body=None, token=None):
        """Returns (status, the reply's bytes)."""
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.url + path, data=data, method=method)
        req.add_header("content-type", "application/json")
        if token:
            req.add_header("authorization", "Bearer " + token)
        try:
            with urllib.request.urlopen(req, timeout=10) as reply:
                return reply.status, reply.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def call(self, method, path, body=None, token=None):
        """Returns (status, JSON reply)."""
        status, data = self.request(method, path, body, token)
        return status, json.loads(data or b"{}")

    def answers_health(self):
        status, body = self.request("GET", "/health")
        try:
            return status == 200 and json.loads(body).get("service") == "kelvane-board"
        except ValueError:
            return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
