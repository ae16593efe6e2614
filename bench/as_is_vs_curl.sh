#!/usr/bin/env bash
# One 50 MB JPEG published as it is, whole process against whole process, alternating:
# `plinthmark publish --as-is` (journal, key, upload, record) against `openssl dgst -sha256` then
# `curl` posting the same multipart body to the same sandbox. Wall and processor time and peak
# memory, medians; inputs kept in the page cache on both sides (each side reads the photo just
# before it runs). Then, outside the timed runs, how often ours opens the photo and how many of its
# bytes it reads, and the flushes to disk of a one-photo batch.
#   bench/as_is_vs_curl.sh BUILD_DIR [ROUNDS]
# Prints a line "ratio|<row>|<ours>|<yardstick>|<theirs>" per comparison for scripts/bench.
set -euo pipefail
source "$(dirname "$0")/common.sh"

build=$(realpath "${1:?usage: as_is_vs_curl.sh BUILD_DIR [ROUNDS]}")
rounds=${2:-7}
for program in "$build/plinthmark" "$build/plinthmark-sandbox"; do
  [[ -x $program ]] || { echo "no $program: build it first" >&2; exit 2; }
done
command -v vips >/dev/null || { echo "the vips tool is missing (scripts/bootstrap installs libvips-tools)" >&2; exit 2; }

make_work as-is-bench

# A real JPEG of noise, just under the service's 50 MB limit: every byte of it is image data.
echo "generating a JPEG of about 50 MB" >&2
vips gaussnoise "$work/noise.v" 8000 5200 --sigma 70 --mean 128
vips bandjoin "$work/noise.v $work/noise.v $work/noise.v" "$work/rgb.v"
vips cast "$work/rgb.v" "$work/rgb8.v" uchar
photo=$work/photo.jpg
for quality in 97 95 93 90 85 80; do
  vips jpegsave "$work/rgb8.v" "$photo" --Q "$quality"
  (($(stat -c %s "$photo") <= 52428800)) && break
done
rm -f "$work"/*.v
size=$(stat -c %s "$photo")
portfolio=pf_9f3c2a71d4e8

start_sandbox "$build" "$work"
token=$("$build/plinthmark-sandbox" token create --data "$work/sandbox")
ours_env=("XDG_CONFIG_HOME=$work/config" "XDG_STATE_HOME=$work/state" "TMPDIR=$work/tmp"
  "DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus" NO_COLOR=1)
mkdir -p "$work/tmp"
env "${ours_env[@]}" "$build/plinthmark" set base-url "$base_url" >/dev/null
printf '%s\n' "$token" | env "${ours_env[@]}" "$build/plinthmark" set token >/dev/null
env "${ours_env[@]}" "$build/plinthmark" use "$portfolio" >/dev/null
ours_command=(env "${ours_env[@]}" "$build/plinthmark" publish --as-is "$photo")

# The body the plug-in sends for this photo, framed the same way, for curl to post.
boundary=Plinthmark-00000000-0000-4000-8000-000000000000
body=$work/body.multipart
{
  printf -- '--%s\r\nContent-Disposition: form-data; name="file"; filename="photo.jpg"\r\n' "$boundary"
  printf 'Content-Type: image/jpeg\r\n\r\n'
  cat "$photo"
  printf -- '\r\n--%s\r\nContent-Disposition: form-data; name="portfolio_id"\r\n\r\n%s' "$boundary" "$portfolio"
  printf -- '\r\n--%s\r\nContent-Disposition: form-data; name="title"\r\n\r\nphoto\r\n--%s--\r\n' "$boundary" "$boundary"
} >"$body"
theirs_command=(sh -c 'openssl dgst -sha256 "$1" >/dev/null && curl -sS -o /dev/null -X POST -T "$2" \
  -H "Content-Type: multipart/form-data; boundary=$3" -H "Expect:" -H "Authorization: Bearer $4" \
  -H "Idempotency-Key: c1-${5%"${5#????????}"}-0123456789abcdef" "$6/api/v1/media"' \
  chain "$photo" "$body" "$boundary" "$token" "$portfolio" "$base_url")

# Wall seconds, processor seconds and peak memory (KiB) of one run, on one line; the side's inputs
# are read just before, so that both run on warm pages whatever the machine evicts meanwhile. The
# processor time is what the shell's `times` counts for its children, to the millisecond.
timed() {
  local side=$1
  local -n command=${side}_command
  cat "$photo" "$body" >/dev/null
  local start=$EPOCHREALTIME
  /usr/bin/time -f "%M" -o "$work/rss" bash -c '"$@" >/dev/null 2>"$0" || exit 1; times' "$work/$side.err" \
    "${command[@]}" >"$work/times" || { echo "$side: the run failed:" >&2; tail -n 5 "$work/$side.err" >&2; exit 1; }
  local end=$EPOCHREALTIME
  # The second line of `times` is the children's user and system time, as 0m0.123s.
  awk -v wall="$(awk -v s="$start" -v e="$end" 'BEGIN {print e - s}')" -v rss="$(tail -n 1 "$work/rss")" '
    NR == 2 { split($1, u, /[ms]/); split($2, k, /[ms]/)
      printf "%.3f %.3f %d\n", wall, u[1] * 60 + u[2] + k[1] * 60 + k[2], rss }' "$work/times"
}

timed ours >/dev/null
timed theirs >/dev/null
ours=() theirs=()
for round in $(seq "$rounds"); do
  ours+=("$(timed ours)")
  theirs+=("$(timed theirs)")
  echo "round $round: ours ${ours[-1]}, chain ${theirs[-1]} (wall s, cpu s, peak KiB)" >&2
done

# Outside the timed runs: the photo's opens and bytes read, and the flushes to disk.
if command -v strace >/dev/null; then
  # By its name, wherever it is: a copy in a private folder is the photo read again.
  strace -f -y -e trace=openat,read,pread64,copy_file_range,sendfile -o "$work/reads" "${ours_command[@]}" \
    >/dev/null 2>&1 || true
  reads=$(awk -v name="$(basename "$photo")" -v size="$size" '
    /^[0-9]+ +openat\(/ && index($0, "/" name "\"") && !/ENOENT/ { opens++ }
    /^[0-9]+ +(read|pread64|copy_file_range|sendfile)\(/ && index($0, "/" name ">") {
      n = $NF; if (n ~ /^[0-9]+$/) bytes += n }
    END { printf "%d opens, %.2fx its size read", opens, bytes / size }' "$work/reads")
  strace -f -c -e trace=fsync,fdatasync -o "$work/flushes" "${ours_command[@]}" >/dev/null 2>&1 || true
  flushes=$(awk '$NF == "fsync" || $NF == "fdatasync" { n += $4 } END { print n + 0 }' "$work/flushes")
  echo "the photo: $reads; flushes to disk (fsync, fdatasync): $flushes" >&2
fi

echo "file: $size bytes, $rounds rounds alternating, medians, warm page cache" >&2
row="publish --as-is of a 50 MB JPEG, whole process"
yardstick="openssl dgst -sha256 + curl of the same body"
printf 'ratio|%s (wall)|%s|%s|%s\n' "$row" "$(field 1 "${ours[@]}")" "$yardstick" "$(field 1 "${theirs[@]}")"
printf 'ratio|%s (processor)|%s|%s|%s\n' "$row" "$(field 2 "${ours[@]}")" "$yardstick" "$(field 2 "${theirs[@]}")"
# In KiB, shown as if seconds by the table: the ratio is what counts.
printf 'memory|%s (peak KiB)|%s|%s|%s\n' "$row" "$(field 3 "${ours[@]}")" "$yardstick" "$(field 3 "${theirs[@]}")"
