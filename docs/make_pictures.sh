#!/usr/bin/env bash
# Regenerates the pictures of the README: the sample image and the result of each operation,
# made by the built ppmtool and converted to PNG with netpbm's pnmtopng, and the edge map
# stretched for viewing with netpbm's pnmnorm.
# Usage: docs/make_pictures.sh   (from anywhere; builds ppmtool first when it is missing)
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v pnmtopng >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq netpbm
fi
if [ ! -x build/ppmtool ]; then
  cmake -S . -B build >/dev/null
  cmake --build build -j4 --target ppmtool
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sample=examples/sample.ppm
pnmtopng "$sample" > docs/sample.png

run() {  # run NAME OPERATION [ARGS...]
  local name=$1
  shift
  build/ppmtool "$sample" "$tmp/$name.ppm" "$@"
  pnmtopng "$tmp/$name.ppm" > "docs/$name.png"
  echo "docs/$name.png: ppmtool $sample $name.ppm $*"
}
run grayscale grayscale
run binarize binarize 128
run crop crop 60 40 260 200
run transpose transpose
run gradient gradient
run seam seam 0.5 0.5
# The edge map's values are halved differences, mostly small: beside the true output, the same
# picture stretched for viewing (its darkest value to black, the brightest half percent to white).
pnmnorm -bpercent 0 -wpercent 0.5 "$tmp/gradient.ppm" 2>/dev/null | pnmtopng > docs/gradient-stretched.png
echo "docs/gradient-stretched.png: gradient.ppm stretched by pnmnorm, for viewing only"
