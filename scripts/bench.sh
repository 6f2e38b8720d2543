#!/usr/bin/env bash
# Builds the benchmarks in release mode (no sanitizers) and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARVELL_TESTS=OFF -DQUARVELL_BENCH=ON >/dev/null
cmake --build build/release -j "$(nproc)"
for b in build/release/bench/bench_*; do "$b" "$@"; done
# The real window's start-up and idle memory (needs Xvfb, which the install provides).
bash bench/startup_bench.sh build/release
