#!/usr/bin/env bash
# Checks the includes of src/ against the two pictures of docs/development.md, the one place
# they are drawn. First the folders: src/ holds main.cpp and folders, and a file may include the
# headers of its own folder and of the folders its folder may include, as the fenced block after
# the line "The folders, and the folders each may include:" says, a line a folder ("folder:
# others..." or "folder: -"; main is src/main.cpp). An include of a header of src/ is written
# with its folder ("sys/signals.h"). Then inside each folder: a module is a header and its .cpp
# files (output_open.cpp is of output), and the fenced block after the line "Inside each folder,
# what each module includes of the others of its folder:" says, a line a module
# ("folder/module: others..." or "folder/module: -"), which modules of its own folder each one
# includes; it must be what the sources include, and no module may come back to itself through
# them.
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

# A picture's lines as NAME<TAB>OTHERS, the others sorted, "-" for none.
sorted() { tr ' ' '\n' | sed '/^$/d' | sort -u | paste -sd ' '; }
picture() {
  local line name others
  while IFS= read -r line; do
    [[ $line =~ ^[[:space:]]*$ ]] && continue
    if [[ $line != *:* ]]; then
      echo "check_layers: a line of the picture without 'name:': $line" >&2
      exit 2
    fi
    name=$(sorted <<<"${line%%:*}")
    others=${line#*:}
    [[ $others =~ ^[[:space:]]*-[[:space:]]*$ ]] && others=''
    printf '%s\t%s\n' "$name" "$(sorted <<<"$others")"
  done
}

declare -A may=()  # folder -> the other folders it may include
while IFS=$'\t' read -r folder others; do may[$folder]=$others; done \
  < <(block_after 'The folders, and the folders each may include:' | picture)
((${#may[@]} > 0)) || { echo "check_layers: no folders found in $doc" >&2; exit 2; }
declare -A drawn=()  # folder/module -> the modules of its folder it includes
while IFS=$'\t' read -r module others; do drawn[$module]=$others; done \
  < <(block_after 'Inside each folder, what each module includes of the others of its folder:' |
        picture)

failures=0
fail() { echo "$1"; failures=$((failures + 1)); }

# The modules of each folder: its headers, and main.
declare -A module=()  # folder/name -> set where it is a module
for header in "$root"/src/*/*.h; do
  rel=${header#"$root"/src/}
  module[${rel%.h}]=1
done
module[main/main]=1
# The module of a file of a folder: its name without the extension, or the part of it before an
# underscore that names a module of the folder; nothing where neither does.
module_of() {
  local folder=$1 stem=${2%.*}
  while :; do
    if [[ -n ${module[$folder/$stem]:-} ]]; then echo "$stem"; return; fi
    [[ $stem == *_* ]] || return 0
    stem=${stem%_*}
  done
}

declare -A real=()  # folder/module -> the modules of its folder its files include
for file in "$root"/src/*; do
  [[ -d $file || ${file##*/} == main.cpp ]] || fail "src/${file##*/} is neither main.cpp nor a folder"
done
for file in "$root"/src/main.cpp "$root"/src/*/*; do
  rel=${file#"$root"/src/}
  if [[ $rel == main.cpp ]]; then folder=main name=main.cpp; else folder=${rel%%/*} name=${rel#*/}; fi
  if [[ -z ${may[$folder]+set} ]]; then
    fail "src/$rel is in a folder the picture of the folders does not draw"
    continue
  fi
  own=$(module_of "$folder" "$name")
  if [[ -z $own ]]; then
    fail "src/$rel belongs to no module of src/$folder"
    continue
  fi
  real[$folder/$own]+=''
  while IFS= read -r header; do
    if [[ $header != */* ]]; then
      [[ -e $root/src/$folder/$header || -n $(compgen -G "$root/src/*/$header") ]] &&
        fail "src/$rel includes \"$header\" without its folder"
      continue
    fi
    [[ -e $root/src/$header ]] || { fail "src/$rel includes $header, not a header of src/"; continue; }
    to=${header%%/*}
    if [[ $to != "$folder" && " ${may[$folder]} " != *" $to "* ]]; then
      fail "src/$rel ($folder) includes $header: $folder may include ${may[$folder]:--} only"
    fi
    other=$(module_of "$to" "${header#*/}")
    if [[ $to == "$folder" && $other != "$own" ]]; then real[$folder/$own]+=" $other"; fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done

# The picture inside the folders against the sources, and no module coming back to itself.
for m in "${!real[@]}"; do
  includes=$(sorted <<<"${real[$m]}")
  if [[ -z ${drawn[$m]+set} ]]; then
    fail "docs/development.md draws no includes of $m (it includes: ${includes:--})"
  elif [[ ${drawn[$m]} != "$includes" ]]; then
    fail "docs/development.md draws $m including: ${drawn[$m]:--}; it includes: ${includes:--}"
  fi
done
for m in "${!drawn[@]}"; do
  [[ -n ${real[$m]+set} ]] || fail "docs/development.md draws $m, which is no module of src/"
done
edges=$(for m in "${!real[@]}"; do
  folder=${m%%/*}
  echo "$m $m"
  for other in ${real[$m]}; do echo "$folder/$other $m"; done
done)
if ! loop=$(tsort <<<"$edges" 2>&1 >/dev/null) || [[ -n $loop ]]; then
  fail "modules include one another in a loop: $(tr '\n' ' ' <<<"$loop")"
fi

if ((failures > 0)); then
  echo "$failures include(s) against the folders or the picture inside them"
  exit 1
fi
echo "every include keeps to the folders, and the picture inside each folder is the real one"
