#!/usr/bin/env bash
# A fast typist in the real desktop window (GTK + WebKitGTK under Xvfb, the
# page painted on the CPU): bench/window_typing.js run through the window's
# self-check against the test double, with real keys (see the file for what
# is measured and the goals). Prints the machine's load before and after and
# one line per figure ("ok" where its goal is met); fails when a goal is not.
#
#   bash bench/window_typing_bench.sh [BUILD_DIR]     (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
echo "load before: $(uptime)"
status=0
WEBKIT_SCENARIO_FILE=bench/window_typing.js bash tests/e2e/webkit_smoke.sh "$build" window_typing | grep -E '^(not )?ok - .*box|^smoke:' || status=$?
echo "load after: $(uptime)"
exit "$status"
