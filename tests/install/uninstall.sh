#!/usr/bin/env bash
# make uninstall removes what make install put in one place, and the folders that install made,
# whatever was installed elsewhere since; folders that were there before, and what else they hold,
# stay.
# Usage: uninstall.sh BUILD_DIR SOURCE_DIR
BUILD_DIR=$(cd "$1" && pwd) SOURCE_DIR=$(cd "$2" && pwd)
source "$SOURCE_DIR/tests/install/common.sh"

# As make uninstall runs it, in this build's folder of manifests.
uninstall() {
  cmake -DMANIFESTS="$BUILD_DIR/install-manifests" -DPREFIX="$1" -DDESTDIR= -P "$SOURCE_DIR/cmake/uninstall.cmake" \
    >"$work/uninstall.log" 2>&1 || fail "uninstall $1: $(cat "$work/uninstall.log")"
}
install_to() {
  cmake --install "$BUILD_DIR" --prefix "$1" >"$work/install.log" 2>&1 || fail "cmake --install: $(cat "$work/install.log")"
}
grep -q '^uninstall:' "$SOURCE_DIR/Makefile" || fail "the Makefile has no uninstall target"

# A home as a user has it: ~/.local/bin with a program of theirs, an empty applications folder.
mkdir -p "$HOME/.local/bin" "$HOME/.local/share/applications"
echo mine >"$HOME/.local/bin/theirs"
before=$(cd "$HOME" && find . | sort)

# Installed twice here (the second an upgrade), and once elsewhere after that.
install_to "$HOME/.local"
install_to "$HOME/.local"
install_to "$work/opt/plinthmark"
[[ -x "$HOME/.local/bin/plinthmark" && -x "$work/opt/plinthmark/bin/plinthmark" ]] || fail "not installed"

uninstall "$HOME/.local"
after=$(cd "$HOME" && find . | sort)
[[ "$after" == "$before" ]] || fail "uninstall left in the home: $(diff <(echo "$before") <(echo "$after") | grep '^>')"
[[ "$(cat "$HOME/.local/bin/theirs")" == mine ]] || fail "the user's own program is gone"
[[ -x "$work/opt/plinthmark/bin/plinthmark" ]] || fail "uninstalling ~/.local removed the install elsewhere"

# The other place, whose prefix the install made: nothing of it is left.
uninstall "$work/opt/plinthmark"
[[ ! -e "$work/opt/plinthmark" ]] || fail "left in the prefix: $(find "$work/opt/plinthmark")"
# Nothing installed there any more: said, not done twice.
if cmake -DMANIFESTS="$BUILD_DIR/install-manifests" -DPREFIX="$work/opt/plinthmark" -P "$SOURCE_DIR/cmake/uninstall.cmake" \
  >"$work/again.log" 2>&1; then
  fail "uninstalling what is not installed succeeded"
fi
grep -q "Nothing was installed in $work/opt/plinthmark" "$work/again.log" || fail "uninstall again says: $(cat "$work/again.log")"
echo "ok: make uninstall removes one install and the folders it made, nothing else"
