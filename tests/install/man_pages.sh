#!/usr/bin/env bash
# The manual pages render with man -l, without a warning, and tell of every command the program's
# own --help lists, with nothing of the machine they were written on; each command has a page of its
# own that man finds by name, with the sections that answer a user's questions.
# Usage: man_pages.sh BUILD_DIR SOURCE_DIR
BUILD_DIR=$(cd "$1" && pwd) SOURCE_DIR=$(cd "$2" && pwd)
source "$SOURCE_DIR/tests/install/common.sh"

# render PAGE: the page as man shows it, wide enough that no line is broken.
render() {
  MANWIDTH=400 MANPAGER=cat man --warnings -l "$1" 2>"$work/warnings.txt" || fail "man -l $1"
  [[ ! -s "$work/warnings.txt" ]] || fail "man -l $1 warns: $(cat "$work/warnings.txt")"
}

# expect_page PROGRAM PHRASE...: PROGRAM's page holds a section per command and each PHRASE.
expect_page() {
  local program=$1 page text command sub
  shift
  page="$BUILD_DIR/man/$program/$program.1.gz"
  text=$(render "$page")
  grep -q "^NAME" <<<"$text" || fail "$page has no NAME section"
  grep -qF "$program - " <<<"$text" || fail "$page names no summary"
  for command in $("$BUILD_DIR/$program" --help | awk '/^Subcommands:/ { on = 1; next } on && /^  [^ ]/ { print $1 }'); do
    local subs
    subs=$("$BUILD_DIR/$program" "$command" --help | awk '/^Subcommands:/ { on = 1; next } on && /^  [^ ]/ { print $1 }')
    for sub in ${subs:-""}; do
      grep -qE "^ +$program $command${sub:+ $sub}( |$)" <<<"$text" || fail "$page tells nothing of '$command${sub:+ $sub}'"
    done
  done
  local phrase
  for phrase in "$@"; do grep -qF -- "$phrase" <<<"$text" || fail "$page does not say '$phrase'"; done
  if grep -F -e "$BUILD_DIR" -e "$SOURCE_DIR" -e "@HOME@" -e "$HOME" <<<"$text"; then fail "$page names this machine's folders"; fi
}

version=$(cat "$BUILD_DIR/version/version.txt")
expect_page plinthmark "--as-is" "~/.local/state/plinthmark/plinthmark.log" "plinthmark-sandbox(1)" "plinthmark-publish(1)" \
  "EXIT STATUS" "ENVIRONMENT" "SSL_CERT_FILE" "FILES" "EXAMPLES" "plinthmark $version"
# The default of --jobs is the cores of the machine that runs it, not of the one that wrote the page.
grep -qE -- "--jobs INT:INT in \[1 - 32\]$" <<<"$(render "$BUILD_DIR/man/plinthmark/plinthmark.1.gz")" ||
  fail "the page gives a number of cores for --jobs"
expect_page plinthmark-sandbox "--strict" "--auto-approve" "plinthmark(1)" "--data TEXT=sandbox-data" "EXIT STATUS" \
  "EXAMPLES"

# A page per command, found by name as a user asks for it, installed where man looks.
DESTDIR="$work/root" cmake --install "$BUILD_DIR" --prefix /usr --component plinthmark >"$work/install.log" ||
  fail "cmake --install: $(cat "$work/install.log")"
for command in $("$BUILD_DIR/plinthmark" --help | awk '/^Subcommands:/ { on = 1; next } on && /^  [^ ]/ { print $1 }'); do
  text=$(MANPATH="$work/root/usr/share/man" MANWIDTH=400 MANPAGER=cat man --warnings "plinthmark-$command" 2>"$work/warnings.txt") ||
    fail "man plinthmark-$command finds no page"
  [[ ! -s "$work/warnings.txt" ]] || fail "man plinthmark-$command warns: $(cat "$work/warnings.txt")"
  for section in NAME SYNOPSIS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES "SEE ALSO"; do
    grep -qx "$section" <<<"$text" || fail "plinthmark-$command(1) has no $section section"
  done
  grep -qE "^ +plinthmark-$command - [A-Z]" <<<"$text" || fail "plinthmark-$command(1) names no summary: $(head -5 <<<"$text")"
  grep -qE "^ +plinthmark $command" <<<"$(sed -n '/^EXAMPLES$/,/^SEE ALSO$/p' <<<"$text")" ||
    fail "plinthmark-$command(1) gives no example of plinthmark $command"
done
publish=$(MANPATH="$work/root/usr/share/man" MANWIDTH=400 MANPAGER=cat man plinthmark-publish)
for phrase in "--resume [BATCH_ID]" "2      A usage error" "plinthmark publish --resume"; do
  grep -qF -- "$phrase" <<<"$publish" || fail "plinthmark-publish(1) does not say '$phrase'"
done
# plinthmark-ui, the program `ui` runs as, is told of by the page of `ui`; the hidden token argument
# of `set token` shows nowhere.
grep -qF -- "--no-browser" <<<"$(MANPATH="$work/root/usr/share/man" MANPAGER=cat man plinthmark-ui)" ||
  fail "plinthmark-ui(1) is not the page of ui"
if grep -qF "set token [OPTIONS] [" <<<"$(render "$BUILD_DIR/man/plinthmark/plinthmark.1.gz")"; then
  fail "the usage of set token shows its hidden argument"
fi
echo "ok: the pages render, tell of every command, and each command has its own"
