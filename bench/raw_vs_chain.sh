#!/usr/bin/env bash
# One 24 MP raw file (a generated DNG with a full-size preview) published, whole process against
# whole process, alternating: `plinthmark publish` with --raw preview and with --raw develop, against
# LibRaw's own tools doing the same work: the preview taken out (`simple_dcraw -e`) or the raw
# developed with the camera's white balance into 16-bit sRGB (`dcraw_emu -w -o 1 -6 -g 2.4 12.92
# -T`), then `vipsthumbnail` to the long edge of 2048, `openssl dgst -sha256` for the key and
# `curl` posting the multipart body to the same sandbox. Wall and processor time, medians.
#   bench/raw_vs_chain.sh BUILD_DIR [ROUNDS]
# Prints a line "ratio|<row>|<ours>|<yardstick>|<theirs>" per comparison for scripts/bench.
set -euo pipefail
source "$(dirname "$0")/common.sh"

build=$(realpath "${1:?usage: raw_vs_chain.sh BUILD_DIR [ROUNDS]}")
rounds=${2:-5}
for program in "$build/plinthmark" "$build/plinthmark-sandbox" "$build/plinthmark-fixture"; do
  [[ -x $program ]] || { echo "no $program: build it first" >&2; exit 2; }
done
for tool in dcraw_emu simple_dcraw vipsthumbnail openssl curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/bootstrap installs it)" >&2; exit 2; }
done

make_work raw-bench
echo "generating a 24 MP DNG with a full-size preview" >&2
photo=$work/IMG_0001.dng
"$build/plinthmark-fixture" dng "$photo" 6000 4000 6000 1
portfolio=pf_9f3c2a71d4e8

start_sandbox "$build" "$work"
token=$("$build/plinthmark-sandbox" token create --data "$work/sandbox")
ours_env=("XDG_CONFIG_HOME=$work/config" "XDG_STATE_HOME=$work/state" "TMPDIR=$work/tmp"
  "DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus" NO_COLOR=1)
mkdir -p "$work/tmp" "$work/chain"
env "${ours_env[@]}" "$build/plinthmark" set base-url "$base_url" >/dev/null
printf '%s\n' "$token" | env "${ours_env[@]}" "$build/plinthmark" set token >/dev/null
env "${ours_env[@]}" "$build/plinthmark" use "$portfolio" >/dev/null

# The chain: an image out of the raw file, resized to a JPEG, hashed, posted as the plug-in frames it.
# $1: preview or develop.
chain() {
  local mode=$1 work=$2 photo=$3 token=$4 portfolio=$5 base_url=$6 image
  rm -f "$work"/chain/*
  cp "$photo" "$work/chain/IMG_0001.dng"
  if [[ $mode == preview ]]; then
    simple_dcraw -e "$work/chain/IMG_0001.dng" >/dev/null
    image=$work/chain/IMG_0001.dng.thumb.jpg
  else
    dcraw_emu -w -o 1 -6 -g 2.4 12.92 -T "$work/chain/IMG_0001.dng" >/dev/null
    image=$work/chain/IMG_0001.dng.tiff
  fi
  vipsthumbnail "$image" -s 2048 -o "$work/chain/IMG_0001.jpg[Q=90,optimize_coding,strip]"
  local boundary=Plinthmark-00000000-0000-4000-8000-000000000000
  {
    printf -- '--%s\r\nContent-Disposition: form-data; name="file"; filename="IMG_0001.jpg"\r\n' "$boundary"
    printf 'Content-Type: image/jpeg\r\n\r\n'
    cat "$work/chain/IMG_0001.jpg"
    printf -- '\r\n--%s\r\nContent-Disposition: form-data; name="portfolio_id"\r\n\r\n%s' "$boundary" "$portfolio"
    printf -- '\r\n--%s\r\nContent-Disposition: form-data; name="title"\r\n\r\nIMG_0001\r\n--%s--\r\n' "$boundary" \
      "$boundary"
  } >"$work/chain/body"
  local digest
  digest=$(openssl dgst -sha256 -r "$work/chain/IMG_0001.jpg" | cut -c1-16)
  curl -sS -o /dev/null -X POST -T "$work/chain/body" -H "Content-Type: multipart/form-data; boundary=$boundary" \
    -H "Expect:" -H "Authorization: Bearer $token" -H "Idempotency-Key: c1-$digest-0123456789abcdef" \
    "$base_url/api/v1/media"
}
export -f chain

# Wall and processor seconds of one run, on one line; the raw file is read just before, so that both
# sides run on warm pages.
timed() {
  cat "$photo" >/dev/null
  local start=$EPOCHREALTIME
  bash -c '"$@" >/dev/null 2>"$0" || exit 1; times' "$work/run.err" "$@" >"$work/times" ||
    { echo "the run failed:" >&2; tail -n 5 "$work/run.err" >&2; exit 1; }
  local end=$EPOCHREALTIME
  awk -v wall="$(awk -v s="$start" -v e="$end" 'BEGIN {print e - s}')" '
    NR == 2 { split($1, u, /[ms]/); split($2, k, /[ms]/); printf "%.3f %.3f\n", wall, u[1] * 60 + u[2] + k[1] * 60 + k[2] }' \
    "$work/times"
}

for mode in preview develop; do
  ours_command=(env "${ours_env[@]}" "$build/plinthmark" publish --raw "$mode" "$photo")
  theirs_command=(bash -c 'chain "$@"' chain "$mode" "$work" "$photo" "$token" "$portfolio" "$base_url")
  timed "${ours_command[@]}" >/dev/null
  timed "${theirs_command[@]}" >/dev/null
  ours=() theirs=()
  for round in $(seq "$rounds"); do
    ours+=("$(timed "${ours_command[@]}")")
    theirs+=("$(timed "${theirs_command[@]}")")
    echo "$mode round $round: ours ${ours[-1]}, chain ${theirs[-1]} (wall s, cpu s)" >&2
  done
  if [[ $mode == preview ]]; then
    yardstick="simple_dcraw -e + vipsthumbnail + openssl + curl"
  else
    yardstick="dcraw_emu + vipsthumbnail + openssl + curl"
  fi
  row="publish a 24 MP raw file, --raw $mode"
  printf 'ratio|%s (wall)|%s|%s|%s\n' "$row" "$(field 1 "${ours[@]}")" "$yardstick" "$(field 1 "${theirs[@]}")"
  printf 'ratio|%s (processor)|%s|%s|%s\n' "$row" "$(field 2 "${ours[@]}")" "$yardstick" "$(field 2 "${theirs[@]}")"
done
echo "$rounds rounds alternating, medians, warm page cache" >&2
