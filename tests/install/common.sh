# Shared by the install tests: a scratch folder removed on exit, a sandbox started from a given
# tree, and a sign-in and publish of two photos with a given plinthmark, as a user runs them.
# Sourced with BUILD_DIR and SOURCE_DIR set.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The scratch folder must lie outside the build and the source folders: what the programs open is
# checked for those paths.
work=$(mktemp -d "${TMPDIR:-/tmp}/plinthmark-install-test.XXXXXX")
case "$work/" in
  "$BUILD_DIR"/* | "$SOURCE_DIR"/*) fail "the scratch folder $work is inside the build or source folder; set TMPDIR" ;;
esac
sandbox_pid=
cleanup() {
  if [[ -n "$sandbox_pid" ]]; then
    kill -TERM "$sandbox_pid" 2>/dev/null || true
    wait "$sandbox_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The user's settings, state and keyring are never touched: a home of the test's own, and a session
# bus address that names no socket, so that tokens go to the private file.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_STATE_HOME="$work/home/.local/state"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus"
unset XDG_DATA_HOME LD_LIBRARY_PATH LD_PRELOAD
mkdir -p "$HOME"

# start_sandbox PROGRAM: sets base_url and admin_token.
start_sandbox() {
  mkfifo "$work/sandbox.out"
  "$1" serve --port 0 --data "$work/sandbox" --strict >"$work/sandbox.out" 2>"$work/sandbox.log" &
  sandbox_pid=$!
  exec 3<"$work/sandbox.out"
  if ! read -r -t 30 base_url <&3 || ! read -r -t 30 _ admin_token <&3; then
    cat "$work/sandbox.log" >&2
    fail "the sandbox $1 did not start"
  fi
}

media_on_sandbox() {
  curl -fsS -H "Authorization: Bearer $admin_token" "$base_url/__admin/media" | grep -o '"idempotency_key": *"' | wc -l
}

# sign_in_and_publish PLINTHMARK SANDBOX: a token from the sandbox on standard input, the first
# portfolio, then two generated photos published. The publish runs under the dynamic loader's
# record of every library it looks for and loads, in $work/ld.<pid>.
sign_in_and_publish() {
  local plinthmark=$1 sandbox=$2
  start_sandbox "$sandbox"
  "$plinthmark" set base-url "$base_url" >>"$work/commands.log" || fail "set base-url"
  "$sandbox" token create --data "$work/sandbox" | "$plinthmark" set token >>"$work/commands.log" || fail "set token"
  "$plinthmark" status | grep -q "token: stored" || fail "no token stored: $("$plinthmark" status 2>&1)"
  "$plinthmark" use pf_9f3c2a71d4e8 >>"$work/commands.log" || fail "use"

  mkdir -p "$work/photos"
  vips black "$work/photos/wide.png" 120 80 --bands 3
  vips black "$work/photos/tall.tif" 80 120 --bands 3
  local published
  published=$(LD_DEBUG=libs,files LD_DEBUG_OUTPUT="$work/ld" \
    "$plinthmark" --json publish --jobs 2 "$work/photos/wide.png" "$work/photos/tall.tif") ||
    fail "publish: $published"
  grep -q '"published": 2' <<<"$published" || fail "not both published: $published"
  [[ $(media_on_sandbox) -eq 2 ]] || fail "the sandbox holds $(media_on_sandbox) media, not 2"
}

# expect_loaded_from TREE LIBRARY...: the dynamic loader's records in $work/ld.* show each LIBRARY
# (a path under lib/plinthmark/) loaded from TREE, through the run path (bin/../lib) or directly,
# and nothing looked for or opened in the build or source folder.
expect_loaded_from() {
  local tree=$1 library
  shift
  # Paths as the run paths make them (bin/../lib/plinthmark, Plinthmark.plugin/..), shortened.
  local records
  records=$(sed -E ':again; s#/[^/ ]+/\.\./#/#; t again' "$work"/ld.*)
  for library in "$@"; do
    grep -qF "calling init: $tree/lib/plinthmark/$library" <<<"$records" ||
      fail "$library was not loaded from $tree/lib/plinthmark"
  done
  if grep -hF -e "$BUILD_DIR" -e "$SOURCE_DIR" "$work"/ld.* >&2; then
    fail "the installed programs reached into the build or source folder"
  fi
  rm -f "$work"/ld.*
}

# expect_no_build_paths TREE: no program or library of TREE has the build or source folder in its
# run path, and no other file names it (debugging information may: it is never opened).
expect_no_build_paths() {
  local file
  while IFS= read -r -d '' file; do
    if [[ $(head -c4 "$file" | tr -d '\0') == $'\x7fELF' ]]; then
      if readelf -d "$file" | grep -E 'R(UN)?PATH' | grep -qF -e "$BUILD_DIR" -e "$SOURCE_DIR"; then
        fail "$file has the build folder in its run path: $(readelf -d "$file" | grep -E 'R(UN)?PATH')"
      fi
    elif [[ "$file" == *.gz ]]; then
      if zcat "$file" | grep -F -e "$BUILD_DIR" -e "$SOURCE_DIR" >/dev/null; then fail "$file names the build or source folder"; fi
    elif grep -qF -e "$BUILD_DIR" -e "$SOURCE_DIR" "$file"; then
      fail "$file names the build or source folder"
    fi
  done < <(find "$1" -type f -print0)
}
