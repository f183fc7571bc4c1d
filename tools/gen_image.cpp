// gen_image: writes a photo-like P6 test image of the given size (smooth colour fields, fine
// noise and a sharp-edged disc), the same bytes for the same size every time. Writes one row at
// a time, so that images up to the format's limit need little memory.
// Usage: gen_image WIDTH HEIGHT OUTPUT.ppm
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "photo_like.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fputs("Usage: gen_image WIDTH HEIGHT OUTPUT.ppm\n", stderr);
        return 2;
    }
    const long cols = std::atol(argv[1]);
    const long rows = std::atol(argv[2]);
    if (cols < 1 || rows < 1 || cols > INT32_MAX || rows > INT32_MAX / cols) {
        std::fputs("gen_image: bad size\n", stderr);
        return 2;
    }
    std::FILE *fp = std::fopen(argv[3], "wb");
    if (!fp) {
        std::perror(argv[3]);
        return 1;
    }
    const PhotoWaves w =
        MakePhotoWaves(static_cast<std::int32_t>(rows), static_cast<std::int32_t>(cols));
    std::vector<Pixel> row(static_cast<std::size_t>(cols));
    std::fprintf(fp, "P6\n%ld %ld\n255\n", cols, rows);
    for (std::int32_t i = 0; i < rows; ++i) {
        PhotoRow(w, i, row.data());
        std::fwrite(row.data(), sizeof(Pixel), row.size(), fp);
    }
    std::fputc('\n', fp);
    const bool failed = std::ferror(fp) != 0;
    if (std::fclose(fp) != 0 || failed) {
        std::perror(argv[3]);
        return 1;
    }
    return 0;
}
