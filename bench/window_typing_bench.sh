#!/usr/bin/env bash
# A fast typist in the real desktop window (GTK + WebKitGTK under Xvfb, the
# page painted on the CPU): bench/window_typing.js run through the window's
# self-check against the test double, with real keys (see the file for what
# is measured and the goals). Prints the machine's load before and after and
# one line per figure ("ok" where its goal is met); fails when a goal is not.
# The smoke run (QUARVELL_BENCH_SMOKE set and not "0", see
# bench/bench_run.h) types one round and fails only when a step does (the
# window, the sign-in, a check-in that lost its message), not on a goal.
#
#   bash bench/window_typing_bench.sh [BUILD_DIR]     (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
smoke=0
case "${QUARVELL_BENCH_SMOKE:-0}" in 0 | "") ;; *) smoke=1 ;; esac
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
if [ "$smoke" = 1 ]; then
  # A goal's line says "(goal: ...)"; any other check that failed is a step.
  if grep -E '^not ok - ' "$work/out" | grep -vq '(goal:'; then
    grep -E '^not ok - ' "$work/out" | grep -v '(goal:'
    status=1
  else
    status=0
  fi
elif [ "$status" = 0 ] && ! grep -qE '^ok - .*box' "$work/out"; then
  status=1
fi
echo "load after: $(uptime)"
exit "$status"
