#!/usr/bin/env bash
# A plain publish, nothing failing, against the same publish by an earlier build of plinthmark (by
# default the one from before batches were journalled and retried): the same generated photos, the
# same sandbox, --jobs 2, whole process against whole process, runs alternating, medians of wall
# and processor time.
#   bench/publish_vs_baseline.sh BUILD_DIR BASELINE_BUILD_DIR [ROUNDS] [PHOTOS]
# (make bench-baseline builds both.) Prints a line "ratio|<row>|<ours s>|<yardstick>|<theirs s>" per
# figure, as scripts/bench does.
set -euo pipefail
source "$(dirname "$0")/common.sh"

build=$(realpath "${1:?usage: publish_vs_baseline.sh BUILD_DIR BASELINE_BUILD_DIR [ROUNDS] [PHOTOS]}")
baseline=$(realpath "${2:?usage: publish_vs_baseline.sh BUILD_DIR BASELINE_BUILD_DIR [ROUNDS] [PHOTOS]}")
rounds=${3:-8}
count=${4:-20}
for program in "$build/plinthmark" "$baseline/plinthmark" "$build/plinthmark-sandbox"; do
  [[ -x $program ]] || { echo "no $program: build it first" >&2; exit 2; }
done
command -v vips >/dev/null || { echo "the vips tool is missing (scripts/bootstrap installs libvips-tools)" >&2; exit 2; }

make_work baseline-bench

# Photos a camera could have taken: 12 megapixels of noise, about 7 MB each, no two alike.
echo "generating $count photos of 12 MP" >&2
mkdir -p "$work/photos"
for band in red green blue; do
  vips gaussnoise "$work/noise.v" 4000 3000 --sigma 60 --mean 128
  vips cast "$work/noise.v" "$work/$band.v" uchar
done
vips bandjoin "$work/red.v $work/green.v $work/blue.v" "$work/joined.v"
vips copy "$work/joined.v" "$work/colour.v" --interpretation srgb
for i in $(seq -w 1 "$count"); do
  vips linear "$work/colour.v" "$work/shifted.v" 0.9 "$i" --uchar
  vips jpegsave "$work/shifted.v" "$work/photos/photo-$i.jpg" --Q 80
done
rm -f "$work"/*.v
photos=("$work"/photos/*.jpg)

start_sandbox "$build" "$work"
token=$("$build/plinthmark-sandbox" token create --data "$work/sandbox")

# Each side has its own preferences, state and temporary folders, and no keyring.
side_env() {
  local name=$1
  vars=("XDG_CONFIG_HOME=$work/$name/config" "XDG_STATE_HOME=$work/$name/state" "TMPDIR=$work/$name/tmp"
    "DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus" NO_COLOR=1)
}
run_side() {
  local vars
  side_env "$1"
  shift
  env "${vars[@]}" "$@"
}
for name in ours theirs; do
  program=$build/plinthmark
  [[ $name == theirs ]] && program=$baseline/plinthmark
  mkdir -p "$work/$name/tmp"
  run_side "$name" "$program" set base-url "$base_url" >/dev/null
  printf '%s\n' "$token" | run_side "$name" "$program" set token >/dev/null
  run_side "$name" "$program" use pf_9f3c2a71d4e8 >/dev/null
done

# Wall and processor seconds of one publish, on one line.
timed() {
  local name=$1 program=$2 vars
  side_env "$name"
  /usr/bin/time -f "%e %U %S" -o "$work/time" env "${vars[@]}" "$program" publish --jobs 2 "${photos[@]}" \
    >"$work/$name.out" 2>&1 || { echo "$name: the publish failed:" >&2; tail -n 5 "$work/$name.out" >&2; exit 1; }
  awk '{printf "%s %.3f\n", $1, $2 + $3}' "$work/time"
}

# The first publish of each side creates the media; every later one publishes them again, as a
# user publishing the same photos does, and is what is timed.
timed ours "$build/plinthmark" >/dev/null
timed theirs "$baseline/plinthmark" >/dev/null
ours=() theirs=()
for round in $(seq "$rounds"); do
  ours+=("$(timed ours "$build/plinthmark")")
  theirs+=("$(timed theirs "$baseline/plinthmark")")
  echo "round $round: ours ${ours[-1]}, baseline ${theirs[-1]} (wall s, cpu s)" >&2
done
# Round by round: a machine whose speed drifts moves both sides of a round alike.
paired() {
  local field=$1 i
  for i in "${!ours[@]}"; do
    awk -v a="${ours[$i]}" -v b="${theirs[$i]}" -v f="$field" 'BEGIN {split(a, x, " "); split(b, y, " "); print x[f] / y[f]}'
  done | median
}
echo "median of the rounds' ratios: wall $(paired 1), processor $(paired 2)" >&2
wall() { printf '%s\n' "$@" | awk '{print $1}' | median; }
cpu() { printf '%s\n' "$@" | awk '{print $2}' | median; }
row="publish $count photos of 12 MP, --jobs 2, nothing failing"
printf 'ratio|%s (wall)|%s|the same by the baseline build|%s\n' "$row" "$(wall "${ours[@]}")" "$(wall "${theirs[@]}")"
printf 'ratio|%s (processor)|%s|the same by the baseline build|%s\n' "$row" "$(cpu "${ours[@]}")" "$(cpu "${theirs[@]}")"
