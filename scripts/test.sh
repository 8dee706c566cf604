#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer, UndefinedBehaviorSanitizer
# and warnings as errors, and runs every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
# Compiler cache entries keyed by paths inside the tree, so that every clone shares them.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
bash scripts/setup.sh test
build=${KELVANE_TEST_BUILD:-build/ci}
# The "ci" preset (CMakePresets.json): sanitizers, warnings as errors, the shell's test
# hooks, and the benchmarks built (never run) so that none falls behind the code. Also
# applied to a build folder made before.
cmake --preset ci -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 600
