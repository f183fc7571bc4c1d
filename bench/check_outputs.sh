#!/usr/bin/env bash
# Checks that every operation's output on the three generated benchmark images is byte-identical
# to the recorded checksums (bench/checksums.txt, taken from the plain implementation before
# the fast paths). Usage: bench/check_outputs.sh   (BUILD and WORK as for run_bench.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
work=${WORK:-/dev/shm/ppmtool-bench}
mkdir -p "$work"
declare -A dims=([small]="256 256" [medium]="4000 3000" [large]="12000 8000")
status=0
while read -r sum size op; do
  in=$work/$size.ppm
  [ -f "$in" ] || "$build/gen_image" ${dims[$size]} "$in"
  # shellcheck disable=SC2086
  "$build/ppmtool" "$in" "$work/check.ppm" $op
  got=$(sha256sum < "$work/check.ppm" | cut -c1-64)
  if [ "$got" = "$sum" ]; then echo "same   $size $op"; else echo "DIFFERS $size $op"; status=1; fi
done < "$root/bench/checksums.txt"
rm -f "$work/check.ppm"
exit $status
