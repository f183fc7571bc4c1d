// Photo-like test images for the golden-output tests and the benchmarks: smooth colour fields
// from a few separable waves, fine noise from a hash, and a disc with a sharp edge. The same
// bytes for the same size on every machine. Rows can be made one at a time, so that images of
// any size can be written without holding them.
#ifndef PPMTOOL_PHOTO_LIKE_H
#define PPMTOOL_PHOTO_LIKE_H

#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "image/ppm_io.h"

// The per-column and per-row waves of an image of rows x cols pixels.
struct PhotoWaves {
    std::int32_t rows;
    std::int32_t cols;
    std::vector<int> wx;  // three values a column
    std::vector<int> wy;  // three values a row
};

inline PhotoWaves MakePhotoWaves(std::int32_t rows, std::int32_t cols) {
    PhotoWaves w{rows, cols, std::vector<int>(static_cast<std::size_t>(cols) * 3),
                 std::vector<int>(static_cast<std::size_t>(rows) * 3)};
    for (std::size_t j = 0; j < static_cast<std::size_t>(cols); ++j) {
        const double x = static_cast<double>(j) / cols;
        w.wx[3 * j] = static_cast<int>(60 * std::sin(7.0 * x));
        w.wx[3 * j + 1] = static_cast<int>(50 * std::cos(5.0 * x + 1.0));
        w.wx[3 * j + 2] = static_cast<int>(70 * x);
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(rows); ++i) {
        const double y = static_cast<double>(i) / rows;
        w.wy[3 * i] = static_cast<int>(120 + 50 * std::cos(4.0 * y));
        w.wy[3 * i + 1] = static_cast<int>(110 + 60 * std::sin(6.0 * y + 0.5));
        w.wy[3 * i + 2] = static_cast<int>(90 + 60 * y);
    }
    return w;
}

// Fills row i (cols pixels) of the image that w describes.
inline void PhotoRow(const PhotoWaves &w, std::int32_t i, Pixel *row) {
    const double r0 = 0.2 * (w.rows < w.cols ? w.rows : w.cols);
    const double dy = i - w.rows * 0.5;
    const std::size_t wi = 3 * static_cast<std::size_t>(i);
    for (std::int32_t j = 0; j < w.cols; ++j) {
        std::uint32_t h = static_cast<std::uint32_t>(i) * 2654435761u ^
                          static_cast<std::uint32_t>(j) * 2246822519u;
        h ^= h >> 15;
        h *= 2654435761u;
        const int noise = static_cast<int>(h >> 28) - 8;
        const std::size_t wj = 3 * static_cast<std::size_t>(j);
        int c[3];
        for (std::size_t k = 0; k < 3; ++k) c[k] = w.wy[wi + k] + w.wx[wj + k] + noise;
        const double dx = j - w.cols * 0.3;
        if (dx * dx + dy * dy < r0 * r0) {
            c[0] = 230 + noise;
            c[1] = 190 + noise;
            c[2] = 40;
        }
        auto clamp = [](int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
        row[j] = Pixel{clamp(c[0]), clamp(c[1]), clamp(c[2])};
    }
}

// The whole image; null for sizes out of range or when out of memory.
inline std::unique_ptr<Image> PhotoLike(std::int32_t rows, std::int32_t cols) {
    if (rows < 1 || cols < 1 || rows > INT32_MAX / cols) return nullptr;
    std::unique_ptr<Image> im(new (std::nothrow) Image{});
    if (!im) return nullptr;
    im->rows = rows;
    im->cols = cols;
    const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    im->data.reset(new (std::nothrow) Pixel[n]);
    if (!im->data) return nullptr;
    const PhotoWaves w = MakePhotoWaves(rows, cols);
    for (std::int32_t i = 0; i < rows; ++i) {
        PhotoRow(w, i,
                 im->data.get() + static_cast<std::size_t>(i) * static_cast<std::size_t>(cols));
    }
    return im;
}

#endif
