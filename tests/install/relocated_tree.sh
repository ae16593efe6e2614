#!/usr/bin/env bash
# Installs into a DESTDIR, moves the tree to another folder, and works from there as a user would:
# signs in with a token against the sandbox of that tree and publishes two photos, the renderer and
# the bundle loaded from the tree's lib/plinthmark/, nothing looked for in the build folder. Then
# the darktable storage installed from the tree finds the tree's plinthmark with no setting.
# Usage: relocated_tree.sh BUILD_DIR SOURCE_DIR
BUILD_DIR=$(cd "$1" && pwd) SOURCE_DIR=$(cd "$2" && pwd)
source "$SOURCE_DIR/tests/install/common.sh"

DESTDIR="$work/stage" cmake --install "$BUILD_DIR" --prefix /opt/plinthmark >"$work/install.log" ||
  fail "cmake --install: $(cat "$work/install.log")"
# Moved to a folder whose name a shell or a Lua string would trip over.
tree="$work/moved \"tree\" it's"
mv "$work/stage/opt/plinthmark" "$tree"
rm -rf "$work/stage"

expect_no_build_paths "$tree"
sign_in_and_publish "$tree/bin/plinthmark" "$tree/bin/plinthmark-sandbox"
expect_loaded_from "$tree" libplinthmark_render.so Plinthmark.plugin/Plinthmark.so libhostsdk.so

# The keyring library too, where a session bus is there to be asked: one of the test's own that
# starts no service, so no Secret Service answers and the token stays in the file.
cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
CONF
LD_DEBUG=libs,files LD_DEBUG_OUTPUT="$work/ld" dbus-run-session --config-file="$work/bus.conf" -- \
  "$tree/bin/plinthmark" status >"$work/status.txt" 2>&1 || fail "status with a session bus: $(cat "$work/status.txt")"
grep -q "token: stored" "$work/status.txt" || fail "status with a session bus: $(cat "$work/status.txt")"
expect_loaded_from "$tree" libplinthmark_keyring.so

# --plugin still names another bundle than the tree's.
"$tree/bin/plinthmark" --plugin "$work/elsewhere.plugin" status >"$work/status.txt" 2>&1 &&
  fail "--plugin with no bundle there succeeded"
grep -qF "No plug-in bundle at $work/elsewhere.plugin" "$work/status.txt" || fail "--plugin: $(cat "$work/status.txt")"

# The page's program is handed over from plinthmark's own folder.
"$tree/bin/plinthmark" ui --help | grep -q -- "--no-browser" || fail "plinthmark ui --help"

# The desktop entry, the metainfo and the icon, as the software centre reads them from the tree.
appstreamcli validate-tree --no-net "$tree" >"$work/appstream.txt" || fail "appstreamcli validate-tree: $(cat "$work/appstream.txt")"

# The storage installed from the tree runs the tree's plinthmark, however darktable was started.
"$tree/share/plinthmark/darktable/install-darktable" "$work/darktable" >/dev/null || fail "install-darktable"
program=$(lua5.4 -e "
  package.path = '$SOURCE_DIR/tests/darktable/stand_in/?.lua;$work/darktable/lua/?.lua;' .. package.path
  io.write(require('plinthmark').program())") || fail "the installed storage does not load"
[[ "$program" == "$tree/bin/plinthmark" ]] || fail "the storage runs '$program', not the tree's plinthmark"
grep -qx 'require "plinthmark"' "$work/darktable/luarc" || fail "luarc does not load the storage"
echo "ok: installed, moved to $tree, published from there"
