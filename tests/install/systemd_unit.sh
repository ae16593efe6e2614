#!/usr/bin/env bash
# The systemd user unit installed with the program starts `plinthmark watch` on the folder its
# instance names, from where the program was installed, and systemd finds nothing wrong in it.
# Usage: systemd_unit.sh BUILD_DIR SOURCE_DIR
BUILD_DIR=$(cd "$1" && pwd) SOURCE_DIR=$(cd "$2" && pwd)
source "$SOURCE_DIR/tests/install/common.sh"

prefix="$work/prefix"
cmake --install "$BUILD_DIR" --prefix "$prefix" --component plinthmark >"$work/install.log" ||
  fail "cmake --install: $(cat "$work/install.log")"
unit="$prefix/lib/systemd/user/plinthmark-watch@.service"
[[ -f "$unit" ]] || fail "no unit at $unit"
grep -qx "ExecStart=$prefix/bin/plinthmark watch %f" "$unit" ||
  fail "the unit does not start the installed plinthmark: $(grep ExecStart "$unit")"

# The instance for a folder with a blank and a dash in its name, named as the README enables it.
folder="$HOME/Pictures/hot folder-2"
mkdir -p "$folder"
instance="plinthmark-watch@$(systemd-escape --path "$folder").service"
escaped=${instance#plinthmark-watch@}
[[ "$(systemd-escape --unescape --path "${escaped%.service}")" == "$folder" ]] ||
  fail "the instance $instance does not name $folder"
if command -v systemd-analyze >/dev/null; then
  remarks=$(systemd-analyze verify --man=no "$(dirname "$unit")/$instance" 2>&1) || fail "systemd-analyze verify: $remarks"
  [[ -z "$remarks" ]] || fail "systemd-analyze verify remarks: $remarks"
fi
echo "ok: the user unit starts the installed plinthmark on its folder"
