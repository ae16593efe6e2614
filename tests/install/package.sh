#!/usr/bin/env bash
# Builds the Debian packages from this build, has lintian check them, unpacks them with dpkg-deb -x
# as a user without root would, and publishes two photos with the unpacked programs.
# Usage: package.sh BUILD_DIR SOURCE_DIR
BUILD_DIR=$(cd "$1" && pwd) SOURCE_DIR=$(cd "$2" && pwd)
source "$SOURCE_DIR/tests/install/common.sh"

cpack -G DEB --config "$BUILD_DIR/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$work/cpack.log")"
main=("$work"/packages/plinthmark_*.deb)
sandbox=("$work"/packages/plinthmark-sandbox_*.deb)
[[ -f "${main[0]}" && -f "${sandbox[0]}" ]] || fail "cpack made $(ls "$work/packages")"

# lintian leaves its ELF databases in TMPDIR when it ends: here they go with the scratch folder.
mkdir -p "$work/lintian-tmp"
TMPDIR=$work/lintian-tmp lintian --fail-on error "${main[0]}" "${sandbox[0]}" >"$work/lintian.txt" 2>&1 ||
  fail "lintian: $(cat "$work/lintian.txt")"

# Dependencies worked out from the binaries, with SQLite, which only the journal loads, added by hand.
depends=$(dpkg-deb -f "${main[0]}" Depends)
# Each a package name or the start of one (libcpp-httplib0.11).
for library in libc6 libcurl4 libvips42 libsecret-1-0 libcpp-httplib libsqlite3-0; do
  grep -qE "(^|, )$library" <<<"$depends" || fail "plinthmark does not depend on $library: $depends"
done
grep -qE "(^|, )libsqlite3-0 " <<<"$(dpkg-deb -f "${sandbox[0]}" Depends)" || fail "the sandbox does not depend on SQLite"

root="$work/root"
for package in "${main[0]}" "${sandbox[0]}"; do dpkg-deb -x "$package" "$root"; done
for file in usr/bin/plinthmark usr/bin/plinthmark-ui usr/lib/plinthmark/Plinthmark.plugin/Plinthmark.so \
            usr/lib/plinthmark/libplinthmark_render.so usr/lib/plinthmark/libplinthmark_keyring.so \
            usr/share/applications/plinthmark.desktop usr/share/metainfo/com.plinthmark.Plinthmark.metainfo.xml \
            usr/share/icons/hicolor/scalable/apps/plinthmark.svg usr/share/man/man1/plinthmark.1.gz \
            usr/share/plinthmark/darktable/plinthmark.lua usr/share/doc/plinthmark/copyright \
            usr/share/bash-completion/completions/plinthmark usr/share/zsh/vendor-completions/_plinthmark \
            usr/share/fish/vendor_completions.d/plinthmark.fish; do
  [[ -e "$root/$file" ]] || fail "the package holds no $file"
done
[[ -x "$root/usr/bin/plinthmark-sandbox" ]] || fail "plinthmark-sandbox holds no program"
if dpkg-deb -c "${main[0]}" | grep -q usr/bin/plinthmark-sandbox; then fail "the sandbox is in the main package too"; fi

expect_no_build_paths "$root"
sign_in_and_publish "$root/usr/bin/plinthmark" "$root/usr/bin/plinthmark-sandbox"
expect_loaded_from "$root/usr" libplinthmark_render.so Plinthmark.plugin/Plinthmark.so libhostsdk.so
appstreamcli validate-tree --no-net "$root" >"$work/appstream.txt" || fail "appstreamcli validate-tree: $(cat "$work/appstream.txt")"
echo "ok: $(basename "${main[0]}") and $(basename "${sandbox[0]}") pass lintian and publish unpacked"
