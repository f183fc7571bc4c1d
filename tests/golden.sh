#!/usr/bin/env bash
# Runs every operation of the golden list on the generated photo-like images and compares the
# SHA-256 of each output with the recorded one: written to a file and to standard output from
# the file (streamed), and from standard input to standard output (whole images). Any changed
# byte, a missing last byte, a message on standard error or a non-zero exit status fails the
# check, and so does an operation named in the tool's --help without a line for each image.
# Usage: tests/golden.sh PPMTOOL GEN_IMAGE LIST [IMAGES]
#   IMAGES: comma list of small,odd,medium,large (default small,odd,medium; large is 288 MB)
set -euo pipefail
tool=$1 gen=$2 list=$3 images=${4:-small,odd,medium}

declare -A dims=([small]="256 256" [odd]="1023 769" [medium]="4000 3000" [large]="12000 8000")
if command -v sha256sum >/dev/null; then sha() { sha256sum | cut -c1-64; }
else sha() { shasum -a 256 | cut -c1-64; }; fi

work=$(mktemp -d "${TMPDIR:-/tmp}/ppmtool-golden.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0 checked=0
while read -r sum image op; do
  case $sum in ''|'#'*) continue ;; esac
  [[ ,$images, == *,$image,* ]] || continue
  [ -n "${dims[$image]:-}" ] || { echo "golden: unknown image '$image' in $list" >&2; exit 2; }
  in=$work/$image.ppm
  # shellcheck disable=SC2086  # the image's size is two words
  [ -f "$in" ] || "$gen" ${dims[$image]} "$in"
  # shellcheck disable=SC2086  # op holds the keyword and its arguments
  # A named input streams, standard input holds the whole image: both must give these bytes.
  for to in file stdout whole; do
    status=0
    case $to in
      file)
        "$tool" "$in" "$work/out.ppm" $op 2>"$work/err" || status=$?
        got=$(sha < "$work/out.ppm")
        rm -f "$work/out.ppm" ;;
      stdout)
        got=$( { "$tool" "$in" - $op 2>"$work/err"; echo $? >"$work/status"; } | sha)
        status=$(cat "$work/status") ;;
      whole)
        got=$( { "$tool" - - $op <"$in" 2>"$work/err"; echo $? >"$work/status"; } | sha)
        status=$(cat "$work/status") ;;
    esac
    checked=$((checked + 1))
    if [ "$status" -ne 0 ] || [ -s "$work/err" ] || [ "$got" != "$sum" ]; then
      echo "DIFFERS: $image $op (to $to): status $status, sha256 $got, expected $sum" >&2
      sed 's/^/  stderr: /' "$work/err" >&2
      failures=$((failures + 1))
    fi
  done
done < "$list"
[ "$checked" -gt 0 ] || { echo "golden: no case of $images in $list" >&2; exit 2; }
# Every operation the tool names in its --help has its lines, for every image checked.
# shellcheck source=../completion/ppmtool
. "$(dirname "$0")/../completion/ppmtool"
operations=$(_ppmtool_operations "$tool")
[ -n "$operations" ] || { echo "golden: no operations in $tool --help" >&2; exit 2; }
for op in $operations; do
  for image in ${images//,/ }; do
    if ! awk -v i="$image" -v o="$op" '$1 !~ /^#/ && $2 == i && $3 == o { found = 1 } END { exit !found }' "$list"; then
      echo "MISSING: no golden line for $op on the $image image in $list" >&2
      failures=$((failures + 1))
    fi
  done
done
echo "golden: $checked outputs checked, $failures differ or are missing"
[ "$failures" -eq 0 ]
