#!/usr/bin/env bash
# Start-up of the real desktop program under Xvfb: from the process start to
# the moment the page marks its first screen usable ("quarvell-usable", set
# when the sign-in form or the restored session shows), nine starts; then the
# resident memory of the program (and of its web process) idle after a
# sign-in through the native bridge. Goals: median ≤ 1.0 s to usable, the
# program's RSS idle after sign-in ≤ 120 MB.
#
#   bash bench/startup_bench.sh [BUILD_DIR]     (default build/release)
#
# The smoke run (QUARVELL_BENCH_SMOKE set and not "0", see bench/bench_run.h):
# one start, and the idle memory read after a short wait.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/release}")
client="$build/src/main/quarvell"
server=
for candidate in "$build/tests/fake_server/quarvell-fake-server" "$build/bench/fake_server/quarvell-fake-server"; do
  [ -x "$candidate" ] && server=$candidate && break
done
if [ ! -x "$client" ] || [ -z "$server" ]; then
  echo "startup bench: build the release client and the test double first (scripts/bench.sh does)" >&2
  exit 1
fi
smoke=0
case "${QUARVELL_BENCH_SMOKE:-0}" in 0 | "") ;; *) smoke=1 ;; esac
runs=${STARTUP_RUNS:-$([ "$smoke" = 1 ] && echo 1 || echo 9)}
idle_wait_ms=$([ "$smoke" = 1 ] && echo 3000 || echo 8000)
settle_s=$([ "$smoke" = 1 ] && echo 1 || echo 5)
work=$(mktemp -d)
xvfb_pid=
server_pid=
cleanup() {
  for pid in $server_pid $xvfb_pid; do kill "$pid" 2>/dev/null || true; done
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
field() { node -e 'process.stdout.write(String(JSON.parse(process.argv[1])[process.argv[2]] ?? ""))' "$ready" "$1"; }

home="$work/home"
mkdir -p "$home/.config/com.quarvell.Quarvell"
mkdir -m 700 "$home/run"
printf 'default_server_url = "%s"\n' "$(field base_url)" >"$home/.config/com.quarvell.Quarvell/config.toml"

start_client() { # DIR: runs the program's self-check with DIR/check.js
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
    XDG_RUNTIME_DIR="$home/run" NO_COLOR=1 DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-session-bus" \
    DISPLAY="$display" timeout 120 "$client" --test-smoke "$1" >"$1/program.log" 2>&1
}

# The scenario reports the mark's wall-clock time; the bench subtracts the
# time taken just before the program was started.
mkdir -p "$work/usable"
cat >"$work/usable/check.js" <<'EOF'
const end = Date.now() + 60000
while (Date.now() < end && performance.getEntriesByName('quarvell-usable').length === 0) {
  await new Promise((resolve) => setTimeout(resolve, 5))
}
const mark = performance.getEntriesByName('quarvell-usable')[0]
return JSON.stringify({ usable: mark ? performance.timeOrigin + mark.startTime : null })
EOF
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
times=()
for _ in $(seq "$runs"); do
  rm -f "$work/usable/smoke.json"
  started=$(date +%s%3N)
  start_client "$work/usable" || true
  usable=$(node -e 'const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")); process.stdout.write(r.usable === null ? "" : String(Math.round(r.usable - Number(process.argv[2]))))' \
    "$work/usable/smoke.json" "$started" 2>/dev/null || true)
  if [ -z "$usable" ]; then
    echo "startup bench: a start did not reach its first usable screen; see $work/usable/program.log" >&2
    cat "$work/usable/program.log" >&2
    exit 1
  fi
  times+=("$usable")
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
min=$(echo "$sorted" | head -n 1)
max=$(echo "$sorted" | tail -n 1)
median=$(echo "$sorted" | sed -n "$(((runs + 1) / 2))p")
echo "start-up to usable, ${runs} starts (load ${load_before}): min ${min} / median ${median} / max ${max} ms" \
  "(goal: median ≤ 1000 ms) — each: ${times[*]}"

# Idle memory after a sign-in: the smoke scenario signs in and then waits,
# while the bench reads the program's memory.
mkdir -p "$work/idle"
{
  printf 'const config = %s;\n' "$(node -e 'const r = JSON.parse(process.argv[1]); process.stdout.write(JSON.stringify({user: r.user, password: r.password}))' "$ready")"
  sed "s/^return JSON.stringify(report)\$/await new Promise((resolve) => setTimeout(resolve, $idle_wait_ms))\nreturn JSON.stringify(report)/" \
    tests/e2e/webkit_signin.js
} >"$work/idle/check.js"
start_client "$work/idle" &
client_job=$!
rss_of() { awk '/^Rss:/ {print int($2 / 1024)}' "/proc/$1/smaps_rollup" 2>/dev/null || echo "?"; }
pss_of() { awk '/^Pss:/ {print int($2 / 1024)}' "/proc/$1/smaps_rollup" 2>/dev/null || echo "?"; }
sleep 1
# Signed in once the account's own settings file is written; then the
# program settles.
signed_in() { [ -n "$(find "$home/.config/com.quarvell.Quarvell" -name 'config_*.toml' 2>/dev/null)" ]; }
for _ in $(seq 600); do
  signed_in && break
  sleep 0.05
done
if ! signed_in; then
  wait "$client_job" || true
  echo "startup bench: the sign-in did not happen; see $work/idle/program.log" >&2
  cat "$work/idle/program.log" >&2
  exit 1
fi
sleep "$settle_s"
program=$(pgrep -n -f "$client --test-smoke $work/idle" || true)
# The program's own web process: the machine may run other WebKit programs.
web=$( [ -n "$program" ] && pgrep -n -P "$program" -f WebKitWebProcess || true)
if [ -n "$program" ]; then
  echo "idle after sign-in: program RSS $(rss_of "$program") MB (PSS $(pss_of "$program") MB; goal RSS ≤ 120 MB)," \
    "web process RSS $( [ -n "$web" ] && rss_of "$web" || echo "?") MB (PSS $( [ -n "$web" ] && pss_of "$web" || echo "?") MB)"
else
  echo "idle after sign-in: the program had already ended" >&2
fi
wait "$client_job" || true
