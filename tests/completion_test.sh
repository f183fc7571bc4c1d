#!/usr/bin/env bash
# Completion of ppmtool command lines: sources the completion script and calls _ppmtool as bash
# does on a Tab, in a temporary directory holding a few files and a subdirectory, with the built
# ppmtool first on PATH, and compares the matches, in any order, with the expected ones. The
# operations are the keywords of ppmtool --help.
# Usage: bash completion_test.sh COMPLETION_SCRIPT PPMTOOL
set -u

script=$(realpath -- "$1") || exit 1
tool=$(realpath -- "$2") || exit 1
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/bin" && ln -s "$tool" "$dir/bin/ppmtool" || exit 1
PATH=$dir/bin:$PATH
cd "$dir" || exit 1
touch photo.ppm 'photo 2.ppm' ./-odd.ppm "it's.ppm" 'shot 12:30.ppm'
mkdir sub && touch sub/inner.ppm

# shellcheck source-path=SCRIPTDIR source=../completion/ppmtool
source "$script" || { echo "FAIL: $script cannot be sourced"; exit 1; }

failures=0
fail() {
    echo "FAIL: $1"
    failures=$((failures + 1))
}

# expect CASE MATCHES LINE [CURRENT WORD...]
# Completes LINE with the cursor at its '^', or at its end if it has none. MATCHES: the
# expected matches separated by '|', empty for none. The words are LINE split at spaces, unless given: WORD... as bash splits the
# line (also at COMP_WORDBREAKS characters such as ':' and '<'), and CURRENT the part of the
# last word that bash passes to the completion function as $2.
expect() {
    local name=$1 want=$2 line=$3 current words=() point
    shift 3
    point=${line%%^*}
    point=${#point}
    line=${line/^/}
    if (($# > 0)); then
        current=$1
        words=("${@:2}")
    else
        read -r -a words <<<"$line"
        if [[ $line == *' ' ]]; then words+=(""); fi
        current=${words[-1]}
    fi
    COMP_LINE=$line
    COMP_POINT=$point
    COMP_WORDS=("${words[@]}")
    COMP_CWORD=$((${#words[@]} - 1))
    COMPREPLY=(stale)
    _ppmtool ppmtool "$current" "${words[-2]}"

    local sorted got expected
    mapfile -t sorted < <(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort)
    got=$(IFS='|' && echo "${sorted[*]}")
    ((${#COMPREPLY[@]} > 0)) || got=""
    mapfile -t sorted < <(tr '|' '\n' <<<"$want" | LC_ALL=C sort)
    expected=$(IFS='|' && echo "${sorted[*]}")
    if [[ $got != "$expected" || (-z $want && ${#COMPREPLY[@]} -ne 0) ]]; then
        fail "$name: line '$line': expected [$expected], got [$got]"
    fi
}

everything="-|-odd.ppm|it's.ppm|photo 2.ppm|photo.ppm|shot 12:30.ppm|sub|bin"
# The keywords as the help lists them, read by the completion's own reader of that list.
mapfile -t keywords < <(_ppmtool_operations ppmtool)
((${#keywords[@]} > 0)) || { echo "FAIL: ppmtool --help lists no operations"; exit 1; }
# The keywords that begin with $1, separated by '|'.
starting() {
    local k matches=()
    for k in "${keywords[@]}"; do
        if [[ $k == "$1"* ]]; then matches+=("$k"); fi
    done
    (IFS='|' && echo "${matches[*]}")
}

expect 'input: file names, the subdirectory and -' "$everything" 'ppmtool '
expect 'input starting with -: options, - and file names' \
    '-|--help|--version|-h|-odd.ppm' 'ppmtool -'
expect 'input starting with --v: --version' '--version' 'ppmtool --v'
expect 'input: file names with a prefix' 'photo 2.ppm|photo.ppm' 'ppmtool ph'
expect 'input: file names in a subdirectory' 'sub/inner.ppm' 'ppmtool sub/'
expect 'output: file names, the subdirectory and -' "$everything" 'ppmtool photo.ppm '
expect 'output starting with -: - and file names, no options' '-|-odd.ppm' 'ppmtool photo.ppm -'
expect 'output after input -: file names with a prefix' 'photo 2.ppm|photo.ppm' 'ppmtool - ph'

expect 'space escaped by a backslash' 'photo 2.ppm' 'ppmtool photo\ ' 'photo\ ' ppmtool 'photo\ '
expect 'space after an open double quote' 'photo 2.ppm' 'ppmtool "photo ' 'photo ' ppmtool '"photo '
expect 'quote in a name, after an open double quote' "it's.ppm" "ppmtool \"it'" "it'" ppmtool "\"it'"
expect 'quote in a name, escaped by a backslash' "it's.ppm" "ppmtool it\\'" "it\\'" ppmtool "it\\'"
expect 'quote opened inside a word: the match continues after it' 'to 2.ppm' \
    'ppmtool pho"to 2' 'to 2' ppmtool 'pho"to 2'
expect 'colon in a name: the match continues after it' '30.ppm' \
    'ppmtool shot\ 12:3' '3' ppmtool 'shot\ 12' ':' '3'

expect 'operation: every keyword' "$(starting '')" 'ppmtool in.ppm out.ppm '
for k in "${keywords[@]}"; do
    expect "operation starting like $k" "$(starting "${k:0:2}")" "ppmtool in.ppm out.ppm ${k:0:2}"
    expect "operation $k, whole" "$k" "ppmtool - - $k"
done
expect 'operation after a name holding =' "$(starting gr)" \
    'ppmtool a=b.ppm - gr' 'gr' ppmtool a = b.ppm - gr
expect 'operation with the cursor inside it' "$(starting gr)" \
    'ppmtool in.ppm out.ppm gr^ay' 'gr' ppmtool in.ppm out.ppm gray
expect 'operation: no file names' '' 'ppmtool in.ppm out.ppm ph'
expect 'operation of a command that lists none: nothing' '' \
    'nosuchtool in.ppm out.ppm ' '' nosuchtool in.ppm out.ppm ''
# The list is the command's own: another help, other keywords.
printf '%s\n' '#!/bin/sh' "printf 'Usage: x\\n\\nOperations:\\n  alpha N    a\\n                 more\\n  beta       b\\n\\nExit status\\n'" \
    >"$dir/bin/otherppm"
chmod +x "$dir/bin/otherppm"
expect 'operation of another command: its own keywords' 'alpha|beta' \
    'otherppm in.ppm out.ppm ' '' otherppm in.ppm out.ppm ''

expect 'word 4: nothing' '' 'ppmtool in.ppm out.ppm crop '
expect 'word 4 starting like a file name: nothing' '' 'ppmtool in.ppm out.ppm seam ph'
expect 'word 6: nothing' '' 'ppmtool in.ppm out.ppm crop 0 0 '
expect 'after an unknown operation: nothing' '' 'ppmtool in.ppm out.ppm blur '

expect 'after --help: nothing' '' 'ppmtool --help '
expect 'after -h: nothing' '' 'ppmtool -h '
expect 'after --version: nothing' '' 'ppmtool --version '
expect 'after --help and another word: nothing' '' 'ppmtool --help x '

expect 'redirection target: file names' 'photo 2.ppm|photo.ppm' 'ppmtool - - grayscale < ph'
expect 'redirection target right after >: file names' 'photo 2.ppm|photo.ppm' \
    'ppmtool - - gradient >ph' 'ph' ppmtool - - gradient '>' ph
expect 'redirection not counted as an argument' "$(starting gr)" \
    'ppmtool < photo.ppm - - gr'

registered=$(complete -p ppmtool 2>&1)
[[ $registered == 'complete -F _ppmtool ppmtool' ]] ||
    fail "registration: expected 'complete -F _ppmtool ppmtool', got '$registered'"

if ((failures > 0)); then
    echo "$failures completion case(s) failed"
    exit 1
fi
echo "all completion cases passed"
