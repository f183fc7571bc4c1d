ffmpeg -loglevel error -i in.mp4 -f image2pipe -c:v ppm - |
  { i=0
    while ppmtool - - grayscale | head -c -1; s=${PIPESTATUS[0]}; [ "$s" -eq 0 ]; do i=$((i + 1)); done
    [ "$s" -eq 3 ] || echo "frame $i failed (status $s)" >&2; } |
  ffmpeg -loglevel error -y -f image2pipe -c:v ppm -framerate 25 -i - -pix_fmt yuv420p gray.mp4
