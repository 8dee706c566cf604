#!/usr/bin/env bash
# Installs what is needed, builds, and starts kelvane: the tray application, and beside it
# a local board server (http://127.0.0.1:$KELVANE_BOARD_PORT, default 8787) so that the
# whole product can be tried on one machine. Without a desktop (no DISPLAY) it starts a
# virtual X server; without a session bus it starts one for the application.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh

build=build/release
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT INT TERM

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
  port=${KELVANE_BOARD_PORT:-8787}
  data=${KELVANE_BOARD_DATA:-${XDG_DATA_HOME:-$HOME/.local/share}/kelvane-board}
  mkdir -p "$data"
  "$board" --listen "127.0.0.1:$port" --data "$data" &
  pids+=($!)
  echo "kelvane: local board server on http://127.0.0.1:$port" >&2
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
