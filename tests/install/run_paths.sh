#!/usr/bin/env bash
# The build folder's programs and libraries never look for a library in the folder they are started
# from: no run path of theirs has an empty entry (which the dynamic loader reads as the current
# folder), and a program started in a folder holding a broken libcurl.so.4 still runs.
# Usage: run_paths.sh BUILD_DIR SOURCE_DIR
BUILD_DIR=$(cd "$1" && pwd) SOURCE_DIR=$(cd "$2" && pwd)
source "$SOURCE_DIR/tests/install/common.sh"

checked=0
while IFS= read -r -d '' file; do
  head -c 4 "$file" | grep -q $'^\x7fELF' || continue
  path=$(readelf -d "$file" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]$/\2/p')
  [[ -n "$path" ]] || continue
  case ":$path:" in
    *::*) fail "${file#"$BUILD_DIR"/} has an empty run path entry, read as the current folder: [$path]" ;;
  esac
  checked=$((checked + 1))
done < <(find "$BUILD_DIR" -maxdepth 2 -type f \( -name 'plinthmark*' -o -name '*.so' \) -print0)
((checked >= 4)) || fail "only $checked programs and libraries with a run path were found in $BUILD_DIR"

mkdir -p "$work/downloads"
printf 'not a library\n' >"$work/downloads/libcurl.so.4"
for program in plinthmark plinthmark-ui; do
  (cd "$work/downloads" && "$BUILD_DIR/$program" --help >/dev/null 2>"$work/err") ||
    fail "$program started in a folder holding a libcurl.so.4 of its own: $(cat "$work/err")"
done
echo "ok: $checked run paths without an empty entry; nothing loaded from the current folder"
