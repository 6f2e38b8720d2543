#!/usr/bin/env bash
# Starts the real desktop program, tray included, a few times at once under
# Xvfb in sessions where no panel hosts status-notifier icons, so that the
# tray falls back to its own status icon: a private session bus without a
# host, and a bus address nobody listens on. Every start must still be running
# a few seconds after it set itself up, with no sanitizer report. Logs are kept
# in <build>/test-artifacts/desktop-start.
#
#   desktop_start.sh [BUILD]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-build/test}")
artefacts="$build/test-artifacts/desktop-start"
rm -rf "$artefacts"
mkdir -p "$artefacts"
work=$(mktemp -d)
xvfb_pid=
pids=()
cleanup() {
  for pid in "${pids[@]}" $xvfb_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}" $xvfb_pid; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A display of its own: Xvfb picks a free number and writes it.
Xvfb -displayfd 3 -screen 0 1280x800x24 3> "$work/display" 2> "$artefacts/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
display=$(head -n 1 "$work/display")
if [ -z "$display" ]; then
  echo "not ok - Xvfb did not start"; cat "$artefacts/xvfb.log"; exit 1
fi

# GTK and WebKit keep allocations for the life of the process; they are
# suppressed here only, as in the window's smoke test.
export LSAN_OPTIONS="suppressions=$PWD/tests/e2e/lsan-gtk.supp:print_suppressions=0"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}suppressions=$PWD/tests/e2e/ubsan-webkit.supp"

# start NAME BUS: one program in a home of its own; BUS is "private" (a session
# bus of its own, without a status-notifier host) or "none" (an address where
# no bus listens). The program's process id goes to <home>/pid.
start() {
  local name=$1 bus=$2
  local home="$work/$name"
  mkdir -p "$home/.config"
  mkdir -m 700 "$home/run"
  local env=(HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
             XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" NO_COLOR=1 DISPLAY=":$display")
  # The shell records its id, then becomes the program.
  local run=(sh -c 'echo $$ > "$0"; exec "$1"' "$home/pid" "$build/src/main/quarvell")
  if [ "$bus" = private ]; then
    env "${env[@]}" dbus-run-session -- "${run[@]}" > "$artefacts/$name.log" 2>&1 &
  else
    env "${env[@]}" DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-session-bus" "${run[@]}" \
      > "$artefacts/$name.log" 2>&1 &
  fi
  pids+=($!)
}

names=(private-1 private-2 none-1 none-2 none-3)
for name in "${names[@]}"; do start "$name" "${name%-*}"; done

# Set up once its local API has written its manifest: that task is queued
# just before the tray goes up, on the same start.
set_up() { [ -s "$1/.config/com.quarvell.Quarvell/local-api.toml" ]; }
alive() { [ -s "$1/pid" ] && kill -0 "$(cat "$1/pid")" 2>/dev/null; }
for _ in $(seq 600); do
  waiting=0
  for name in "${names[@]}"; do
    if alive "$work/$name" || [ ! -s "$work/$name/pid" ]; then
      set_up "$work/$name" || waiting=1
    fi
  done
  [ "$waiting" = 0 ] && break
  sleep 0.1
done
# The tray falls back to its own icon within about a second of going up.
sleep 5

failed=0
for name in "${names[@]}"; do
  home="$work/$name"
  problem=
  if ! set_up "$home"; then
    problem="the program did not set itself up"
  elif ! alive "$home"; then
    problem="the program ended after setting itself up"
  elif grep -q -e 'ERROR: AddressSanitizer' -e 'runtime error:' "$artefacts/$name.log"; then
    problem="sanitizer report"
  fi
  if [ -n "$problem" ]; then
    failed=1
    echo "not ok - $name: $problem"
    tail -n 30 "$artefacts/$name.log"
  else
    echo "ok - $name: still running with its tray"
  fi
  if [ -s "$home/pid" ]; then kill "$(cat "$home/pid")" 2>/dev/null || true; fi
done
exit "$failed"
