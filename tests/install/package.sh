#!/usr/bin/env bash
# Builds the Debian packages from this build, has lintian check them (an optimised build without a
# tag at all, informational ones included), unpacks them with dpkg-deb -x as a user without root
# would, and publishes two photos with the unpacked programs; the binaries are stripped, their
# debugging information is in the -dbgsym packages, found by build ID.
# Usage: package.sh BUILD_DIR SOURCE_DIR
BUILD_DIR=$(cd "$1" && pwd) SOURCE_DIR=$(cd "$2" && pwd)
source "$SOURCE_DIR/tests/install/common.sh"

cpack -G DEB --config "$BUILD_DIR/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$work/cpack.log")"
version=$(cat "$BUILD_DIR/version/version.txt")
main=("$work"/packages/plinthmark_"$version"_*.deb)
sandbox=("$work"/packages/plinthmark-sandbox_"$version"_*.deb)
symbols=("$work"/packages/plinthmark-dbgsym_"$version"_*.ddeb)
[[ -f "${main[0]}" && -f "${sandbox[0]}" && -f "${symbols[0]}" ]] || fail "cpack made $(ls "$work/packages")"
[[ "$(dpkg-deb -f "${main[0]}" Version)" == "$version" ]] || fail "the package's version is $(dpkg-deb -f "${main[0]}" Version)"

# A debug build is neither fortified nor bound at start, and a sanitizer's runtime brings its own
# sections: only an optimised build without sanitizers is held to no tag at all, informational ones
# included.
fail_on=error
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")
if [[ "$build_type" != Debug ]] && ! grep -q '^CMAKE_CXX_FLAGS:[A-Z]*=.*-fsanitize' "$BUILD_DIR/CMakeCache.txt"; then
  fail_on=error,warning,info
fi
# lintian leaves its ELF databases in TMPDIR when it ends: here they go with the scratch folder.
mkdir -p "$work/lintian-tmp"
TMPDIR=$work/lintian-tmp lintian -I --fail-on "$fail_on" "${main[0]}" "${sandbox[0]}" >"$work/lintian.txt" 2>&1 ||
  fail "lintian: $(cat "$work/lintian.txt")"

# Dependencies worked out from the binaries, with SQLite, which only the journal loads, added by hand.
depends=$(dpkg-deb -f "${main[0]}" Depends)
# Each a package name or the start of one.
for library in libc6 libcurl4 libvips42 libsecret-1-0 libsqlite3-0; do
  grep -qE "(^|, )$library" <<<"$depends" || fail "plinthmark does not depend on $library: $depends"
done
grep -qE "(^|, )libsqlite3-0 " <<<"$(dpkg-deb -f "${sandbox[0]}" Depends)" || fail "the sandbox does not depend on SQLite"

root="$work/root"
for package in "${main[0]}" "${sandbox[0]}"; do dpkg-deb -x "$package" "$root"; done
for file in usr/bin/plinthmark usr/bin/plinthmark-ui usr/lib/plinthmark/Plinthmark.plugin/Plinthmark.so \
            usr/lib/plinthmark/libplinthmark_render.so usr/lib/plinthmark/libplinthmark_camera.so \
            usr/lib/plinthmark/libplinthmark_keyring.so \
            usr/share/applications/com.plinthmark.plinthmark.desktop \
            usr/share/metainfo/com.plinthmark.plinthmark.metainfo.xml usr/share/icons/hicolor/48x48/apps/plinthmark.png \
            usr/share/icons/hicolor/scalable/apps/plinthmark.svg usr/share/man/man1/plinthmark.1.gz \
            usr/share/man/man1/plinthmark-publish.1.gz usr/share/man/man1/plinthmark-ui.1.gz \
            usr/lib/systemd/user/plinthmark-watch@.service \
            usr/share/plinthmark/darktable/plinthmark.lua usr/share/doc/plinthmark/copyright \
            usr/share/bash-completion/completions/plinthmark usr/share/zsh/vendor-completions/_plinthmark \
            usr/share/fish/vendor_completions.d/plinthmark.fish; do
  [[ -e "$root/$file" ]] || fail "the package holds no $file"
done
[[ -x "$root/usr/bin/plinthmark-sandbox" ]] || fail "plinthmark-sandbox holds no program"
if dpkg-deb -c "${main[0]}" | grep usr/bin/plinthmark-sandbox >/dev/null; then fail "the sandbox is in the main package too"; fi

# Stripped as dh_strip leaves them; the debugging information of each is in the -dbgsym package,
# under its build ID.
dpkg-deb -x "${symbols[0]}" "$work/symbols"
for binary in usr/bin/plinthmark usr/bin/plinthmark-ui usr/lib/plinthmark/Plinthmark.plugin/Plinthmark.so \
              usr/lib/plinthmark/libplinthmark_render.so; do
  sections=$(readelf -S -W "$root/$binary")
  for unneeded in .debug_info .symtab .comment " .note "; do
    if grep -qF -- "$unneeded" <<<"$sections"; then fail "$binary holds $unneeded"; fi
  done
  id=$(readelf -n "$root/$binary" | sed -n 's/^ *Build ID: //p')
  [[ -n "$id" ]] || fail "$binary has no build ID"
  debug="$work/symbols/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  # grep reads to the end: with pipefail, grep -q leaving early fails the list that is still being written.
  readelf -S -W "$debug" 2>/dev/null | grep -F .debug_info >/dev/null || fail "the -dbgsym package has no debugging information for $binary"
done

expect_no_build_paths "$root"
sign_in_and_publish "$root/usr/bin/plinthmark" "$root/usr/bin/plinthmark-sandbox"
expect_loaded_from "$root/usr" libplinthmark_render.so Plinthmark.plugin/Plinthmark.so libhostsdk.so
appstreamcli validate-tree --pedantic --no-net "$root" >"$work/appstream.txt" ||
  fail "appstreamcli validate-tree: $(cat "$work/appstream.txt")"
echo "ok: $(basename "${main[0]}") and $(basename "${sandbox[0]}") pass lintian and publish unpacked"
