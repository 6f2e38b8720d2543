#!/usr/bin/env bash
# Builds the benchmarks in release mode (no sanitizers) and runs every one in
# bench/: the programs (bench_*, the arguments given here go to them) and the
# page benchmarks (bench/*_bench.mjs: the release client in its browser shell,
# driven with chromium through the front end's playwright-core). Installs what
# is missing first, as scripts/test.sh does, the front end's packages included.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# The page is built into the client, and the page benchmarks load
# playwright-core from ui/node_modules.
bash scripts/test-ui.sh --install-only

export CCACHE_DIR=${CCACHE_DIR:-${HOME:-/tmp}/.cache/quarvell-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARVELL_TESTS=OFF -DQUARVELL_BENCH=ON >/dev/null
# On a machine others build on too, CMAKE_BUILD_PARALLEL_LEVEL holds the jobs down.
cmake --build build/release -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

# One benchmark that fails (a step, or a run it could not measure whole) is
# reported and the others still run; the script fails at the end, naming
# them. The machine's load is said before and after each.
echo "load at the start: $(uptime)"
failed=()
run() {
  local name=$1
  shift
  echo "== $name (load: $(uptime))"
  local status=0
  "$@" || status=$?
  if [ "$status" != 0 ]; then
    echo "== $name failed (status $status)"
    failed+=("$name")
  fi
  echo "== $name ended (load: $(uptime))"
}
for b in build/release/bench/bench_*; do
  [ -f "$b" ] && [ -x "$b" ] || continue
  run "$(basename "$b")" "$b" "$@"
done
export QUARVELL_BUILD_DIR="$PWD/build/release"
for b in bench/*_bench.mjs; do
  run "$(basename "$b")" node "$b"
done
# The real window's start-up and idle memory (needs Xvfb, which the install provides).
run startup_bench.sh bash bench/startup_bench.sh build/release
# A fast typist's keys in the real window.
run window_typing_bench.sh bash bench/window_typing_bench.sh build/release
if [ "${#failed[@]}" != 0 ]; then
  echo "benchmarks that failed: ${failed[*]}"
  exit 1
fi
