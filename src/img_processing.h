// img_processing: the image operations.
//
// Every operation takes its source by pointer, never changes it, and returns a newly
// allocated Image owned by the caller. None of them prints anything: a null result means the
// memory for the result could not be had (or, where stated, that an argument was invalid).
#ifndef PPMTOOL_IMG_PROCESSING_H
#define PPMTOOL_IMG_PROCESSING_H

#include <cstdint>
#include <memory>

#include "ppm_io.h"

// The gray value of a pixel: (0.3 * r + 0.59 * g) + 0.11 * b in double precision, the first
// two products added first, each step rounded on its own, then truncated toward zero (not
// rounded): (128, 128, 128) gives 127, (1, 1, 1) gives 0, (0, 10, 10) gives 7. Lies in 0..255.
std::uint8_t grayValue(Pixel p);

// A deep copy of im: same size, its own pixel buffer. Null when out of memory.
std::unique_ptr<Image> copyImg(const Image *im);

// Every pixel becomes (v, v, v), v its gray value. Null when out of memory.
std::unique_ptr<Image> grayscale(const Image *im);

// Every pixel becomes white (255, 255, 255) where its gray value is at least threshold, and
// black (0, 0, 0) where it is below. Null when out of memory.
std::unique_ptr<Image> binarize(const Image *im, std::int32_t threshold);

// The rectangle of columns left..right-1 and rows top..bottom-1: result pixel (i, j) is source
// pixel (top + i, left + j). Requires 0 <= left <= right <= cols and 0 <= top <= bottom <= rows;
// returns null when the rectangle breaks that, or when out of memory.
std::unique_ptr<Image> crop(const Image *im, std::int32_t left, std::int32_t top,
                            std::int32_t right, std::int32_t bottom);

// Rows and columns swapped: result pixel (i, j) is source pixel (j, i). Null when out of memory.
std::unique_ptr<Image> transpose(const Image *im);

// A gray edge map: pixel (i, j) is (m, m, m) with m = |h| + |v| in 0..254, where, on gray
// values G, h = (G(i, j+1) - G(i-1, j-1)) / 2 and v = (G(i+1, j) - G(i-1, j)) / 2, each halved
// with truncation toward zero. Pixels of the outer border are black. Null when out of memory.
std::unique_ptr<Image> gradient(const Image *im);

// Narrows im by the column factor s, in single precision with every conversion truncating:
// step k = trunc(1 / s), width W' = trunc(float(cols) * s); every k-th source column j goes to
// column trunc(float(j) * s), a later column replacing an earlier one, and the first W'
// columns are kept, with all rows. A result column that no sampled column reaches takes, in
// row r, the source pixel (i, that column) of the last row i = 0, k2, 2*k2, ... (k2 =
// trunc(1 / s2)) with trunc(float(i) * s2) = r, or black when there is none; a step beyond the
// signed 32-bit range samples row 0 only. s = 0, or 1 / s beyond that range, gives 0 columns.
// Requires 0 <= s <= 1 and 0 <= s2 <= 1; returns null when a factor breaks that (NaN
// included), or when out of memory.
std::unique_ptr<Image> seam(const Image *im, float s, float s2);

#endif
