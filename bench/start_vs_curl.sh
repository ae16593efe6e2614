#!/usr/bin/env bash
# Whole-process cost of the commands that render nothing, against one curl GET of the portfolio
# listing from the same sandbox: each command and curl run alternately, ROUNDS times, medians of
# the wall time, and for `portfolios`, which does what the curl does, of the processor time too.
# Both run in this script's one environment (its locale included), so that neither pays for
# start-up work the other is spared.
#   bench/start_vs_curl.sh BUILD_DIR [ROUNDS]
# Prints a line "ratio|<row>|<ours s>|<yardstick>|<theirs s>" per command for scripts/bench.
set -euo pipefail
source "$(dirname "$0")/common.sh"

build=${1:?usage: start_vs_curl.sh BUILD_DIR [ROUNDS]}
rounds=${2:-21}
host=$(realpath "$build/plinthmark")
sandbox=$(realpath "$build/plinthmark-sandbox")
command -v curl >/dev/null || { echo "curl(1) is not installed" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/plinthmark-start-bench.XXXXXX")
cleanup() {
  stop_sandbox
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_CONFIG_HOME=$work/config
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus
export NO_COLOR=1

start_sandbox "$build" "$work" --auto-approve
token=$("$sandbox" token create --data "$work/sandbox")
"$host" set base-url "$base_url" >/dev/null
printf '%s\n' "$token" | "$host" set token >/dev/null
"$host" use pf_9f3c2a71d4e8 >/dev/null

# The browser of a sign-in: follows the authorize redirect to the loopback callback, as a browser does.
printf '#!/bin/sh\nexec curl -sS -o /dev/null -L "$1"\n' >"$work/browser"
chmod +x "$work/browser"

# Wall and processor seconds of one run, on one line (see measure).
seconds() { measure "$work/last.err" "$@"; }
curl_get=(curl -sS -o /dev/null -H "Authorization: Bearer $token" "$base_url/api/v1/portfolios")

# compare ROW [--processor] COMMAND...
compare() {
  local row=$1 processor=no
  shift
  [[ ${1:-} == --processor ]] && processor=yes && shift
  local ours=() theirs=() t
  "$@" >/dev/null 2>"$work/last.err" || { echo "$row: skipped: $(tail -n1 "$work/last.err")" >&2; return 0; }
  "${curl_get[@]}"
  for _ in $(seq "$rounds"); do
    t=$(seconds "$@") || { echo "$row: skipped: $(tail -n1 "$work/last.err")" >&2; return 0; }
    ours+=("$t")
    theirs+=("$(seconds "${curl_get[@]}")")
  done
  printf 'ratio|%s|%s|curl GET of the portfolios|%s\n' "$row" "$(field 1 "${ours[@]}")" "$(field 1 "${theirs[@]}")"
  if [[ $processor == yes ]]; then
    printf 'ratio|%s (processor)|%s|curl GET of the portfolios|%s\n' "$row" "$(field 2 "${ours[@]}")" \
      "$(field 2 "${theirs[@]}")"
  fi
}

compare "plinthmark status" "$host" status
compare "plinthmark portfolios" --processor "$host" portfolios
# The floor under any program that does what curl does in C++: one that only starts, sets libcurl up
# as curl does before its GET, and ends, compiled as C and as C++ (the same source, the C++ runtime
# linked and used). What `portfolios` may add to 1.1 times curl's GET is what these leave.
if command -v cc >/dev/null && command -v c++ >/dev/null; then
  cat >"$work/floor.c" <<'EOF'
#include <curl/curl.h>
#include <string.h>
int main(int argc, char** argv) {
  (void)argc;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return curl_version() == 0 || strlen(argv[0]) == 0;
}
EOF
  sed 's/strlen(argv\[0\]) == 0/std::string(argv[0]).empty()/; s/<string.h>/<string>/' "$work/floor.c" >"$work/floor.cpp"
  if cc -O2 -Wl,-z,now "$work/floor.c" -o "$work/floor-c" -lcurl 2>/dev/null &&
    c++ -O2 -Wl,-z,now "$work/floor.cpp" -o "$work/floor-c++" -lcurl 2>/dev/null; then
    compare "a C program that only sets libcurl up" --processor "$work/floor-c"
    compare "the same in C++" --processor "$work/floor-c++"
  else
    echo "floor: skipped: cannot build a program with libcurl" >&2
  fi
fi
compare "plinthmark use" "$host" use pf_9f3c2a71d4e8
compare "plinthmark set base-url" "$host" set base-url "$base_url"
# A whole sign-in: the browser's curl, the loopback callback and the token exchange (the loopback
# port is fixed: skipped when another program holds it).
export BROWSER=$work/browser
compare "plinthmark connect (incl. the browser's curl)" "$host" connect
