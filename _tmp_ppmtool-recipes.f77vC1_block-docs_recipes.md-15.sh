{ i=0
  while ppmtool - "gray-$i.ppm" grayscale; s=$?; [ "$s" -eq 0 ]; do i=$((i + 1)); done
  [ "$s" -eq 3 ] || echo "image $i failed (status $s)" >&2; } < frames.ppm
