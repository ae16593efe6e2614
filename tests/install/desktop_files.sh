#!/usr/bin/env bash
# The menu entry and the software centre's description validate without a remark, and the entry
# opens the page on the photos a file manager hands it, for every image type the renderer reads.
# Usage: desktop_files.sh BUILD_DIR SOURCE_DIR
BUILD_DIR=$(cd "$1" && pwd) SOURCE_DIR=$(cd "$2" && pwd)
source "$SOURCE_DIR/tests/install/common.sh"

entry="$SOURCE_DIR/packaging/plinthmark.desktop"
metainfo="$SOURCE_DIR/packaging/com.plinthmark.Plinthmark.metainfo.xml"

remarks=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $remarks"
[[ -z "$remarks" ]] || fail "desktop-file-validate remarks: $remarks"
appstreamcli validate --no-net "$metainfo" >"$work/appstream.txt" 2>&1 || fail "appstreamcli: $(cat "$work/appstream.txt")"

key() { sed -n "s/^$1=//p" "$entry"; }
[[ "$(key Name)" == Plinthmark ]] || fail "Name is '$(key Name)'"
[[ "$(key Exec)" == "plinthmark ui %F" ]] || fail "Exec is '$(key Exec)'"
for type in image/jpeg image/png image/tiff image/webp image/heif; do
  [[ ";$(key MimeType)" == *";$type;"* ]] || fail "MimeType lacks $type: $(key MimeType)"
done
# The icon the entry names is the one installed, and the metainfo launches this entry.
[[ "$(key Icon)" == plinthmark ]] || fail "Icon is '$(key Icon)'"
grep -q '<launchable type="desktop-id">plinthmark.desktop</launchable>' "$metainfo" || fail "the metainfo launches another entry"
# Its release is the project's version.
version=$(sed -n 's/^project(Plinthmark VERSION \([0-9.]*\).*/\1/p' "$SOURCE_DIR/CMakeLists.txt")
grep -q "<release version=\"$version\"" "$metainfo" || fail "the metainfo has no release $version"
echo "ok: the desktop entry and the metainfo validate"
