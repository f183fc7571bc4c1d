// transpose: rows and columns swapped, as a driver from a source of rows to a sink of rows (see
// img_processing.h for what every driver shares). An input held in memory (or mapped) is
// transposed in tiles into bands of result rows; one that cannot be held goes through the
// source's scratch file in two passes.
#ifndef PPMTOOL_TRANSPOSE_H
#define PPMTOOL_TRANSPOSE_H

#include <cstddef>

#include "image/pixels.h"
#include "image/rows.h"

// transpose writes bands of result rows of at most this many pixels; a result row longer than
// that goes out in pieces.
#ifndef PPMTOOL_TRANSPOSE_BAND_BYTES
#define PPMTOOL_TRANSPOSE_BAND_BYTES (std::size_t{16} << 20)
#endif
constexpr std::size_t kTransposeBandPixels = PPMTOOL_TRANSPOSE_BAND_BYTES / sizeof(Pixel);

// The driver of transpose.
bool TransposeRows(RowSource *src, RowSink *sink);

// transpose holds its input, whatever the source: every result row takes a pixel from every
// input row.
bool TransposeHoldsInput();

#endif
