#!/usr/bin/env bash
# Runs every ```sh block of README.md and docs/recipes.md, as a reader would paste it, in a
# folder of generated images named as the blocks name them (photo.ppm, photo.png, photo.jpg,
# deep.ppm, frames.ppm, in.mp4, photos/), with the built ppmtool first on PATH: each block
# under `bash -e -o pipefail`, so that any command of it that fails fails the test, and some
# then checked for what they are for. Exempt: the Quick start, which CI runs itself, and the
# run across machines, which needs hosts to log in to. A block whose client (ffmpeg, netpbm,
# ImageMagick, GNU parallel) is not installed is skipped with a line naming it, and the test
# then ends with status 77 (skipped) where nothing failed.
# Usage: tests/recipes_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
root=$1 build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/ppmtool-recipes.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0 skipped=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Which clients are here: the real ImageMagick and GNU parallel only.
have() {
  case $1 in
    ffmpeg) command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null ;;
    netpbm) command -v pngtopnm >/dev/null && command -v pamexec >/dev/null ;;
    imagemagick) convert -version 2>/dev/null | grep -q ImageMagick ;;
    parallel) parallel --version 2>/dev/null | grep -q 'GNU parallel' ;;
    cpack) command -v cpack >/dev/null && command -v dpkg-deb >/dev/null ;;
  esac
}
# The clients a block calls.
needs() {
  local block=$1 n=()
  grep -Eq '\bff(mpeg|probe)\b' "$block" && n+=(ffmpeg)
  grep -Eq '\b(pngtopnm|jpegtopnm|pnmtopng|pnmtojpeg|ppmtoppm|pamdepth|pamexec|pamsplit)\b' "$block" && n+=(netpbm)
  grep -Eq '(^|[|;] *)convert\b' "$block" && n+=(imagemagick)
  grep -Eq '(^|[|;] *)parallel\b' "$block" && n+=(parallel)
  echo "${n[@]:-}"
}

# The folder the blocks run in: the images they name, and the tool as `ppmtool` on PATH.
mkdir -p "$work/bin" "$work/home" "$work/run"
ln -s "$build/ppmtool" "$work/bin/ppmtool"
export PATH=$work/bin:$PATH HOME=$work/home
fixtures() {
  local d=$work/fixtures
  mkdir -p "$d/photos"
  "$build/gen_image" 640 480 "$d/photo.ppm"
  for k in 1 2 3 4; do "$build/gen_image" $((100 + k)) $((80 + k)) "$d/photos/p$k.ppm"; done
  for k in $(seq 1 20); do "$build/gen_image" $((40 + k)) 30 "$d/f$k.ppm"; done
  cat "$d"/f{1..20}.ppm > "$d/frames.ppm"
  # A stream with a PGM as its fifth image, for the loops to tell.
  if have netpbm; then
    ppmtopgm "$d/f5.ppm" > "$d/f5.pgm"
    cat "$d"/f{1..4}.ppm "$d/f5.pgm" "$d"/f{6..20}.ppm > "$d/broken.ppm"
    pnmtopng "$d/photo.ppm" > "$d/photo.png"
    pnmtojpeg "$d/photo.ppm" > "$d/photo.jpg"
    pamdepth 65535 "$d/photo.ppm" > "$d/deep.ppm"
  fi
  if have ffmpeg; then
    ffmpeg -loglevel error -loop 1 -i "$d/photo.ppm" -vf 'hue=h=t*40' -frames:v 20 \
      -pix_fmt yuv420p -r 25 "$d/in.mp4"
  fi
  ln -s "$build" "$d/build"
  rm -f "$d"/f[0-9]*.ppm "$d/f5.pgm"
}
fixtures
frames() { ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$1"; }

# Runs the block in a fresh copy of the fixtures; its standard error is kept in $work/err.
run() {
  rm -rf "$work/run"
  cp -a "$work/fixtures" "$work/run"
  (cd "$work/run" && bash -e -o pipefail "$1") 2>"$work/err"
}

# Blocks, one file each, named by where they stand.
n=0
for doc in README.md docs/recipes.md; do
  awk -v out="$work/block" -v doc="$doc" '
    /^```sh$/ { inside = 1; name = doc; gsub("/", "_", name); file = out "-" name "-" NR; print doc ":" NR > (file ".where"); next }
    /^```/ { inside = 0; next }
    inside { print > (file ".sh") }' "$root/$doc"
done
for block in "$work"/block-*.sh; do
  where=$(cat "${block%.sh}.where")
  n=$((n + 1))
  if grep -q '^cmake -S . -B build' "$block"; then continue; fi  # the Quick start: CI runs it
  if grep -q -- '--sshlogin' "$block"; then continue; fi         # needs hosts to log in to
  missing=''
  for client in $(needs "$block"); do have "$client" || missing+=" $client"; done
  if [ -n "$missing" ]; then
    echo "SKIP: $where needs$missing, not installed here"
    skipped=$((skipped + 1))
    continue
  fi
  if grep -q '^cmake --install build' "$block"; then
    # The install, into a prefix of the test's own, and then the uninstall after a cpack, which
    # rewrites the install's manifest: the prefix must hold no file again.
    status=0
    run "$block" >"$work/out" || status=$?
    [ "$status" -eq 0 ] || { fail "$where: status $status"; cat "$work/err"; continue; }
    [ -x "$HOME/.local/bin/ppmtool" ] || fail "$where: no ppmtool installed in $HOME/.local"
    uninstall=$(grep -l '^prefix=\$HOME/.local' "$work"/block-*.sh | head -n 1)
    if have cpack; then (cd "$build" && cpack -G DEB >/dev/null) || fail "$where: cpack failed"; fi
    (cd "$work/run" && bash -e -o pipefail "$uninstall") || fail "$(cat "${uninstall%.sh}.where"): failed"
    left=$(find "$HOME/.local" -type f)
    [ -z "$left" ] || fail "the uninstall left: $left"
    continue
  fi
  grep -q '^prefix=\$HOME/.local' "$block" && continue  # run with the install, above
  status=0
  run "$block" >"$work/out" || status=$?
  if [ "$status" -ne 0 ]; then
    fail "$where: status $status"
    sed 's/^/  /' "$work/err"
    continue
  fi
  # What some blocks are for.
  if grep -q 'image2pipe' "$block"; then
    got=$(frames "$work/run/gray.mp4")
    [ "$got" = 20 ] || fail "$where: ffmpeg read $got of the 20 frames"
    # The same loop over a stream whose fifth image is refused: it says which, with its status.
    sed '1s/.*/cat broken.ppm |/' "$block" > "$work/broken.sh"
    run "$work/broken.sh" >"$work/out" || true
    grep -q '^frame 4 failed (status 1)$' "$work/err" || { fail "$where: no line for the refused frame"; cat "$work/err"; }
  elif grep -q 'pad=' "$block"; then
    got=$(frames "$work/run/out.mp4")
    [ "$got" = 20 ] || fail "$where: out.mp4 holds $got of the 20 frames"
    # A result of odd sizes, which only the pad filter lets through.
    sed 's/ transpose / crop 0 0 639 479 /' "$block" > "$work/odd.sh"
    run "$work/odd.sh" >"$work/out" || { fail "$where: an odd-sized result fails"; cat "$work/err"; }
  elif grep -q 'xargs' "$block"; then
    [ "$(ls "$work/run/edges" | wc -l)" = 4 ] || fail "$where: not 4 edge maps"
  elif grep -q 'gray-\$i.ppm' "$block"; then
    [ -f "$work/run/gray-19.ppm" ] && [ ! -e "$work/run/gray-20.ppm" ] || fail "$where: not 20 images"
  elif grep -q '^pamexec' "$block"; then
    [ "$(pamfile -allimages "$work/run/gray-frames.ppm" | wc -l)" = 20 ] || fail "$where: not 20 images"
  fi
done
((n > 0)) || { echo "FAIL: no block found"; exit 1; }
if ((failures > 0)); then exit 1; fi
if ((skipped > 0)); then exit 77; fi
echo "every block ran"
