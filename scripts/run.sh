#!/usr/bin/env bash
# Installs what is needed, builds, and starts kelvane.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
exec build/release/src/kelvane "$@"
