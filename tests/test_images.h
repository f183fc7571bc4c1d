// Small helpers shared by the tests: building images and comparing them.
#ifndef PPMTOOL_TEST_IMAGES_H
#define PPMTOOL_TEST_IMAGES_H

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "image/ppm_io.h"

inline std::unique_ptr<Image> MakeImage(std::int32_t rows, std::int32_t cols,
                                        const std::vector<Pixel> &pixels = {}) {
    auto im = std::make_unique<Image>();
    im->rows = rows;
    im->cols = cols;
    const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    im->data = std::make_unique<Pixel[]>(n);
    for (std::size_t k = 0; k < n && k < pixels.size(); ++k) im->data[k] = pixels[k];
    return im;
}

// An image whose gray pixels hold the given values, row by row.
inline std::unique_ptr<Image> GrayImage(std::int32_t rows, std::int32_t cols,
                                        const std::vector<int> &values) {
    std::vector<Pixel> pixels;
    for (int v : values) {
        const auto b = static_cast<std::uint8_t>(v);
        pixels.push_back(Pixel{b, b, b});
    }
    return MakeImage(rows, cols, pixels);
}

// The rows of an image of cols columns whose raster is read in more than chunks reads of a chunk
// (kChunkPixels) each, where a file or a pipe is read a chunk at a time.
inline std::int32_t RowsOfChunks(int chunks, std::int32_t cols) {
    return static_cast<std::int32_t>(static_cast<std::size_t>(chunks) * kChunkPixels /
                                     static_cast<std::size_t>(cols)) +
           1;
}

inline std::unique_ptr<Image> RandomImage(std::int32_t rows, std::int32_t cols, unsigned seed = 1) {
    auto im = MakeImage(rows, cols);
    std::mt19937 gen(seed);
    const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    for (std::size_t k = 0; k < n; ++k) {
        const auto v = gen();
        im->data[k] = Pixel{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                            static_cast<std::uint8_t>(v >> 16)};
    }
    return im;
}

// Pixel (i, j) holds its own column in red and its row in green, so results show where each
// pixel came from.
inline std::unique_ptr<Image> Coordinates(std::int32_t rows, std::int32_t cols) {
    auto im = MakeImage(rows, cols);
    for (std::int32_t i = 0; i < rows; ++i) {
        for (std::int32_t j = 0; j < cols; ++j) {
            im->data[static_cast<std::size_t>(i * cols + j)] =
                Pixel{static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i),
                      static_cast<std::uint8_t>(j >> 8)};
        }
    }
    return im;
}

inline Pixel At(const Image &im, std::int32_t i, std::int32_t j) {
    return im.data[static_cast<std::size_t>(i) * static_cast<std::size_t>(im.cols) +
                   static_cast<std::size_t>(j)];
}

inline bool operator==(const Pixel &a, const Pixel &b) {
    return a.r == b.r && a.g == b.g && a.b == b.b;
}

inline bool SameImage(const Image &a, const Image &b) {
    if (a.rows != b.rows || a.cols != b.cols) return false;
    const std::size_t n = static_cast<std::size_t>(a.rows) * static_cast<std::size_t>(a.cols);
    for (std::size_t k = 0; k < n; ++k) {
        if (!(a.data[k] == b.data[k])) return false;
    }
    return true;
}

// The file bytes of an image as the writer lays them out.
inline std::string PpmBytes(const Image &im) {
    std::string s = "P6\n" + std::to_string(im.cols) + " " + std::to_string(im.rows) + "\n255\n";
    const std::size_t n = static_cast<std::size_t>(im.rows) * static_cast<std::size_t>(im.cols);
    s.append(reinterpret_cast<const char *>(im.data.get()), n * sizeof(Pixel));
    return s + "\n";
}

// Writes the first limit bytes of bytes to fd in pieces of odd sizes, so that reads of the other
// end of a pipe come back short at odd counts; false when a write fails.
inline bool WriteInPieces(int fd, const std::string &bytes, std::size_t limit) {
    static const std::size_t kSizes[] = {1, 7, 2, 4093, 13, 65539, 251, 3, 131071, 29};
    const std::size_t end = std::min(limit, bytes.size());
    for (std::size_t done = 0, k = 0; done < end; ++k) {
        const std::size_t n = std::min(kSizes[k % 10], end - done);
        if (write(fd, bytes.data() + done, n) != static_cast<ssize_t>(n)) return false;
        done += n;
    }
    return true;
}

// Everything that can be read from fd until its end.
inline std::string ReadAll(int fd) {
    std::string got;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

#endif
