#!/usr/bin/env bash
# Renders the application icon kelvane.svg into the PNG sizes of the hicolor icon theme
# (16x16.png ... 512x512.png beside it). Run it after editing kelvane.svg and commit the
# results. Needs rsvg-convert (Debian package librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 24 32 48 64 128 256 512; do
  rsvg-convert --width "$size" --height "$size" --output "${size}x${size}.png" kelvane.svg
done
