#!/usr/bin/env bash
# Starts the real desktop program under Xvfb with its self-check hook, against
# the service's test double: the page loads from the embedded assets, a new
# user signs in through the native bridge (the server's fingerprint is shown
# and trusted) and lands on the workspace, and the window is saved as a
# picture (kept as a test artefact in <build>/test-artifacts/webkit-smoke).
# With a scenario NAME, tests/e2e/webkit_NAME.js runs after the sign-in and
# each of its checks is one more line (artefacts in webkit-NAME). A scenario
# that types and clicks as a user does (it calls `input` or `screenCentre` of
# webkit_steps.js), or keeps pictures of the screen (`shot`), gets
# x_input.py, the X server's test extension behind a loopback port; one that
# changes the test double as it runs (`control`, faults that delay its
# answers) gets the double's control lines through it. A
# benchmark's scenario kept elsewhere is named by WEBKIT_SCENARIO_FILE, and
# more arguments of the test double (as "--files 20000" for a large
# workspace) by WEBKIT_SERVER_ARGS, the window's time limit in seconds
# (180) by WEBKIT_SECONDS, and another folder for the artefacts (copies of
# one scenario run at once) by WEBKIT_ARTEFACTS. A scenario that needs files in the test home
# before the program starts (a stand-in engine) has them made by the script
# beside it of the same name ending in .setup.sh (webkit_NAME.setup.sh),
# given the home, the double's address and its certificate.
#
#   webkit_smoke.sh [BUILD [NAME]]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-build/test}")
scenario=${2:-}
scenario_file=${WEBKIT_SCENARIO_FILE:-tests/e2e/webkit_$scenario.js}
seconds=${WEBKIT_SECONDS:-180}
artefacts=${WEBKIT_ARTEFACTS:-$build/test-artifacts/webkit-${scenario:-smoke}}
rm -rf "$artefacts"
mkdir -p "$artefacts"
home=$(mktemp -d)
server_pid=
input_pid=
cleanup() {
  for pid in $server_pid $input_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$home"
}
trap cleanup EXIT
mkdir -m 700 "$home/run"
mkdir -p "$home/.config/com.quarvell.Quarvell"

server_bin="$build/tests/fake_server/quarvell-fake-server"
# A release build made for the benchmarks only keeps the double beside them.
[ -x "$server_bin" ] || server_bin="$build/bench/fake_server/quarvell-fake-server"
controlled=()
if [ -n "$scenario" ] && grep -qE '\bcontrol\(' "$scenario_file"; then
  # Held open here for reading and writing, so the double never sees its input end.
  mkfifo "$home/control"
  exec 3<>"$home/control"
  controlled=(--control-stdin)
  export QUARVELL_CONTROL="$home/control" QUARVELL_CONTROL_REPLIES="$home/server.json"
fi
read -r -a server_args <<< "${WEBKIT_SERVER_ARGS:-}"
"$server_bin" --port 0 --seed-demo "${controlled[@]}" "${server_args[@]}" < "${QUARVELL_CONTROL:-/dev/null}" > "$home/server.json" 2> "$artefacts/server.log" &
server_pid=$!
for _ in $(seq 200); do
  [ -s "$home/server.json" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
ready=$(head -n 1 "$home/server.json")
if [ -z "$ready" ]; then
  echo "not ok - the test double did not start"; cat "$artefacts/server.log"; exit 1
fi
field() { node -e 'process.stdout.write(String(JSON.parse(process.argv[1])[process.argv[2]] ?? ""))' "$ready" "$1"; }
base_url=$(field base_url)
input=
if [ -n "$scenario" ] && grep -qE '\b(input|screenCentre|shot|control)\(' "$scenario_file"; then
  python3 tests/e2e/x_input.py "$home/input-port" "$home/display" $((seconds + 20)) "$artefacts" 2> "$artefacts/input.log" &
  input_pid=$!
  for _ in $(seq 100); do
    [ -s "$home/input-port" ] && break
    sleep 0.1
  done
  [ -s "$home/input-port" ] || { echo "not ok - the input helper did not start"; cat "$artefacts/input.log"; exit 1; }
  input="http://127.0.0.1:$(cat "$home/input-port")"
fi
printf 'default_server_url = "%s"\n' "$base_url" > "$home/.config/com.quarvell.Quarvell/config.toml"
# As the try-out does: the update check asks the double, which has no release.
field certificate_pem > "$home/vendor-ca.pem"
setup=${scenario_file%.js}.setup.sh
if [ -n "$scenario" ] && [ -f "$setup" ]; then
  bash "$setup" "$home" "$base_url" "$home/vendor-ca.pem" > "$artefacts/setup.log" 2>&1 \
    || { echo "not ok - the scenario's set-up failed"; cat "$artefacts/setup.log"; exit 1; }
fi
{
  printf 'const config = %s;\n' "$(node -e 'const r = JSON.parse(process.argv[1]); process.stdout.write(JSON.stringify({user: r.user, password: r.password, home: process.argv[2], input: process.argv[3]}))' "$ready" "$home" "$input")"
  if [ -n "$scenario" ]; then cat tests/e2e/enter_again.js tests/e2e/webkit_steps.js "$scenario_file"; fi
  cat tests/e2e/webkit_signin.js
} > "$artefacts/check.js"

# GTK and WebKit keep allocations for the life of the process; they are
# suppressed here only, so our own leaks still fail the test.
export LSAN_OPTIONS="suppressions=$PWD/tests/e2e/lsan-gtk.supp:print_suppressions=0"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}suppressions=$PWD/tests/e2e/ubsan-webkit.supp"
status=0
HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
  XDG_RUNTIME_DIR="$home/run" NO_COLOR=1 DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-session-bus" \
  QUARVELL_TEST_VENDOR_URL="$base_url" QUARVELL_TEST_VENDOR_CA="$home/vendor-ca.pem" \
  timeout "$seconds" xvfb-run -a -s "-screen 0 1280x900x24" \
  bash -c 'printf "%s\n%s\n" "$DISPLAY" "${XAUTHORITY:-}" > "$0"; exec "$@"' "$home/display" \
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
reported() {
  node -e 'const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")); const v = r[process.argv[2]]; process.stdout.write(v === undefined ? "" : typeof v === "string" ? v : JSON.stringify(v))' \
    "$report" "$1"
}
is_png() { [ -s "$1" ] && [ "$(head -c 8 "$1" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ]; }

check "the program ended cleanly (status $status)" [ "$status" = 0 ]
check "the self-check wrote its report" [ -s "$report" ]
if [ -s "$report" ]; then
  check "the scenario ran to its end $(reported error)" [ -z "$(reported error)" ]
  check "the page was served from app://localhost/" [ "$(reported url)" = "app://localhost/" ]
  check "the sign-in screen offered the default server" [ "$(reported host):$(reported port)" = "127.0.0.1:$(field port)" ]
  check "the trust dialog showed the server's fingerprint" [ "$(reported fingerprint)" = "$(field fingerprint)" ]
  check "the user landed on the workspace" [ "$(reported path)" = "/workspace" ]
  check "the account is signed in and active" [ "$(reported accounts)" = "[\"$(field user):true:true\"]" ]
  check "an unknown command gets the not-found answer" [ "$(reported unknown)" = "Command no_such_command not found" ]
  check "the update check asks the vendor host it was given $(reported update)" [ "$(reported update)" = "no update" ]
  check "a file-system shell call is refused" [ "$(reported acl)" = "Command plugin:fs|read_file not allowed by ACL" ]
  if [ -n "$scenario" ]; then
    check "the scenario $scenario gave its checks" [ -n "$(reported scenario)" ]
    # One line per check of the scenario: its result, a tab, its name.
    while IFS=$'\t' read -r held name; do
      check "$name" [ "$held" = true ]
    done < <(node -e 'const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")); for (const [name, held] of Object.entries(r.scenario ?? {})) console.log(`${held}\t${name}`)' "$report")
    if [ "$scenario" = folder_chooser ]; then
      # GTK's own warnings while the paths were typed, said rather than checked:
      # how many depends on the other tmp.* folders in /tmp (see the scenario).
      echo "# Gtk-CRITICAL lines while paths were typed into the chooser: $(grep -c 'Gtk-CRITICAL' "$artefacts/program.log" || true)"
    fi
  fi
fi
# The window holds a press until the page has the keys typed before it, and
# a key until the page has the presses made before it; its bound on that wait
# is a safety net, never the way input goes (it says so in the log).
check "no input went for want of the page's word on what it had" \
  bash -c '! grep -q "the page did not say it had" "$0"' "$artefacts/program.log"
check "a screenshot was kept" is_png "$artefacts/window.png"
if [ "$failed" != 0 ]; then
  echo "--- program log ($artefacts/program.log)"
  tail -n 40 "$artefacts/program.log"
  [ -s "$report" ] && cat "$report"
fi
echo "smoke: $passed passed, $failed failed"
[ "$failed" = 0 ]
