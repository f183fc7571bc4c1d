cmake -S . -B build && cmake --build build -j4 && ./build/ppmtool examples/sample.ppm gray.ppm grayscale
ctest --test-dir build --output-on-failure --no-tests=error
