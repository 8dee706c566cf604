#!/usr/bin/env bash
# Installs what building and running need, builds, and starts kelvane: the tray
# application, and beside it a local board server (http://127.0.0.1:$KELVANE_BOARD_PORT,
# default 8787) so that the whole product can be tried on one machine. Quitting kelvane (or
# stopping this script) stops that board server too. Without a desktop (no DISPLAY) it
# starts a virtual X server; without a session bus it starts one for the application.
set -euo pipefail
cd "$(dirname "$0")/.."

port=${KELVANE_BOARD_PORT:-8787}
if ! [[ "$port" =~ ^[0-9]{1,5}$ ]] || ((10#$port < 1 || 10#$port > 65535)); then
  echo "kelvane: KELVANE_BOARD_PORT must be a port number from 1 to 65535, not \"$port\"" >&2
  exit 1
fi
port=$((10#$port))

# Whether something accepts connections on 127.0.0.1:$1.
port_in_use() {
  timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null
}
check_port() {
  if port_in_use "$port"; then
    echo "port $port is in use; set KELVANE_BOARD_PORT" >&2
    exit 1
  fi
}

# Fail before the long build rather than after it.
[ -d board ] && check_port

bash scripts/build.sh

build=build/release
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  display=${KELVANE_DISPLAY:-:99}
  Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  export DISPLAY=$display
  for _ in $(seq 100); do
    xdpyinfo >/dev/null 2>&1 && break
    sleep 0.1
  done
  echo "kelvane: no desktop found; running on the virtual display $display" >&2
fi

board=$build/board/kelvane-board
if [ -x "$board" ]; then
  check_port
  data=${KELVANE_BOARD_DATA:-${XDG_DATA_HOME:-$HOME/.local/share}/kelvane-board}
  (umask 077 && mkdir -p "$data")  # the board keeps tokens there: for this user only
  "$board" --listen "127.0.0.1:$port" --data "$data" &
  board_pid=$!
  pids+=("$board_pid")
  for _ in $(seq 100); do
    port_in_use "$port" && break
    if ! kill -0 "$board_pid" 2>/dev/null; then
      echo "kelvane: the local board server did not start" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "kelvane: local board server on http://127.0.0.1:$port (stops when kelvane quits)" >&2
  # A first start on this machine: let kelvane use the local board server. Existing
  # settings are never touched.
  config_dir=${XDG_CONFIG_HOME:-$HOME/.config}/com.tallowmere.kelvane
  if [ ! -e "$config_dir/config.json" ]; then
    mkdir -p "$config_dir"
    (umask 077 && printf '{\n  "url": "http://127.0.0.1:%s",\n  "token": "",\n  "user": "",\n  "repo_path": "",\n  "ignore": "",\n  "float_on": false,\n  "float_w": 0.0,\n  "float_h": 0.0\n}' \
      "$port" > "$config_dir/config.json")
    echo "kelvane: new settings point at the local board server" >&2
  fi
fi

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  dbus-run-session -- "$build/src/kelvane" "$@"
else
  "$build/src/kelvane" "$@"
fi
