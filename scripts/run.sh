#!/usr/bin/env bash
# Installs what building and running need, builds, and starts kelvane: the tray
# application, and beside it a local board server (http://127.0.0.1:$KELVANE_BOARD_PORT,
# default 8787) so that the whole product can be tried on one machine.
#
#   bash scripts/run.sh [ARG...]                  kelvane with your own settings
#   bash scripts/run.sh --teammate NAME [ARG...]  one more kelvane, as a teammate on this
#                                                 machine: its own home folder
#                                                 ($build/teammates/NAME) and session bus
#
# The local board server is shared: a run.sh that finds a kelvane board server answering
# on the port uses it, and the one a run.sh started keeps running until the last kelvane
# started by run.sh has quit (each run.sh registers itself in $build/run/board-PORT; one
# that was killed is recognised as gone). Something else on the port stops run.sh. Started
# again while its kelvane runs, run.sh brings that kelvane's Settings window forward and
# starts the board server again if it had stopped.
#
# Without a desktop (no DISPLAY) it starts a virtual X server; without a session bus it
# starts one for the application. KELVANE_RUN_BUILD names a build folder that already holds
# the programs (src/kelvane, board/kelvane-board): then nothing is installed or built.
set -euo pipefail
cd "$(dirname "$0")/.."

teammate=""
if [ "${1:-}" = "--teammate" ]; then
  teammate=${2:-}
  if ! [[ "$teammate" =~ ^[A-Za-z0-9][A-Za-z0-9._-]{0,31}$ ]]; then
    echo "kelvane: --teammate takes a name of up to 32 letters, digits, '.', '_' and '-', not \"$teammate\"" >&2
    exit 2
  fi
  shift 2
fi

port=${KELVANE_BOARD_PORT:-8787}
if ! [[ "$port" =~ ^[0-9]{1,5}$ ]] || ((10#$port < 1 || 10#$port > 65535)); then
  echo "kelvane: KELVANE_BOARD_PORT must be a port number from 1 to 65535, not \"$port\"" >&2
  exit 1
fi
port=$((10#$port))
url=http://127.0.0.1:$port

# Whether something accepts connections on 127.0.0.1:$1.
port_in_use() {
  timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null
}
# Whether a kelvane board server answers GET /health on 127.0.0.1:$1.
board_answers() {
  local reply
  reply=$(timeout 3 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
    printf "GET /health HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n" "$1" >&3
    head -c 4096 <&3' _ "$1" 2>/dev/null) || true
  [[ "$reply" == "HTTP/1."[01]" 200 "* && "$reply" == *'"service":"kelvane-board"'* ]]
}
refuse_port() {
  echo "kelvane: port $port is in use by something that is not a kelvane board server; stop it or set KELVANE_BOARD_PORT" >&2
  exit 1
}

# Fail before the long build rather than after it.
if [ -d board ] && ! board_answers "$port" && port_in_use "$port"; then refuse_port; fi

if [ -n "${KELVANE_RUN_BUILD:-}" ]; then
  build=$KELVANE_RUN_BUILD
else
  bash scripts/build.sh
  build=build/release
fi
build=$(cd "$build" && pwd)
if [ ! -x "$build/src/kelvane" ]; then
  echo "kelvane: no kelvane in $build/src" >&2
  exit 1
fi
cli=$build/src/cli/kelvane-cli
if [ ! -x "$cli" ]; then
  echo "kelvane: no kelvane-cli in $build/src/cli" >&2
  exit 1
fi

# A process as "PID START" (START: when it started, in clock ticks since boot), so that a
# process id the system has given to another process since is not taken for it.
started_at() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  # shellcheck disable=SC2086  # the fields after the command name, split on spaces
  set -- $stat
  [ "$1" = Z ] || echo "${20}"
}
alive() {
  [ -n "${1:-}" ] && [ -n "${2:-}" ] && [ "$(started_at "$1")" = "$2" ]
}
me="$$ $(started_at $$)"

pids=()
app=""
run_dir=""
registered=""
cleanup() {
  if [ -n "$app" ]; then kill -TERM -- "-$app" 2>/dev/null || true; fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "$registered" ] && release_board
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  display=${KELVANE_DISPLAY:-:99}
  if ! DISPLAY=$display xdpyinfo >/dev/null 2>&1; then
    Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do
      DISPLAY=$display xdpyinfo >/dev/null 2>&1 && break
      sleep 0.1
    done
  fi
  export DISPLAY=$display
  echo "kelvane: no desktop found; running on the virtual display $display" >&2
fi

# --- the local board server, shared by every run.sh on this port -----------------------
# $run_dir/users/PID: one file per run.sh using the board ("PID START");
# $run_dir/board: the board server a run.sh started ("PID START"); lock: taken while either
# changes.
board=$build/board/kelvane-board
data=${KELVANE_BOARD_DATA:-${XDG_DATA_HOME:-$HOME/.local/share}/kelvane-board}

# Drops the entries of run.sh processes that have gone without a word (killed).
forget_gone_users() {
  local entry pid start
  for entry in "$run_dir"/users/*; do
    [ -e "$entry" ] || continue
    read -r pid start <"$entry" || true
    alive "$pid" "$start" || rm -f "$entry"
  done
}
# The board server a run.sh started, when it still runs: sets board_pid and board_start.
recorded_board() {
  board_pid="" board_start=""
  [ -f "$run_dir/board" ] && read -r board_pid board_start <"$run_dir/board" &&
    alive "$board_pid" "$board_start"
}

start_board() {
  (umask 077 && mkdir -p "$data") # the board keeps tokens there: for this user only
  # A session of its own: Ctrl+C in this terminal is for this run.sh, not for a board
  # server other kelvanes may be using. Its log goes to a file, as it may outlive us.
  setsid "$board" --listen "127.0.0.1:$port" --data "$data" >"$run_dir/board.log" 2>&1 9>&- &
  local pid=$!
  disown "$pid" # not this shell's job: watched by its process id like any other
  for _ in $(seq 100); do
    if board_answers "$port"; then
      echo "$pid $(started_at "$pid")" >"$run_dir/board"
      echo "kelvane: local board server on $url (log: $run_dir/board.log); it stops when the last kelvane started by run.sh quits" >&2
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  echo "kelvane: the local board server did not start:" >&2
  tail -n 5 "$run_dir/board.log" >&2 || true
  return 1
}

# Run under the lock: the board server this run.sh uses, started when none answers.
use_board() {
  forget_gone_users
  echo "$me" >"$run_dir/users/$$"
  registered=1
  if board_answers "$port"; then
    if recorded_board; then
      echo "kelvane: using the local board server on $url that run.sh started" >&2
    else
      rm -f "$run_dir/board"
      echo "kelvane: using the kelvane board server already on $url (not started by run.sh: it is left running)" >&2
    fi
  elif port_in_use "$port"; then
    refuse_port
  else
    start_board
  fi
}

# Run at the end: the board server stops with the last run.sh that uses it.
release_board() {
  registered=""
  flock 9
  rm -f "$run_dir/users/$$"
  forget_gone_users
  if ! compgen -G "$run_dir/users/*" >/dev/null && recorded_board; then
    rm -f "$run_dir/board"
    kill -TERM "$board_pid" 2>/dev/null || true
    for _ in $(seq 100); do
      alive "$board_pid" "$board_start" || break
      sleep 0.1
    done
    echo "kelvane: the last kelvane started by run.sh has quit: local board server stopped" >&2
  fi
  flock -u 9
}

# Says so when the board server a run.sh started stops while kelvane still uses it.
watch_board() {
  while :; do
    if recorded_board; then
      while alive "$board_pid" "$board_start"; do sleep 1; done
      if [ -f "$run_dir/board" ]; then
        echo "kelvane: the local board server on $url stopped (log: $run_dir/board.log); start it again with: bash scripts/run.sh" >&2
      fi
    fi
    sleep 2
  done
}

if [ -x "$board" ]; then
  run_dir=$build/run/board-$port
  mkdir -p "$run_dir/users"
  exec 9>"$run_dir/lock"
  flock 9
  use_board
  flock -u 9
  watch_board 9>&- &
  pids+=($!)
fi

# --- kelvane ---------------------------------------------------------------------------
bus_file=""
if [ -n "$teammate" ]; then
  # A home folder of its own holds the teammate's settings; a session bus of its own lets
  # a second kelvane run beside yours (one kelvane per session bus). The teammate's bus is
  # used again while the run.sh that made it runs, so that starting the same teammate again
  # brings its Settings window forward instead of starting another one.
  home=$build/teammates/$teammate
  (umask 077 && mkdir -p "$home")
  export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share \
    XDG_CACHE_HOME=$home/.cache XDG_STATE_HOME=$home/.local/state
  bus_file=$home/.run-bus
  unset DBUS_SESSION_BUS_ADDRESS
  if [ -f "$bus_file" ] && read -r bus_pid bus_start bus_address <"$bus_file" &&
    alive "$bus_pid" "$bus_start"; then
    export DBUS_SESSION_BUS_ADDRESS=$bus_address
  fi
  echo "kelvane: teammate $teammate, home folder $home" >&2
fi

# A first start (no settings file yet): kelvane uses the local board server. Existing
# settings are never touched. A teammate's kelvane shows the floating sign: its tray icon
# is on its own session bus, which the desktop's panel does not watch. The settings file
# is where kelvane looks for it: $XDG_CONFIG_HOME when that is absolute, else ~/.config.
config_home=$HOME/.config
[[ "${XDG_CONFIG_HOME:-}" == /* ]] && config_home=$XDG_CONFIG_HOME
if [ -n "$run_dir" ] && [ ! -e "$config_home/com.tallowmere.kelvane/config.json" ]; then
  float=()
  [ -n "$teammate" ] && float=(--float-on)
  "$cli" set-board "$url" "${float[@]}" | sed 's/^/kelvane: /' >&2
fi

# A kelvane already running on this session bus takes the start over (it shows its
# Settings window); run.sh then keeps the board server up until that kelvane quits.
running=""
if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  running=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:com.tallowmere.kelvane 2>/dev/null |
    awk '/uint32/ { print $2 }') || true
fi

kelvane=$build/src/kelvane
if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  launch=("$kelvane" "$@")
elif [ -n "$bus_file" ]; then
  # Notes the new bus for the next start of this teammate, then becomes kelvane.
  launch=(dbus-run-session -- bash -c 'printf "%s %s\n" "$1" "$DBUS_SESSION_BUS_ADDRESS" >"$2"; shift 2; exec "$@"'
    _ "$me" "$bus_file" "$kelvane" "$@")
else
  launch=(dbus-run-session -- "$kelvane" "$@")
fi
# A process group of its own, ended as a whole when run.sh is stopped.
setsid "${launch[@]}" 9>&- &
app=$!
status=0
wait "$app" || status=$?
if [ -n "$running" ]; then
  echo "kelvane: kelvane is already running (process $running); the local board server stays up until it quits" >&2
  tail --pid="$running" -f /dev/null 9>&- &
  pids+=($!)
  wait "$!" || true
fi
app=""
exit "$status"
