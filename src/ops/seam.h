// seam: the column resampling, as a driver from a source of rows to a sink of rows (see
// img_processing.h for what every driver shares). Every k-th source column goes to the result
// column its index scales to, a later one replacing an earlier one; columns that no sampled
// column reaches are filled from the rows the second factor gives. Rows of at most
// kSeamRowLimit pixels are planned whole, longer ones in pieces.
#ifndef PPMTOOL_SEAM_H
#define PPMTOOL_SEAM_H

#include <cstddef>

#include "image/rows.h"

// seam plans and reads a row of at most this many pixels whole; a longer one (an image of at
// most 2047 rows) goes in pieces, each planned as it comes.
#ifndef PPMTOOL_SEAM_ROW_LIMIT
#define PPMTOOL_SEAM_ROW_LIMIT (std::size_t{1} << 20)
#endif
constexpr std::size_t kSeamRowLimit = PPMTOOL_SEAM_ROW_LIMIT;

// Whether f is a factor seam takes: a number from 0 to 1 (NaN is not).
bool IsSeamFactor(float f);

// The driver of seam with the factors s and s2 (both factors: IsSeamFactor).
bool SeamRows(RowSource *src, float s, float s2, RowSink *sink);

// seam holds a forward-only source whose factor s leaves result columns that no sampled column
// reaches: their pixels come from later rows. (True where memory for the check ran out.)
bool SeamHoldsInput(const RowSource &src, float s);

#endif
