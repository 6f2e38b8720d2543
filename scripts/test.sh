#!/usr/bin/env bash
# Installs what is missing, builds everything with ASan + UBSan and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/test-ui.sh

jobs=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-${HOME:-/tmp}/.cache/quarvell-ccache}
# Paths relative to the checkout, so a clone in another folder hits the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# A warning fails the test build; release builds (scripts/run.sh, a user's own) only report it.
# The benchmarks are compiled and linked here too, and CTest runs each one's smoke run (tiny
# sizes, seconds, no figure judged; label bench-smoke), so one that no longer builds or no
# longer runs fails CI; their figures come from scripts/bench.sh in a release build of its own.
# They share this build's libraries and its compiler cache, which is cheaper than a second
# configuration.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARVELL_SANITIZE=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DQUARVELL_BENCH=ON >/dev/null
cmake --build build/test -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir build/test --output-on-failure -j "$jobs"
