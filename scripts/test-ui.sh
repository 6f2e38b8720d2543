#!/usr/bin/env bash
# Installs the front end's packages when needed, builds the front end and runs its tests.
#   scripts/test-ui.sh                 install if needed, lint, type-check and build, run Vitest
#   scripts/test-ui.sh --install-only  only the install (before CMake configures the ui/ step)
set -euo pipefail
cd "$(dirname "$0")/../ui"

install_only=0
case "${1:-}" in
  "") ;;
  --install-only) install_only=1 ;;
  *) echo "usage: $0 [--install-only]" >&2; exit 2 ;;
esac

# npm ci deletes node_modules and installs the lockfile exactly, which takes a
# while: run it only when nothing is installed or the lockfile changed since.
# npm writes node_modules/.package-lock.json at the end of every install.
installed=node_modules/.package-lock.json
if [ ! -f "$installed" ] || [ package-lock.json -nt "$installed" ]; then
  npm ci --prefer-offline --no-audit --no-fund
fi
[ "$install_only" = 1 ] && exit 0

npm run --silent lint
npm run --silent build -- --logLevel warn
npx --no-install vitest run
