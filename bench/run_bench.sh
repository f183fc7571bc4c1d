#!/usr/bin/env bash
# Whole-run benchmark: times each ppmtool operation with hyperfine on generated photo-like P6
# files, next to the floor (bench/floor: one block read and one block write of the raster) and
# to the closest commands of netpbm, ImageMagick, GraphicsMagick and libvips where installed,
# each peer also forced to one thread. Prints one table of median seconds, the ratios
# ppmtool / floor and ppmtool / fastest peer, and ppmtool's peak memory (/usr/bin/time -v)
# against the bound input + output + one byte per pixel + 16 MiB.
#
# Usage: bench/run_bench.sh [SIZES] [RUNS]     SIZES: comma list of small,medium,large;
#        RUNS: timed runs of each command (default 300 on small, 20 on medium, 10 on large)
# Environment: BUILD (default build), WORK (default /dev/shm/ppmtool-bench, tmpfs).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
work=${WORK:-/dev/shm/ppmtool-bench}
sizes=${1:-small,medium,large}
runs_given=${2:-}

for tool in hyperfine python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "run_bench: $tool is needed (apt-get install hyperfine python3 time)" >&2; exit 1; }
done
if [ ! -x "$build/ppmtool" ] || [ ! -x "$build/bench/floor" ] || [ ! -x "$build/gen_image" ]; then
  cmake -S "$root" -B "$build" >/dev/null
  cmake --build "$build" -j4 --target ppmtool floor gen_image
fi
mkdir -p "$work"
cd "$work"

have() { command -v "$1" >/dev/null; }
results=$work/results.tsv
: > "$results"
skipped=()

for size in ${sizes//,/ }; do
  case $size in
    small) w=256 h=256 runs=${runs_given:-300} ;;
    medium) w=4000 h=3000 runs=${runs_given:-20} ;;
    large) w=12000 h=8000 runs=${runs_given:-10} ;;
    *) echo "run_bench: unknown size $size" >&2; exit 2 ;;
  esac
  in=$work/$size.ppm
  [ -f "$in" ] || "$build/gen_image" "$w" "$h" "$in"
  l=$((w / 4)) t=$((h / 4)) cw=$((w / 2)) ch=$((h / 2))

  for op in grayscale binarize crop transpose gradient seam; do
    out=$work/out
    declare -a names=() cmds=()
    add() { names+=("$1"); cmds+=("$2"); }
    # Per operation: ppmtool's arguments, the netpbm pipeline (writing standard output), the
    # ImageMagick and GraphicsMagick options, and the libvips command (OUT is its output).
    case $op in
      grayscale) args="grayscale" np="ppmtopgm $in | ppmtoppm" im="-colorspace Gray" gm=$im
        vp="colourspace $in OUT b-w" ;;
      binarize) args="binarize 128" np="ppmtopgm $in | pgmtopbm -threshold -value 0.5 | ppmtoppm"
        im="-colorspace Gray -threshold 50%" gm=$im vp="relational_const $in OUT moreeq 128" ;;
      crop) args="crop $l $t $((l + cw)) $((t + ch))"
        np="pamcut -left $l -top $t -width $cw -height $ch $in" im="-crop ${cw}x${ch}+$l+$t +repage"
        gm="-crop ${cw}x${ch}+$l+$t" vp="crop $in OUT $l $t $cw $ch" ;;
      transpose) args="transpose" np="pamflip -transpose $in" im="-transpose" gm="-rotate 90"
        vp="rot $in OUT d90" ;;
      gradient) args="gradient" np="pamedge $in 2>/dev/null" im="-colorspace Gray -edge 1"
        gm="-edge 1" vp="sobel $in OUT" ;;
      seam) args="seam 0.5 0.5" np="pamscale -xscale 0.5 -yscale 1 -nomix $in"
        im="-sample 50%x100%" gm=$im vp="subsample $in OUT 2 1" ;;
    esac
    add ppmtool "$build/ppmtool $in $out.ppmtool.ppm $args"
    add floor "$build/bench/floor $in $out.floor.ppm"
    have ppmtoppm && add netpbm "sh -c '$np > $out.netpbm.ppm'"
    if have convert; then
      add imagemagick "convert $in $im $out.im.ppm"
      add imagemagick-1t "convert -limit thread 1 $in $im $out.im1.ppm"
    fi
    have gm && add graphicsmagick "gm convert $in $gm $out.gm.ppm"
    have vips && add vips "vips ${vp/OUT/$out.vips.ppm}"
    # One-thread forms of the multi-threaded peers.
    n=${#names[@]}
    for ((k = 0; k < n; k++)); do
      case ${names[k]} in
        graphicsmagick) add graphicsmagick-1t "env OMP_NUM_THREADS=1 ${cmds[k]}" ;;
        vips) add vips-1t "env VIPS_CONCURRENCY=1 ${cmds[k]}" ;;
      esac
    done

    # A peer that refuses the image (ImageMagick's default resource policy does on the large
    # one) is left out of the table, and said so.
    hargs=()
    for ((k = 0; k < ${#names[@]}; k++)); do
      if bash -c "${cmds[k]}" >/dev/null 2>&1; then
        hargs+=(-n "${names[k]}" "${cmds[k]}")
      else
        echo "run_bench: $size $op: ${names[k]} failed, left out" >&2
        skipped+=("$size $op: ${names[k]}")
      fi
    done
    # No shell between hyperfine and the commands: the pipelines and redirections of netpbm
    # run in an explicit sh -c, which adds about a millisecond to those peers.
    hyperfine -N --style none --warmup 3 --runs "$runs" --export-json "$work/run.json" "${hargs[@]}" >/dev/null
    peak=$( { /usr/bin/time -f '%M' $build/ppmtool $in $out.ppmtool.ppm $args; } 2>&1 | tail -n 1)
    python3 - "$work/run.json" "$size" "$op" "$peak" "$w" "$h" "$args" >> "$results" <<'EOF'
import json, sys
path, size, op, peak_kb, w, h, args = sys.argv[1:]
res = {r["command"]: sorted(r["times"])[len(r["times"]) // 2] for r in json.load(open(path))["results"]}
tool, floor = res.pop("ppmtool"), res.pop("floor")
peer, peer_t = min(res.items(), key=lambda kv: kv[1]) if res else ("-", float("nan"))
px = int(w) * int(h)
if op == "crop":
    out_px = (int(w) // 2) * (int(h) // 2)
elif op == "transpose" or op in ("grayscale", "binarize", "gradient"):
    out_px = px
else:
    out_px = int(w) // 2 * int(h)
bound = (3 * px + 3 * out_px + px) / 2**20 + 16
print("\t".join([size, args, f"{floor:.4f}", f"{tool:.4f}", f"{tool / floor:.2f}", peer,
                 f"{peer_t:.4f}", f"{tool / peer_t:.2f}", f"{int(peak_kb) / 1024:.0f}", f"{bound:.0f}"]))
EOF
    tail -n 1 "$results" >&2
    rm -f "$out".*
  done
done

echo
echo "| image | operation | floor s | ppmtool s | ppmtool / floor | fastest peer | peer s | ppmtool / peer | peak MiB | bound MiB |"
echo "|---|---|---|---|---|---|---|---|---|---|"
while IFS=$'\t' read -r size args floor tool rf peer pt rp peak bound; do
  echo "| $size | $args | $floor | $tool | $rf | $peer | $pt | $rp | $peak | $bound |"
done < "$results"
if [ ${#skipped[@]} -gt 0 ]; then
  echo
  echo "Left out (the command failed on that image):"
  printf '  %s\n' "${skipped[@]}"
fi
