#!/usr/bin/env bash
# Builds the client in release mode and starts it, with the service's test
# double (demo data) beside it as the default server. The client keeps its
# settings for this try-out in build/release/demo-home, so a real
# configuration in your home folder is neither read nor changed.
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
# Private like the client's own: the settings may come to hold a token.
(umask 077 && mkdir -p "$demo_home/run" "$demo_home/.config/com.quarvell.Quarvell")
chmod 700 "$demo_home/run" "$demo_home/.config" "$demo_home/.config/com.quarvell.Quarvell"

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

config="$demo_home/.config/com.quarvell.Quarvell/config.toml"
[ -f "$config" ] || (umask 077 && printf 'default_server_url = "%s"\n' "$base_url" > "$config")

cat <<INFO
Demo server: $base_url
  user:        $(field user)
  password:    $(field password)
  fingerprint: $(field fingerprint)
(The server's address changes at every start; the client offers it as the default server.
 Trust the fingerprint above when the client asks.)
INFO
sed -i "s|^default_server_url = .*|default_server_url = \"$base_url\"|" "$config"
chmod 600 "$config"

HOME="$demo_home" XDG_CONFIG_HOME="$demo_home/.config" XDG_RUNTIME_DIR="$demo_home/run" \
  build/release/src/main/quarvell "$@"
