// gen_image: writes a photo-like P6 test image of the given size: smooth colour fields, fine
// noise and sharp-edged shapes, the same bytes for the same size every time.
// Usage: gen_image WIDTH HEIGHT OUTPUT.ppm
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench_images.h"
#include "ppm_io.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fputs("Usage: gen_image WIDTH HEIGHT OUTPUT.ppm\n", stderr);
        return 2;
    }
    const int cols = std::atoi(argv[1]);
    const int rows = std::atoi(argv[2]);
    std::unique_ptr<Image> im = PhotoLike(rows, cols);
    if (!im) {
        std::fputs("gen_image: bad size or out of memory\n", stderr);
        return 1;
    }
    std::FILE *fp = std::fopen(argv[3], "wb");
    if (!fp) {
        std::perror(argv[3]);
        return 1;
    }
    const bool ok = WritePPM(fp, im.get()) >= 0;
    return std::fclose(fp) == 0 && ok ? 0 : 1;
}
