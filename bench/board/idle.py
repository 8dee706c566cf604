#!/usr/bin/env python3
"""Holds idle connections open to a board server on this machine, for the load benchmark.

usage: idle.py PORT COUNT SECONDS
Opens COUNT connections to 127.0.0.1:PORT that send nothing, and keeps COUNT open for
SECONDS: a connection the server closes (its head deadline passed, or a cap refused it) is
opened again. COUNT is at most 5000 and SECONDS at most 600. Prints how many were open at
the end and how many times the server closed one.
"""
import selectors
import socket
import sys
import time


def main():
    port, count, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    if not (0 < count <= 5000 and 0 < seconds <= 600):
        sys.exit("COUNT must be 1..5000 and SECONDS 1..600")
    sel = selectors.DefaultSelector()
    closed_by_server = 0

    def open_one():
        s = socket.create_connection(("127.0.0.1", port))
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)

    for _ in range(count):
        open_one()
    print(f"idle: {count} connections open", flush=True)
    end = time.monotonic() + seconds
    while (left := end - time.monotonic()) > 0:
        for key, _ in sel.select(timeout=min(left, 1.0)):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                sel.unregister(s)
                s.close()
                closed_by_server += 1
                open_one()
    print(f"idle: {len(sel.get_map())} open at the end, {closed_by_server} closed by the server"
          " and opened again", flush=True)
    for key in list(sel.get_map().values()):
        key.fileobj.close()


if __name__ == "__main__":
    main()
