// img_processing: the image operations.
//
// Each operation is written once, as a driver that makes its result rows from a source of input
// rows into a sink of result rows (rows.h): from an Image to an Image, or from a file or a pipe
// to an output, band by band. The whole-image functions of the six operations of the
// description are those drivers from an Image to an Image: each takes its source by pointer,
// never changes it, and returns a newly allocated Image owned by the caller. This module sees only
// rows and the kernels: no file, signal or system call. Nothing here prints.
#ifndef PPMTOOL_IMG_PROCESSING_H
#define PPMTOOL_IMG_PROCESSING_H

#include <cstdint>
#include <memory>

#include "image/pixels.h"
#include "image/rows.h"
#include "ops/img_kernels.h"
#include "ops/seam.h"
#include "ops/transpose.h"

// Whether crop's rectangle lies in an image of rows x cols pixels:
// 0 <= left <= right <= cols and 0 <= top <= bottom <= rows.
bool CropFits(std::int32_t rows, std::int32_t cols, std::int32_t left, std::int32_t top,
              std::int32_t right, std::int32_t bottom);

// The drivers: each reads its source and fills its sink with the result of the operation of the
// same name, and returns whether the result is all there; false when the source or the sink
// failed (their flags say so) or when memory for the driver's own few rows ran out. A driver
// asks its sink for room in bands of at most a chunk of pixels (kChunkPixels) where its source
// reads in chunks, and for the whole result where both are in memory. A forward-only source is
// read in order, once. Where a driver holds its whole input (SourceHold) before it makes a row,
// the function named ...HoldsInput says so, and the driver asks it: whoever plans a run reads
// the same answer. crop's rectangle must fit (CropFits) and seam's factors be factors
// (IsSeamFactor). The drivers of transpose and seam have files of their own (transpose.h,
// seam.h).
bool GrayscaleRows(RowSource *src, RowSink *sink);
bool BinarizeRows(RowSource *src, std::int32_t threshold, RowSink *sink);
bool CropRows(RowSource *src, std::int32_t left, std::int32_t top, std::int32_t right,
              std::int32_t bottom, RowSink *sink);
bool GradientRows(RowSource *src, RowSink *sink);

// A deep copy of im: same size, its own pixel buffer. Null when out of memory.
std::unique_ptr<Image> copyImg(const Image *im);

// Every pixel becomes (v, v, v), v its gray value (grayValue). Null when out of memory.
std::unique_ptr<Image> grayscale(const Image *im);

// Every pixel becomes white (255, 255, 255) where its gray value is at least threshold, and
// black (0, 0, 0) where it is below. Null when out of memory.
std::unique_ptr<Image> binarize(const Image *im, std::int32_t threshold);

// The rectangle of columns left..right-1 and rows top..bottom-1: result pixel (i, j) is source
// pixel (top + i, left + j). Returns null when the rectangle does not fit (CropFits), or when out
// of memory.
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
// Returns null when a factor is not one (IsSeamFactor), or when out of memory.
std::unique_ptr<Image> seam(const Image *im, float s, float s2);

#endif
