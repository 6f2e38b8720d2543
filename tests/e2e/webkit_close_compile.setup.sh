#!/usr/bin/env bash
# The stand-in engine of webkit_close_compile.js in the test home: an engine
# 5.3 the launcher's Install.ini lists under the id the scenario's project
# names, whose Build.sh says what it builds and ends with "Build succeeded",
# but only once the test double no longer serves the file
# /downloads/client/compile-hold (the scenario puts it there and takes it
# away through the double's control; two minutes at most). So the scenario,
# not a clock, says when a compile ends.
#
#   webkit_close_compile.setup.sh HOME BASE_URL CERTIFICATE
set -euo pipefail
home=$1 base_url=$2 certificate=$3
command -v curl > /dev/null || { echo "curl is needed by the stand-in engine's Build.sh"; exit 1; }
root="$home/engines/UE_5.3"
scripts="$root/Engine/Build/BatchFiles/Linux"
mkdir -p "$scripts" "$root/Engine/Binaries/Linux" "$home/.config/Epic/UnrealEngine"
printf '{"MajorVersion": 5, "MinorVersion": 3}' > "$root/Engine/Build/Build.version"
printf '#!/bin/sh\necho "Generating project files"\n' > "$scripts/GenerateProjectFiles.sh"
cat > "$scripts/Build.sh" <<SCRIPT
#!/bin/sh
echo "Building \$1 for \$2 \$3"
i=0
while curl -sf --max-time 5 --cacert '$certificate' '$base_url/downloads/client/compile-hold' > /dev/null && [ \$i -lt 1200 ]; do
  sleep 0.1
  i=\$((i + 1))
done
echo "Build succeeded"
SCRIPT
chmod 755 "$scripts/GenerateProjectFiles.sh" "$scripts/Build.sh"
printf '[Installations]\n{8C2B0D4E-1F3A-4B5C-9D6E-7F8091A2B3C4}=%s\n' "$root" > "$home/.config/Epic/UnrealEngine/Install.ini"
