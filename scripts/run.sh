#!/usr/bin/env bash
# Builds the client in release mode and starts it, with the service's test
# double (demo data) beside it as the default server. The client keeps its
# settings for this try-out in build/release/demo-home, so a real
# configuration in your home folder is neither read nor changed.
#
# The demo server lives in memory and makes a new certificate at every start,
# so every try-out begins with a fresh demo home: a pin or a session kept from
# an earlier start would only stand for a server that is gone.
#
# Without a session bus (under xvfb-run, over ssh) the client runs inside a
# private one (dbus-run-session) with a keyring daemon of its own, unlocked,
# whose files stay in the demo home: signed-in accounts go to that keyring.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/test-ui.sh --install-only
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARVELL_TESTS=ON >/dev/null
cmake --build build/release -j "$(nproc)" --target quarvell quarvell-fake-server

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: the client opens a desktop window. On a machine without one, run it under Xvfb:" >&2
  echo "    xvfb-run -a bash scripts/run.sh" >&2
  exit 1
fi

demo_home=$PWD/build/release/demo-home
rm -rf "$demo_home"
# Private like the client's own: the settings may come to hold a token.
(umask 077 && mkdir -p "$demo_home/run" "$demo_home/.config/com.quarvell.Quarvell")
chmod 700 "$demo_home" "$demo_home/run" "$demo_home/.config" "$demo_home/.config/com.quarvell.Quarvell"

ready_file=$(mktemp)
build/release/tests/fake_server/quarvell-fake-server --seed-demo > "$ready_file" &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true; rm -f "$ready_file"' EXIT
for _ in $(seq 100); do
  [ -s "$ready_file" ] && break
  sleep 0.1
done
ready=$(head -n 1 "$ready_file")
field() { node -e 'process.stdout.write(String(JSON.parse(process.argv[1])[process.argv[2]]))' "$ready" "$1"; }
base_url=$(field base_url)

# The update check asks the demo server too (it has no release to offer), so
# a first screen shows no failure of a host this machine may not reach.
field certificate_pem > "$demo_home/vendor-ca.pem"
export QUARVELL_TEST_VENDOR_URL="$base_url" QUARVELL_TEST_VENDOR_CA="$demo_home/vendor-ca.pem"

config="$demo_home/.config/com.quarvell.Quarvell/config.toml"
(umask 077 && printf 'default_server_url = "%s"\n' "$base_url" > "$config")

cat <<INFO
Demo server: $base_url
  user:        $(field user)
  password:    $(field password)
  fingerprint: $(field fingerprint)
The sign-in screen offers this server; sign in with the user and password above, and
trust the server when the fingerprint the client shows is the one above.
(The server's address and certificate change at every start.)
INFO

export HOME="$demo_home" XDG_CONFIG_HOME="$demo_home/.config" XDG_DATA_HOME="$demo_home/.local/share" \
  XDG_CACHE_HOME="$demo_home/.cache" XDG_RUNTIME_DIR="$demo_home/run"
client=$PWD/build/release/src/main/quarvell

# A session bus is there when its address is set or the runtime folder of
# this user holds one; the try-out's own runtime folder never does.
has_session_bus() {
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && return 0
  [ -S "/run/user/$(id -u)/bus" ] && export DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$(id -u)/bus" && return 0
  return 1
}
if has_session_bus; then
  "$client" "$@"
elif command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null; then
  # The private bus, the services it starts (the accessibility bus among
  # them) and the keyring speak of their own set-up, a bus started by root
  # says "AccessDenied" when it cannot raise its file limit: all of that goes
  # to a log of the demo home, and the terminal keeps the client's own lines.
  bus_log="$demo_home/session-bus.log"
  quiet_bus="$demo_home/run/dbus-daemon"
  printf '#!/bin/sh\nexec dbus-daemon "$@" >>"$QUARVELL_BUS_LOG" 2>&1\n' > "$quiet_bus"
  chmod 700 "$quiet_bus"
  echo "(No session bus: the client runs on a private one, with a keyring of its own in $demo_home;"
  echo " the bus and the keyring log to $bus_log.)"
  QUARVELL_BUS_LOG=$bus_log dbus-run-session --dbus-daemon="$quiet_bus" -- sh -c '
    printf "%s" "quarvell-demo" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>>"$QUARVELL_BUS_LOG"
    exec "$@"
  ' client "$client" "$@"
else
  echo "(No session bus: the client keeps its sign-in in its settings file instead of a keyring.)"
  "$client" "$@"
fi
