#!/usr/bin/env bash
# Starts the real desktop program under Xvfb with its self-check hook: the
# page loads from the embedded assets, shows the settings it fetched through
# the native bridge, calls commands directly, and the window is saved as a
# picture (kept as a test artefact in <build>/test-artifacts/webkit-smoke).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-build/test}")
artefacts="$build/test-artifacts/webkit-smoke"
rm -rf "$artefacts"
mkdir -p "$artefacts"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
mkdir -p "$home/.config/com.quarvell.Quarvell"
printf 'default_server_url = "https://127.0.0.1:9"\n' > "$home/.config/com.quarvell.Quarvell/config.toml"

# GTK and WebKit keep allocations for the life of the process; they are
# suppressed here only, so our own leaks still fail the test.
export LSAN_OPTIONS="suppressions=$PWD/tests/e2e/lsan-gtk.supp:print_suppressions=0"
status=0
HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
  XDG_RUNTIME_DIR="$home/run" NO_COLOR=1 DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-session-bus" \
  timeout 180 xvfb-run -a -s "-screen 0 1280x900x24" \
  "$build/src/main/quarvell" --test-smoke "$artefacts" > "$artefacts/program.log" 2>&1 || status=$?

passed=0
failed=0
# check NAME COMMAND...: one line per check, counted for the closing line.
check() {
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok - $name"
  else
    failed=$((failed + 1))
    echo "not ok - $name"
  fi
}
report="$artefacts/smoke.json"
field() {
  node -e 'const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")); process.stdout.write(String(r[process.argv[2]] ?? ""))' \
    "$report" "$1"
}
contains() { [[ "$1" == *"$2"* ]]; }
is_png() { [ -s "$1" ] && [ "$(head -c 8 "$1" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ]; }

check "the program ended cleanly (status $status)" [ "$status" = 0 ]
check "the self-check wrote its report" [ -s "$report" ]
if [ -s "$report" ]; then
  check "the page shows the settings it fetched" contains "$(field shown)" "https://127.0.0.1:9"
  check "a direct command call through the bridge is answered" contains "$(field direct)" '"theme":"dark"'
  check "an unknown command gets the not-found answer" [ "$(field unknown)" = "Command no_such_command not found" ]
  check "a file-system shell call is refused" [ "$(field acl)" = "Command plugin:fs|read_file not allowed by ACL" ]
  check "the page was served from app://localhost/" [ "$(field url)" = "app://localhost/" ]
fi
check "a screenshot was kept" is_png "$artefacts/window.png"
if [ "$failed" != 0 ]; then
  echo "--- program log ($artefacts/program.log)"
  tail -n 40 "$artefacts/program.log"
fi
echo "smoke: $passed passed, $failed failed"
[ "$failed" = 0 ]
