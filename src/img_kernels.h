// img_kernels: the row kernels of the image operations. The whole-image functions of
// img_processing and the streaming runner are both loops around them, so that every computation
// is written once. Each kernel works on a row or a band of rows in buffers that the caller owns;
// none prints, and only MakeSeamPlan allocates.
#ifndef PPMTOOL_IMG_KERNELS_H
#define PPMTOOL_IMG_KERNELS_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ppm_io.h"

// The gray values of n pixels (see grayValue).
void GrayRow(const Pixel *src, std::uint8_t *gray, std::size_t n);

// The level for GrayPixels: kNoThreshold for grayscale, or binarize's threshold clamped to
// 0..256, which gives the same result for every gray value 0..255.
constexpr int kNoThreshold = -1;
int BinarizeLevel(std::int32_t threshold);

// The result pixels of grayscale (level kNoThreshold) or of binarize (a BinarizeLevel) for n
// pixels. dst may be src.
void GrayPixels(const Pixel *src, Pixel *dst, std::size_t n, int level);

// A row of gradient's result, cols pixels, from the gray values of the rows above, here and
// below; edge is scratch of cols bytes. The first and the last row of the image are BlackRow.
void GradientRow(const std::uint8_t *above, const std::uint8_t *here, const std::uint8_t *below,
                 std::uint8_t *edge, Pixel *dst, std::size_t cols);
void BlackRow(Pixel *dst, std::size_t cols);

// How TransposeBlock walks a block: in tiles of 64 for a result in memory of its own; in tiles
// of 32 for a band of a few result rows in a buffer that is reused, with the source rows of the
// next tile prefetched (the band stays in cache; the source, far apart, is the cost).
enum class TransposeTiles : std::int32_t { Whole = 64, Band = 32 };

// A block of the transpose of a raster of srcCols columns: result rows first..last-1 (source
// columns), result columns from..to-1 (source rows), into dst, whose rows are stride pixels
// apart.
void TransposeBlock(const Pixel *src, std::int32_t srcCols, std::int32_t first, std::int32_t last,
                    std::int32_t from, std::int32_t to, Pixel *dst, std::size_t stride,
                    TransposeTiles tiles);

// What seam takes from where, for a source of rows x cols pixels and the factors s and s2 (both
// from 0 to 1).
struct SeamPlan {
    std::int32_t width = 0;  // W', the result's columns
    // The source column of each result column; for an unfilled one (no sampled column lands on
    // it) column 0, overwritten by SeamFill.
    std::unique_ptr<std::int32_t[]> from;
    std::int32_t unfilledCount = 0;
    std::unique_ptr<std::int32_t[]> unfilled;  // the unfilled result columns, in increasing order
    // With unfilled columns: for each result row, the source row whose pixels the unfilled
    // columns hold (the last row of the vertical pass landing there), or -1 for black.
    std::unique_ptr<std::int32_t[]> fromRow;
};

// Fills plan; false when out of memory.
bool MakeSeamPlan(std::int32_t rows, std::int32_t cols, float s, float s2, SeamPlan *plan);

// A result row from its source row (plan.width pixels from cols).
void SeamRow(const Pixel *src, const SeamPlan &plan, Pixel *dst);

// The pixels of the unfilled columns in a source row: values[n] = sourceRow[unfilled[n]].
void SeamGather(const Pixel *sourceRow, const SeamPlan &plan, Pixel *values);

// Puts values (plan.unfilledCount pixels, as SeamGather gives them), or black when values is
// null, into the unfilled columns of a result row.
void SeamFill(const Pixel *values, const SeamPlan &plan, Pixel *dst);

#endif
