#!/usr/bin/env bash
# The manual pages render with man -l, without a warning, and tell of every command the program's
# own --help lists, with nothing of the machine they were written on.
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
  page="$BUILD_DIR/man/$program.1.gz"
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

expect_page plinthmark "--as-is" "~/.local/state/plinthmark/plinthmark.log" "plinthmark-sandbox(1)"
# The default of --jobs is the cores of the machine that runs it, not of the one that wrote the page.
grep -qE -- "--jobs INT:INT in \[1 - 32\]$" <<<"$(render "$BUILD_DIR/man/plinthmark.1.gz")" ||
  fail "the page gives a number of cores for --jobs"
expect_page plinthmark-sandbox "--strict" "--auto-approve" "plinthmark(1)"
[[ "$(readlink "$BUILD_DIR/man/plinthmark-ui.1.gz")" == plinthmark.1.gz ]] || fail "plinthmark-ui(1) is not plinthmark(1)"
echo "ok: both pages render and tell of every command"
