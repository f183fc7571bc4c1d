// make_sample: draws the sample image, 320 x 240: a smooth colour field (areas of slowly
// changing colour) with sharp-edged shapes on it (a disc, a ring, bars, a checker patch), so
// that every operation has something to show. Usage: make_sample OUTPUT.ppm
#include <cmath>
#include <cstdio>
#include <memory>

#include "image/ppm_io.h"

namespace {

constexpr int kCols = 320;
constexpr int kRows = 240;

std::uint8_t Channel(double v) {
    if (v < 0.0) return 0;
    if (v > 255.0) return 255;
    return static_cast<std::uint8_t>(v);
}

Pixel Shade(int i, int j) {
    const double x = j / static_cast<double>(kCols - 1);
    const double y = i / static_cast<double>(kRows - 1);
    // Background: red rising to the right, blue rising to the bottom, a gentle green wave.
    Pixel p{Channel(40 + 200 * x), Channel(90 + 60 * std::sin(6.0 * x + 3.0 * y)),
            Channel(60 + 180 * y)};
    const double dx = j - 100.0, dy = i - 110.0;
    const double d = std::sqrt(dx * dx + dy * dy);
    if (d < 55.0) p = Pixel{250, 210, 30};                                                // disc
    if (std::fabs(std::hypot(j - 230.0, i - 150.0) - 45.0) < 6.0) p = Pixel{20, 20, 20};  // ring
    if (i >= 20 && i < 60 && j >= 180 && j < 300 && (j / 12) % 2 == 0) p = Pixel{255, 255, 255};
    if (i >= 190 && i < 230 && j >= 20 && j < 100 && ((i / 10) + (j / 10)) % 2 == 0) {
        p = Pixel{200, 30, 160};  // checker patch
    }
    return p;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fputs("Usage: make_sample OUTPUT.ppm\n", stderr);
        return 2;
    }
    Image im{std::unique_ptr<Pixel[]>(new Pixel[kRows * kCols]), kRows, kCols};
    for (int i = 0; i < kRows; ++i) {
        for (int j = 0; j < kCols; ++j)
            im.data[static_cast<std::size_t>(i * kCols + j)] = Shade(i, j);
    }
    std::FILE *fp = std::fopen(argv[1], "wb");
    if (!fp) {
        std::perror(argv[1]);
        return 1;
    }
    const bool ok = WritePPM(fp, &im) >= 0;
    return std::fclose(fp) == 0 && ok ? 0 : 1;
}
