#!/usr/bin/env bash
# Load benchmark of kelvane-board with wrk on loopback: 1,000 members in 100 projects, radar
# and report requests, then radar again while a second client holds 1,000 idle connections
# open (IDLE_CONNECTIONS; 0 skips that run). Not run in CI.
#   bash bench/board/run.sh [DURATION_SECONDS] [CONNECTIONS]
# Builds a release kelvane-board in build/bench-board unless KELVANE_BOARD points at one.
set -euo pipefail
cd "$(dirname "$0")/../.."
duration=${1:-15}
connections=${2:-32}
threads=${BOARD_THREADS:-2}
idle=${IDLE_CONNECTIONS:-1000}

exe=${KELVANE_BOARD:-}
if [ -z "$exe" ]; then
  cmake -S . -B build/bench-board -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVANE_GUI=OFF \
    -DKELVANE_TESTS=OFF >/dev/null
  cmake --build build/bench-board --target kelvane-board -j2 >/dev/null
  exe=build/bench-board/board/kelvane-board
fi

work=$(mktemp -d)
port=$((20000 + RANDOM % 20000))
# Every client here is 127.0.0.1: the per-address cap must leave room for the idle ones.
"$exe" --listen 127.0.0.1:$port --data "$work/data" --threads "$threads" \
  --rate-per-minute 1000000 --issue-per-minute 1000000 \
  --max-connections-per-client $((idle + connections + 64)) \
  >"$work/access.log" 2>"$work/server.err" &
server=$!
holder=
trap 'kill $holder $server 2>/dev/null; wait $holder $server 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 50); do
  grep -q listening "$work/server.err" && break
  sleep 0.1
done

echo "seeding 100 projects x 10 members..."
python3 bench/board/seed.py "http://127.0.0.1:$port" 100 10 "$work/members.tsv"
echo "members: $(wc -l <"$work/members.tsv"), server threads: $threads, wrk: 2 threads," \
  "$connections connections, ${duration}s each, on $(nproc) cores"

load() {
  BOARD_MODE=$1 BOARD_MEMBERS="$work/members.tsv" \
    wrk -t2 -c"$connections" -d"${duration}s" --latency -s bench/board/load.lua \
    "http://127.0.0.1:$port" | tail -n 1
}

load radar
if [ "$idle" -gt 0 ]; then
  python3 bench/board/idle.py "$port" "$idle" $((duration + 5)) >"$work/idle.out" &
  holder=$!
  for _ in $(seq 100); do
    grep -q "connections open" "$work/idle.out" 2>/dev/null && break
    sleep 0.1
  done
  sleep 1
  echo "with $idle idle connections held open by a second client:"
  load radar
  wait $holder
  holder=
  cat "$work/idle.out"
fi
# Reports last: they grow the write-ahead log, which slows the reads after them.
load report
echo "access log lines: $(wc -l <"$work/access.log")"
