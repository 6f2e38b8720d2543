#!/usr/bin/env bash
# Every benchmark made to miss one of its runs fails: each one's smoke run
# with QUARVELL_BENCH_MISS=1 (the first run given to any of its figures is
# taken as not measured, see bench/bench_run.h) must end with status 1 and
# say so on stderr, never print its figures and end with 0. Shows that the
# benchmark's figures go through the runner's check.
#
#   bash bench/made_to_miss.sh [BUILD_DIR [NAME...]]   (default build/test; every benchmark)
#
# NAME is a program (bench_ignore), a page benchmark (line_diff_bench.mjs)
# or startup_bench.sh. The real window's typing benchmark computes its
# figures in the window's page, which the runner does not reach: it is not
# among them (window_typing_bench.sh checks each of its figures itself).
set -uo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/test}")
shift || true
names=("$@")
if [ "${#names[@]}" = 0 ]; then
  for b in "$build"/bench/bench_*; do
    [ -f "$b" ] && [ -x "$b" ] && [ "$(basename "$b")" != bench_run_test ] && names+=("$(basename "$b")")
  done
  for b in bench/*_bench.mjs; do names+=("$(basename "$b")"); done
  names+=(startup_bench.sh)
fi
export QUARVELL_BENCH_SMOKE=1 QUARVELL_BENCH_MISS=1 QUARVELL_BUILD_DIR="$build"
failures=0
for name in "${names[@]}"; do
  case "$name" in
    *.mjs) command=(node "bench/$name") ;;
    *.sh) command=(bash "bench/$name" "$build") ;;
    *) command=("$build/bench/$name") ;;
  esac
  err=$(mktemp)
  "${command[@]}" >/dev/null 2>"$err"
  status=$?
  if [ "$status" = 1 ] && grep -q 'not measured: made to miss by QUARVELL_BENCH_MISS' "$err"; then
    echo "ok - $name fails: $(grep -m1 'made to miss' "$err")"
  else
    failures=$((failures + 1))
    echo "not ok - $name ended with status $status:"
    tail -n 5 "$err" | sed 's/^/    /'
  fi
  rm -f "$err"
done
[ "$failures" = 0 ]
