#!/usr/bin/env bash
# Builds the Debian packages kelvane (tray application and kelvane-cli) and kelvane-board
# (board server and its systemd service) from one configured build, into dist/.
#
# usage: scripts/package.sh [--out DIR] [--build-dir DIR]
#   --out        where the .deb files go (default: dist/)
#   --build-dir  work folder: a copy of the tree in DIR/source, the build in DIR/build
#                (default: build/package); release.sh may share it, each then rebuilds
#                only what its settings change
#
# The packaged application leaves updates to the package manager (KELVANE_UPDATER=
# package-manager): "Check for updates..." downloads nothing. Install with
#   sudo apt install ./dist/kelvane_*.deb ./dist/kelvane-board_*.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/dist
work=$root/build/package
while (($#)); do
  case "$1" in
    --out) out=${2:?--out needs a folder}; shift 2 ;;
    --build-dir) work=${2:?--build-dir needs a folder}; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "package.sh: unknown argument $1 (try --help)" >&2; exit 2 ;;
  esac
done
for tool in cmake ninja cpack dpkg-deb dpkg-shlibdeps git; do
  command -v "$tool" >/dev/null || { echo "package.sh: $tool is missing (bash scripts/setup.sh)" >&2; exit 1; }
done

mkdir -p "$work"
work=$(cd "$work" && pwd)
bash "$root/scripts/copy_tree.sh" "$work/source"
cmake -S "$work/source" -B "$work/build" --preset hardened \
  -DCMAKE_INSTALL_PREFIX=/usr -DKELVANE_UPDATER=package-manager \
  -DKELVANE_UPDATER_ENDPOINT= -DKELVANE_UPDATER_PUBKEY=
cmake --build "$work/build" -j"$(nproc)"

rm -rf "$work/cpack"
(cd "$work/build" && cpack -G DEB -B "$work/cpack")
mkdir -p "$out"
for deb in "$work"/cpack/*.deb; do
  cp "$deb" "$out/"
  echo "package.sh: $out/$(basename "$deb")"
done
