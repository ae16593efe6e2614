#!/usr/bin/env bash
# The systemd user unit installed with the program lands where the user manager looks for units
# (asked of systemd itself, for a home prefix and for /usr), starts `plinthmark watch` on the folder
# its instance names, from where the program was installed, and systemd finds nothing wrong in it.
# Usage: systemd_unit.sh BUILD_DIR SOURCE_DIR
BUILD_DIR=$(cd "$1" && pwd) SOURCE_DIR=$(cd "$2" && pwd)
source "$SOURCE_DIR/tests/install/common.sh"

# found_unit ROOT: the unit in the first folder the user manager searches, under ROOT (a DESTDIR, or /).
found_unit() {
  local folder
  while IFS= read -r folder; do
    if [[ -f "$1$folder/plinthmark-watch@.service" ]]; then
      echo "$1$folder/plinthmark-watch@.service"
      return
    fi
  done < <(systemd-analyze --user unit-paths)
  return 1
}

# make install PREFIX=~/.local, as the docs have a user do.
prefix="$HOME/.local"
cmake --install "$BUILD_DIR" --prefix "$prefix" --component plinthmark >"$work/install.log" ||
  fail "cmake --install: $(cat "$work/install.log")"
unit=$(found_unit "") || fail "the user manager finds no unit after an install in $prefix: $(find "$prefix" -name '*.service')"
grep -qx "ExecStart=$prefix/bin/plinthmark watch %f" "$unit" ||
  fail "the unit does not start the installed plinthmark: $(grep ExecStart "$unit")"

# The package's /usr.
DESTDIR="$work/root" cmake --install "$BUILD_DIR" --prefix /usr --component plinthmark >"$work/install.log" ||
  fail "cmake --install: $(cat "$work/install.log")"
found_unit "$work/root" >/dev/null || fail "the user manager finds no unit in /usr: $(find "$work/root" -name '*.service')"
[[ -f "$work/root/usr/lib/systemd/user/plinthmark-watch@.service" ]] || fail "the unit is not where Debian keeps them"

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
