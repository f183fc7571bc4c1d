mkdir -p gray
parallel 'ppmtool {} gray/{/} grayscale || { echo "failed: {}" >&2; exit 1; }' ::: photos/*.ppm
