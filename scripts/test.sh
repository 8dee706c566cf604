#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer, UndefinedBehaviorSanitizer
# and warnings as errors, and runs every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
# Compiler cache entries keyed by paths inside the tree, so that every clone shares them.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
bash scripts/setup.sh test
build=${KELVANE_TEST_BUILD:-build/ci}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DKELVANE_SANITIZE=ON -DKELVANE_WERROR=ON -DKELVANE_TESTS=ON
fi
# The shell's end-to-end tests need the test hooks, also in a build folder made before.
cmake "$build" -DKELVANE_TEST_HOOKS=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 600
