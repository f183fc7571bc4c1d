mkdir -p edges
find photos -name '*.ppm' -print0 |
  xargs -0 -P "$(nproc)" -n 1 sh -c \
    'ppmtool "$1" "edges/${1##*/}" gradient || { echo "failed: $1" >&2; exit 1; }' _
