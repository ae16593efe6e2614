#!/usr/bin/env bash
# 20 photos over https, as every user publishes: `plinthmark publish --as-is --jobs 2` against
# `openssl dgst -sha256` of the files (ours takes each one's key) then `curl --parallel
# --parallel-max 2` posting them to the same sandbox, which serves https with its own authority
# (trusted by ours through SSL_CERT_FILE, by curl with --cacert). Runs alternate; medians of wall
# and processor time; the sandbox counts each side's TLS handshakes, full and resumed.
#   bench/https_vs_curl.sh BUILD_DIR [ROUNDS] [PHOTOS]
# Prints a line "ratio|<row>|<ours s>|<yardstick>|<theirs s>" per figure, as scripts/bench does.
set -euo pipefail
source "$(dirname "$0")/common.sh"

build=$(realpath "${1:?usage: https_vs_curl.sh BUILD_DIR [ROUNDS] [PHOTOS]}")
rounds=${2:-7}
count=${3:-20}
for program in "$build/plinthmark" "$build/plinthmark-sandbox"; do
  [[ -x $program ]] || { echo "no $program: build it first" >&2; exit 2; }
done
command -v vips >/dev/null || { echo "the vips tool is missing (scripts/bootstrap installs libvips-tools)" >&2; exit 2; }
command -v curl >/dev/null || { echo "curl(1) is not installed" >&2; exit 2; }

make_work https-bench

# Small photos, no two alike: what the connection costs shows, not the bytes.
echo "generating $count photos" >&2
mkdir -p "$work/photos"
vips gaussnoise "$work/noise.v" 1024 768 --sigma 60 --mean 128
vips cast "$work/noise.v" "$work/grey.v" uchar
for i in $(seq -w 1 "$count"); do
  vips linear "$work/grey.v" "$work/shifted.v" 0.9 "$i" --uchar
  vips jpegsave "$work/shifted.v" "$work/photos/photo-$i.jpg" --Q 80
done
rm -f "$work"/*.v
photos=("$work"/photos/*.jpg)
portfolio=pf_9f3c2a71d4e8

start_sandbox "$build" "$work" --tls
authority=$work/sandbox/tls/ca.pem
admin_token=$(cat "$work/sandbox/admin-token")
token=$("$build/plinthmark-sandbox" token create --data "$work/sandbox")
admin() { curl -fsS --cacert "$authority" -H "Authorization: Bearer $admin_token" -X "$1" "$base_url/__admin/$2"; }

# Ours with preferences, state and temporary folders of its own, no keyring, and the sandbox's
# authority beside the system's.
ours_env=("XDG_CONFIG_HOME=$work/config" "XDG_STATE_HOME=$work/state" "TMPDIR=$work/tmp"
  "DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus" NO_COLOR=1 "SSL_CERT_FILE=$authority")
mkdir -p "$work/tmp"
env "${ours_env[@]}" "$build/plinthmark" set base-url "$base_url" >/dev/null
printf '%s\n' "$token" | env "${ours_env[@]}" "$build/plinthmark" set token >/dev/null
env "${ours_env[@]}" "$build/plinthmark" use "$portfolio" >/dev/null
ours_command=(env "${ours_env[@]}" "$build/plinthmark" publish --as-is --jobs 2 "${photos[@]}")

# The same work by the tools: each file's digest taken first, as ours takes its key, then curl posting
# the same files as the same multipart fields, two transfers at a time.
printf '%s\n' "${photos[@]}" >"$work/list"
curl_args=(--parallel --parallel-max 2 -sS)
for photo in "${photos[@]}"; do
  curl_args+=(--cacert "$authority" -H "Authorization: Bearer $token" -F "file=@$photo;type=image/jpeg"
    -F "portfolio_id=$portfolio" -o /dev/null "$base_url/api/v1/media" --next)
done
unset 'curl_args[${#curl_args[@]}-1]'
curl_command=(sh -c 'xargs openssl dgst -sha256 <"$0" >/dev/null && exec curl "$@"' "$work/list" "${curl_args[@]}")

# Wall and processor seconds of one run (processor time to the microsecond, see measure), then its
# handshakes as the sandbox counted them (less the one of the question itself), on one line.
timed() {
  local side=$1
  local -n command=${side}_command
  admin POST reset-counters >/dev/null
  local took handshakes
  took=$(measure "$work/$side.out" "${command[@]}") ||
    { echo "$side: the run failed:" >&2; tail -n 5 "$work/$side.out" >&2; exit 1; }
  handshakes=$(admin GET tls | sed -E 's/.*"full_handshakes":([0-9]+).*"resumed_handshakes":([0-9]+).*/\1 \2/')
  awk -v h="$handshakes" '{split(h, x, " "); printf "%s %s %d %d\n", $1, $2, x[1] - 1, x[2]}' <<<"$took"
}

# The first run of each warms the caches; ours publishes the photos, later runs publish them again.
timed ours >/dev/null
timed curl >/dev/null
ours=() theirs=()
for round in $(seq "$rounds"); do
  ours+=("$(timed ours)")
  theirs+=("$(timed curl)")
  echo "round $round: ours ${ours[-1]}, curl ${theirs[-1]} (wall s, cpu s, full and resumed handshakes)" >&2
done
echo "handshakes (median): ours $(field 3 "${ours[@]}") full, $(field 4 "${ours[@]}") resumed;" \
  "curl $(field 3 "${theirs[@]}") full, $(field 4 "${theirs[@]}") resumed" >&2
row="publish $count photos over https, --as-is, --jobs 2"
yardstick="openssl dgst + curl --parallel (2 at a time) over https"
printf 'ratio|%s (wall)|%s|%s|%s\n' "$row" "$(field 1 "${ours[@]}")" "$yardstick" "$(field 1 "${theirs[@]}")"
printf 'ratio|%s (processor)|%s|%s|%s\n' "$row" "$(field 2 "${ours[@]}")" "$yardstick" "$(field 2 "${theirs[@]}")"
printf 'handshakes|%s|%s full, %s resumed|%s|%s full, %s resumed\n' "$row" "$(field 3 "${ours[@]}")" \
  "$(field 4 "${ours[@]}")" "$yardstick" "$(field 3 "${theirs[@]}")" "$(field 4 "${theirs[@]}")"
