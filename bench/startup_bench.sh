#!/usr/bin/env bash
# Start-up of the real desktop program under Xvfb: from the process start to
# the moment the page marks its first screen usable ("quarvell-usable", set
# when the sign-in form or the restored session shows), nine starts; then the
# resident memory of the program (and of its web process) idle after a
# sign-in through the native bridge, five starts (each with a home of its
# own), read while the program runs, which the benchmark then ends. Goals:
# median ≤ 1.0 s to usable, the program's RSS idle after sign-in ≤ 120 MB.
# Every start must be measured whole: one that does not reach its usable
# screen, fails, or ends before its memory is read fails the benchmark
# (bench/bench_run.sh), and no figure is printed without it.
#
#   bash bench/startup_bench.sh [BUILD_DIR]     (default build/release)
#
# The smoke run (QUARVELL_BENCH_SMOKE set and not "0", see bench/bench_run.h):
# one start of each, the idle memory read after a short wait.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_run.sh
build=$(realpath "${1:-build/release}")
client="$build/src/main/quarvell"
server=
for candidate in "$build/tests/fake_server/quarvell-fake-server" "$build/bench/fake_server/quarvell-fake-server"; do
  [ -x "$candidate" ] && server=$candidate && break
done
if [ ! -x "$client" ] || [ -z "$server" ]; then
  bench_fail "build the release client and the test double first (scripts/bench.sh does)"
fi
runs=${STARTUP_RUNS:-$([ "$bench_smoke" = 1 ] && echo 1 || echo 9)}
idle_runs=${STARTUP_IDLE_RUNS:-$([ "$bench_smoke" = 1 ] && echo 1 || echo 5)}
settle_s=$([ "$bench_smoke" = 1 ] && echo 1 || echo 5)
work=$(mktemp -d)
xvfb_pid=
server_pid=
client_pid=
cleanup() {
  for pid in $client_pid $server_pid $xvfb_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# A signal ends the script through its exit, so that the cleanup runs.
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# One display for every start, so that its own start-up is not counted.
display=:$((90 + RANDOM % 400))
Xvfb "$display" -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.05; done

"$server" --port 0 --seed-demo >"$work/server.json" 2>/dev/null &
server_pid=$!
for _ in $(seq 200); do [ -s "$work/server.json" ] && break; sleep 0.05; done
ready=$(head -n 1 "$work/server.json")
[ -n "$ready" ] || bench_fail "the test double did not start"
field() { node -e 'process.stdout.write(String(JSON.parse(process.argv[1])[process.argv[2]] ?? ""))' "$ready" "$1"; }

# A new home whose settings name the test double.
make_home() { # HOME_DIR
  mkdir -p "$1/.config/com.quarvell.Quarvell"
  mkdir -m 700 "$1/run"
  printf 'default_server_url = "%s"\n' "$(field base_url)" >"$1/.config/com.quarvell.Quarvell/config.toml"
}

# GTK and WebKit keep allocations for the life of the process: in a
# sanitizer build (the smoke run's), they are suppressed as the window's
# tests suppress them, so that a start ends cleanly.
export LSAN_OPTIONS="suppressions=$PWD/tests/e2e/lsan-gtk.supp:print_suppressions=0"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}suppressions=$PWD/tests/e2e/ubsan-webkit.supp"

# Runs the program's self-check with DIR/check.js in HOME_DIR; in a
# subshell or a job of its own (its process becomes the program's `timeout`).
start_client() { # HOME_DIR DIR
  HOME="$1" XDG_CONFIG_HOME="$1/.config" XDG_DATA_HOME="$1/.local/share" XDG_CACHE_HOME="$1/.cache" \
    XDG_RUNTIME_DIR="$1/run" NO_COLOR=1 DBUS_SESSION_BUS_ADDRESS="unix:path=$1/no-session-bus" \
    DISPLAY="$display" exec timeout 120 "$client" --test-smoke "$2" >"$2/program.log" 2>&1
}

# The scenario reports the mark's wall-clock time; the bench subtracts the
# time taken just before the program was started.
home="$work/home"
make_home "$home"
mkdir -p "$work/usable"
cat >"$work/usable/check.js" <<'SCRIPT'
const end = Date.now() + 60000
while (Date.now() < end && performance.getEntriesByName('quarvell-usable').length === 0) {
  await new Promise((resolve) => setTimeout(resolve, 5))
}
const mark = performance.getEntriesByName('quarvell-usable')[0]
return JSON.stringify({ usable: mark ? performance.timeOrigin + mark.startTime : null })
SCRIPT
load_before=$(uptime)
times=()
for run in $(seq "$runs"); do
  rm -f "$work/usable/smoke.json"
  started=$(date +%s%3N)
  status=0
  (start_client "$home" "$work/usable") || status=$?
  usable=$(node -e 'const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")); process.stdout.write(r.usable === null ? "" : String(Math.round(r.usable - Number(process.argv[2]))))' \
    "$work/usable/smoke.json" "$started" 2>/dev/null || true)
  if [ "$status" != 0 ] || [ -z "$usable" ]; then
    cat "$work/usable/program.log" >&2
    if [ -z "$usable" ]; then why="it did not reach its first usable screen"; else why="the program failed (status $status)"; fi
    bench_fail "start-up, start $run of $runs not measured: $why (its log is above)"
  fi
  times+=("$usable")
done
bench_figure startup "start-up to usable" "$runs" "${times[@]}"
echo "start-up to usable, ${runs} starts (load: ${load_before}): min / median / max ${startup} ms" \
  "(goal: median ≤ 1000 ms) — each: ${times[*]}"

# Idle memory after a sign-in: the smoke scenario signs in and then waits
# (until the benchmark ends the program), while the bench reads the
# program's memory and its web process's.
signin_config=$(node -e 'const r = JSON.parse(process.argv[1]); process.stdout.write(JSON.stringify({user: r.user, password: r.password}))' "$ready")
program_rss=() program_pss=() web_rss=() web_pss=()
for run in $(seq "$idle_runs"); do
  idle_home="$work/idle-home-$run"
  idle="$work/idle-$run"
  make_home "$idle_home"
  mkdir -p "$idle"
  {
    printf 'const config = %s;\n' "$signin_config"
    printf 'const scenario = async () => { await new Promise((resolve) => setTimeout(resolve, 110000)); return {} };\n'
    cat tests/e2e/webkit_signin.js
  } >"$idle/check.js"
  start_client "$idle_home" "$idle" &
  client_pid=$!
  # Signed in once the account's own settings file is written; then the
  # program settles.
  signed_in() { [ -n "$(find "$idle_home/.config/com.quarvell.Quarvell" -name 'config_*.toml' 2>/dev/null)" ]; }
  for _ in $(seq 600); do
    signed_in && break
    kill -0 "$client_pid" 2>/dev/null || break
    sleep 0.05
  done
  if ! signed_in; then
    cat "$idle/program.log" >&2
    bench_fail "idle memory, start $run of $idle_runs not measured: the sign-in did not happen (its log is above)"
  fi
  sleep "$settle_s"
  # The program itself: the child of its `timeout`, whose own command line
  # names the program too (and whose memory would pass for the program's).
  program=$(pgrep -n -P "$client_pid" -f "^$client --test-smoke $idle\$" || true)
  # The program's own web process: the machine may run other WebKit programs.
  web=$([ -n "$program" ] && pgrep -n -P "$program" -f WebKitWebProcess || true)
  [ -n "$program" ] ||
    bench_fail "idle memory, start $run of $idle_runs not measured: the program had ended before its memory was read"
  bench_memory program_memory "$program" "idle memory, start $run of $idle_runs: the program's"
  bench_memory web_memory "$web" "idle memory, start $run of $idle_runs: its web process's"
  read -r rss_mb pss_mb <<<"$program_memory"
  program_rss+=("$rss_mb") program_pss+=("$pss_mb")
  read -r rss_mb pss_mb <<<"$web_memory"
  web_rss+=("$rss_mb") web_pss+=("$pss_mb")
  # Read while it ran: the benchmark ends it.
  kill "$client_pid" 2>/dev/null || true
  wait "$client_pid" 2>/dev/null || true
  client_pid=
done
bench_figure rss "the program's RSS idle after sign-in" "$idle_runs" "${program_rss[@]}"
bench_figure pss "the program's PSS idle after sign-in" "$idle_runs" "${program_pss[@]}"
bench_figure wrss "the web process's RSS idle after sign-in" "$idle_runs" "${web_rss[@]}"
bench_figure wpss "the web process's PSS idle after sign-in" "$idle_runs" "${web_pss[@]}"
echo "idle after sign-in, ${idle_runs} starts, min / median / max: program RSS ${rss} MB (PSS ${pss} MB; goal RSS ≤ 120 MB)," \
  "web process RSS ${wrss} MB (PSS ${wpss} MB)"
echo "load after: $(uptime)"
