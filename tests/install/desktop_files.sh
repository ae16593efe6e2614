#!/usr/bin/env bash
# The menu entry and the software centre's description validate without a remark (appstreamcli's
# pedantic notes included), share one lower-case id, and the entry opens the page on the photos a
# file manager hands it, for every image type the renderer reads; the icon comes at the sizes menus
# ask for.
# Usage: desktop_files.sh BUILD_DIR SOURCE_DIR
BUILD_DIR=$(cd "$1" && pwd) SOURCE_DIR=$(cd "$2" && pwd)
source "$SOURCE_DIR/tests/install/common.sh"

id=com.plinthmark.plinthmark
entry="$SOURCE_DIR/packaging/$id.desktop"
metainfo="$BUILD_DIR/packaging/$id.metainfo.xml"

remarks=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $remarks"
[[ -z "$remarks" ]] || fail "desktop-file-validate remarks: $remarks"
appstreamcli validate --pedantic --no-net "$metainfo" >"$work/appstream.txt" 2>&1 ||
  fail "appstreamcli: $(cat "$work/appstream.txt")"
grep -q "Validation was successful" "$work/appstream.txt" && ! grep -qE '^[IPWE]:' "$work/appstream.txt" ||
  fail "appstreamcli remarks: $(cat "$work/appstream.txt")"

key() { sed -n "s/^$1=//p" "$entry"; }
[[ "$(key Name)" == Plinthmark ]] || fail "Name is '$(key Name)'"
[[ "$(key Exec)" == "plinthmark ui %F" ]] || fail "Exec is '$(key Exec)'"
for type in image/jpeg image/png image/tiff image/webp image/heif; do
  [[ ";$(key MimeType)" == *";$type;"* ]] || fail "MimeType lacks $type: $(key MimeType)"
done
# The icon the entry names is the one installed, and the metainfo launches this entry by the id it has.
[[ "$(key Icon)" == plinthmark ]] || fail "Icon is '$(key Icon)'"
grep -q "<id>$id</id>" "$metainfo" || fail "the metainfo's id is not $id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "the metainfo launches another entry"
for url in homepage help bugtracker; do
  grep -q "<url type=\"$url\">https://" "$metainfo" || fail "the metainfo has no $url URL"
done
grep -q '<screenshot type="default">' "$metainfo" || fail "the metainfo shows no screenshot"
# Its release is this build's version.
version=$(cat "$BUILD_DIR/version/version.txt")
grep -q "<release version=\"$version\" date=\"[0-9-]*\"" "$metainfo" || fail "the metainfo has no release $version"

DESTDIR="$work/root" cmake --install "$BUILD_DIR" --prefix /usr --component plinthmark >"$work/install.log" ||
  fail "cmake --install: $(cat "$work/install.log")"
for size in 16 22 24 32 48 64 128 256; do
  icon="$work/root/usr/share/icons/hicolor/${size}x${size}/apps/plinthmark.png"
  [[ "$(file -b "$icon")" == "PNG image data, $size x $size, "* ]] || fail "no ${size}x$size icon: $(file -b "$icon")"
done
[[ -f "$work/root/usr/share/icons/hicolor/scalable/apps/plinthmark.svg" ]] || fail "no scalable icon"
[[ -f "$work/root/usr/share/applications/$id.desktop" && -f "$work/root/usr/share/metainfo/$id.metainfo.xml" ]] ||
  fail "the entry or the metainfo is not installed under its id"
appstreamcli validate-tree --pedantic --no-net "$work/root" >"$work/appstream.txt" 2>&1 ||
  fail "appstreamcli validate-tree: $(cat "$work/appstream.txt")"
echo "ok: the desktop entry and the metainfo validate, with icons at every size"
