#!/usr/bin/env bash
# A newer build's packages upgrade an older build's with a plain `apt-get install`, as a user runs
# it (no --reinstall), and the new programs are the ones that run; purging leaves nothing. The older
# build is these sources built once more with the version the previous commit has (the same scheme:
# its date, one commit fewer, its hash), in a build folder kept beside this one, at the same depth so
# that the compiler cache serves it, and kept so that a second run only relinks. It installs into the system, so it runs only as root and only where no plinthmark
# package is installed already; otherwise it is skipped (77).
# Usage: upgrade.sh BUILD_DIR SOURCE_DIR
BUILD_DIR=$(cd "$1" && pwd) SOURCE_DIR=$(cd "$2" && pwd)
source "$SOURCE_DIR/tests/install/common.sh"

if [[ $(id -u) -ne 0 ]] || ! command -v apt-get >/dev/null; then
  echo "skipped: installing packages takes root and apt-get"
  exit 77
fi
if dpkg-query -W -f='${Status}' plinthmark plinthmark-sandbox 2>/dev/null | grep -q "install ok installed"; then
  echo "skipped: a plinthmark package is installed on this machine already; it is left alone"
  exit 77
fi
# Building everything once more under a sanitizer would double the slowest part of a sanitizer run
# and check nothing the plain build does not: the upgrade is a matter of the packages alone.
if grep -q '^CMAKE_CXX_FLAGS:[A-Z]*=.*-fsanitize' "$BUILD_DIR/CMakeCache.txt"; then
  echo "skipped: a sanitizer build; the plain build checks the upgrade"
  exit 77
fi
installed=
purge() {
  if [[ -n "$installed" ]]; then
    apt-get -o DPkg::Lock::Timeout=600 purge -y -q plinthmark plinthmark-sandbox >>"$work/apt.log" 2>&1 || true
    installed=
  fi
}
trap 'purge; cleanup' EXIT

version=$(cat "$BUILD_DIR/version/version.txt")
# The previous commit's version, or, outside git, one that sorts just before this one.
previous="$version~previous"
if [[ "$version" =~ ^(.*)\+git[0-9]{8}\.([0-9]+)\.g[0-9a-f]+$ ]] && ((BASH_REMATCH[2] > 1)); then
  day=$(TZ=UTC git -C "$SOURCE_DIR" log -1 --format=%cd --date=format-local:%Y%m%d HEAD~1)
  hash=$(git -C "$SOURCE_DIR" rev-parse --short=7 HEAD~1)
  previous="${BASH_REMATCH[1]}+git$day.$((BASH_REMATCH[2] - 1)).g$hash"
fi
dpkg --compare-versions "$previous" lt "$version" || fail "$previous does not sort before $version"

# The older build: the same sources and settings, the older version given at configure time.
cache() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD_DIR/CMakeCache.txt"; }
older="$BUILD_DIR-upgrade-previous"
cmake -S "$SOURCE_DIR" -B "$older" -G Ninja -DPLINTHMARK_VERSION="$previous" -DPLINTHMARK_TESTS=OFF \
  -DPLINTHMARK_BENCH=OFF -DCMAKE_BUILD_TYPE="$(cache CMAKE_BUILD_TYPE)" -DCMAKE_CXX_FLAGS="$(cache CMAKE_CXX_FLAGS)" \
  -DCMAKE_C_FLAGS_RELEASE="$(cache CMAKE_C_FLAGS_RELEASE)" -DCMAKE_CXX_FLAGS_RELEASE="$(cache CMAKE_CXX_FLAGS_RELEASE)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(cache CMAKE_EXE_LINKER_FLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(cache CMAKE_SHARED_LINKER_FLAGS)" \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$(cache CMAKE_CXX_COMPILER_LAUNCHER)" \
  -DCMAKE_C_COMPILER_LAUNCHER="$(cache CMAKE_C_COMPILER_LAUNCHER)" >"$work/older.log" 2>&1 ||
  fail "configuring the older build: $(tail -20 "$work/older.log")"
cmake --build "$older" --target plinthmark_installable >>"$work/older.log" 2>&1 ||
  fail "building the older build: $(tail -20 "$work/older.log")"

pack() {
  cpack -G DEB --config "$1/CPackConfig.cmake" -B "$2" >"$work/cpack.log" 2>&1 || fail "cpack: $(cat "$work/cpack.log")"
}
pack "$older" "$work/older"
pack "$BUILD_DIR" "$work/newer"

apt_install() {
  local log="$work/apt-$1.log"
  shift
  # The packages' dependencies come from what the system has installed; no list is fetched.
  installed=1
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "$@" \
    >"$log" 2>&1 || fail "apt-get install $*: $(cat "$log")"
  cat "$log"
}
apt_install older "$work"/older/plinthmark_"$previous"_*.deb "$work"/older/plinthmark-sandbox_"$previous"_*.deb >/dev/null
[[ "$(/usr/bin/plinthmark --version)" == "plinthmark $previous" ]] || fail "installed: $(/usr/bin/plinthmark --version)"

upgrade=$(apt_install newer "$work"/newer/plinthmark_"$version"_*.deb "$work"/newer/plinthmark-sandbox_"$version"_*.deb)
if grep -q "already the newest version" <<<"$upgrade"; then fail "apt-get kept the older build: $upgrade"; fi
grep -qE "^2 upgraded, 0 newly installed" <<<"$upgrade" || fail "apt-get did not upgrade both: $upgrade"
for program in plinthmark plinthmark-sandbox; do
  [[ "$(dpkg-query -W -f='${Version}' "$program")" == "$version" ]] || fail "dpkg holds $program $(dpkg-query -W -f='${Version}' "$program")"
  for asked in --version -V version; do
    [[ "$("/usr/bin/$program" "$asked")" == "$program $version" ]] ||
      fail "$program $asked says '$("/usr/bin/$program" "$asked")', not $version"
  done
done
# The new one runs as a whole: the installed sandbox serves, the installed plinthmark signs in to it.
start_sandbox /usr/bin/plinthmark-sandbox
plinthmark=/usr/bin/plinthmark
"$plinthmark" set base-url "$base_url" >/dev/null || fail "set base-url"
/usr/bin/plinthmark-sandbox token create --data "$work/sandbox" | "$plinthmark" set token >/dev/null || fail "set token"
"$plinthmark" portfolios | grep -q pf_9f3c2a71d4e8 || fail "the upgraded plinthmark lists no portfolios"

purge
for file in /usr/bin/plinthmark /usr/bin/plinthmark-sandbox /usr/lib/plinthmark /usr/share/doc/plinthmark \
            /usr/lib/systemd/user/plinthmark-watch@.service; do
  [[ ! -e "$file" ]] || fail "purge left $file"
done
echo "ok: $previous upgraded to $version by apt-get install, and purged"
