#!/usr/bin/env python3
"""Every seeded member holds a waiting radar request on a board server on this machine, while
some of them report: how soon each report reaches the teammates it changes, and the
server's memory. For the load benchmark.

usage: waits.py PORTS PID MEMBERS_FILE SECONDS [REPORTS_PER_SECOND [WAIT [CONNECTIONS]]]
  PORTS               the server's port on 127.0.0.1; several, comma-separated, for servers
                      sharing one database (members wait on them in turn, reports go to them
                      in turn)
  PID                 the server's process id, comma-separated for several (memory is read
                      from /proc)
  MEMBERS_FILE        the file seed.py wrote: a member's token and report body a line
  SECONDS             how long to measure once every member holds a request
  REPORTS_PER_SECOND  reports sent, spread evenly (default 100; 0 only holds the requests,
                      for as long as SECONDS, e.g. while wrk measures beside it)
  WAIT                the "wait" of each radar request, in seconds (default 20)
  CONNECTIONS         connections the reports go over (default 8)

Each member opens one connection, asks for the radar once for its version, then asks with
wait=WAIT&version=V again as soon as each reply comes. A report gives its member's branch a
new name ("r" and a counter), which every teammate's radar shows (seed.py gives the members
of a project two paths in common): the latency of a report is the time from sending it until
a teammate receives a reply showing it (or a later report of the same member), once for each
teammate. Reports nobody has seen 2 s after they were sent count as missed. Prints, once
every member holds a request, "waits: N held", then at the end the latencies' percentiles,
the replies by kind and the server's memory (VmHWM, VmRSS).
"""
import asyncio
import json
import random
import sys
import time


def memory(pid):
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return int(fields["VmHWM"].split()[0]) // 1024, int(fields["VmRSS"].split()[0]) // 1024


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] if values else float("nan")


class Http:
    """One keep-alive HTTP/1.1 connection to 127.0.0.1."""

    def __init__(self, port):
        self.port = port
        self.reader = self.writer = None

    async def request(self, method, target, token, body=None):
        if self.writer is None:
            self.reader, self.writer = await asyncio.open_connection("127.0.0.1", self.port)
        data = b"" if body is None else body.encode()
        head = (f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                f"Authorization: Bearer {token}\r\nContent-Length: {len(data)}\r\n")
        if body is not None:
            head += "Content-Type: application/json\r\n"
        self.writer.write(head.encode() + b"\r\n" + data)
        try:
            lines = (await self.reader.readuntil(b"\r\n\r\n")).decode("latin-1").split("\r\n")
            status = int(lines[0].split()[1])
            length, close = 0, False
            for line in lines[1:]:
                name, _, value = line.partition(":")
                name = name.strip().lower()
                if name == "content-length":
                    length = int(value)
                elif name == "connection" and value.strip().lower() == "close":
                    close = True
            payload = await self.reader.readexactly(length)
        except (asyncio.IncompleteReadError, ConnectionError):
            self.close()
            raise ConnectionResetError("closed by the server")
        if close:
            self.close()
        return status, payload

    def close(self):
        if self.writer is not None:
            self.writer.close()
        self.reader = self.writer = None


class Bench:
    def __init__(self, ports, members, wait):
        self.ports = ports
        self.wait = wait
        self.members = members  # (token, report body as a dict)
        self.team = {}          # repo -> indexes of its members
        for i, (_, body) in enumerate(members):
            self.team.setdefault(body["repo"], []).append(i)
        self.pending = [[] for _ in members]  # per member: (reporter's user, counter, sent)
        self.latencies = []
        self.missed = 0
        self.kinds = {"changed": 0, "same": 0}
        self.errors = {}
        self.ready = 0
        self.counter = 0
        self.measuring = False
        self.reports_sent = 0
        self.report_times = []

    def error(self, what):
        self.errors[what] = self.errors.get(what, 0) + 1

    async def member(self, i):
        token = self.members[i][0]
        http = Http(self.ports[i % len(self.ports)])
        version, first = "", True
        while True:
            try:
                status, payload = await http.request(
                    "GET", f"/radar?wait={self.wait}&version={version}", token)
            except OSError as e:
                self.error(type(e).__name__)
                await asyncio.sleep(0.2)
                continue
            now = time.monotonic()
            if status != 200:
                self.error(f"radar {status}")
                await asyncio.sleep(1)
                continue
            reply = json.loads(payload)
            if self.measuring:
                self.kinds["changed" if reply["version"] != version else "same"] += 1
            version = reply["version"]
            if first:
                first = False
                self.ready += 1
            self.seen(i, reply, now)

    def seen(self, i, reply, now):
        if not self.pending[i]:
            return
        branches = {}
        for peer in reply["peers"]:
            branch = peer["branch"]
            branches[peer["user"]] = int(branch[1:]) if branch.startswith("r") else -1
        left = []
        for user, counter, sent in self.pending[i]:
            if branches.get(user, -1) >= counter:
                self.latencies.append(now - sent)
            else:
                left.append((user, counter, sent))
        self.pending[i] = left

    async def reporter(self, n, per_second, end):
        http = Http(self.ports[n % len(self.ports)])
        interval = 1.0 / per_second
        due = time.monotonic() + random.random() * interval
        while due < end:
            await asyncio.sleep(max(0.0, due - time.monotonic()))
            due += interval
            i = random.randrange(len(self.members))
            token, body = self.members[i]
            self.counter += 1
            counter = self.counter
            sent = time.monotonic()
            for j in self.team[body["repo"]]:
                if j != i:
                    self.pending[j].append((body["user"], counter, sent))
            try:
                status, _ = await http.request(
                    "POST", "/report", token, json.dumps(dict(body, branch=f"r{counter}")))
            except OSError as e:
                self.error(type(e).__name__)
                continue
            self.reports_sent += 1
            self.report_times.append(time.monotonic() - sent)
            if status != 200:
                self.error(f"report {status}")

    def expire(self, now, older_than=2.0):
        for i, pending in enumerate(self.pending):
            kept = [p for p in pending if now - p[2] < older_than]
            self.missed += len(pending) - len(kept)
            self.pending[i] = kept


async def main():
    ports = [int(p) for p in sys.argv[1].split(",")]
    pids = [int(p) for p in sys.argv[2].split(",")]
    members = []
    with open(sys.argv[3]) as f:
        for line in f:
            token, body = line.rstrip("\n").split("\t", 1)
            members.append((token, json.loads(body)))
    seconds = float(sys.argv[4])
    per_second = float(sys.argv[5]) if len(sys.argv) > 5 else 100
    wait = int(sys.argv[6]) if len(sys.argv) > 6 else 20
    connections = int(sys.argv[7]) if len(sys.argv) > 7 else 8

    bench = Bench(ports, members, wait)
    tasks = []
    t0 = time.monotonic()
    # A few connections at a time, as members starting kelvane would come.
    for i in range(len(members)):
        tasks.append(asyncio.create_task(bench.member(i)))
        if i % 50 == 49:
            await asyncio.sleep(0.02)
    while bench.ready < len(members):
        await asyncio.sleep(0.1)
        if time.monotonic() - t0 > 300:
            sys.exit(f"only {bench.ready} of {len(members)} members got a first reply")
    await asyncio.sleep(1)  # every request parked
    print(f"waits: {len(members)} held on {len(ports)} server(s) after "
          f"{time.monotonic() - t0:.1f} s; memory (peak, now) "
          + ", ".join(f"{memory(p)[0]} MB, {memory(p)[1]} MB" for p in pids), flush=True)

    bench.measuring = True
    start = time.monotonic()
    end = start + seconds
    reporters = []
    if per_second > 0:
        reporters = [asyncio.create_task(bench.reporter(n, per_second / connections, end))
                     for n in range(connections)]
    rss = []
    while time.monotonic() < end:
        await asyncio.sleep(1)
        rss.append(max(memory(p)[1] for p in pids))
        bench.expire(time.monotonic())
    for r in reporters:
        await r
    await asyncio.sleep(2.5)  # the last reports' replies
    bench.expire(time.monotonic())
    took = time.monotonic() - start
    for t in tasks:
        t.cancel()

    ms = [x * 1000 for x in bench.latencies]
    if per_second > 0:
        print(f"reports: {bench.reports_sent} in {seconds:.0f} s ({bench.reports_sent / seconds:.1f}/s), "
              f"reply p50 {percentile(bench.report_times, 0.5) * 1000:.1f} ms, "
              f"p99 {percentile(bench.report_times, 0.99) * 1000:.1f} ms")
        print(f"wakes: {len(ms)} teammates reached, p50 {percentile(ms, 0.5):.1f} ms, "
              f"p90 {percentile(ms, 0.9):.1f} ms, p99 {percentile(ms, 0.99):.1f} ms, "
              f"max {max(ms or [0]):.1f} ms; {bench.missed} missed (not within 2 s)")
    print(f"radar replies: {bench.kinds['changed']} changed, {bench.kinds['same']} unchanged "
          f"(their wait ended) in {took:.0f} s; errors: {bench.errors or 'none'}")
    for p in pids:
        hwm, now = memory(p)
        print(f"server {p} memory: peak {hwm} MB, now {now} MB, "
              f"highest sampled while measuring {max(rss or [0])} MB")


if __name__ == "__main__":
    asyncio.run(main())
