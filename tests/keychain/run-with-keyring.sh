#!/bin/sh
# Runs one program against a real, unlocked Secret Service: a private
# session bus (dbus-run-session) with gnome-keyring-daemon unlocked by a
# password on stdin, in a throwaway HOME so that no keyring of the machine's
# user is read or changed. No display is used: a prompt could not be
# answered and would hang.
#
#   tests/keychain/run-with-keyring.sh build/auth/tests/unit/platform_keychain_test
set -eu
if [ "$#" -lt 1 ]; then
  echo "usage: $0 PROGRAM [ARGS...]" >&2
  exit 2
fi
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$0: $tool is not installed (packages dbus, gnome-keyring)" >&2
    exit 2
  fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quarvell-keyring.XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
mkdir -p "$scratch/home" "$scratch/run"
chmod 700 "$scratch/run"

status=0
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u GNOME_KEYRING_CONTROL \
  HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" \
  XDG_DATA_HOME="$scratch/home/.local/share" XDG_CONFIG_HOME="$scratch/home/.config" \
  QUARVELL_REAL_KEYRING=1 \
  dbus-run-session -- sh -c '
    printf "%s" "throwaway-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 3
    "$@"
  ' keyring "$@" || status=$?
exit "$status"
