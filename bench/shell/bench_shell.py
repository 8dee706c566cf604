"""Benchmark of the kelvane executable on a private X server and session bus. The tray
process draws the floating sign itself; the Settings window runs in a process of its own
(with WebKit's web and network processes under it) only while it is open or lingering.
  (d) time from start to the tray item's registration with the StatusNotifierWatcher;
  (a) idle with the floating sign shown, after Settings was opened, closed and its
      process has ended;
  (b) idle with the floating sign shown, Settings closed right after start and its
      process ended (there is no start without Settings);
  (c) idle with Settings open, and the time from "Settings…" to the page's load.
For each idle case, over IDLE_SECONDS: PSS, USS and RSS of every process of the tree
(from /proc/PID/smaps_rollup) and the CPU time of the tree. For (a), the largest
mappings of what remains.
Goals for (a) and (b): at most 25 MB PSS for the whole tree, under 0.05 % of one core.
Usage: bench_shell.py KELVANE_BINARY [IDLE_SECONDS]"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "shell"))
import harness  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
# The Settings window process ends this long after its window was hidden (30 s normally).
LINGER = {"KELVANE_SETTINGS_LINGER_MS": "1000"}
GOAL_PSS_MB = 25
GOAL_CPU = 0.05


def cpu_seconds(pid):
    """User and system time of the process and of its children it has reaped."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return sum(int(x) for x in fields[11:15]) / TICKS
    except OSError:
        return 0.0


def rollup(pid):
    """Pss, Rss and Uss (private pages) of the process in KiB."""
    out = {"Pss": 0, "Rss": 0, "Uss": 0}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("Pss", "Rss"):
                    out[key] += int(rest.split()[0])
                elif key in ("Private_Clean", "Private_Dirty"):
                    out["Uss"] += int(rest.split()[0])
    except OSError:
        pass
    return out


def name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def largest_mappings(pid, count=12):
    """The mappings (by file, or [heap], [anon] ...) holding the most PSS."""
    totals = {}
    current = None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                fields = line.split()
                if not fields:
                    continue
                if "-" in fields[0] and not fields[0].endswith(":"):
                    current = fields[5] if len(fields) > 5 else "[anon]"
                elif fields[0] == "Pss:" and current:
                    totals[current] = totals.get(current, 0) + int(fields[1])
    except OSError:
        pass
    return sorted(totals.items(), key=lambda kv: -kv[1])[:count]


def idle(app, seconds, label):
    """Measures the tree of `app` over `seconds` of idleness and prints the figures."""
    pids = harness.process_tree(app.proc.pid)
    c0 = {p: cpu_seconds(p) for p in pids}
    t0 = time.monotonic()
    peak = 0
    while time.monotonic() - t0 < seconds:
        time.sleep(min(5, max(0.1, seconds - (time.monotonic() - t0))))
        peak = max(peak, sum(rollup(p)["Pss"] for p in harness.process_tree(app.proc.pid)))
    elapsed = time.monotonic() - t0
    pids = harness.process_tree(app.proc.pid)
    total = {"Pss": 0, "Rss": 0, "Uss": 0}
    cpu = 0.0
    print(f"({label})")
    for p in pids:
        r = rollup(p)
        used = cpu_seconds(p) - c0.get(p, 0.0)
        cpu += used
        for k in total:
            total[k] += r[k]
        print("  %-18s pid %-7d PSS %6.1f MB  USS %6.1f MB  RSS %6.1f MB  CPU %.2f s"
              % (name(p), p, r["Pss"] / 1024, r["Uss"] / 1024, r["Rss"] / 1024, used))
    share = 100.0 * cpu / elapsed
    print("  tree: PSS %.1f MB (peak %.1f MB), USS %.1f MB, RSS %.1f MB; CPU %.3f %% of one"
          " core over %.0f s" % (total["Pss"] / 1024, peak / 1024, total["Uss"] / 1024,
                                 total["Rss"] / 1024, share, elapsed))
    return peak / 1024, share


def settings_gone(app):
    harness.wait_for(lambda: app.settings_pid() == 0, timeout=60, what="Settings process ended")


def close_settings(app):
    harness.wait_for(lambda: app.window_info("main").get("mapped"), timeout=60,
                     what="Settings window")
    app.wait_page("main")
    app.close_window("main")
    settings_gone(app)


def main():
    os.environ["KELVANE_BINARY"] = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    desktop = harness.Desktop()
    ok = True
    try:
        desktop.start_watcher()
        # (d) Start-up: three fresh starts, each until the item is registered.
        starts = []
        for i in range(3):
            home = harness.Home(desktop, f"start{i}")
            t0 = time.monotonic()
            app = harness.App(desktop, home)
            starts.append(time.monotonic() - t0)
            app.click("Quit kelvane")
            app.wait_exit(10)
            app.stop()
        print("(d) start to tray registration: median %.3f s (runs: %s)"
              % (statistics.median(starts), ", ".join("%.3f" % s for s in starts)))

        home = harness.Home(desktop, "idle")
        home.write_config(float_on=True)
        # (b) Settings closed right after start.
        app = harness.App(desktop, home, env=LINGER)
        close_settings(app)
        time.sleep(3)
        pss, cpu = idle(app, seconds, "b: floating sign, Settings closed after start")
        ok = ok and pss <= GOAL_PSS_MB and cpu < GOAL_CPU

        # (c) Settings opened from the menu: time to the page's load, then idle.
        t0 = time.monotonic()
        app.click("Settings\u2026")
        harness.wait_for(lambda: app.eval("main", "return document.readyState === 'complete'"),
                         timeout=60, interval=0.01, what="page loaded")
        print("(c) \"Settings\u2026\" to the page's load: %.3f s" % (time.monotonic() - t0))
        time.sleep(3)
        idle(app, seconds, "c: Settings open")

        # (a) Settings closed again and its process gone.
        app.close_window("main")
        settings_gone(app)
        time.sleep(3)
        pss, cpu = idle(app, seconds, "a: floating sign, Settings opened, closed and ended")
        ok = ok and pss <= GOAL_PSS_MB and cpu < GOAL_CPU
        print("  largest mappings of the tray process (PSS):")
        for path, kib in largest_mappings(app.proc.pid):
            print("    %8.1f MB  %s" % (kib / 1024, path))
        app.click("Quit kelvane")
        app.wait_exit(10)
        app.stop()
        print("goals for (a) and (b) (at most %d MB PSS, under %.2f %% of one core): %s"
              % (GOAL_PSS_MB, GOAL_CPU, "met" if ok else "NOT met"))
        return 0 if ok else 1
    finally:
        desktop.close()


if __name__ == "__main__":
    sys.exit(main())
