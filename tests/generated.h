// A generated source, every pixel a function of its row and column and read at random, and a
// sink that keeps nothing but checks sampled pixels of what it is given against a definition:
// for drivers on images too large to make or to keep.
#ifndef PPMTOOL_GENERATED_H
#define PPMTOOL_GENERATED_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "image/rows.h"
#include "operation_cases.h"

// The pixel of the generated image at row i, column j.
inline Pixel Gen(std::int64_t i, std::int64_t j) {
    return Pixel{static_cast<std::uint8_t>(i * 37 + j * 11),
                 static_cast<std::uint8_t>(i * 5 + j * 3 + (i ^ j)),
                 static_cast<std::uint8_t>((i * j) >> 3)};
}

inline std::size_t ReadGenerated(RowSource *src, std::uint64_t at, std::size_t n, Pixel *dst) {
    const auto cols = static_cast<std::uint64_t>(src->cols);
    std::uint64_t i = at / cols;
    std::uint64_t j = at % cols;
    for (std::size_t k = 0; k < n; ++k) {
        dst[k] = Gen(static_cast<std::int64_t>(i), static_cast<std::int64_t>(j));
        if (++j == cols) {
            j = 0;
            ++i;
        }
    }
    return n;
}

inline RowSource Generated(std::int32_t rows, std::int32_t cols) {
    RowSource src;
    src.rows = rows;
    src.cols = cols;
    src.read = ReadGenerated;
    src.chunk = kChunkPixels;
    return src;
}

// A sink that keeps nothing: each band it is given is checked at the sampled positions, the
// first and last 300 pixels, every 40009th, and the two first and last columns of every 4099th
// row.
struct Checker {
    RowSink sink;
    Defined expected;
    std::unique_ptr<Pixel[]> band;
    std::uint64_t seen = 0;
    std::int64_t checked = 0;
    std::int64_t wrong = 0;
    bool begun = false;
};

inline void Check(Checker *c, std::uint64_t p, Pixel got) {
    const auto cols = static_cast<std::uint64_t>(c->expected.cols);
    const Pixel want =
        c->expected.at(static_cast<std::int64_t>(p / cols), static_cast<std::int64_t>(p % cols));
    ++c->checked;
    if (got.r != want.r || got.g != want.g || got.b != want.b) {
        if (++c->wrong <= 5) {
            ADD_FAILURE() << "pixel " << p / cols << ", " << p % cols << " is " << int(got.r) << ","
                          << int(got.g) << "," << int(got.b) << ", not " << int(want.r) << ","
                          << int(want.g) << "," << int(want.b);
        }
    }
}

inline bool CheckBand(RowSink *sink) {
    auto *c = static_cast<Checker *>(sink->state);
    const std::uint64_t from = c->seen;
    const std::uint64_t to = from + sink->filled;
    const auto cols = static_cast<std::uint64_t>(c->expected.cols);
    const std::uint64_t total = static_cast<std::uint64_t>(c->expected.rows) * cols;
    auto look = [&](std::uint64_t a, std::uint64_t b) {
        for (std::uint64_t p = std::max(a, from); p < std::min(b, to); ++p) {
            Check(c, p, sink->buffer[p - from]);
        }
    };
    look(0, 300);
    look(total > 300 ? total - 300 : 0, total);
    for (std::uint64_t p = (from + 40008) / 40009 * 40009; p < to; p += 40009) {
        Check(c, p, sink->buffer[p - from]);
    }
    for (std::uint64_t row = from / cols / 4099 * 4099; row * cols < to; row += 4099) {
        look(row * cols, row * cols + 2);
        look(row * cols + cols - std::min<std::uint64_t>(cols, 2), row * cols + cols);
    }
    c->seen = to;
    return true;
}

inline bool BeginCheck(RowSink *sink, std::int32_t rows, std::int32_t cols, std::size_t most) {
    auto *c = static_cast<Checker *>(sink->state);
    EXPECT_EQ(rows, c->expected.rows);
    EXPECT_EQ(cols, c->expected.cols);
    c->begun = true;
    sink->capacity = std::max(most, kChunkPixels);
    c->band.reset(new Pixel[sink->capacity]);
    sink->buffer = c->band.get();
    return true;
}

#endif
