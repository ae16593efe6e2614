#!/usr/bin/env bash
# The shell completion plinthmark writes, installed where each shell looks and loaded the way each
# shell loads it: bash through bash-completion's loader, zsh through compinit, fish by itself. Values
# are offered for what they are: the portfolio IDs of the last list (fetched once from a sandbox,
# never on Tab), batch IDs, numbers, folders, an option's fixed choices; nothing at all where a URL
# or seconds go.
# Usage: completion.sh BUILD_DIR SOURCE_DIR
BUILD_DIR=$(cd "$1" && pwd) SOURCE_DIR=$(cd "$2" && pwd)
source "$SOURCE_DIR/tests/install/common.sh"

DESTDIR="$work/root" cmake --install "$BUILD_DIR" --prefix /usr >"$work/install.log" || fail "cmake --install"
share="$work/root/usr/share"
# Elsewhere than /usr, zsh's place is site-functions.
DESTDIR="$work/local" cmake --install "$BUILD_DIR" --prefix /usr/local >"$work/install.log" || fail "cmake --install"
[[ -f "$work/local/usr/local/share/zsh/site-functions/_plinthmark" ]] || fail "no zsh completion in site-functions"

# The installed programs, found by name as a shell finds them on Tab.
export PATH="$work/root/usr/bin:$PATH"
# A list of portfolios fetched once, and a batch published; then the sandbox is gone, so that any
# request on Tab would fail.
start_sandbox "$work/root/usr/bin/plinthmark-sandbox"
plinthmark set base-url "$base_url" >/dev/null || fail "set base-url"
plinthmark-sandbox token create --data "$work/sandbox" | plinthmark set token >/dev/null || fail "set token"
plinthmark portfolios >/dev/null || fail "portfolios"
ids=$(plinthmark --json portfolios | grep -o '"id": *"[^"]*"' | cut -d'"' -f4 | sort | paste -sd" " -)
[[ $ids == *pf_9f3c2a71d4e8* ]] || fail "the sandbox lists '$ids'"
plinthmark use pf_9f3c2a71d4e8 >/dev/null || fail "use"
vips black "$work/one.png" 16 16 --bands 3
plinthmark publish "$work/one.png" >/dev/null || fail "publish"
batch=$(basename "$(ls "$XDG_STATE_HOME"/plinthmark/batches/*.sqlite3)" .sqlite3)
kill -TERM "$sandbox_pid" && wait "$sandbox_pid" 2>/dev/null
sandbox_pid=

# A folder to complete file names in.
mkdir -p "$work/cwd/published-photos"
touch "$work/cwd/photo.jpg"
cd "$work/cwd"

# Each case: the line typed so far, then what Tab offers, sorted, on one line.
cases=(
  "plinthmark pu|publish"
  "plinthmark |batches completion connect disconnect portfolios publish set status ui use version watch"
  "plinthmark use |$ids"
  "plinthmark use pf_9|pf_9f3c2a71d4e8"
  "plinthmark publish --portfolio |$ids"
  "plinthmark watch --jobs 2 --portfolio pf_4|pf_4b8e0d6c1a27"
  "plinthmark publish --resume |$batch"
  "plinthmark publish --jobs |$(seq 1 32 | sort | paste -sd" " -)"
  "plinthmark publish --retries 2|2 20"
  "plinthmark set base-url |"
  "plinthmark ui --linger |"
  "plinthmark ui --watch publ|published-photos"
  "plinthmark set |base-url metadata raw token"
  "plinthmark set metadata |all authorship none"
  "plinthmark publish --raw |develop preview"
  "plinthmark watch --metadata a|all authorship"
  "plinthmark set t|token"
  "plinthmark completion |bash fish zsh"
  "plinthmark --j|--json"
  "plinthmark -|--help --json --plugin --verbose --version -V -h -v"
  "plinthmark publish --a|--as-is"
  "plinthmark publish --re|--resume --retries"
  "plinthmark publish --jobs 2 --as-is ph|photo.jpg"
  "plinthmark --plugin publ|published-photos"
  "plinthmark --plugin dir pu|publish"
  "plinthmark -v publish ph|photo.jpg"
  "plinthmark status |"
  "plinthmark ui --no|--no-browser"
  "plinthmark watch --re|--recursive"
)

# bash: the completion loaded by bash-completion from the tree's share/ folder, then the function
# it registered called as bash calls it, with COMP_WORDS and COMP_CWORD, and COMPREPLY read back.
bash_offers=$(XDG_DATA_DIRS="$share" bash --norc --noprofile -c '
  source /usr/share/bash-completion/bash_completion
  _completion_loader plinthmark
  registered=$(complete -p plinthmark) || exit 3
  function=${registered#*-F }; function=${function%% *}
  for case in "$@"; do
    line=${case%%|*}
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$line COMP_POINT=${#line}
    COMPREPLY=()
    "$function" plinthmark "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort | paste -sd" " -
  done' bash "${cases[@]}") || fail "bash-completion did not load the completion from $share"

# fish: its vendor completions under XDG_DATA_DIRS, asked with complete -C; fish looks for the
# completion of a command it finds on PATH.
# fish ends a folder's name with a slash.
fish_offers=$(for case in "${cases[@]}"; do
  XDG_DATA_DIRS="$share" fish -c 'complete -C $argv[1]' "${case%%|*}" | cut -f1 | sed 's#/$##' | sort | paste -sd" " -
done) || fail "fish"

i=0
while IFS= read -r offered; do
  case=${cases[i++]}
  [[ "$offered" == "${case#*|}" ]] || fail "bash: '${case%%|*}<Tab>' offers '$offered', not '${case#*|}'"
done <<<"$bash_offers"
[[ $i -eq ${#cases[@]} ]] || fail "bash answered $i of ${#cases[@]} cases"
i=0
while IFS= read -r offered; do
  case=${cases[i++]}
  [[ "$offered" == "${case#*|}" ]] || fail "fish: '${case%%|*}<Tab>' offers '$offered', not '${case#*|}'"
done <<<"$fish_offers"

# zsh: compinit finds the function in vendor-completions and binds it to plinthmark; it is then run
# with zsh's completion helpers standing in, to see what it hands them.
zsh_offers=$(zsh -f -c '
  fpath=("$1" $fpath)
  autoload -Uz compinit && compinit -u -d "$2"
  [[ ${_comps[plinthmark]} == _plinthmark ]] || { print "compinit did not bind _plinthmark"; exit 3; }
  _describe() { local list=${@[-1]}; print -rl -- "${(@P)list}" }
  _files() { print -r -- "(files${1:+ $1})" }
  compadd() { shift; print -rl -- "$@" }
  local line
  for line PREFIX in "plinthmark pu" pu "plinthmark set t" t "plinthmark publish --a" --a "plinthmark publish ph" ph \
      "plinthmark use x" "" "plinthmark publish --jobs x" "" "plinthmark set base-url x" "" "plinthmark --plugin x" "" \
      "plinthmark publish --raw x" "" "plinthmark set metadata x" ""; do
    words=(${(s: :)line}) CURRENT=${#words}
    print -r -- "== ${words[*]}"
    _plinthmark
  done' zsh "$share/zsh/vendor-completions" "$work/zcompdump") || fail "zsh: $zsh_offers"
for expected in "publish:Render and publish photos" "token:The personal access token, read from standard input" \
                "--as-is:Publish JPEG files unchanged instead of rendering them"; do
  grep -qxF -- "$expected" <<<"$zsh_offers" || fail "zsh offers no '$expected': $zsh_offers"
done
[[ $(sed -n '/^== plinthmark publish ph$/,$p' <<<"$zsh_offers" | sed -n 2p) == "(files)" ]] ||
  fail "zsh offers no files after publish: $zsh_offers"
# offered_after LINE: what zsh offered for the line, up to the next one.
offered_after() { sed -n "/^== $1\$/,/^== /p" <<<"$zsh_offers" | sed '1d; /^== /d'; }
grep -qE '^pf_9f3c2a71d4e8:.+' <<<"$(offered_after "plinthmark use x")" || fail "zsh offers no portfolio IDs: $zsh_offers"
[[ "$(offered_after "plinthmark publish --jobs x" | paste -sd" " -)" == "$(seq 1 32 | paste -sd" " -)" ]] ||
  fail "zsh offers no numbers for --jobs: $(offered_after "plinthmark publish --jobs x")"
[[ -z "$(offered_after "plinthmark set base-url x")" ]] || fail "zsh offers files for a URL: $zsh_offers"
[[ "$(offered_after "plinthmark --plugin x")" == "(files -/)" ]] || fail "zsh offers no folders for --plugin: $zsh_offers"
[[ "$(offered_after "plinthmark publish --raw x" | paste -sd" " -)" == "preview develop" ]] ||
  fail "zsh offers not the modes of --raw: $(offered_after "plinthmark publish --raw x")"
[[ "$(offered_after "plinthmark set metadata x" | paste -sd" " -)" == "authorship all none" ]] ||
  fail "zsh offers not the policies of set metadata: $(offered_after "plinthmark set metadata x")"
echo "ok: bash, zsh and fish complete from where they look"
