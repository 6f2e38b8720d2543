#!/usr/bin/env bash
# The user's editor of webkit_tab_close.js in the test home: once the test
# double serves /downloads/client/edit-main, it saves the checked-out map of
# the Game workspace with a line added, as a user's save would, and once it
# serves /downloads/client/save-new, a new file beside it (two minutes at most
# for each, then it gives up). So the scenario, not a clock, says when the file
# changes on disk.
#
#   webkit_tab_close.setup.sh HOME BASE_URL CERTIFICATE
set -euo pipefail
home=$1 base_url=$2 certificate=$3
command -v curl > /dev/null || { echo "curl is needed by the stand-in editor"; exit 1; }
(
  for _ in $(seq 1200); do
    if curl -sf --max-time 5 --cacert "$certificate" "$base_url/downloads/client/edit-main" > /dev/null; then
      printf 'saved by the user\n' >> "$home/projects/Game/Content/Maps/Main.umap"
      break
    fi
    sleep 0.1
  done
  # Then a new file, saved while the close question is open.
  for _ in $(seq 1200); do
    if curl -sf --max-time 5 --cacert "$certificate" "$base_url/downloads/client/save-new" > /dev/null; then
      printf 'a new asset saved by the user\n' > "$home/projects/Game/Content/Saved.uasset"
      exit 0
    fi
    sleep 0.1
  done
) < /dev/null > /dev/null 2>&1 &
