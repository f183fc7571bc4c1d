#!/usr/bin/env bash
# Whole-run benchmark of ppmtool, interleaved.
#
# What it measures: the wall time and the peak memory (maximum resident set) of whole runs of
# the built ppmtool binary, for each of its six operations on generated photo-like P6 files,
# with its input and output named, from a pipe and redirected, beside three floors and the
# closest commands of other image tools:
#   ppmtool           ppmtool IN OUT OP: named files;
#   ppmtool-pipe      sh -c 'cat IN | ppmtool - - OP | cat > OUT': a pipe on both sides, as in
#                     a pipeline;
#   ppmtool-redirect  ppmtool - OUT OP <IN: standard input redirected from the file (by timed_run,
#                     without a shell, as the named run has none);
#   copy floor        dd if=IN of=OUT bs=1M: the cost of moving the bytes through a small buffer;
#   whole floor       build/bench/floor IN OUT: one block read and one block write of the raster;
#   pipe floor        sh -c 'cat IN | cat | cat > OUT': the cost of the bytes through two pipes;
#   peers             netpbm (a pipeline), ImageMagick convert, GraphicsMagick gm convert, vips,
#                     each at its default threads and forced to one thread (-1t: convert -limit
#                     thread 1, OMP_NUM_THREADS=1 gm, VIPS_CONCURRENCY=1 vips), where installed;
#   peer pipes        each peer between `cat IN |` and `| cat > OUT`, at its default threads
#                     (-pipe): netpbm's pipeline with no file argument (its
#                     tools read standard input then), convert and gm convert from ppm:- to
#                     ppm:-, vips from the file name `stdin` to `.ppm` (standard output; every
#                     vips operation used here takes them).
# The forms through sh -c pay for starting sh (as much as a whole run of the small image: see
# docs/performance.md), and a pipe for cat too: compare the pipe with the pipe floor, which pays
# the same.
#
# How: bench/interleave.py runs, for one operation and image at a time, one untimed warm-up
# round (files into the page cache; a command that fails there, as ImageMagick does on images
# beyond Debian's resource policy, is left out and said so), then round after round one run of
# every command, in an order shuffled anew each round from a fixed seed, never a series of one
# command. Each run goes through build/bench/timed_run, which takes its wall time and its peak
# resident set from wait4 (ru_maxrss). On Linux that peak covers the descendants the command
# waited for, so a `sh -c` pipeline reports its largest process, not the sum: the peak of
# ppmtool-pipe is max(sh, cat, ppmtool), never below cat's and sh's own (the pipe floor's peak),
# and a netpbm pipeline's is its largest tool. Every output file is
# removed before and after each run, outside the timed part.
#
# Report: per image, on standard output, two Markdown tables. Named files: per operation
# ppmtool's median seconds, spread (max / median) and peak MiB (max over rounds), the medians
# of the copy and whole floors and of the fastest peer of the file form (over all peers,
# multi-threaded ones included, named), the ratios ppmtool / copy floor, ppmtool / whole floor
# and ppmtool / fastest peer. Pipes: ppmtool's pipe and redirect runs (each median, spread,
# peak), the pipe floor, the fastest peer pipe, the ratios pipe / pipe floor, redirect / named
# and pipe / fastest peer pipe. Then the forms of ppmtool's and the floors' commands, and every
# command's median, spread and peak. TSV files in the work folder: runs-IMAGE.tsv (every timed
# run), results-IMAGE.tsv (every command), chart-IMAGE.tsv and chart-pipe-IMAGE.tsv (what the
# charts draw). The large image's tables are drawn (gnuplot, bench/chart.gp) as
# docs/bench-large.png (per operation ppmtool, the copy and whole floors and each peer family's
# best command) and docs/bench-pipe-large.png (per operation ppmtool's pipe, the pipe floor,
# ppmtool's redirect and named runs, and each peer family's pipe).
#
# Scale mode measures ppmtool on one image of 46340x46340 (6.4 GB) in a folder on disk, not
# tmpfs: every operation beside the dd copy of the same file, the whole floor when the raster
# fits in half the available memory, and vips where it succeeds; and two pipes with the pipe
# floor beside them: grayscale as `cat IN | ppmtool - - grayscale > OUT`, crop (the same centre
# rectangle) as `cat IN | ppmtool - OUT crop L T R B`, both named ppmtool-pipe. 3 rounds by
# default, with the written files flushed to disk (sync) before each run. It needs free space
# for the input and the largest output (about 13 GB at the full size), checked first; the image
# is deleted at the end unless KEEP=1. Its chart is docs/bench-scale.png (the named-file runs).
#
# Limited mode measures the runs that would hold more than a band, in control groups with a
# memory limit (cgroup v2 memory.max or v1 memory.limit_in_bytes, made for the run and removed
# after), beside the same runs without the limit: transpose from a pipe and an update in place
# (`ppmtool w.ppm w.ppm grayscale`, w.ppm with a second link) of 12000x8000 under 256 MiB, with
# libvips and netpbm from the same pipe and the pipe floor under the same limit; transpose from
# a file and from a pipe of 46340x46340 (6.4 GB) under 1 GiB, beside dd bs=1M copying the image,
# the two-pass floor (the image copied past the page cache to a file on the same disk and from
# there to the output, as any transpose through a scratch file must move it at the least) and
# libvips transposing it (given 300 s) under that limit; and, with each output flushed to disk
# (sync) as part of the timed run, the named transpose (which reads the file in column strips
# there) and the one from a pipe beside dd and the two-pass floor, flushed alike, under 1 GiB.
# LIMITED_SCALE=0 leaves the 46340x46340 rows out. Before each run the written files are flushed and the inputs dropped from the page
# cache, as a fresh container or batch job finds them (a file cached by a run outside the group
# would be read from memory inside it, charged to no group). The report is one table: per run and command its median without the limit and in
# its group, and the ratio to the floor under the same limit. Each command of a group runs in
# it through bench/in_cgroup.sh; the written files are flushed to disk before each run. It needs
# root, or a group it may make groups in, and free space in DIR for the large and the scale
# images and their outputs (about 20 GB at the full size).
#
# Crossover mode measures where holding stops paying: transpose of images of 288 MB, 1.15 GB,
# 2.6 GB and 6.4 GB from a pipe and from a file, by the built ppmtool (which holds, or maps)
# and by one built beside it in BUILD-crossover with the holding budget forced to 0
# (-DPPMTOOL_HOLDING_PERCENT=0: always the scratch file, in /tmp), no limit, warm cache. It needs
# about 25 GB free in DIR; the images are deleted at the end unless KEEP=1. CROSSOVER_SIZES
# (WxH words) sets other sizes.
#
# Disk mode measures the large image's runs with the input, the outputs and the floors' outputs
# in a folder on a disk (ext4 here), the input warm in the page cache, the written files flushed
# (sync) before each run: the same plan as the sizes, beside the same `dd`.
#
# Batch mode measures a batch: 64 images of 2000x1500 in WORK, each operation run over all of
# them by `xargs -P $(nproc)`, its wall time and the processor time of all its runs.
#
# Usage: bench/run_bench.sh [SIZES [ROUNDS]]
#          SIZES: comma list of small (256x256), medium (4000x3000), large (12000x8000, 288 MB);
#          default all three. ROUNDS: timed rounds of each size (default 30, 10, 5).
#        bench/run_bench.sh --disk [DIR [ROUNDS]]
#          DIR: a folder on disk (default /var/tmp/ppmtool-disk); ROUNDS default 5.
#        bench/run_bench.sh --batch [ROUNDS]
#          ROUNDS default 7; the images in WORK.
#        bench/run_bench.sh --scale [DIR [ROUNDS]]
#          DIR: a folder on disk (default /var/tmp/ppmtool-scale); ROUNDS default 3.
#        bench/run_bench.sh --limited [DIR [ROUNDS]]
#          DIR: a folder on disk (default /var/tmp/ppmtool-limited); ROUNDS default 3.
#        bench/run_bench.sh --crossover [DIR [ROUNDS]]
#          DIR: a folder on disk (default /var/tmp/ppmtool-crossover); ROUNDS default 3.
# Environment: BUILD   build folder (default build); its targets are built first
#              WORK    work folder of the sizes (default /dev/shm/ppmtool-bench, tmpfs): the
#                      images, the outputs while they run, the TSV files
#              SEED    seed of the round order (default 1)
#              SCALE_SIZE  width = height of the scale image (default 46340), to try it out
#              KEEP=1  keep the scale image for the next scale run
# Needs python3, dd and cat; gnuplot for the charts. Images are made by build/gen_image.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
seed=${SEED:-1}

die() { echo "run_bench: $*" >&2; exit 1; }

if [ "${1:-}" = --scale ]; then
  shift
  work=${1:-/var/tmp/ppmtool-scale}
  rounds_given=${2:-3}
  sizes=scale
elif [ "${1:-}" = --limited ]; then
  shift
  work=${1:-/var/tmp/ppmtool-limited}
  rounds_given=${2:-3}
  sizes=limited
elif [ "${1:-}" = --disk ]; then
  shift
  work=${1:-/var/tmp/ppmtool-disk}
  rounds_given=${2:-}
  sizes=disk
elif [ "${1:-}" = --batch ]; then
  shift
  work=${WORK:-/dev/shm/ppmtool-bench}
  rounds_given=${1:-7}
  sizes=batch
elif [ "${1:-}" = --crossover ]; then
  shift
  work=${1:-/var/tmp/ppmtool-crossover}
  rounds_given=${2:-3}
  sizes=crossover
else
  work=${WORK:-/dev/shm/ppmtool-bench}
  sizes=${1:-small,medium,large}
  rounds_given=${2:-}
fi
case $rounds_given in *[!0-9]*) die "ROUNDS must be a number, not $rounds_given" ;; esac
case $seed in '' | *[!0-9]*) die "SEED must be a number, not $seed" ;; esac

for tool in python3 dd cat; do
  command -v "$tool" >/dev/null || die "$tool is needed"
done
# The command lists are split into words as a shell would, unquoted: paths must be plain.
for path in "$root" "$build" "$work"; do
  case $path in *[!A-Za-z0-9_./+-]*) die "a path with characters other than A-Z a-z 0-9 _ . / + -: $path" ;; esac
done

# The built binaries only: the script keeps working however ppmtool works inside.
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j8 --target ppmtool gen_image floor timed_run >/dev/null ||
  die "could not build ppmtool, gen_image, floor and timed_run in $build (floor and timed_run are in bench/, built unless PPMTOOL_BUILD_BENCHMARKS is OFF)"
ppmtool=$build/ppmtool
floor=$build/bench/floor
launcher=$build/bench/timed_run
dd=$(command -v dd)
cat=$(command -v cat)

# Peers, each found by what it says it is: a `convert` first on PATH may be a stand-in script,
# and /usr/bin/convert may be GraphicsMagick's; ImageMagick is `magick` or /usr/bin/convert when
# its -version says ImageMagick.
im='' gm='' vips=''
for c in "$(command -v magick || true)" /usr/bin/convert; do
  if [ -n "$c" ] && [ -x "$c" ] && "$c" -version 2>/dev/null | grep -q '^Version: ImageMagick'; then
    im=$c
    break
  fi
done
c=$(command -v gm || true)
if [ -n "$c" ] && "$c" version 2>/dev/null | grep -q '^GraphicsMagick'; then gm=$c; fi
c=$(command -v vips || true)
if [ -n "$c" ] && "$c" --version 2>/dev/null | grep -q '^vips-'; then vips=$c; fi
netpbm=yes
for c in ppmtopgm ppmtoppm pgmtopbm pamcut pamflip pamedge pamscale; do
  command -v "$c" >/dev/null || netpbm=no
done

mkdir -p "$work"
work=$(cd "$work" && pwd)

# A byte count in kB, MB or GB (powers of ten).
human() {
  awk -v b="$1" 'BEGIN { if (b >= 1e9) printf "%.1f GB", b / 1e9; else if (b >= 1e6) printf "%.0f MB", b / 1e6;
                         else printf "%.0f kB", b / 1e3 }'
}
header_of() { printf 'P6\n%s %s\n255\n' "$1" "$2"; }
# Whether IMAGE is there with the header of a W x H image.
has_image() {
  local head
  head=$(header_of "$2" "$3")
  [ -f "$1" ] && cmp -s -n "$((${#head} + 1))" <(header_of "$2" "$3") "$1" 2>/dev/null
}
# Makes IMAGE (W x H) unless it is already there.
make_image() {
  if has_image "$1" "$2" "$3"; then return; fi
  local start=$SECONDS
  echo "run_bench: writing $1 ($2x$3)" >&2
  "$build/gen_image" "$2" "$3" "$1"
  echo "run_bench: written in $((SECONDS - start)) s" >&2
}

# Writes the plan of one image for bench/interleave.py: per operation, one line per command
# (OPERATION, NAME, OUTPUT, COMMAND, tab-separated). Arguments: input, width, height, output
# folder, whether the whole floor runs (1/0), the mode: "sizes" (every form, every peer) or
# "scale" (vips the only peer; pipes for grayscale and crop only).
plan_line() { printf '%s\t%s\t%s\t%s\n' "$args" "$1" "$2" "$3"; }
write_plan() {
  local in=$1 w=$2 h=$3 dir=$4 with_floor=$5 mode=$6
  local l=$(($2 / 4)) t=$(($3 / 4)) cw=$(($2 / 2)) ch=$(($3 / 2))
  local op args np imo gmo vp v o
  for op in grayscale binarize crop transpose gradient seam; do
    # Per operation: ppmtool's arguments, the netpbm pipeline (writing standard output; @IN
    # stands where its first command names the input, which its pipe form leaves out to read
    # standard input), the ImageMagick and GraphicsMagick options, and the vips command (@IN
    # its input, @OUT its output).
    case $op in
      grayscale) args="grayscale" np="ppmtopgm @IN | ppmtoppm" imo="-colorspace Gray" gmo=$imo
        vp="colourspace @IN @OUT b-w" ;;
      binarize) args="binarize 128" np="ppmtopgm @IN | pgmtopbm -threshold -value 0.5 | ppmtoppm"
        imo="-colorspace Gray -threshold 50%" gmo=$imo vp="relational_const @IN @OUT moreeq 128" ;;
      crop) args="crop $l $t $((l + cw)) $((t + ch))"
        np="pamcut -left $l -top $t -width $cw -height $ch @IN" imo="-crop ${cw}x${ch}+$l+$t +repage"
        gmo="-crop ${cw}x${ch}+$l+$t" vp="crop @IN @OUT $l $t $cw $ch" ;;
      transpose) args="transpose" np="pamflip -transpose @IN" imo="-transpose" gmo="-rotate 90"
        vp="rot @IN @OUT d90" ;;
      gradient) args="gradient" np="pamedge @IN 2>/dev/null" imo="-colorspace Gray -edge 1"
        gmo="-edge 1" vp="sobel @IN @OUT" ;;
      seam) args="seam 0.5 0.5" np="pamscale -xscale 0.5 -yscale 1 -nomix @IN"
        imo="-sample 50%x100%" gmo=$imo vp="subsample @IN @OUT 2 1" ;;
    esac
    o=$dir/$outputs
    # Named files: ppmtool, the floors, the peers reading and writing files.
    plan_line ppmtool "$o.ppmtool.ppm" "$ppmtool $in $o.ppmtool.ppm $args"
    plan_line copy-floor "$o.dd.ppm" "$dd if=$in of=$o.dd.ppm bs=1M"
    if [ "$with_floor" = 1 ]; then plan_line whole-floor "$o.floor.ppm" "$floor $in $o.floor.ppm"; fi
    if [ "$mode" = sizes ]; then
      if [ "$netpbm" = yes ]; then plan_line netpbm "$o.netpbm.ppm" "sh -c '${np/@IN/$in} > $o.netpbm.ppm'"; fi
      if [ -n "$im" ]; then
        plan_line imagemagick "$o.im.ppm" "$im $in $imo $o.im.ppm"
        plan_line imagemagick-1t "$o.im1.ppm" "$im -limit thread 1 $in $imo $o.im1.ppm"
      fi
      if [ -n "$gm" ]; then
        plan_line graphicsmagick "$o.gm.ppm" "$gm convert $in $gmo $o.gm.ppm"
        plan_line graphicsmagick-1t "$o.gm1.ppm" "OMP_NUM_THREADS=1 $gm convert $in $gmo $o.gm1.ppm"
      fi
    fi
    if [ -n "$vips" ]; then
      v=${vp/@OUT/$o.vips.ppm}
      plan_line vips "$o.vips.ppm" "$vips ${v/@IN/$in}"
      if [ "$mode" = sizes ]; then
        v=${vp/@OUT/$o.vips1.ppm}
        plan_line vips-1t "$o.vips1.ppm" "VIPS_CONCURRENCY=1 $vips ${v/@IN/$in}"
      fi
    fi
    # Pipes: the input from `cat IN |`, or redirected; the peers at their default threads.
    if [ "$mode" = scale ]; then
      case $op in
        grayscale) plan_line ppmtool-pipe "$o.pipe.ppm" "sh -c '$cat $in | $ppmtool - - $args > $o.pipe.ppm'" ;;
        crop) plan_line ppmtool-pipe "$o.pipe.ppm" "sh -c '$cat $in | $ppmtool - $o.pipe.ppm $args'" ;;
        *) continue ;;
      esac
      plan_line pipe-floor "$o.catcat.ppm" "sh -c '$cat $in | $cat > $o.catcat.ppm'"
      continue
    fi
    # Pipes on both sides, as in a pipeline: `cat IN | X | cat > OUT`, beside `cat | cat | cat`.
    plan_line ppmtool-pipe "$o.pipe.ppm" "sh -c '$cat $in | $ppmtool - - $args | $cat > $o.pipe.ppm'"
    plan_line ppmtool-redirect "$o.redirect.ppm" "$ppmtool - $o.redirect.ppm $args <$in"
    plan_line pipe-floor "$o.catcat.ppm" "sh -c '$cat $in | $cat | $cat > $o.catcat.ppm'"
    if [ "$netpbm" = yes ]; then
      plan_line netpbm-pipe "$o.netpbmp.ppm" "sh -c '$cat $in | ${np/ @IN/} | $cat > $o.netpbmp.ppm'"
    fi
    if [ -n "$im" ]; then
      plan_line imagemagick-pipe "$o.imp.ppm" "sh -c '$cat $in | $im ppm:- $imo ppm:- | $cat > $o.imp.ppm'"
    fi
    if [ -n "$gm" ]; then
      plan_line graphicsmagick-pipe "$o.gmp.ppm" "sh -c '$cat $in | $gm convert ppm:- $gmo ppm:- | $cat > $o.gmp.ppm'"
    fi
    if [ -n "$vips" ]; then
      # vips reads standard input from the file name `stdin` and writes it from `.ppm` (a file
      # name that is only a suffix).
      v=${vp/@OUT/.ppm}
      plan_line vips-pipe "$o.vipsp.ppm" "sh -c '$cat $in | $vips ${v/@IN/stdin} | $cat > $o.vipsp.ppm'"
    fi
  done
}

# The memory controller of this process's control group, as a directory groups can be made in,
# and the name of its limit's file; nothing where there is none.
memory_group() {
  local path
  path=$(sed -n 's/^[0-9]*:[^:]*memory[^:]*://p' /proc/self/cgroup | head -n 1)
  if [ -n "$path" ] && [ -w "/sys/fs/cgroup/memory$path" ]; then
    echo "/sys/fs/cgroup/memory$path memory.limit_in_bytes"
    return
  fi
  path=$(sed -n 's/^0:://p' /proc/self/cgroup)
  if [ -n "$path" ] && [ -w "/sys/fs/cgroup$path" ] &&
      grep -qw memory "/sys/fs/cgroup$path/cgroup.controllers" 2>/dev/null; then
    echo "/sys/fs/cgroup$path memory.max"
  fi
}

# Writes the plan of limited mode: ARGS is the row's label, each command with and without the
# limit of its group (names ending in -256M or -1G run in it).
write_limited_plan() {
  local large=$1 huge=$2 inplace=$3 dir=$4 small=$5 big=$6
  local o=$dir/$outputs
  local in256="$root/bench/in_cgroup.sh $small" in1g="$root/bench/in_cgroup.sh $big"
  local what cmd
  args="transpose from a pipe, 12000x8000"
  for what in ppmtool-pipe:"$cat $large | $ppmtool - - transpose" \
      pipe-floor:"$cat $large | $cat" \
      vips-pipe:"$cat $large | $vips rot stdin .ppm d90" \
      netpbm-pipe:"$cat $large | pamflip -transpose"; do
    cmd=${what#*:}
    case ${what%%:*} in vips-pipe) [ -n "$vips" ] || continue ;; netpbm-pipe) [ "$netpbm" = yes ] || continue ;; esac
    plan_line "${what%%:*}" "$o.${what%%:*}.ppm" "sh -c '$cmd > $o.${what%%:*}.ppm'"
    plan_line "${what%%:*}-256M" "$o.${what%%:*}.l.ppm" "$in256 sh -c '$cmd > $o.${what%%:*}.l.ppm'"
  done
  # The file updated in place is the input itself: the output named here is only removed.
  args="grayscale in place, 12000x8000"
  plan_line ppmtool-inplace "$o.none.ppm" "$ppmtool $inplace $inplace grayscale"
  plan_line ppmtool-inplace-256M "$o.none.ppm" "$in256 $ppmtool $inplace $inplace grayscale"
  [ -n "$huge" ] || return 0
  args="transpose, 46340x46340"
  plan_line ppmtool "$o.t.ppm" "$ppmtool $huge $o.t.ppm transpose"
  plan_line ppmtool-1G "$o.t.ppm" "$in1g $ppmtool $huge $o.t.ppm transpose"
  plan_line ppmtool-pipe "$o.tp.ppm" "sh -c '$cat $huge | $ppmtool - - transpose > $o.tp.ppm'"
  plan_line ppmtool-pipe-1G "$o.tp.ppm" "$in1g sh -c '$cat $huge | $ppmtool - - transpose > $o.tp.ppm'"
  plan_line copy-floor "$o.dd.ppm" "$dd if=$huge of=$o.dd.ppm bs=1M"
  plan_line copy-floor-1G "$o.dd.ppm" "$in1g $dd if=$huge of=$o.dd.ppm bs=1M"
  # What any two passes through a scratch file cost at the least: the bytes copied to a file on
  # the same disk past the page cache and from there to the output, nothing transposed.
  local two="$dd if=$huge of=$o.s.tmp bs=64M oflag=direct 2>/dev/null && $dd if=$o.s.tmp of=$o.s.ppm bs=64M iflag=direct 2>/dev/null; rm -f $o.s.tmp"
  plan_line two-pass-floor-1G "$o.s.ppm" "$in1g sh -c '$two'"
  if [ -n "$vips" ]; then
    plan_line vips-1G "$o.vips.ppm" "$in1g timeout 300 $vips rot $huge $o.vips.ppm d90"
  fi
  # The same under 1 GiB with each output flushed to disk as part of the run: reads past the page
  # cache leave nothing to flush, dd leaves its whole output. The named transpose reads the file
  # in column strips; from a pipe it goes through the scratch file.
  args="transpose with sync, 46340x46340"
  plan_line ppmtool-1G "$o.ts.ppm" "$in1g sh -c '$ppmtool $huge $o.ts.ppm transpose && sync $o.ts.ppm'"
  plan_line ppmtool-pipe-1G "$o.tps.ppm" "$in1g sh -c '$cat $huge | $ppmtool - - transpose > $o.tps.ppm && sync $o.tps.ppm'"
  plan_line copy-floor-1G "$o.dds.ppm" "$in1g sh -c '$dd if=$huge of=$o.dds.ppm bs=1M && sync $o.dds.ppm'"
  plan_line two-pass-floor-1G "$o.ss.ppm" "$in1g sh -c '$dd if=$huge of=$o.ss.tmp bs=64M oflag=direct 2>/dev/null && $dd if=$o.ss.tmp of=$o.ss.ppm bs=64M iflag=direct 2>/dev/null && sync $o.ss.ppm; rm -f $o.ss.tmp'"
}

# Draws a chart TSV of bench/interleave.py (chart-IMAGE.tsv or chart-pipe-IMAGE.tsv) as a PNG
# with bench/chart.gp.
draw_chart() {
  local data=$1 png=$2 title=$3 term=png ncol ymax note colours
  if ! command -v gnuplot >/dev/null; then
    echo "run_bench: no gnuplot, no chart $png" >&2
    return
  fi
  if gnuplot -e 'set terminal pngcairo' 2>/dev/null; then term=pngcairo; fi
  ncol=$(head -n 1 "$data" | awk -F'\t' '{ print NF }')
  # One colour per column, the same for a peer family in every chart, its pipe form too:
  # ppmtool strong (its pipe form darker, its redirect lighter), the floors gray, the peers muted.
  colours=$(head -n 1 "$data" | awk -F'\t' '{
      for (i = 2; i <= NF; i++) {
        c = "#7f7f7f"
        if ($i ~ /^ppmtool pipe/) c = "#7b241c"; else if ($i ~ /^ppmtool redirect/) c = "#e6786b"
        else if ($i ~ /^ppmtool/) c = "#c0392b"; else if ($i ~ /^copy/) c = "#7f7f7f"
        else if ($i ~ /^whole/) c = "#bdbdbd"; else if ($i ~ /^pipe floor/) c = "#9e9e9e"
        else if ($i ~ /^netpbm/) c = "#2e86c1"
        else if ($i ~ /^ImageMagick/) c = "#27ae60"; else if ($i ~ /^GraphicsMagick/) c = "#8e44ad"
        else if ($i ~ /^libvips/) c = "#e67e22"
        printf "%s%s", (i > 2 ? " " : ""), c
      } }')
  # The y axis reaches 1.6 times the tallest of ppmtool's forms, the floors and the fastest peer
  # of each operation, or just above the tallest bar if that is lower; taller peers' bars are
  # cut there and carry their value.
  read -r ymax note < <(awk -F'\t' 'NR == 1 { for (i = 2; i <= NF; i++) own[i] = ($i ~ /^ppmtool|floor/); next }
    {
      top = 0; peer = ""
      for (i = 2; i <= NF; i++) {
        if ($i == "NaN") continue
        if ($i > tallest) tallest = $i
        if (own[i]) { if ($i > top) top = $i } else if (peer == "" || $i < peer) peer = $i
      }
      if (peer != "" && peer > top) top = peer
      if (top > most) most = top
    } END {
      cap = (most > 0 ? most : 1) * 1.6
      if (tallest * 1.1 <= cap) print tallest * 1.1, 0; else print cap, 1
    }' "$data")
  mkdir -p "$(dirname "$png")"
  gnuplot -e "data='$data'; out='$png'; ttl='$title'; ncol=$ncol; term='$term'; ymax=$ymax; note=$note; colours='$colours'" \
    "$root/bench/chart.gp"
  echo "run_bench: chart $png" >&2
}

# Output names carry this run's process id: the work folder may hold other people's files.
outputs=run_bench.$$.out
plan=$(mktemp "${TMPDIR:-/tmp}/ppmtool-bench-plan.XXXXXX")
scale_in=''
cleanup() {
  rm -f "$plan" "$work/$outputs".*
  if [ -n "$scale_in" ] && [ "${KEEP:-0}" != 1 ]; then rm -f "$scale_in"; fi
}
trap cleanup EXIT

cores=$(nproc)
mem=$(awk '/^MemTotal:/ { printf "%.0f", $2 / 2^20 }' /proc/meminfo)
cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
echo "Machine: $cores cores (${cpu:-unknown CPU}), $mem GiB memory; $("$ppmtool" --version 2>/dev/null || echo ppmtool)."
echo "Peers: netpbm $netpbm, ImageMagick ${im:-no}, GraphicsMagick ${gm:-no}, vips ${vips:-no}."

if [ "$sizes" = crossover ]; then
  mkdir -p "$work"
  scratch_build=$build-crossover
  [ -f "$scratch_build/CMakeCache.txt" ] ||
    cmake -S "$root" -B "$scratch_build" -DPPMTOOL_BUILD_TESTS=OFF -DPPMTOOL_BUILD_BENCHMARKS=OFF \
      -DCMAKE_CXX_FLAGS=-DPPMTOOL_HOLDING_PERCENT=0 >/dev/null
  cmake --build "$scratch_build" -j8 --target ppmtool >/dev/null || die "could not build $scratch_build"
  o=$work/$outputs
  for size in ${CROSSOVER_SIZES:-12000x8000 24000x16000 32000x27000 46340x46340}; do
    make_image "$work/$size.ppm" "${size%x*}" "${size#*x}"
    args=$size
    in=$work/$size.ppm
    plan_line hold-pipe "$o.1" "sh -c '$cat $in | $ppmtool - - transpose > $o.1'"
    plan_line scratch-pipe "$o.2" "sh -c '$cat $in | $scratch_build/ppmtool - - transpose > $o.2'"
    plan_line map-named "$o.3" "$ppmtool $in $o.3 transpose"
    plan_line scratch-named "$o.4" "$scratch_build/ppmtool $in $o.4 transpose"
  done >"$plan"
  python3 "$root/bench/interleave.py" "$plan" --image crossover --rounds "$rounds_given" \
    --title "crossover: held or mapped beside a scratch file, no limit, on $(stat -f -c %T "$work") ($work), median of $rounds_given interleaved rounds (seed $seed)" \
    --seed "$seed" --launcher "$launcher" --out-dir "$work" --sync
  [ "${KEEP:-0}" = 1 ] || rm -f "$work"/*x*.ppm
  exit 0
fi

if [ "$sizes" = limited ]; then
  read -r parent limit_file < <(memory_group) || true
  [ -n "${parent:-}" ] || die "no memory control group can be made here (needs root, or a group of one's own)"
  fs=$(stat -f -c %T "$work")
  case $fs in tmpfs | ramfs) die "$work is on $fs: limited mode measures files on disk" ;; esac
  small_group=$parent/ppmtool-bench-$$-256M big_group=$parent/ppmtool-bench-$$-1G
  mkdir "$small_group" "$big_group" || die "cannot make control groups in $parent"
  echo $((256 << 20)) >"$small_group/$limit_file"
  echo $((1 << 30)) >"$big_group/$limit_file"
  trap 'cleanup; rmdir "$small_group" "$big_group" 2>/dev/null || true' EXIT
  w=${SCALE_SIZE:-46340}
  make_image "$work/large.ppm" 12000 8000
  huge=''
  if [ "${LIMITED_SCALE:-1}" = 1 ]; then
    huge=$work/scale.ppm
    make_image "$huge" "$w" "$w"
    scale_in=$huge
  fi
  # The file updated in place, with its second link.
  cp "$work/large.ppm" "$work/inplace.ppm"
  ln -f "$work/inplace.ppm" "$work/inplace.link"
  write_limited_plan "$work/large.ppm" "$huge" "$work/inplace.ppm" "$work" "$small_group" "$big_group" >"$plan"
  title="limited: control groups of 256 MiB and 1 GiB ($limit_file), beside no limit, on $fs ($work), median of $rounds_given interleaved rounds after one warm-up round (seed $seed)"
  python3 "$root/bench/interleave.py" "$plan" --image limited --title "$title" --rounds "$rounds_given" \
    --input "$work/large.ppm" --seed "$seed" --launcher "$launcher" --out-dir "$work" --sync \
    --cold "$work/large.ppm" --cold "$work/inplace.ppm" ${huge:+--cold "$huge"}
  rm -f "$work/inplace.ppm" "$work/inplace.link"
  exit 0
fi

if [ "$sizes" = batch ]; then
  # 64 copies of a photo-like image of 2000x1500; each operation over all of them, $(nproc) at
  # a time, into a folder of the run's own that goes with it.
  imgs=$work/batch
  mkdir -p "$imgs"
  make_image "$imgs/1.ppm" 2000 1500
  for k in $(seq 2 64); do [ -f "$imgs/$k.ppm" ] || cp "$imgs/1.ppm" "$imgs/$k.ppm"; done
  n=$(nproc)
  for op in grayscale "binarize 128" "crop 500 375 1500 1125" transpose gradient "seam 0.5 0.5"; do
    args=$op
    plan_line ppmtool-batch "$work/batch.none" "sh -c 'd=\$(mktemp -d $work/out.XXXXXX) && ls $imgs/*.ppm | xargs -P $n -n 1 sh -c \"$ppmtool \\\$1 \$d/\\\${1##*/} $op\" _; s=\$?; rm -rf \$d; exit \$s'"
  done >"$plan"
  python3 "$root/bench/interleave.py" "$plan" --image batch --rounds "$rounds_given" --seed "$seed" \
    --launcher "$launcher" --out-dir "$work" >/dev/null
  echo "| operation | wall s | spread | processor s |"
  echo "|---|---|---|---|"
  awk -F'\t' 'NR > 1 { printf "| %s | %.3f | %.2f | %.3f |\n", $2, $4, $5, $9 }' "$work/results-batch.tsv"
  echo
  echo "(batch: 64 images of 2000x1500, $n at a time, median of $rounds_given interleaved rounds; TSV: $work/results-batch.tsv)"
  exit 0
fi

for size in ${sizes//,/ }; do
  with_floor=1 mode=sizes sync=()
  case $size in
    small) w=256 h=256 rounds=${rounds_given:-30} ;;
    medium) w=4000 h=3000 rounds=${rounds_given:-10} ;;
    large) w=12000 h=8000 rounds=${rounds_given:-5} ;;
    disk)
      w=12000 h=8000 rounds=${rounds_given:-5} sync=(--sync)
      fs=$(stat -f -c %T "$work")
      case $fs in tmpfs | ramfs) die "$work is on $fs: disk mode measures files on a disk" ;; esac
      ;;
    scale)
      w=${SCALE_SIZE:-46340} h=$w rounds=$rounds_given mode=scale sync=(--sync)
      case $w in '' | *[!0-9]*) die "SCALE_SIZE must be a number, not $w" ;; esac
      fs=$(stat -f -c %T "$work")
      case $fs in tmpfs | ramfs) die "$work is on $fs: scale mode measures files on disk; give a folder on a disk" ;; esac
      ;;
    *) die "unknown size $size (small, medium, large)" ;;
  esac
  [ "$rounds" -ge 1 ] || die "at least one round"
  in=$work/$size.ppm
  bytes=$((3 * w * h + ${#w} + ${#h} + 9))
  if [ "$size" = scale ]; then
    # Room for the input and the largest output (grayscale, binarize, transpose and gradient
    # write as many bytes as they read); one output exists at a time.
    need=$bytes
    if ! has_image "$in" "$w" "$h"; then need=$((2 * bytes)); fi
    avail=$(df -B1 --output=avail "$work" | tail -n 1 | tr -d ' ')
    echo "run_bench: scale ${w}x$h needs $(human "$need") free in $work (input $(human "$bytes") +" \
      "largest output $(human "$bytes"), less what is already there); it has $(human "$avail")" >&2
    [ "$avail" -gt $((need + (1 << 30))) ] || die "not enough free space in $work (need $(human "$need") and 1 GB to spare)"
    # The whole floor holds the raster in memory: it runs when that is at most half of what
    # the machine has available.
    avail_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
    if [ $((2 * 3 * w * h)) -gt $((avail_kb * 1024)) ]; then
      with_floor=0
      echo "run_bench: the raster ($(human $((3 * w * h)))) is more than half the available memory: no whole floor" >&2
    fi
    scale_in=$in
  fi
  make_image "$in" "$w" "$h"
  write_plan "$in" "$w" "$h" "$work" "$with_floor" "$mode" > "$plan"
  where=$(df --output=fstype "$work" 2>/dev/null | tail -n 1 || true)
  [ -n "$where" ] || where=$(stat -f -c %T "$work")
  title="$size: ${w}x$h ($(human "$bytes")) on $where ($work), median of $rounds interleaved rounds after one warm-up round (seed $seed)"
  start=$SECONDS
  python3 "$root/bench/interleave.py" "$plan" --image "$size" --title "$title" --rounds "$rounds" \
    --input "$in" --seed "$seed" --launcher "$launcher" --out-dir "$work" "${sync[@]}"
  echo
  echo "($size took $((SECONDS - start)) s; TSV: $work/runs-$size.tsv, results-$size.tsv, chart-$size.tsv, chart-pipe-$size.tsv)"
  if [ "$size" = large ] || [ "$size" = scale ] || [ "$size" = disk ]; then
    draw_chart "$work/chart-$size.tsv" "$root/docs/bench-$size.png" \
      "ppmtool whole runs, ${w}x$h P6 ($(human "$bytes"), $where): medians of $rounds interleaved rounds"
  fi
  if [ "$size" = large ]; then
    draw_chart "$work/chart-pipe-$size.tsv" "$root/docs/bench-pipe-$size.png" \
      "ppmtool from pipes, ${w}x$h P6 ($(human "$bytes"), $where): medians of $rounds interleaved rounds"
  fi
done
