#!/usr/bin/env bash
# A card of small photos published as they are, whole process against whole process, alternating:
# `plinthmark publish --as-is --jobs 2` of COUNT small JPEGs (journal, keys, uploads, the record)
# against `openssl dgst -sha256` of the same files then `curl --parallel --parallel-max 2` posting
# them to the same sandbox. Wall and processor time, medians. Then, outside the timed runs, what a
# photo costs in system calls and flushes, and the peak memory of a batch of 100 photos against one
# of FEW_AND_MANY's second figure, which should be the same: a batch holds nothing per photo that
# grows with its length.
#   bench/many_vs_curl.sh BUILD_DIR [ROUNDS] [COUNT] [MANY]
# Prints "ratio|<row>|<ours>|<yardstick>|<theirs>" lines for scripts/bench.
set -euo pipefail
source "$(dirname "$0")/common.sh"

build=$(realpath "${1:?usage: many_vs_curl.sh BUILD_DIR [ROUNDS] [COUNT] [MANY]}")
rounds=${2:-5}
count=${3:-1000}
many=${4:-5000}
for program in "$build/plinthmark" "$build/plinthmark-sandbox"; do
  [[ -x $program ]] || { echo "no $program: build it first" >&2; exit 2; }
done
command -v vips >/dev/null || { echo "the vips tool is missing (scripts/bootstrap installs libvips-tools)" >&2; exit 2; }

make_work many-bench

# One small JPEG, then copies that differ by a byte before the end marker: each its own digest and
# key, each still a whole JPEG.
echo "generating $many photos" >&2
vips gaussnoise "$work/noise.v" 96 64 --sigma 60 --mean 128
vips cast "$work/noise.v" "$work/grey.v" uchar
vips jpegsave "$work/grey.v" "$work/base.jpg" --Q 80
mkdir -p "$work/photos"
for i in $(seq -w 1 "$many"); do
  { head -c -2 "$work/base.jpg"; printf '%s' "$i"; tail -c 2 "$work/base.jpg"; } >"$work/photos/p$i.jpg"
done
mapfile -t all < <(printf '%s\n' "$work"/photos/p*.jpg)
photos=("${all[@]:0:count}")
portfolio=pf_9f3c2a71d4e8

start_sandbox "$build" "$work"
token=$("$build/plinthmark-sandbox" token create --data "$work/sandbox")
export XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state TMPDIR=$work/tmp
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus NO_COLOR=1
mkdir -p "$work/tmp"
"$build/plinthmark" set base-url "$base_url" >/dev/null
printf '%s\n' "$token" | "$build/plinthmark" set token >/dev/null
"$build/plinthmark" use "$portfolio" >/dev/null
ours_command=("$build/plinthmark" publish --as-is --jobs 2 "${photos[@]}")

# The same files as the same multipart fields, two transfers at a time, each digest taken first as
# ours takes its key.
printf '%s\n' "${photos[@]}" >"$work/list"
curl_args=(--parallel --parallel-max 2 -sS)
for photo in "${photos[@]}"; do
  curl_args+=(-H "Authorization: Bearer $token" -F "file=@$photo;type=image/jpeg" -F "portfolio_id=$portfolio"
    -o /dev/null "$base_url/api/v1/media" --next)
done
unset 'curl_args[${#curl_args[@]}-1]'
theirs_command=(sh -c 'xargs openssl dgst -sha256 <"$0" >/dev/null && exec curl "$@"' "$work/list" "${curl_args[@]}")

# Wall and processor seconds of one run, on one line (processor time to the microsecond where
# perf can count it: time(1) counts in steps of 10 ms, a tenth of what the yardstick takes).
timed() {
  local side=$1
  local -n command=${side}_command
  measure "$work/$side.out" "${command[@]}" ||
    { echo "$side: the run failed:" >&2; tail -n 5 "$work/$side.out" >&2; exit 1; }
}

# The first run of each warms the caches; ours publishes the photos, later runs publish them again
# as new batches (the service answers each key with the item it has).
timed ours >/dev/null
timed theirs >/dev/null
ours=() theirs=()
for round in $(seq "$rounds"); do
  ours+=("$(timed ours)")
  theirs+=("$(timed theirs)")
  echo "round $round: ours ${ours[-1]}, chain ${theirs[-1]} (wall s, cpu s)" >&2
done

# Outside the timed runs: system calls and flushes a photo costs.
if command -v strace >/dev/null; then
  strace -f -c -o "$work/calls" "${ours_command[@]}" >/dev/null 2>&1 || true
  awk -v n="$count" '$NF ~ /^(fdatasync|fsync|newfstatat|fcntl|openat|readlink|flock|pwrite64)$/ {
      printf "%s %.2f a photo; ", $NF, $4 / n } END { print "" }' "$work/calls" >&2
fi

# Peak memory of a batch of 100 photos and of one of $many, each a batch of its own.
peak() {
  /usr/bin/time -f "%M" -o "$work/rss" "$build/plinthmark" publish --as-is --jobs 2 "$@" >/dev/null 2>&1 || true
  tail -n 1 "$work/rss"
}
few_peak=$(peak "${all[@]:0:100}")
many_peak=$(peak "${all[@]}")
echo "peak memory: $few_peak KiB for 100 photos, $many_peak KiB for $many" >&2

echo "$count photos of $(stat -c %s "$work/base.jpg") bytes, $rounds rounds alternating, medians" >&2
row="publish --as-is of $count small JPEGs, --jobs 2"
yardstick="openssl dgst + curl --parallel (2 at a time)"
printf 'ratio|%s (wall)|%s|%s|%s\n' "$row" "$(field 1 "${ours[@]}")" "$yardstick" "$(field 1 "${theirs[@]}")"
printf 'ratio|%s (processor)|%s|%s|%s\n' "$row" "$(field 2 "${ours[@]}")" "$yardstick" "$(field 2 "${theirs[@]}")"
# In KiB, shown as if seconds by the table: the ratio is what counts.
printf 'memory|peak memory of a batch of %s photos, --as-is (KiB)|%s|the same with 100 photos|%s\n' "$many" \
  "$many_peak" "$few_peak"
