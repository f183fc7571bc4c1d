// Photo-like test images for the benchmarks: smooth colour fields from a few separable waves,
// fine noise from a hash, and discs with sharp edges. Deterministic for a given size.
#ifndef PPMTOOL_BENCH_IMAGES_H
#define PPMTOOL_BENCH_IMAGES_H

#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "ppm_io.h"

// Builds an RGB image in one pass over the pixels, each channel being a row wave plus a column
// wave plus shared noise. The waves are tabulated first, so the pixel loop does no trigonometry.
// Pixels inside one disc are then overridden. The caller owns the result, which is null for a
// refused size or a failed image allocation.
inline std::unique_ptr<Image> PhotoLike(std::int32_t rows, std::int32_t cols) {
    // Keeps rows * cols within int32: 50000 x 50000 is refused, since INT32_MAX / 50000 is 42949.
    // Testing cols first also avoids dividing by zero.
    if (rows < 1 || cols < 1 || rows > INT32_MAX / cols) return nullptr;
    std::unique_ptr<Image> im(new (std::nothrow) Image{});
    if (!im) return nullptr;
    im->rows = rows;
    im->cols = cols;
    const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    im->data.reset(new (std::nothrow) Pixel[n]);
    if (!im->data) return nullptr;
    std::vector<int> wx(static_cast<std::size_t>(cols) * 3), wy(static_cast<std::size_t>(rows) * 3);
    for (std::int32_t j = 0; j < cols; ++j) {
        const double x = j / static_cast<double>(cols);
        wx[3 * j] = static_cast<int>(60 * std::sin(7.0 * x));
        wx[3 * j + 1] = static_cast<int>(50 * std::cos(5.0 * x + 1.0));
        wx[3 * j + 2] = static_cast<int>(70 * x);
    }
    for (std::int32_t i = 0; i < rows; ++i) {
        const double y = i / static_cast<double>(rows);
        wy[3 * i] = static_cast<int>(120 + 50 * std::cos(4.0 * y));
        wy[3 * i + 1] = static_cast<int>(110 + 60 * std::sin(6.0 * y + 0.5));
        wy[3 * i + 2] = static_cast<int>(90 + 60 * y);
    }
    const double r0 = 0.2 * (rows < cols ? rows : cols);
    for (std::int32_t i = 0; i < rows; ++i) {
        Pixel *row = im->data.get() + static_cast<std::size_t>(i) * static_cast<std::size_t>(cols);
        const double dy = i - rows * 0.5;
        for (std::int32_t j = 0; j < cols; ++j) {
            std::uint32_t h = static_cast<std::uint32_t>(i) * 2654435761u ^
                              static_cast<std::uint32_t>(j) * 2246822519u;
            h ^= h >> 15;
            h *= 2654435761u;
            // The top four bits give 0 to 15, so noise runs from -8 to 7, the same for all three
            // channels.
            const int noise = static_cast<int>(h >> 28) - 8;
            int c[3];
            for (int k = 0; k < 3; ++k) c[k] = wy[3 * i + k] + wx[3 * j + k] + noise;
            const double dx = j - cols * 0.3;
            if (dx * dx + dy * dy < r0 * r0) {
                c[0] = 230 + noise;
                c[1] = 190 + noise;
                c[2] = 40;
            }
            // Green can reach 110 - 60 - 50 - 8 = -8, which a bare cast to uint8_t would wrap to
            // 248.
            auto clamp = [](int v) {
                return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
            };
            row[j] = Pixel{clamp(c[0]), clamp(c[1]), clamp(c[2])};
        }
    }
    return im;
}

#endif
