// seam: the column resampling driver (see seam.h).
#include "ops/seam.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "ops/bands.h"
#include "ops/img_kernels.h"

namespace {

// Whether some result column of seam receives no sampled column; walks the plan in pieces into
// from (kChunkPixels entries).
bool HasUnfilled(const SeamSampling &sm, std::int32_t *from) {
    if (sm.width == 0) return false;
    const auto width = static_cast<std::uint64_t>(sm.width);
    return !Bands(0, width, kChunkPixels, [&](std::uint64_t x, std::size_t n) {
        SeamColumns(sm, static_cast<std::int64_t>(x), n, from);
        return std::find(from, from + n, -1) == from + n;
    });
}

// The count unfilled columns of a result row: the pixels of source row i (the row the second
// factor gives, -1 for none: black) at columns, gathered into values and put at places of the
// result row dst. False once the source failed.
bool FillUnfilled(RowSource *src, std::int32_t i, const std::int32_t *columns,
                  const std::int32_t *places, std::size_t count, Pixel *values, Pixel *dst) {
    if (count == 0) return true;
    if (i >= 0 && !SourceGather(src, i, columns, count, values)) return false;
    SeamFill(i >= 0 ? values : nullptr, places, count, dst);
    return true;
}

// seam on rows of at most kSeamRowLimit pixels: the plan of the whole row made once, bands of rows.
bool SeamWholeRows(RowSource *src, const SeamSampling &sm, float s2, RowSink *sink) {
    const auto cols = static_cast<std::size_t>(src->cols);
    const auto width = static_cast<std::size_t>(sm.width);
    if (width == 0 || src->rows == 0) return sink->begin(sink, src->rows, sm.width, 0);
    std::unique_ptr<std::int32_t[]> from = Buffer<std::int32_t>(width);
    if (!from) return false;
    SeamColumns(sm, 0, width, from.get());
    // Unfilled columns (rare: a product rounding onto an integer) read column 0 in SeamRow and
    // are then overwritten by FillUnfilled.
    const auto count = static_cast<std::size_t>(std::count(from.get(), from.get() + width, -1));
    std::unique_ptr<std::int32_t[]> unfilled = Buffer<std::int32_t>(count);
    std::unique_ptr<Pixel[]> values = Buffer<Pixel>(count);
    if (!unfilled || !values) return false;
    for (std::size_t x = 0, n = 0; x < width; ++x) {
        if (from[x] >= 0) continue;
        from[x] = 0;
        unfilled[n++] = static_cast<std::int32_t>(x);
    }
    const std::size_t band = std::clamp<std::size_t>(
        ChunkFor(PixelCount(src->rows, src->cols)) / cols, 1, static_cast<std::size_t>(src->rows));
    if (!sink->begin(sink, src->rows, sm.width, band * width)) return false;
    SeamFillRows fill = MakeSeamFillRows(src->rows, s2);
    return Bands(0, static_cast<std::uint64_t>(src->rows), band,
                 [&](std::uint64_t r, std::size_t n) {
                     std::size_t got = 0;
                     const Pixel *in = SourceViewPart(src, r * cols, n * cols, &got);
                     Pixel *out = SinkSpace(sink, n * width);
                     if (!out) return false;
                     // A source that ended gives the rows that came whole.
                     const std::size_t made = got / cols;
                     for (std::size_t k = 0; k < made; ++k) {
                         Pixel *row = out + k * width;
                         SeamRow(in + k * cols, from.get(), width, row);
                         const std::int32_t i =
                             count > 0 ? NextFillRow(&fill, static_cast<std::int32_t>(r + k)) : -1;
                         if (!FillUnfilled(src, i, unfilled.get(), unfilled.get(), count,
                                           values.get(), row)) {
                             return false;
                         }
                     }
                     SinkPut(sink, made * width);
                     return made == n;
                 });
}

// seam on longer rows: each row in pieces of result columns whose source columns span at most
// about a chunk, each piece planned as it comes.
bool SeamRowPieces(RowSource *src, const SeamSampling &sm, float s2, RowSink *sink) {
    const auto cols = static_cast<std::uint64_t>(src->cols);
    const auto width = static_cast<std::uint64_t>(sm.width);
    std::unique_ptr<std::int32_t[]> from = Buffer<std::int32_t>(kChunkPixels);
    std::unique_ptr<std::int32_t[]> at = Buffer<std::int32_t>(kChunkPixels);      // in the piece
    std::unique_ptr<std::int32_t[]> column = Buffer<std::int32_t>(kChunkPixels);  // in the row
    std::unique_ptr<Pixel[]> values = Buffer<Pixel>(kChunkPixels);
    if (!from || !at || !column || !values) return false;
    if (!sink->begin(sink, src->rows, sm.width, kChunkPixels)) return false;
    // Result columns per piece: about a chunk of source columns at 1 / s source columns each.
    const auto most = std::clamp<std::size_t>(
        static_cast<std::size_t>(static_cast<double>(kChunkPixels) * sm.s), 1, kChunkPixels);
    SeamFillRows fill = MakeSeamFillRows(src->rows, s2);
    for (std::int32_t r = 0; r < src->rows; ++r) {
        const std::int32_t i = NextFillRow(&fill, r);
        const std::uint64_t start = static_cast<std::uint64_t>(r) * cols;
        // A piece ends before a column whose source lies a chunk or more from its first: the
        // next one starts there.
        for (std::uint64_t x = 0; x < width;) {
            const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(most, width - x));
            SeamColumns(sm, static_cast<std::int64_t>(x), m, from.get());
            std::int64_t lo = -1;
            std::size_t n = m;
            for (std::size_t k = 0; k < m; ++k) {
                if (from[k] < 0) continue;
                if (lo < 0) lo = from[k];
                if (from[k] - lo >= static_cast<std::int64_t>(kChunkPixels)) {
                    n = k;
                    break;
                }
            }
            std::size_t count = 0;
            std::int64_t hi = lo;
            for (std::size_t k = 0; k < n; ++k) {
                if (from[k] < 0) {
                    at[count] = static_cast<std::int32_t>(k);
                    column[count++] = static_cast<std::int32_t>(x + k);
                    from[k] = 0;
                } else {
                    hi = from[k];
                    from[k] = static_cast<std::int32_t>(from[k] - lo);
                }
            }
            Pixel *out = SinkSpace(sink, n);
            if (!out) return false;
            if (lo >= 0) {
                const Pixel *in = SourceView(src, start + static_cast<std::uint64_t>(lo),
                                             static_cast<std::size_t>(hi - lo) + 1);
                if (!in) return false;
                SeamRow(in, from.get(), n, out);
            }
            if (!FillUnfilled(src, i, column.get(), at.get(), count, values.get(), out)) {
                return false;
            }
            SinkPut(sink, n);
            x += n;
        }
    }
    return true;
}

}  // namespace

bool IsSeamFactor(float f) {
    return f >= 0.0f && f <= 1.0f;
}

bool SeamHoldsInput(const RowSource &src, float s) {
    if (!src.forwardOnly) return false;
    std::unique_ptr<std::int32_t[]> from = Buffer<std::int32_t>(kChunkPixels);
    return !from || HasUnfilled(MakeSeamSampling(src.cols, s), from.get());
}

bool SeamRows(RowSource *src, float s, float s2, RowSink *sink) {
    const SeamSampling sm = MakeSeamSampling(src->cols, s);
    if (SeamHoldsInput(*src, s) && !SourceHold(src)) return false;
    if (static_cast<std::size_t>(src->cols) <= kSeamRowLimit)
        return SeamWholeRows(src, sm, s2, sink);
    return SeamRowPieces(src, sm, s2, sink);
}
