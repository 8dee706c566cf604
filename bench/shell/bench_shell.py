"""Benchmark of the kelvane executable on a private X server and session bus:
  - time from start to the tray item's registration with the StatusNotifierWatcher;
  - proportional memory (PSS) of the whole process tree and its CPU time over an idle
    minute with the floating sign shown.
Goals: at most 150 MB PSS, under 0.5 % of one core.
Usage: bench_shell.py KELVANE_BINARY [IDLE_SECONDS]"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "shell"))
import harness  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def tree(root):
    """The pid and every descendant pid."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            parents.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            pass
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(parents.get(pid, []))
    return out


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            # utime, stime, cutime, cstime
            total += sum(int(x) for x in fields[11:15])
        except OSError:
            pass
    return total / TICKS


def rollup_kib(pids, field="Pss"):
    """The sum of one smaps_rollup field (Pss, Rss, ...) over the pids."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith(field + ":"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def pss_kib(pids):
    return rollup_kib(pids, "Pss")


def names(pids):
    out = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/comm") as f:
                out.append(f.read().strip())
        except OSError:
            pass
    return out


def main():
    os.environ["KELVANE_BINARY"] = os.path.abspath(sys.argv[1])
    idle = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    desktop = harness.Desktop()
    try:
        desktop.start_watcher()
        # Start-up: three fresh starts, each until the item is registered.
        starts = []
        for i in range(3):
            home = harness.Home(desktop, f"start{i}")
            t0 = time.monotonic()
            app = harness.App(desktop, home)
            starts.append(time.monotonic() - t0)
            app.click("Quit kelvane")
            app.wait_exit(10)
            app.stop()
        print("start to tray registration: median %.3f s (runs: %s)"
              % (statistics.median(starts), ", ".join("%.3f" % s for s in starts)))

        # Idle with the floating sign shown.
        home = harness.Home(desktop, "idle")
        home.write_config(float_on=True)
        app = harness.App(desktop, home)
        # Let both pages load and settle.
        time.sleep(8)
        pids = tree(app.proc.pid)
        c0, t0 = cpu_seconds(pids), time.monotonic()
        peak = 0
        while time.monotonic() - t0 < idle:
            time.sleep(min(5, max(0.1, idle - (time.monotonic() - t0))))
            peak = max(peak, pss_kib(tree(app.proc.pid)))
        pids = tree(app.proc.pid)
        c1, t1 = cpu_seconds(pids), time.monotonic()
        pss = pss_kib(pids)
        cpu = 100.0 * (c1 - c0) / (t1 - t0)
        print("processes: %s" % ", ".join(names(pids)))
        # PSS splits shared pages among every process on the machine that maps them, so
        # it reads lower while other WebKit or Mesa users run; RSS does not depend on them.
        for pid in pids:
            print("  %-16s PSS %6.1f MB  RSS %6.1f MB"
                  % ("".join(names([pid])), rollup_kib([pid]) / 1024,
                     rollup_kib([pid], "Rss") / 1024))
        print("idle RSS: %.1f MB" % (rollup_kib(pids, "Rss") / 1024))
        print("idle PSS: %.1f MB at the end, %.1f MB peak (goal: at most 150 MB)"
              % (pss / 1024, peak / 1024))
        print("idle CPU: %.3f %% of one core over %.0f s (goal: under 0.5 %%)" % (cpu, t1 - t0))
        app.click("Quit kelvane")
        app.wait_exit(10)
        app.stop()
        ok = peak / 1024 <= 150 and cpu < 0.5
        print("goals met" if ok else "goals NOT met")
        return 0 if ok else 1
    finally:
        desktop.close()


if __name__ == "__main__":
    sys.exit(main())
