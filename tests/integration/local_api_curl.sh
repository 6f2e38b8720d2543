#!/usr/bin/env bash
# The local API service with curl as the client: health, a refused token and
# a foreign Host, proxied GET and POST to the test double, a large body
# streamed through both ways, and a load loop of 2,000 requests over 32
# connections after which no connection stays open.
#   local_api_curl.sh HARNESS
set -euo pipefail
harness=$1
work=$(mktemp -d)
trap 'exec 3>&- 4<&- 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
mkfifo "$work/in" "$work/out"
"$harness" "$work" <"$work/in" >"$work/out" &
exec 3>"$work/in" 4<"$work/out"
read -r -t 120 port token repo <&4
base="http://127.0.0.1:$port"
curl=(curl --silent --show-error --noproxy '*' --max-time 120)
auth=(-H "x-local-token: $token")
failures=0

check() {  # name, expected, actual
  if [[ "$2" == "$3" ]]; then
    echo "ok   $1"
  else
    echo "FAIL $1: expected [$2], got [$3]"
    failures=$((failures + 1))
  fi
}
ask() {  # a command to the harness; its one-line answer
  echo "$1" >&3
  local answer
  read -r -t 120 answer <&4
  echo "$answer"
}

check "health" "200 ok" "$("${curl[@]}" -w '%{http_code} ' -o "$work/body" "$base/health"; cat "$work/body")"
check "health by HEAD" "200" "$("${curl[@]}" -I -o /dev/null -w '%{http_code}' "$base/health")"
check "refused token" "401 missing or invalid X-Local-Token header" \
  "$("${curl[@]}" -H 'x-local-token: nope' -w '%{http_code} ' -o "$work/body" "$base/api/repositories"; cat "$work/body")"
check "foreign host" "403" \
  "$("${curl[@]}" "${auth[@]}" -H "Host: rebound.example:$port" -o /dev/null -w '%{http_code}' "$base/api/repositories")"

code=$("${curl[@]}" "${auth[@]}" -o "$work/body" -w '%{http_code}' "$base/api/repositories?active=true")
check "proxied GET" "200 yes" "$code $(grep -q '"name":"game"' "$work/body" && echo yes || echo no)"
code=$("${curl[@]}" "${auth[@]}" -H 'Content-Type: application/json' -H 'Authorization: Bearer not-forwarded' \
  --data '{"name":"through-curl","description":null}' -o "$work/body" -w '%{http_code}' "$base/api/repositories")
check "proxied POST" "200 yes" "$code $(grep -q '"name":"through-curl"' "$work/body" && echo yes || echo no)"

code=$("${curl[@]}" "${auth[@]}" -o "$work/big.bin" -w '%{http_code}' \
  "$base/api/files/$repo/content?path=Content/Big.umap")
check "large download streamed" "200 same" "$code $(cmp -s "$work/big.bin" "$work/expected.bin" && echo same || echo differs)"
# A reader slower than the server: the upstream transfer waits for it.
rm -f "$work/big.bin"
code=$("${curl[@]}" "${auth[@]}" --limit-rate 12M -o "$work/big.bin" -w '%{http_code}' \
  "$base/api/files/$repo/content?path=Content/Big.umap")
check "large download to a slow reader" "200 same" \
  "$code $(cmp -s "$work/big.bin" "$work/expected.bin" && echo same || echo differs)"
size=$(stat -c %s "$work/expected.bin")
# The test double stores a chunk only under its SHA-256 digest.
digest=$(sha256sum "$work/expected.bin" | cut -d' ' -f1)
code=$("${curl[@]}" "${auth[@]}" -X PUT --data-binary "@$work/expected.bin" -o /dev/null -w '%{http_code}' \
  "$base/api/files/$repo/chunks/$digest")
check "large upload with its length" "200 $size" "$code $(ask "chunk $digest")"
code=$("${curl[@]}" "${auth[@]}" -X PUT -H 'Transfer-Encoding: chunked' --data-binary "@$work/expected.bin" \
  -o /dev/null -w '%{http_code}' "$base/api/files/$repo/chunks/$digest")
check "large upload chunked" "200 $size" "$code $(ask "chunk $digest")"

# 2,000 requests, half proxied, over at most 32 connections at once.
: >"$work/load.cfg"
for i in $(seq 1 1000); do
  printf 'url = "%s/health"\noutput = "/dev/null"\nurl = "%s/api/repositories"\noutput = "/dev/null"\n' \
    "$base" "$base" >>"$work/load.cfg"
done
"${curl[@]}" "${auth[@]}" --no-progress-meter --parallel --parallel-max 32 --config "$work/load.cfg" -w '%{http_code}\n' >"$work/codes" || true
check "load: 2000 answers" "2000" "$(wc -l <"$work/codes" | tr -d ' ')"
check "load: all 200" "2000" "$(grep -c '^200$' "$work/codes" || true)"
check "load: no connection left open" "0" "$(ask connections)"
check "service still answers" "200" "$("${curl[@]}" -o /dev/null -w '%{http_code}' "$base/health")"

exit $((failures > 0))
