#!/usr/bin/env bash
# Publishing a 50 MB photo to a local server, against curl -F to the same server, and the key's
# hashing against sha256sum on the same file.
#   bench/upload_bench.sh BUILD_DIR [ROUNDS]
set -euo pipefail

build=${1:?usage: upload_bench.sh BUILD_DIR [ROUNDS]}
rounds=${2:-5}
bench=$build/bench/upload_bench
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

photo=$work/photo.jpg
head -c 52428800 /dev/urandom >"$photo"
cat "$photo" >/dev/null

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
seconds() { local s e; s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N); echo "$e - $s" | bc -l; }

ours=() uploads=() rss=() theirs=() sums=()
for _ in $(seq "$rounds"); do
  out=$("$bench" publish "$port" "$photo" 2>/dev/null)
  ours+=("$(awk '/^wall_seconds/ {print $2}' <<<"$out")")
  uploads+=("$(awk '/^upload_seconds/ {print $2}' <<<"$out")")
  rss+=("$(awk '/^peak_rss_above_baseline_kib/ {print $2}' <<<"$out")")
  theirs+=("$(seconds curl -sS -o /dev/null -H 'Authorization: Bearer plmk_bench_token' \
    -F "file=@$photo;type=image/jpeg" -F portfolio_id=pf_bench -F title=photo \
    "http://127.0.0.1:$port/api/v1/media")")
  sums+=("$(seconds sha256sum "$photo")")
done

hash_out=$("$bench" hash "$photo" "$rounds")
ours_mbs=$(awk '/^hash_mb_per_s/ {print $2}' <<<"$hash_out")
sum_s=$(printf '%s\n' "${sums[@]}" | median)
sum_mbs=$(echo "50 / $sum_s" | bc -l)
ours_s=$(printf '%s\n' "${ours[@]}" | median)
upload_s=$(printf '%s\n' "${uploads[@]}" | median)
curl_s=$(printf '%s\n' "${theirs[@]}" | median)
rss_kib=$(printf '%s\n' "${rss[@]}" | median)

printf 'file                       52428800 bytes, %s rounds, medians\n' "$rounds"
printf 'publish (plug-in task)     %.3f s\n' "$ours_s"
printf 'upload alone (createMedia) %.3f s\n' "$upload_s"
printf 'curl -F                    %.3f s   (task / curl = %.2f, upload / curl = %.2f)\n' \
  "$curl_s" "$(echo "$ours_s / $curl_s" | bc -l)" "$(echo "$upload_s / $curl_s" | bc -l)"
printf 'peak RSS above baseline    %s KiB  (file is 51200 KiB)\n' "$rss_kib"
printf 'key hashing                %.0f MB/s\n' "$ours_mbs"
printf 'sha256sum                  %.0f MB/s  (ours / sha256sum = %.2f)\n' "$sum_mbs" \
  "$(echo "$ours_mbs / $sum_mbs" | bc -l)"
