prefix=$HOME/.local
rm -f "$prefix/bin/ppmtool" "$prefix/share/man/man1/ppmtool.1.gz" \
  "$prefix/share/bash-completion/completions/ppmtool"
