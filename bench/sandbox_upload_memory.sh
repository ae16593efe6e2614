#!/usr/bin/env bash
# The sandbox's peak memory while many large uploads arrive at once: each goes to disk as it comes,
# so the peak stays near the idle figure however many there are and however large.
#   bench/sandbox_upload_memory.sh BUILD_DIR [UPLOADS] [MEGABYTES]
set -euo pipefail

build=${1:?usage: sandbox_upload_memory.sh BUILD_DIR [UPLOADS] [MEGABYTES]}
uploads=${2:-32}
megabytes=${3:-45}
sandbox=$build/plinthmark-sandbox
[ -x "$sandbox" ] || { echo "no $sandbox: build the plinthmark-sandbox target first" >&2; exit 1; }

work=$(mktemp -d)
coproc SANDBOX { exec "$sandbox" serve --port 0 --data "$work/data" 2>/dev/null; }
pid=$SANDBOX_PID
cleanup() {
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
read -r base_url <&"${SANDBOX[0]}"
read -r _ admin_token <&"${SANDBOX[0]}"
token=$("$sandbox" token create --data "$work/data")

# A JPEG's first bytes, then noise.
photo=$work/photo.jpg
{ printf '\xff\xd8\xff\xe0'; head -c $((megabytes * 1048576 - 4)) /dev/urandom; } >"$photo"

kib() { awk -v key="$1:" '$1 == key {print $2}' "/proc/$pid/status"; }
idle=$(kib VmRSS)

start=$(date +%s.%N)
clients=()
for i in $(seq "$uploads"); do
  curl -sS -o /dev/null -w '%{http_code}\n' -H "Authorization: Bearer $token" \
    -F "file=@$photo" -F portfolio_id=pf_9f3c2a71d4e8 -F "title=upload $i" "$base_url/api/v1/media" \
    >>"$work/statuses" &
  clients+=($!)
done
wait "${clients[@]}" || true
end=$(date +%s.%N)
peak=$(kib VmHWM)

created=$(grep -c '^201$' "$work/statuses" || true)
stored=$(curl -sS -H "Authorization: Bearer $admin_token" "$base_url/__admin/media" | grep -o '"id"' | wc -l)
seconds=$(echo "$end - $start" | bc -l)
printf 'uploads at once        %d of %d MB\n' "$uploads" "$megabytes"
printf 'answered 201           %d\n' "$created"
printf 'items stored           %d\n' "$stored"
printf 'sandbox idle RSS       %.1f MiB\n' "$(echo "$idle / 1024" | bc -l)"
printf 'sandbox peak RSS       %.1f MiB (the uploads together: %d MiB)\n' "$(echo "$peak / 1024" | bc -l)" \
  "$((uploads * megabytes * 1048576 / 1048576))"
printf 'wall time              %.2f s (%.0f MB/s)\n' "$seconds" "$(echo "$uploads * $megabytes / $seconds" | bc -l)"
