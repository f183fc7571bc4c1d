cmake --install build --prefix "$HOME/.local"    # ppmtool, its manual page, its completion
