mkdir -p f g
ffmpeg -loglevel error -i in.mp4 f/%05d.ppm
for p in f/*.ppm; do ppmtool "$p" "g/${p#f/}" transpose || echo "failed: $p" >&2; done
ffmpeg -loglevel error -y -framerate 25 -i g/%05d.ppm -vf 'pad=ceil(iw/2)*2:ceil(ih/2)*2' \
  -pix_fmt yuv420p out.mp4
