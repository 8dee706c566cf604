#!/usr/bin/env bash
# Installs what building needs and builds the release binaries into build/release.
set -euo pipefail
cd "$(dirname "$0")/.."
# Compiler cache entries keyed by paths inside the tree, so that every clone shares them.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
bash scripts/setup.sh run
if [ ! -f build/release/CMakeCache.txt ]; then
  cmake --preset release
fi
cmake --build build/release -j"$(nproc)"
