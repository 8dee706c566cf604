"""A tiny board server on 127.0.0.1 for the shell tests: answers /radar with a set reply
and /report with {} (or holds /report without answering, to keep a report in flight)."""
import json
import threading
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
