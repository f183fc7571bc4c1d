#!/usr/bin/env bash
# Checks that no source file includes the header of a module above its own. The layers are read
# from docs/development.md, the one place they are written: the lines of the fenced block that
# follows the line "Layers, from the bottom up:", one layer a line, its modules separated by
# spaces. A module may include the headers of the layers below its own and its own header; a
# file belongs to the module whose name is its name without the extension, or the part of it
# before an underscore (output_open.cpp is of output). A file of src/ that belongs to no module,
# and an include of a header of src/ that belongs to no module, fail too. The block that follows
# the line "that this picture is the real one:" says, a line a module ("module: others..." or
# "module: -"), which other modules each one includes; it must be what the sources include.
# Usage: tools/check_layers.sh [ROOT]   (default: the folder above this script)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
doc=$root/docs/development.md

# The lines of the fenced block that follows the line $1 in the document; the check ends with
# status 2 where there is no whole block.
block_after() {
  awk -v marker="$1" '
    state == 0 { if ($0 == marker) state = 1; next }
    state == 1 { if ($0 ~ /^```/) state = 2; next }
    state == 2 { if ($0 ~ /^```/) { state = 3; exit } print }
    END { exit state == 3 ? 0 : 1 }' "$doc" ||
    { echo "check_layers: no whole fenced block after '$1' in $doc" >&2; exit 2; }
}

declare -A layer=()
n=0
layers=$(block_after 'Layers, from the bottom up:')
while IFS= read -r line; do
  [[ $line =~ ^[[:space:]]*$ ]] && continue
  n=$((n + 1))
  for module in $line; do layer[$module]=$n; done
done <<<"$layers"
((${#layer[@]} > 0)) || { echo "check_layers: no layers found in $doc" >&2; exit 2; }

# The module of a file name (without its folder), or nothing.
module_of() {
  local stem=${1%.*}
  if [[ -n ${layer[$stem]:-} ]]; then echo "$stem"; return; fi
  while [[ $stem == *_* ]]; do
    stem=${stem%_*}
    if [[ -n ${layer[$stem]:-} ]]; then echo "$stem"; return; fi
  done
}

declare -A includes=()  # module -> the other modules its files include, space-separated
failures=0
for file in "$root"/src/*.h "$root"/src/*.cpp; do
  name=${file##*/}
  own=$(module_of "$name")
  if [[ -z $own ]]; then
    echo "src/$name belongs to no layer of docs/development.md"
    failures=$((failures + 1))
    continue
  fi
  while IFS= read -r header; do
    [[ -e $root/src/$header ]] || continue  # not one of ours
    other=$(module_of "$header")
    [[ -n $other && $other != "$own" ]] && includes[$own]+=" $other"
    if [[ -z $other ]]; then
      echo "src/$name includes $header, of no layer"
      failures=$((failures + 1))
    elif [[ $other != "$own" && ${layer[$other]} -ge ${layer[$own]} ]]; then
      echo "src/$name ($own, layer ${layer[$own]}) includes $header ($other, layer ${layer[$other]})"
      failures=$((failures + 1))
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done
# The picture of the includes against the sources.
sorted() { tr ' ' '\n' | sed '/^$/d' | sort -u | paste -sd ' '; }
declare -A drawn=()
picture=$(block_after 'that this picture is the real one:')
while IFS= read -r line; do
  [[ $line =~ ^[[:space:]]*$ ]] && continue
  if [[ $line != *:* ]]; then
    echo "check_layers: a line of the picture without 'module:': $line" >&2
    exit 2
  fi
  module=$(sorted <<<"${line%%:*}")
  others=${line#*:}
  [[ $others =~ ^[[:space:]]*-[[:space:]]*$ ]] && others=''
  drawn[$module]=$(sorted <<<"$others")
done <<<"$picture"
for module in "${!layer[@]}"; do
  real=$(sorted <<<"${includes[$module]:-}")
  if [[ -z ${drawn[$module]+set} ]]; then
    echo "docs/development.md draws no includes of $module (it includes: ${real:--})"
    failures=$((failures + 1))
  elif [[ ${drawn[$module]} != "$real" ]]; then
    echo "docs/development.md draws $module including: ${drawn[$module]:--}; it includes: ${real:--}"
    failures=$((failures + 1))
  fi
done
for module in "${!drawn[@]}"; do
  [[ -n ${layer[$module]:-} ]] || { echo "docs/development.md draws $module, of no layer"; failures=$((failures + 1)); }
done
if ((failures > 0)); then
  echo "$failures include(s) against the layers or their picture"
  exit 1
fi
echo "every include goes down the layers, and the picture of the includes is the real one"
