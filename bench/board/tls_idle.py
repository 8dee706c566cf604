#!/usr/bin/env python3
"""Memory of a board server serving HTTPS while a crowd holds idle TLS connections.

usage: tls_idle.py [COUNT [ROUNDS]] [--handshake]
Starts kelvane-board (KELVANE_BOARD, or build/bench-board/board/kelvane-board, which
`bash bench/board/run.sh` builds) on 127.0.0.1 with a certificate made for the run, opens
COUNT (default 3000, at most 20000) connections to it that send nothing, and prints the
server's resident memory before, while they are open, and after they are closed, ROUNDS
times (default 1). With --handshake, each connection completes its TLS handshake first and
then sends nothing (an idle HTTPS keep-alive connection), for comparison. Needs openssl.
Not run in CI.
"""
import os
import re
import resource
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def until(condition, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.1)
    return False


def settled_rss(pid, seconds):
    """The resident memory once it stops falling (the server gives freed memory back within a
    few seconds of a burst of closes), at most `seconds` later."""
    last = rss_kb(pid)
    end = time.monotonic() + seconds
    steady = 0
    while time.monotonic() < end and steady < 6:
        time.sleep(0.5)
        now = rss_kb(pid)
        steady = steady + 1 if now >= last else 0
        last = min(last, now)
    return last


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    handshake = "--handshake" in sys.argv[1:]
    count = int(args[0]) if args else 3000
    rounds = int(args[1]) if len(args) > 1 else 1
    if not (0 < count <= 20000 and 0 < rounds <= 20):
        sys.exit("COUNT must be 1..20000 and ROUNDS 1..20")
    exe = os.environ.get("KELVANE_BOARD", "build/bench-board/board/kelvane-board")
    if not os.access(exe, os.X_OK):
        sys.exit(f"no kelvane-board at {exe} (set KELVANE_BOARD)")
    if shutil.which("openssl") is None:
        sys.exit("openssl not found")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = count + 256
    if soft < want:
        if hard != resource.RLIM_INFINITY and hard < want:
            sys.exit(f"the file limit ({hard}) is too low for {count} connections")
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))

    work = tempfile.mkdtemp()
    board = None
    try:
        cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
             "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
            check=True, capture_output=True)
        err = open(os.path.join(work, "board.err"), "w+")
        board = subprocess.Popen(
            [exe, "--listen", "127.0.0.1:0", "--data", os.path.join(work, "data"),
             "--tls-cert", cert, "--tls-key", key, "--threads", "2",
             "--header-timeout", "600", "--max-connections", str(count + 2000),
             "--max-connections-per-client", str(count + 64),
             "--max-connections-per-network", str(count + 64)],
            stdout=subprocess.DEVNULL, stderr=err)
        port = None
        for _ in range(300):
            err.seek(0)
            m = re.search(r"listening on https?://127\.0\.0\.1:(\d+)", err.read())
            if m:
                port = int(m.group(1))
                break
            if board.poll() is not None:
                break
            time.sleep(0.1)
        if port is None:
            err.seek(0)
            sys.exit("kelvane-board did not start:\n" + err.read())
        client = ssl.create_default_context(cafile=cert)

        def health():
            with socket.create_connection(("127.0.0.1", port)) as raw:
                with client.wrap_socket(raw, server_hostname="127.0.0.1") as s:
                    s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    reply = b""
                    while chunk := s.recv(65536):
                        reply += chunk
            return reply.startswith(b"HTTP/1.1 200")

        # A few requests first, so that what the first one allocates counts before.
        for _ in range(20):
            assert health(), "the server does not answer over HTTPS"
        base_fds = open_fds(board.pid)
        before = settled_rss(board.pid, 5)
        kind = "handshaken idle" if handshake else "idle, no handshake"
        print(f"kelvane-board ({exe}): {count} {kind} TLS connections, {rounds} round(s)")
        print(f"before: {before / 1024:.1f} MB")
        for r in range(rounds):
            conns = []
            started = time.monotonic()
            for _ in range(count):
                s = socket.create_connection(("127.0.0.1", port))
                if handshake:
                    s = client.wrap_socket(s, server_hostname="127.0.0.1")
                conns.append(s)
            if not until(lambda: open_fds(board.pid) >= base_fds + count, 60):
                print(f"only {open_fds(board.pid) - base_fds} of {count} accepted")
            opened = time.monotonic() - started
            time.sleep(1)
            with_them = rss_kb(board.pid)
            served = health()
            for s in conns:
                s.close()
            until(lambda: open_fds(board.pid) <= base_fds, 60)
            after = settled_rss(board.pid, 15)
            print(f"round {r + 1}: with them {with_them / 1024:.1f} MB"
                  f" ({(with_them - before) * 1024 / count / 1024:.1f} KB each, opened in"
                  f" {opened:.1f} s; HTTPS {'served' if served else 'NOT served'} meanwhile),"
                  f" after closing {after / 1024:.1f} MB ({(after - before) / 1024:+.1f} MB)")
    finally:
        if board is not None:
            board.terminate()
            board.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
