#!/usr/bin/env bash
# Transport overhead of a 50 MB POST: our session (body streamed from disk) against curl(1)
# uploading the same file to the same loopback server, side by side.
#
#   bench/upload_vs_curl.sh [BUILD_DIR] [RUNS]
#
# Prints the best and median wall time of each over RUNS runs (default 7) and the ratio of the
# medians, and a line "ratio|<row>|<ours>|<yardstick>|<theirs>" for scripts/bench. Target: ours
# within 10% of curl.
set -euo pipefail

build=${1:-build/dev}
runs=${2:-7}
bench="$build/bench/transport_bench"
[[ -x $bench ]] || { echo "no $bench (configure with -DPLINTHMARK_BENCH=ON and build transport_bench)" >&2; exit 2; }
command -v curl >/dev/null || { echo "curl(1) is not installed" >&2; exit 2; }

work=$(mktemp -d)
cleanup() {
  exec 3>&- 2>/dev/null || true
  [[ -n ${server_pid:-} ]] && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

head -c $((50 * 1024 * 1024)) /dev/urandom > "$work/body.bin"

# The server runs until its stdin (our fd 3) closes.
mkfifo "$work/control"
"$bench" --serve < "$work/control" > "$work/url" &
server_pid=$!
exec 3> "$work/control"
for _ in $(seq 100); do [[ -s $work/url ]] && break; sleep 0.05; done
url=$(head -n1 "$work/url")
[[ -n $url ]] || { echo "the server did not start" >&2; exit 1; }

now() { date +%s.%N; }
run_ours() { "$bench" --upload "$url" "$work/body.bin" > /dev/null; }
# curl -T streams the file like ours does; -X POST and no Expect match our request.
run_curl() {
  curl -sS -o /dev/null -X POST -T "$work/body.bin" -H "Content-Type: application/octet-stream" -H "Expect:" "$url"
}

elapsed() {
  local start end
  start=$(now)
  "$1"
  end=$(now)
  awk -v end="$end" -v start="$start" 'BEGIN {printf "%.6f\n", end - start}'
}

# Alternate the two so that drifting load on the machine falls on both alike.
run_ours
run_curl
ours=() theirs=()
for _ in $(seq "$runs"); do
  ours+=("$(elapsed run_ours)")
  theirs+=("$(elapsed run_curl)")
done
mapfile -t ours < <(printf '%s\n' "${ours[@]}" | sort -g)
mapfile -t theirs < <(printf '%s\n' "${theirs[@]}" | sort -g)
mid=$((runs / 2))
printf 'ours (streamed, %d runs): best %.3f s, median %.3f s\n' "$runs" "${ours[0]}" "${ours[$mid]}"
printf 'curl -T  (%d runs):       best %.3f s, median %.3f s\n' "$runs" "${theirs[0]}" "${theirs[$mid]}"
awk -v a="${ours[0]}" -v b="${theirs[0]}" -v c="${ours[$mid]}" -v d="${theirs[$mid]}" \
  'BEGIN {printf "ours/curl: best %.3f, median %.3f\n", a / b, c / d}'
printf 'ratio|POST of a 50 MB body streamed from disk|%s|curl -T|%s\n' "${ours[$mid]}" "${theirs[$mid]}"
