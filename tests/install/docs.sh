#!/usr/bin/env bash
# The README and the pages in docs/ hold together: every page is reachable from the README, every
# relative link and anchor leads somewhere, and every `make` target they name exists.
# Usage: docs.sh BUILD_DIR SOURCE_DIR
BUILD_DIR=$(cd "$1" && pwd) SOURCE_DIR=$(cd "$2" && pwd)
source "$SOURCE_DIR/tests/install/common.sh"
cd "$SOURCE_DIR"

# A heading's anchor as GitHub makes it: lower case, spaces to hyphens, other punctuation dropped.
anchors() { sed -n 's/^#\{1,6\} //p' "$1" | tr 'A-Z' 'a-z' | sed 's/[^a-z0-9 _-]//g; s/ /-/g'; }

pages=(README.md docs/*.md)
for page in "${pages[@]}"; do
  folder=$(dirname "$page")
  while IFS= read -r link; do
    target=${link%%#*} anchor=
    [[ "$link" == *"#"* ]] && anchor=${link#*#}
    file=$page
    [[ -n "$target" ]] && file="$folder/$target"
    [[ -e "$file" ]] || fail "$page links to $link, which is not there"
    if [[ -n "$anchor" ]]; then
      anchors "$file" | grep -qxF "$anchor" || fail "$page links to $link: $file has no heading '$anchor'"
    fi
  done < <(grep -o '](\([^)#:]*\)\(#[^)]*\)\?)' "$page" | sed 's/^](//; s/)$//')
done

for page in docs/*.md; do
  grep -qF "](${page})" README.md || fail "README.md does not link to $page"
done

targets=$({ make -qp -f Makefile 2>/dev/null || true; } | sed -n 's/^\([a-z][a-z-]*\):.*/\1/p' | sort -u)
while IFS= read -r target; do
  grep -qxF "$target" <<<"$targets" || fail "the docs name 'make $target', which the Makefile has not"
done < <(grep -oh '\bmake [a-z][a-z-]*' "${pages[@]}" | sed 's/^make //' | sort -u)
echo "ok: ${#pages[@]} pages, every link and make target there"
