#!/usr/bin/env bash
# The end-to-end tests: the browser-shell scenarios with chromium, then the
# WebKitGTK smoke test under xvfb-run. Takes the build folder (default
# build/test) as its argument.
set -euo pipefail
cd "$(dirname "$0")/../.."
export QUARVELL_BUILD_DIR=$(realpath "${1:-build/test}")
# The browser shell leaks nothing; only the GTK smoke test needs suppressions.
node --test --test-concurrency=1 tests/e2e/shell.test.mjs tests/e2e/signin.test.mjs tests/e2e/workspace.test.mjs tests/e2e/history.test.mjs
bash tests/e2e/webkit_smoke.sh "$QUARVELL_BUILD_DIR"
