#!/usr/bin/env bash
# Builds the client in release mode and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/test-ui.sh --install-only
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARVELL_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
exec build/release/src/main/quarvell "$@"
