#!/usr/bin/env bash
# Publishing a 50 MB photo to a local server, whole process against whole process, alternating:
#   - a whole publication (the key's hashing, the multipart upload, the record) against
#     `openssl dgst -sha256` then `curl` posting the same multipart body to the same server;
#   - the key's hashing against `openssl dgst -sha256` on the same file, and in memory against
#     `openssl speed -evp sha256`;
#   - peak memory of a publication above the process's baseline.
#   bench/upload_bench.sh BUILD_DIR [ROUNDS]
# Prints a line "ratio|<row>|<ours>|<yardstick>|<theirs>" per comparison for scripts/bench.
set -euo pipefail
source "$(dirname "$0")/common.sh"

build=${1:?usage: upload_bench.sh BUILD_DIR [ROUNDS]}
rounds=${2:-7}
bench=$(realpath "$build/bench/upload_bench")
[ -x "$bench" ] || { echo "no $bench: build the upload_bench target first" >&2; exit 1; }

work=$(mktemp -d)
coproc SERVER { exec "$bench" serve; }
cleanup() {
  exec {SERVER[1]}>&- 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
read -r port <&"${SERVER[0]}"
export XDG_CONFIG_HOME=$work/config DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus
"$bench" setup "$port"

photo=$work/photo.jpg
head -c 52428800 /dev/urandom >"$photo"
# The body the plug-in sends for this photo, framed the same way, for curl to post.
boundary=Plinthmark-00000000-0000-4000-8000-000000000000
body=$work/body.multipart
{
  printf -- '--%s\r\nContent-Disposition: form-data; name="file"; filename="photo.jpg"\r\n' "$boundary"
  printf 'Content-Type: image/jpeg\r\n\r\n'
  cat "$photo"
  printf -- '\r\n--%s\r\nContent-Disposition: form-data; name="portfolio_id"\r\n\r\npf_bench' "$boundary"
  printf -- '\r\n--%s\r\nContent-Disposition: form-data; name="title"\r\n\r\nphoto\r\n--%s--\r\n' "$boundary" "$boundary"
} >"$body"
cat "$photo" "$body" >/dev/null

seconds() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null
  awk -v end="$EPOCHREALTIME" -v start="$start" 'BEGIN {printf "%.6f\n", end - start}'
}
ours_publish() { "$bench" publish-once "$photo" 2>/dev/null; }
their_publish() {
  openssl dgst -sha256 "$photo" >/dev/null
  curl -sS -o /dev/null -X POST -T "$body" -H "Content-Type: multipart/form-data; boundary=$boundary" -H "Expect:" \
    -H "Authorization: Bearer plmk_bench_token" -H "Idempotency-Key: c1-pf_bench-0123456789abcdef" \
    "http://127.0.0.1:$port/api/v1/media"
}

ours_publish >/dev/null && their_publish
publish=() their=() hashes=() dgst=() rss=()
for _ in $(seq "$rounds"); do
  publish+=("$(seconds ours_publish)")
  their+=("$(seconds their_publish)")
  hashes+=("$(seconds "$bench" hash-once "$photo")")
  dgst+=("$(seconds openssl dgst -sha256 "$photo")")
done
for _ in $(seq 3); do
  rss+=("$("$bench" publish "$port" "$photo" 2>/dev/null | awk '/^peak_rss_above_baseline_kib/ {print $2}')")
done

in_memory=$("$bench" hash "$photo" "$rounds" | awk '/^hash_mb_per_s/ {print $2}')
# openssl speed counts thousands of bytes per second; our figure is MiB per second.
openssl_memory=$(openssl speed -evp sha256 -bytes 1048576 -seconds 2 2>/dev/null |
  awk '/^sha256/ {sub(/k$/, "", $2); print $2 * 1000 / 1048576}')

printf 'file: 52428800 bytes, %s rounds alternating, medians\n' "$rounds"
printf 'peak RSS of a publication above its baseline: %s KiB (the file is 51200 KiB)\n' \
  "$(printf '%s\n' "${rss[@]}" | median)"
printf 'ratio|publish a 50 MB photo (key, upload, record)|%s|openssl dgst -sha256 + curl of the same body|%s\n' \
  "$(printf '%s\n' "${publish[@]}" | median)" "$(printf '%s\n' "${their[@]}" | median)"
printf 'ratio|key of a 50 MB photo, whole process|%s|openssl dgst -sha256|%s\n' \
  "$(printf '%s\n' "${hashes[@]}" | median)" "$(printf '%s\n' "${dgst[@]}" | median)"
# Speeds: the ratio of times is the inverse of the ratio of speeds.
printf 'ratio|SHA-256 of a file in the page cache, in process (s per GiB)|%s|openssl speed -evp sha256|%s\n' \
  "$(awk -v s="$in_memory" 'BEGIN {print 1024 / s}')" "$(awk -v s="$openssl_memory" 'BEGIN {print 1024 / s}')"
