#!/usr/bin/env python3
"""Holds idle connections open to a board server on this machine, for the load benchmark.

usage: idle.py PORT COUNT SECONDS [ADDRESSES]
Opens COUNT connections to 127.0.0.1:PORT that send nothing, and keeps COUNT open for
SECONDS: a connection the server closes (its head deadline passed, a cap refused it, or it
made room for another client) is opened again at once. With ADDRESSES, the connections come
from that many loopback addresses in turn (127.0.0.2 on), as a crowd of many clients would;
otherwise from 127.0.0.1. COUNT is at most 5000, SECONDS at most 600 and ADDRESSES at most
250. Prints how many were open at the end and how many times the server closed one.
"""
import selectors
import socket
import sys
import time


def main():
    port, count, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    addresses = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    if not (0 < count <= 5000 and 0 < seconds <= 600 and 0 <= addresses <= 250):
        sys.exit("COUNT must be 1..5000, SECONDS 1..600 and ADDRESSES 0..250")
    sel = selectors.DefaultSelector()
    closed_by_server = 0
    opened = 0

    def open_one():
        nonlocal opened
        source = f"127.0.0.{2 + opened % addresses}" if addresses else "127.0.0.1"
        opened += 1
        s = socket.create_connection(("127.0.0.1", port), source_address=(source, 0))
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)

    for _ in range(count):
        open_one()
    print(f"idle: {count} connections open"
          + (f" from {addresses} addresses" if addresses else ""), flush=True)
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
