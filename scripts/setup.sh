#!/usr/bin/env bash
# Installs the Debian packages (and npm packages) the project needs. Safe to run again;
# fails loudly when something is missing.
#
#   bash scripts/setup.sh run    what building and running kelvane and kelvane-board need
#   bash scripts/setup.sh test   that, plus formatters, linters, test tools, the browser and
#                                the npm packages of the browser tests (the default)
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-test}
case "$mode" in
  run | test) ;;
  *)
    echo "usage: scripts/setup.sh [run|test]" >&2
    exit 2
    ;;
esac

packages=(
  # toolchain (python3 generates the tray images at build time)
  build-essential cmake ninja-build pkg-config git python3
  # core libraries
  nlohmann-json3-dev libcurl4-openssl-dev ca-certificates libsodium-dev libarchive-dev
  # board server
  libboost1.81-dev libsqlite3-dev libssl-dev libpq-dev
  # desktop shell
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # scripts/run.sh without a desktop or a session bus: a virtual display and a bus
  xvfb x11-utils dbus
)
if [ "$mode" = test ]; then
  packages+=(
    # build cache, formatter and linter
    ccache clang-format clang-tidy
    # unit tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev
    # signing, test servers, headless desktop and browser tests
    minisign openssl xauth xdotool dbus-x11 xcompmgr imagemagick chromium pkexec wrk
    # the board's tests start their own PostgreSQL server
    postgresql-15
    # the pages show emoji (screenshots in the page and shell tests)
    fonts-noto-color-emoji
    # desktop shell end-to-end tests (private session bus, tray watcher)
    python3-dbus python3-gi
    # Debian packages and their checks (tests/packaging)
    lintian desktop-file-utils systemd
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || {
    echo "setup: package $p is not installed" >&2
    exit 1
  }
done

[ "$mode" = test ] || exit 0

# Node.js and npm come with the machine image (Debian's own nodejs conflicts with it).
command -v node >/dev/null && command -v npm >/dev/null || {
  echo "setup: node and npm are required for the browser tests" >&2
  exit 1
}

# Browser driver for the page tests (uses Debian's chromium, never downloads a browser).
if [ -f tests/pages/package.json ] && [ ! -d tests/pages/node_modules/playwright-core ]; then
  (cd tests/pages && npm ci --no-audit --no-fund 2>/dev/null || npm install --no-audit --no-fund)
fi
if [ -f tests/board/web/package.json ] && [ ! -d tests/board/web/node_modules/playwright-core ]; then
  (cd tests/board/web && npm ci --no-audit --no-fund 2>/dev/null || npm install --no-audit --no-fund)
fi
