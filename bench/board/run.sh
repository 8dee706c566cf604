#!/usr/bin/env bash
# Load benchmark of kelvane-board with wrk on loopback: 1,000 members in 100 projects, radar
# and report requests, on each store chosen, with a table of the figures at the end. Not run
# in CI.
#   bash bench/board/run.sh [DURATION_SECONDS] [CONNECTIONS]
# Environment:
#   STORES            what to run, in order (default "sqlite pg pg2"):
#                       sqlite    one server on SQLite, then radar again while a second client
#                                 holds IDLE_CONNECTIONS idle connections open, and radar and
#                                 reports again while every seeded member holds a waiting
#                                 radar request (bench/board/waits.py)
#                       pg        one server on PostgreSQL
#                       pg2       two servers on the same PostgreSQL database, driven at once
#                       pg-async  reports only, one server, PostgreSQL with
#                                 synchronous_commit=off (commits no longer wait for the disk)
#                       sqlite-waits  one server on SQLite, WAIT_MEMBERS members each holding
#                                 a waiting radar request while WAIT_REPORTS of them report a
#                                 second: how soon teammates see a report, and memory
#                       pg2-waits the same on two servers sharing a PostgreSQL database,
#                                 members waiting on both and reports going to both
#   BOARD_THREADS     worker threads of each server (default 2)
#   IDLE_CONNECTIONS  idle connections for the second SQLite radar run (default 1000; 0 skips)
#   IDLE_ADDRESSES    loopback addresses they come from, 127.0.0.2 on (default 64; each its
#                     own network for the server, as a crowd of /64s of IPv6 would be)
#   PG_CONNECTIONS    --database-connections of each server (default 8)
#   WAIT_MEMBERS      members of the waits runs, in projects of 10 (default 5000)
#   WAIT_REPORTS      reports a second in the waits runs (default 100)
#   BOARD_LINES       1: the seeded reports carry changed line ranges (see seed.py)
#   KELVANE_BOARD     a kelvane-board to use instead of building build/bench-board
#   KELVANE_PG_BINDIR PostgreSQL's programs (default /usr/lib/postgresql/15/bin)
# PostgreSQL runs in a temporary folder, on a Unix socket only (no TCP), with trust
# authentication (only the folder's owner can reach the socket), as "nobody" when this runs
# as root. Everything is stopped and removed at exit, Ctrl-C included.
set -euo pipefail
cd "$(dirname "$0")/../.."
duration=${1:-15}
connections=${2:-32}
threads=${BOARD_THREADS:-2}
idle=${IDLE_CONNECTIONS:-1000}
idle_addresses=${IDLE_ADDRESSES:-64}
stores=${STORES:-sqlite pg pg2}
pg_connections=${PG_CONNECTIONS:-8}
pg_bin=${KELVANE_PG_BINDIR:-/usr/lib/postgresql/15/bin}
wait_members=${WAIT_MEMBERS:-5000}
wait_reports=${WAIT_REPORTS:-100}

for store in $stores; do
  case $store in
    sqlite | pg | pg2 | pg-async | sqlite-waits | pg2-waits) ;;
    *) echo "unknown store '$store' in STORES (sqlite, pg, pg2, pg-async, sqlite-waits," \
         "pg2-waits)" >&2; exit 2 ;;
  esac
done
case " $stores " in
  *" pg"*)
    for tool in initdb pg_ctl postgres psql createdb; do
      if [ ! -x "$pg_bin/$tool" ]; then
        echo "PostgreSQL's $tool not found in $pg_bin (set KELVANE_PG_BINDIR)" >&2
        exit 2
      fi
    done
    ;;
esac
if [ $((wait_members % 10)) -ne 0 ] || [ "$wait_members" -lt 10 ]; then
  echo "WAIT_MEMBERS must be a multiple of 10: they come in projects of 10" >&2
  exit 2
fi
if [ $((connections % 2)) -ne 0 ]; then
  echo "CONNECTIONS must be even: the two-server run gives each server half" >&2
  exit 2
fi

exe=${KELVANE_BOARD:-}
if [ -z "$exe" ]; then
  cmake -S . -B build/bench-board -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVANE_GUI=OFF \
    -DKELVANE_TESTS=OFF >/dev/null
  cmake --build build/bench-board --target kelvane-board -j2 >/dev/null
  exe=build/bench-board/board/kelvane-board
fi

work=$(mktemp -d)
pg_dir=         # the cluster and its socket, once started
servers=()      # board processes running now
holder=         # the idle-connection or waiting client, while it runs
declare -A result
waits_report=   # what the waits runs printed

cleanup() {
  trap - EXIT INT TERM HUP
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  stop_boards
  if [ -n "$pg_dir" ]; then
    as_pg "$pg_bin/pg_ctl" -D "$pg_dir/cluster" -m fast -w -t 60 stop >/dev/null 2>&1 ||
      as_pg "$pg_bin/pg_ctl" -D "$pg_dir/cluster" -m immediate -w -t 60 stop >/dev/null 2>&1
    rm -rf "$pg_dir"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# --- board servers ---------------------------------------------------------------------

# start_board NAME ARGS...: starts a server on a free port with ARGS added; sets $port.
start_board() {
  local name=$1
  shift
  # The load comes from 127.0.0.1: the per-address cap must leave room for all of it. The
  # idle crowd's addresses are each a network of their own (--ipv4-prefix 32), so that the
  # per-network cap does not stop them before the total does.
  "$exe" --listen 127.0.0.1:0 --threads "$threads" \
    --rate-per-minute 1000000 --issue-per-minute 1000000 --reports-per-minute 1000000 \
    --max-connections-per-client $((idle + connections + 64)) \
    --max-connections-per-network $((idle + connections + 64)) --ipv4-prefix 32 "$@" \
    >"$work/$name.access" 2>"$work/$name.err" &
  servers+=($!)
  port=
  for _ in $(seq 300); do
    port=$(sed -n 's|.*listening on http://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$work/$name.err")
    [ -n "$port" ] && return 0
    kill -0 "${servers[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "kelvane-board ($name) did not start:" >&2
  cat "$work/$name.err" >&2
  exit 1
}

stop_boards() {
  local pid
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${servers[@]}"; do wait "$pid" 2>/dev/null || true; done
  servers=()
}

# seed PORT FILE [PROJECTS]: PROJECTS (default 100) projects of 10 members through the HTTP
# API; FILE gets their tokens.
seed() {
  echo "seeding ${3:-100} projects x 10 members..."
  python3 bench/board/seed.py "http://127.0.0.1:$1" "${3:-100}" 10 "$2"
}

# hold_waits PORTS PIDS MEMBERS SECONDS: every member of MEMBERS holds a waiting radar
# request in the background for SECONDS (no reports); returns once all are held.
hold_waits() {
  python3 bench/board/waits.py "$1" "$2" "$3" "$4" 0 >"$work/waits.out" &
  holder=$!
  for _ in $(seq 1200); do
    grep -q "^waits: " "$work/waits.out" 2>/dev/null && break
    kill -0 "$holder" 2>/dev/null || { cat "$work/waits.out" >&2; exit 1; }
    sleep 0.1
  done
  cat "$work/waits.out"
}

# measure LABEL MODE PORT...: wrk with 2 threads and $connections connections in all. With
# two ports each wrk thread drives one server with half the connections, so the figures are
# the sum of requests/s and the latency of all replies together.
measure() {
  local label=$1 mode=$2
  shift 2
  local ports="$*"
  rm -f "$work/last"
  BOARD_MODE=$mode BOARD_MEMBERS="$members" BOARD_PORTS="$ports" BOARD_RESULTS="$work/last" \
    wrk -t2 -c"$connections" -d"${duration}s" --latency -s bench/board/load.lua \
    "http://127.0.0.1:$1" | tail -n 1
  [ -s "$work/last" ] || { echo "wrk gave no figures" >&2; exit 1; }
  result[$label/$mode]=$(cat "$work/last")
  labels+=("$label")
}
labels=()

# --- PostgreSQL --------------------------------------------------------------------------

# Runs a PostgreSQL program as the cluster's owner: "nobody" when this runs as root (the
# server refuses to run as root), otherwise this user.
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    (cd / && LC_ALL=C runuser -u nobody -- "$@")
  else
    (cd / && LC_ALL=C "$@")
  fi
}

pg_sql() {
  as_pg "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$pg_dir" -p 5432 -U kelvane -d kelvane \
    "$@" >/dev/null
}

# Creates and starts the cluster and its database once; sets $pg_uri.
pg_start() {
  [ -n "$pg_dir" ] && return 0
  pg_dir=$(mktemp -d)
  [ "$(id -u)" -eq 0 ] && chown nobody: "$pg_dir"
  unset PGDATA PGHOST PGPORT PGUSER PGDATABASE PGPASSWORD
  echo "starting PostgreSQL $("$pg_bin/postgres" --version | awk '{print $3}') in $pg_dir..."
  as_pg "$pg_bin/initdb" -D "$pg_dir/cluster" -U kelvane -A trust -E UTF8 --no-locale \
    --no-sync >"$work/initdb.log" 2>&1 || { cat "$work/initdb.log" >&2; exit 1; }
  # fsync and synchronous_commit stay on: a reply means the change is on disk.
  as_pg "$pg_bin/pg_ctl" -D "$pg_dir/cluster" -l "$pg_dir/server.log" -w -t 60 start \
    -o "-c listen_addresses='' -k $pg_dir -p 5432 -c shared_buffers=128MB -c max_connections=100" \
    >/dev/null || { cat "$pg_dir/server.log" >&2; exit 1; }
  as_pg "$pg_bin/createdb" -h "$pg_dir" -p 5432 -U kelvane kelvane
  pg_uri="postgresql:///kelvane?host=$pg_dir&port=5432&user=kelvane"
  pg_seeded=
}

# Starts one more server on the database, seeding it the first time.
pg_board() {
  start_board "$1" --database "$pg_uri" --database-connections "$pg_connections"
  if [ -z "$pg_seeded" ]; then
    seed "$port" "$work/members-pg.tsv"
    pg_seeded=1
  fi
  members=$work/members-pg.tsv
}

# Before each PostgreSQL run: the dead rows of earlier reports vacuumed, statistics fresh,
# and the write-ahead log checkpointed, so that no run pays for the one before it.
pg_settle() {
  pg_sql -c "VACUUM (ANALYZE)" -c "CHECKPOINT"
}

# Before each SQLite run: the write-ahead log folded back into the database and emptied
# (the radar's activity and the reports of the run before grow it, and every read then
# looks through it), as pg_settle does for PostgreSQL. Needs the sqlite3 program; without
# it, later runs pay for earlier ones.
sqlite_settle() {
  command -v sqlite3 >/dev/null || return 0
  sqlite3 "$work/data/board.sqlite3" ".timeout 10000" "PRAGMA wal_checkpoint(TRUNCATE)" >/dev/null
}

# --- the runs ----------------------------------------------------------------------------

run_sqlite() {
  echo "== sqlite, one server"
  start_board sqlite --data "$work/data"
  members=$work/members-sqlite.tsv
  seed "$port" "$members"
  sqlite_settle
  measure "sqlite" radar "$port"
  if [ "$idle" -gt 0 ]; then
    sqlite_settle
    python3 bench/board/idle.py "$port" "$idle" $((duration + 5)) "$idle_addresses" \
      >"$work/idle.out" &
    holder=$!
    for _ in $(seq 100); do
      grep -q "connections open" "$work/idle.out" 2>/dev/null && break
      sleep 0.1
    done
    sleep 1
    echo "with $idle idle connections held open by a second client from $idle_addresses addresses:"
    measure "sqlite + $idle idle" radar "$port"
    wait "$holder"
    holder=
    cat "$work/idle.out"
  fi
  local pid=${servers[-1]} n
  n=$(wc -l <"$members")
  echo "with every one of the $n members holding a waiting radar request:"
  hold_waits "$port" "$pid" "$members" $((duration + 5))
  sqlite_settle
  measure "sqlite + $n waiting" radar "$port"
  wait "$holder"
  holder=
  tail -n +2 "$work/waits.out"
  # Reports last: they grow the write-ahead log, which slows the reads after them. Each
  # report makes the held requests of its project look again (its body is the same each
  # time, so none of them answers).
  sqlite_settle
  measure "sqlite" report "$port"
  echo "reports again, every member holding a waiting radar request:"
  hold_waits "$port" "$pid" "$members" $((duration + 5))
  sqlite_settle
  measure "sqlite + $n waiting" report "$port"
  wait "$holder"
  holder=
  tail -n +2 "$work/waits.out"
  stop_boards
}

# waits LABEL PORTS PIDS MEMBERS: waits.py with reports; its figures go to the summary.
waits() {
  local label=$1
  shift
  echo "$wait_members members each holding a waiting radar request, $wait_reports reports/s:"
  python3 bench/board/waits.py "$1" "$2" "$3" "$duration" "$wait_reports" | tee "$work/waits.out"
  waits_report+="$label:"$'\n'"$(sed 's/^/  /' "$work/waits.out")"$'\n'
}

run_sqlite_waits() {
  echo "== sqlite, one server, $wait_members members waiting"
  start_board sqlite-waits --data "$work/data-waits"
  seed "$port" "$work/members-waits.tsv" $((wait_members / 10))
  waits "sqlite, one server" "$port" "${servers[-1]}" "$work/members-waits.tsv"
  stop_boards
}

run_pg2_waits() {
  echo "== postgresql, two servers on one database, $wait_members members waiting"
  pg_start
  as_pg "$pg_bin/createdb" -h "$pg_dir" -p 5432 -U kelvane kelvane_waits
  local uri="postgresql:///kelvane_waits?host=$pg_dir&port=5432&user=kelvane"
  start_board pg2-waits-a --database "$uri" --database-connections "$pg_connections"
  local first=$port first_pid=${servers[-1]}
  start_board pg2-waits-b --database "$uri" --database-connections "$pg_connections"
  seed "$port" "$work/members-pg-waits.tsv" $((wait_members / 10))
  pg_sql -d kelvane_waits -c "VACUUM (ANALYZE)" -c "CHECKPOINT"
  waits "postgresql, two servers" "$first,$port" "$first_pid,${servers[-1]}" \
    "$work/members-pg-waits.tsv"
  stop_boards
}

run_pg() {
  echo "== postgresql, one server"
  pg_start
  pg_board pg
  pg_settle
  measure "pg" radar "$port"
  measure "pg" report "$port"
  stop_boards
}

run_pg2() {
  echo "== postgresql, two servers on one database, each with half the connections"
  pg_start
  pg_board pg2-a
  local first=$port
  pg_board pg2-b
  pg_settle
  measure "pg x2" radar "$first" "$port"
  measure "pg x2" report "$first" "$port"
  stop_boards
}

run_pg_async() {
  echo "== postgresql, one server, synchronous_commit=off (reports only)"
  pg_start
  pg_sql -c "ALTER DATABASE kelvane SET synchronous_commit = off"
  pg_board pg-async   # its connections open after the change, so they take it
  pg_settle
  measure "pg async" report "$port"
  stop_boards
  pg_sql -c "ALTER DATABASE kelvane RESET synchronous_commit"
}

echo "kelvane-board: $threads threads per server; wrk: 2 threads, $connections connections," \
  "${duration}s per run; $(nproc) cores; temp folders on" \
  "$(df --output=fstype "$work" | tail -n 1)"
echo "load before: $(uptime | sed 's/.*load average/load average/')"
for store in $stores; do
  case $store in
    sqlite) run_sqlite ;;
    pg) run_pg ;;
    pg2) run_pg2 ;;
    pg-async) run_pg_async ;;
    sqlite-waits) run_sqlite_waits ;;
    pg2-waits) run_pg2_waits ;;
  esac
done
echo "load after: $(uptime | sed 's/.*load average/load average/')"

# --- the table ---------------------------------------------------------------------------

cell() { # cell LABEL MODE FIELD: one field of a result, or "-"
  local r=${result[$1/$2]:-}
  [ -z "$r" ] && { echo "-"; return; }
  echo "$r" | cut -f "$3"
}
if [ ${#labels[@]} -gt 0 ]; then
  echo
  echo "$connections connections in all; \"pg x2\": two servers on one database, one wrk thread" \
    "with $((connections / 2)) connections on each, requests/s summed and p50/p99 over the" \
    "replies of both"
  fmt="%-20s %9s %8s %8s %9s %8s %8s  %s\n"
  # shellcheck disable=SC2059
  printf "$fmt" "" "radar/s" "p50 ms" "p99 ms" "report/s" "p50 ms" "p99 ms" "non-2xx, socket errors"
  declare -A shown
  for label in "${labels[@]}"; do
    [ -n "${shown[$label]:-}" ] && continue
    shown[$label]=1
    bad=
    for mode in radar report; do
      [ -z "${result[$label/$mode]:-}" ] && continue
      bad+="$mode $(cell "$label" $mode 4), $(cell "$label" $mode 5); "
    done
    # shellcheck disable=SC2059
    printf "$fmt" "$label" "$(cell "$label" radar 1)" "$(cell "$label" radar 2)" \
      "$(cell "$label" radar 3)" "$(cell "$label" report 1)" "$(cell "$label" report 2)" \
      "$(cell "$label" report 3)" "${bad%; }"
  done
fi
if [ -n "$waits_report" ]; then
  echo
  echo "held radar requests (goal: every teammate reached within 200 ms p99, server memory" \
    "at most 300 MB):"
  printf "%s" "$waits_report"
fi
if [ -n "$pg_dir" ]; then
  # Without the time and process id, so that the same message counts once.
  sed -E 's/^[0-9-]+ [0-9:.]+ [A-Z]+ \[[0-9]+\] //' "$pg_dir/server.log" |
    grep -E '^(ERROR|FATAL|PANIC|STATEMENT):' | sort | uniq -c | sort -rn >"$work/pg-errors" || true
  echo "PostgreSQL log: $(grep -cE '^ *[0-9]+ (ERROR|FATAL|PANIC):' "$work/pg-errors" || true)" \
    "distinct errors"
  head -n 6 "$work/pg-errors"
fi
# The server's side: time from request to reply (the access log's last field) and statuses.
for log in "$work"/*.access; do
  awk -v name="$(basename "$log" .access)" '
    { t = $7; sub(/ms$/, "", t); if (t + 0 > slowest) slowest = t + 0
      if ($5 !~ /^2/) bad[$5]++ }
    END { line = sprintf("access log %s: %d lines, slowest %.1f ms", name, NR, slowest)
          for (s in bad) line = line sprintf(", status %s x%d", s, bad[s])
          print line }' "$log"
done
