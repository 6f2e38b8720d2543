#!/usr/bin/env bash
# A fast typist in the real desktop window (GTK + WebKitGTK under Xvfb, the
# page painted on the CPU): bench/window_typing.js run through the window's
# self-check against the test double, with real keys (see the file for what
# is measured and the goals). Prints the machine's load before and after and
# one line per figure ("ok" where its goal is met); fails when a goal is not.
# The smoke run (QUARVELL_BENCH_SMOKE set and not "0", see
# bench/bench_run.h) types one round and fails only when a step does (the
# window, the sign-in, a check-in that lost its message), not on a goal.
# Either fails when a box's figures were not all measured: a line missing,
# or one that is not a number.
#
#   bash bench/window_typing_bench.sh [BUILD_DIR]     (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_run.sh
build=${1:-build/release}
smoke=$bench_smoke
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
scenario=bench/window_typing.js
if [ "$smoke" = 1 ]; then
  scenario="$work/window_typing.js"
  sed 's/^const ROUNDS = 5 .*/const ROUNDS = 1/' bench/window_typing.js >"$scenario"
fi
echo "load before: $(uptime)"
status=0
WEBKIT_SCENARIO_FILE=$scenario bash tests/e2e/webkit_smoke.sh "$build" window_typing >"$work/out" || status=$?
grep -E '^(not )?ok - .*box|^smoke:' "$work/out" || true
echo "load after: $(uptime)"
# Each box's figures (a check of its own), every one a number.
for box in message search dialog; do
  grep -qE "^(not )?ok - $box box, " "$work/out" || bench_fail "the $box box's figures were not measured"
done
if grep -E '^(not )?ok - .*box' "$work/out" | grep -qE 'NaN|Infinity|undefined'; then
  bench_fail "a figure was not measured (not a number above)"
fi
if [ "$smoke" = 1 ] && [ "$status" != 0 ]; then
  # A goal's line says "(goal: ...)"; any other check that failed is a
  # step, and a run that failed without a failed check failed a step too.
  steps=$(grep -E '^not ok - ' "$work/out" | grep -v '(goal:' || true)
  if [ -n "$steps" ] || ! grep -qE '^not ok - ' "$work/out"; then
    echo "$steps"
    tail -n 40 "$work/out"
    exit 1
  fi
  status=0
fi
exit "$status"
