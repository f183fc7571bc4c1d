#!/usr/bin/env bash
# The layer check fails on what it is there to catch: on a copy of the sources and the picture,
# an include of sys/ planted in image/, an include written without its folder, a line of the
# picture inside a folder that does not say what the sources include, and a loop of includes;
# and it passes on the copy as it is.
# Usage: tests/layers_test.sh ROOT
set -euo pipefail
root=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/ppmtool-layers.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

# A fresh copy of what the check reads.
copy() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/docs" "$work/tree/tools"
  cp -r "$root/src" "$work/tree/src"
  cp "$root/docs/development.md" "$work/tree/docs/"
  cp "$root/tools/check_layers.sh" "$work/tree/tools/"
}
check() { bash "$work/tree/tools/check_layers.sh" "$work/tree" >"$work/out" 2>&1; }
expect_failure() {
  if check; then
    echo "FAIL: the check passed with $1"
    failures=$((failures + 1))
  elif ! grep -q "$2" "$work/out"; then
    echo "FAIL: with $1 the check did not say '$2':"
    sed 's/^/  /' "$work/out"
    failures=$((failures + 1))
  fi
}
# Puts the line $2 after the first #include of the file $1 (of the copy).
plant() { sed -i "0,/^#include/s||$2\n&|" "$work/tree/$1"; }

copy
check || { echo "FAIL: the check fails on the sources as they are:"; cat "$work/out"; exit 1; }

copy
plant src/image/pixels.h '#include "sys/signals.h"'
expect_failure "an include of sys/ in image/" "image may include base only"

copy
plant src/run/input.cpp '#include "scratch.h"'
expect_failure "an include without its folder" 'without its folder'

copy
sed -i 's|^image/rows: pixels$|image/rows: -|' "$work/tree/docs/development.md"
expect_failure "a wrong line of the picture inside a folder" 'draws image/rows including'

copy
plant src/image/pixels.h '#include "image/rows.h"'
sed -i 's|^image/pixels: -$|image/pixels: rows|' "$work/tree/docs/development.md"
expect_failure "a loop of includes" 'in a loop'

if ((failures > 0)); then exit 1; fi
echo "the layer check fails on each planted fault"
