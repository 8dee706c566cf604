#!/usr/bin/env python3
"""A stranger's project that tries to make the board's replies huge, and a normal team
beside it: the sizes and times of the replies and the server's memory. For the load
benchmark; run against a server on this machine.

usage: amplify.py PORT PID SECONDS [MEMBERS PATHS BYTES ATTACKERS]
  PORT       the server's port on 127.0.0.1
  PID        its process id (its peak memory is read from /proc)
  SECONDS    how long the attackers and the normal member query the radar
  MEMBERS    members of the stranger's project (default 10, from as many addresses)
  PATHS      paths each of them reports, the same for all (default 20000)
  BYTES      bytes in each path (default 1000)
  ATTACKERS  connections querying the stranger's radar at once (default MEMBERS)

The stranger creates a project from 127.0.0.2 and joins its members from 127.0.0.3 on;
every member reports the same paths at once (trying again while refused); then each
attacker connection asks for the
radar in a loop while one normal member of another project (from 127.0.0.100) asks every
50 ms. Prints the replies' statuses and sizes, the normal member's latencies and the
server's peak resident memory (VmHWM).
"""
import http.client
import json
import sys
import threading
import time


def call(port, method, path, body=None, token=None, source="127.0.0.1", timeout=120):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout,
                                      source_address=(source, 0))
    headers = {"content-type": "application/json"}
    if token:
        headers["authorization"] = "Bearer " + token
    data = None if body is None else json.dumps(body).encode()
    conn.request(method, path, body=data, headers=headers)
    res = conn.getresponse()
    payload = res.read()
    conn.close()
    return res.status, payload


def ok(port, method, path, body=None, token=None, source="127.0.0.1"):
    status, payload = call(port, method, path, body, token, source)
    if status != 200:
        sys.exit(f"{method} {path}: {status} {payload[:200]!r}")
    return json.loads(payload)


def peak_memory(pid):
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return fields["VmHWM"].strip(), fields["VmRSS"].strip()


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] if values else float("nan")


def main():
    port, pid, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    members = int(sys.argv[4]) if len(sys.argv) > 4 else 10
    paths = int(sys.argv[5]) if len(sys.argv) > 5 else 20000
    size = int(sys.argv[6]) if len(sys.argv) > 6 else 1000
    attackers = int(sys.argv[7]) if len(sys.argv) > 7 else members

    owner = ok(port, "POST", "/projects", {"repo": "r", "user": "x"}, source="127.0.0.2")
    tokens = [owner["token"]]
    for i in range(1, members):
        code = ok(port, "POST", "/invites", {}, owner["token"])["code"]
        tokens.append(ok(port, "POST", "/join", {"code": code, "user": f"x{i}"},
                         source=f"127.0.0.{2 + i}")["token"])
    files = [f"{i:06d}/" + "x" * (size - 7) for i in range(paths)]
    report = {"branch": "b", "files": files, "pathForm": "raw", "repo": "r", "user": "x"}
    statuses = []

    def send(token):
        # A persistent attacker: refused (503, or closed while sending), it tries again.
        tries = 0
        while True:
            tries += 1
            try:
                status = call(port, "POST", "/report", report, token)[0]
            except OSError:
                status = None
            if status not in (None, 503):
                statuses.append((status, tries))
                return
            time.sleep(0.2)

    started = time.monotonic()
    threads = [threading.Thread(target=send, args=(t,)) for t in tokens]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"reports (status, tries): {sorted(statuses)} in {time.monotonic() - started:.1f} s; "
          f"peak memory {peak_memory(pid)[0]}", flush=True)

    team = ok(port, "POST", "/projects", {"repo": "n", "user": "ana"}, source="127.0.0.100")
    bo = ok(port, "POST", "/join", {"code": team["code"], "user": "bo"}, source="127.0.0.100")
    own = [f"src/n{i}.c" for i in range(20)]
    ok(port, "POST", "/report", {"branch": "main", "files": own, "pathForm": "raw"}, team["token"])
    ok(port, "POST", "/report", {"branch": "main", "files": own[:2] + ["x.c"], "pathForm": "raw"},
       bo["token"])

    end = time.monotonic() + seconds
    sizes, attack_statuses, attack_times, normal = [], {}, [], []
    lock = threading.Lock()

    def attack(token):
        while time.monotonic() < end:
            t0 = time.monotonic()
            try:
                status, payload = call(port, "GET", "/radar", token=token)
            except OSError as e:
                status, payload = type(e).__name__, b""
            with lock:
                attack_times.append(time.monotonic() - t0)
                sizes.append(len(payload))
                attack_statuses[status] = attack_statuses.get(status, 0) + 1

    def member():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60,
                                          source_address=("127.0.0.100", 0))
        while time.monotonic() < end:
            t0 = time.monotonic()
            conn.request("GET", "/radar", headers={"authorization": "Bearer " + team["token"]})
            res = conn.getresponse()
            res.read()
            normal.append((time.monotonic() - t0, res.status))
            time.sleep(0.05)

    threads = [threading.Thread(target=attack, args=(tokens[i % len(tokens)],))
               for i in range(attackers)]
    threads.append(threading.Thread(target=member))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    board = ok(port, "POST", "/viewtoken", None, tokens[0])["token"]
    status, payload = call(port, "GET", "/board", token=board)
    times = [t for t, _ in normal]
    normal_statuses = {}
    for _, s in normal:
        normal_statuses[s] = normal_statuses.get(s, 0) + 1
    print(f"attack radar: {len(sizes)} replies {attack_statuses}, largest {max(sizes or [0])} "
          f"bytes, median {percentile(attack_times, 0.5) * 1000:.0f} ms")
    print(f"board reply: {status}, {len(payload)} bytes")
    print(f"normal radar: {len(times)} replies {normal_statuses}, "
          f"p50 {percentile(times, 0.5) * 1000:.1f} ms, p99 {percentile(times, 0.99) * 1000:.1f} ms, "
          f"max {max(times or [0]) * 1000:.1f} ms")
    hwm, rss = peak_memory(pid)
    print(f"server memory: peak {hwm}, now {rss}")


if __name__ == "__main__":
    main()
