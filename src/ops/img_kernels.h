// img_kernels: the formulas of the image operations, as kernels over a row, a piece of a row or a
// block of pixels in buffers that the caller owns. The operations' drivers (img_processing) are
// loops around them, so that every computation is written once. None prints or allocates.
#ifndef PPMTOOL_IMG_KERNELS_H
#define PPMTOOL_IMG_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "image/pixels.h"

// The gray value of a pixel: (0.3 * r + 0.59 * g) + 0.11 * b in double precision, the first
// two products added first, each step rounded on its own, then truncated toward zero (not
// rounded): (128, 128, 128) gives 127, (1, 1, 1) gives 0, (0, 10, 10) gives 7. Lies in 0..255.
std::uint8_t grayValue(Pixel p);

// The gray value's integer form: 30r + 59g + 11b is 100 times the exact weighted sum, and its
// quotient by 100, for every sum up to 25500, is the high half of its product with
// kHundredthsFactor shifted right by kHundredthsShift, so that vector loops stay in 16-bit
// lanes. The double-precision formula can differ from that quotient only where the sum is a
// multiple of 100, and decides there.
constexpr std::uint16_t kGrayWeightR = 30;
constexpr std::uint16_t kGrayWeightG = 59;
constexpr std::uint16_t kGrayWeightB = 11;
constexpr std::uint32_t kHundredthsFactor = 41944;
constexpr int kHundredthsShift = 6;
// The double-precision formula's factors: (kGrayR r + kGrayG g) + kGrayB b, truncated.
constexpr double kGrayR = 0.3;
constexpr double kGrayG = 0.59;
constexpr double kGrayB = 0.11;

// The gray values of n pixels.
void GrayRow(const Pixel *src, std::uint8_t *gray, std::size_t n);

// The result pixels of grayscale for n pixels: (v, v, v), v the gray value. dst may be src.
void GrayPixels(const Pixel *src, Pixel *dst, std::size_t n);

// The result pixels of binarize for n pixels: white where the gray value is at least threshold,
// black below. dst may be src.
void BinarizePixels(const Pixel *src, Pixel *dst, std::size_t n, std::int32_t threshold);

// Columns from..from+n-1 of an interior row of gradient's result (cols > 2 columns), from the
// gray values of the whole rows above, here and below. The first and the last column are
// border, black.
void GradientPiece(const std::uint8_t *above, const std::uint8_t *here, const std::uint8_t *below,
                   std::size_t cols, std::size_t from, std::size_t n, Pixel *dst);

// n black pixels: the border of gradient.
void BlackPixels(Pixel *dst, std::size_t n);

// The loops behind GrayRow, GrayPixels, BinarizePixels (at a level of 0 to 256) and the edge
// pixels of GradientPiece come in two forms: a portable one, compiled for the baseline (and, by
// the compiler, for AVX2: PPM_KERNEL), and one written for AVX2 that takes each pixel once; the
// processor's features pick one at run time. The portable ones, for the AVX2 loops' last
// pixels and for the build that forces them (PPMTOOL_NO_CLONES, which the sanitizer builds and
// a test build use):
void GrayRowPortable(const Pixel *src, std::uint8_t *gray, std::size_t n);
void GrayPixelsPortable(const Pixel *src, Pixel *dst, std::size_t n);
void BinarizePixelsPortable(const Pixel *src, Pixel *dst, std::size_t n, int level);
// (m, m, m) for n interior pixels of gradient, from the gray rows above, here and below, each
// pointing one column left of the first pixel's.
void EdgePixelsPortable(const std::uint8_t *above, const std::uint8_t *here,
                        const std::uint8_t *below, Pixel *dst, std::size_t n);

#if defined(__x86_64__) && defined(__GLIBC__) && defined(__ELF__) && !defined(PPMTOOL_NO_CLONES)
#define PPMTOOL_AVX2 1
// Whether the processor runs the AVX2 loops, and the loops (img_kernels_avx2.cpp).
bool HaveAvx2();
void GrayRowAvx2(const Pixel *src, std::uint8_t *gray, std::size_t n);
void GrayPixelsAvx2(const Pixel *src, Pixel *dst, std::size_t n);
void BinarizePixelsAvx2(const Pixel *src, Pixel *dst, std::size_t n, int level);
void EdgePixelsAvx2(const std::uint8_t *above, const std::uint8_t *here, const std::uint8_t *below,
                    Pixel *dst, std::size_t n);
#else
#define PPMTOOL_AVX2 0
#endif

// How TransposeBlock walks a block: in tiles of 64 for a result in memory of its own; in tiles
// of 32 for a band of a few result rows in a buffer that is reused, with the source rows of the
// next tile prefetched (the band stays in cache; the source, far apart, is the cost).
enum class TransposeTiles : std::int32_t { Whole = 64, Band = 32 };

// The transpose of a block of rows x cols pixels at src, whose rows are srcStride pixels apart:
// source pixel (j, i) of the block becomes dst[i * dstStride + j].
void TransposeBlock(const Pixel *src, std::size_t srcStride, std::int32_t rows, std::int32_t cols,
                    Pixel *dst, std::size_t dstStride, TransposeTiles tiles);

// The same in tiles of TransposeTiles::Band from rows that lie anywhere: source pixel (j, i) is
// rows[j][col + i], for j below count and i below cols. The byte after each row's last pixel
// of the block must be readable (it is read, not used).
void TransposeRowsAt(const Pixel *const *rows, std::size_t count, std::size_t col, std::size_t cols,
                     Pixel *dst, std::size_t dstStride);

// Which source columns seam samples, for a source of cols columns and the factor s (0 to 1):
// every step-th column j goes to result column trunc(float(j) * s), of width result columns.
struct SeamSampling {
    std::int64_t step = 0;  // trunc(1 / s); 0 when s is 0 or 1 / s exceeds the 32-bit range
    float s = 0.0f;
    std::int64_t cols = 0;
    std::int32_t width = 0;  // W' = trunc(float(cols) * s), or 0 when step is 0
};
SeamSampling MakeSeamSampling(std::int32_t cols, float s);

// The source columns of the n result columns from x0 on: from[k] is the last sampled column
// landing on result column x0 + k, or -1 where none lands (an unfilled column). Takes time for n
// columns and a logarithm, wherever x0 lies.
void SeamColumns(const SeamSampling &sm, std::int64_t x0, std::size_t n, std::int32_t *from);

// A result row of seam: dst[k] = src[from[k]] for n columns.
void SeamRow(const Pixel *src, const std::int32_t *from, std::size_t n, Pixel *dst);

// Which source row fills the unfilled columns of each result row, for rows source rows and the
// second factor s2 (0 to 1): in result row r, the last row i = 0, step, 2 * step, ... with
// trunc(float(i) * s2) = r, or none. Asked for rows r in increasing order, it walks the sampled
// rows once, in constant memory.
struct SeamFillRows {
    std::int64_t step = 0;  // trunc(1 / s2); 0 samples row 0 only
    float s2 = 0.0f;
    std::int64_t rows = 0;
    std::int64_t next = 0;  // the next sampled row not yet walked
};
SeamFillRows MakeSeamFillRows(std::int32_t rows, float s2);
// The source row for result row r (at least the r of the previous call), or -1 for black.
std::int32_t NextFillRow(SeamFillRows *fill, std::int32_t r);

// Puts values[k] (black when values is null) into column columns[k] of a result row, for count
// columns.
void SeamFill(const Pixel *values, const std::int32_t *columns, std::size_t count, Pixel *dst);

#endif
