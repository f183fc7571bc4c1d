// img_processing: the image operations, each one driver from a source of rows to a sink of rows
// around the kernels of img_kernels (see img_processing.h).
//
// A driver asks its source for views of input pixels in raster order and its sink for room for
// result pixels in raster order, in bands of about a chunk: whole rows where they fit, pieces
// of a row where one row is longer. Counts and positions are 64-bit: a row or a column may be
// 2^31 - 1 pixels long. A driver stops at the first failed view or room; its caller says why.
#include "ops/img_processing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The runs of pixels from one to another position, at most band at a time: calls put(at, n)
// for each, in order, and stops at the first that fails.
// Inlined wherever it is used, so that each loop is compiled with its own put.
#if defined(__GNUC__)
#define PPM_INLINE __attribute__((always_inline)) inline
#else
#define PPM_INLINE inline
#endif

template <typename Put>
PPM_INLINE bool Bands(std::uint64_t from, std::uint64_t to, std::size_t band, Put put) {
    for (std::uint64_t at = from; at < to;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(band, to - at));
        if (!put(at, n)) return false;
        at += n;
    }
    return true;
}

// Of the got pixels from position at on that a source gave before it ended, those up to the
// last boundary of rows of cols pixels: a row is made only from a whole row.
#if defined(__GNUC__)
__attribute__((noinline, cold))
#endif
std::size_t
UpToWholeRows(std::uint64_t at, std::size_t got, std::uint64_t cols) {
    const std::uint64_t end = (at + got) / cols * cols;
    return end > at ? static_cast<std::size_t>(end - at) : 0;
}

// A result pixel from each source pixel at the same place, by kernel(in, out, n).
template <typename Kernel>
bool Pointwise(RowSource *src, RowSink *sink, Kernel kernel) {
    const std::uint64_t total = PixelCount(src->rows, src->cols);
    const auto band = static_cast<std::size_t>(std::min<std::uint64_t>(total, kChunkPixels));
    if (!sink->begin(sink, src->rows, src->cols, band)) return false;
    const auto cols = static_cast<std::uint64_t>(src->cols);
    return Bands(0, total, band, [&](std::uint64_t at, std::size_t n) {
        // Read straight into the result's room and converted there, unless it is in memory.
        Pixel *out = SinkSpace(sink, n);
        if (!out) return false;
        std::size_t got = 0;
        const Pixel *in = SourceInto(src, at, n, out, &got);
        const std::size_t made = got == n ? n : UpToWholeRows(at, got, cols);
        if (made > 0) kernel(in, out, made);
        SinkPut(sink, made);
        return got == n;
    });
}

template <typename T>
std::unique_ptr<T[]> Buffer(std::size_t n) {
    return std::unique_ptr<T[]>(new (std::nothrow) T[std::max<std::size_t>(n, 1)]);
}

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
    const std::size_t band =
        std::clamp<std::size_t>(kChunkPixels / cols, 1, static_cast<std::size_t>(src->rows));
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

// A transposed block or piece in a scratch file is read and written at least this many pixels at
// a time (about 128 KiB), however large the image.
constexpr std::uint64_t kPiecePixels = kChunkPixels;

// The smallest whole number at least the square root of v.
std::uint64_t CeilSqrt(std::uint64_t v) {
    auto r = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(v)));
    while (r * r < v) ++r;
    while (r > 0 && (r - 1) * (r - 1) >= v) --r;
    return r;
}

// n pixels at an address that is a multiple of kScratchAlign, which a scratch file writes without
// a copy; null where memory runs out.
std::unique_ptr<Pixel[], void (*)(void *)> AlignedBuffer(std::size_t n) {
    const auto bytes =
        static_cast<std::size_t>(ScratchAligned(std::max<std::size_t>(n, 1) * sizeof(Pixel)));
    return {static_cast<Pixel *>(std::aligned_alloc(kScratchAlign, bytes)), std::free};
}

// transpose through the source's scratch file, for an input that cannot be held: two passes, each
// in bands of at most L pixels. The first reads bands of B input rows in order and writes each
// transposed, as one block of C rows of B pixels, at a multiple of kScratchAlign (a row longer
// than a band is its own block, copied in pieces); the second makes each band of P result rows
// from the matching piece of every block, P rows of B pixels, which is at least kPiecePixels: L
// is chosen so, or larger as the scratch file's bandBytes allows; the pieces of a band are
// gathered at once. Memory: two bands, in either pass. Between the passes the input has been read
// whole, and a file must be as it was: nothing is written before.
bool TransposeInTiles(RowSource *src, RowSink *sink) {
    Scratch *scratch = src->scratch;
    const auto rows = static_cast<std::uint64_t>(src->rows);  // of the input
    const auto cols = static_cast<std::uint64_t>(src->cols);
    // Pieces of at least kPiecePixels, as far as the memory allows: a band may take twice the
    // scratch file's bandBytes (two held at a time), and pieces smaller than that floor are read
    // where memory is short.
    const std::uint64_t allowed =
        scratch->bandBytes > 0 ? 2 * scratch->bandBytes / sizeof(Pixel) : UINT64_MAX;
    const std::uint64_t band = std::max({std::uint64_t{kChunkPixels},
                                         std::min(CeilSqrt(kPiecePixels * rows * cols), allowed),
                                         scratch->bandBytes / sizeof(Pixel)});
    const std::uint64_t b = std::clamp<std::uint64_t>(band / cols, 1, rows);  // input rows a band
    const std::uint64_t p = std::clamp<std::uint64_t>(band / rows, 1, cols);  // result rows a band
    const std::uint64_t blocks = (rows + b - 1) / b;
    // Block k starts at byte k * stride.
    const std::uint64_t stride = ScratchAligned(b * cols * sizeof(Pixel));
    auto failed = [&] { return FailSource(src, scratch->fault); };
    {
        // The first pass: block k, of the n input rows from k * b on.
        auto made = AlignedBuffer(static_cast<std::size_t>(std::min(b * cols, band)));
        if (!made) return false;
        Pixel *block = made.get();
        for (std::uint64_t k = 0; k < blocks; ++k) {
            const std::uint64_t first = k * b;
            const std::uint64_t n = std::min(b, rows - first);
            const std::uint64_t at = first * cols;
            if (n * cols > band) {
                // One row longer than a band: its transposed block is the row itself.
                const bool copied = Bands(
                    0, cols, static_cast<std::size_t>(band), [&](std::uint64_t x, std::size_t m) {
                        if (SourceRead(src, at + x, m, block) != m) return false;
                        return scratch->write(scratch, k * stride + x * sizeof(Pixel), block,
                                              m * sizeof(Pixel)) ||
                               failed();
                    });
                if (!copied) return false;
                continue;
            }
            const Pixel *in = SourceView(src, at, static_cast<std::size_t>(n * cols));
            if (!in) return false;
            TransposeBlock(in, static_cast<std::size_t>(cols), static_cast<std::int32_t>(n),
                           static_cast<std::int32_t>(cols), block, static_cast<std::size_t>(n),
                           TransposeTiles::Band);
            // Filled up to the alignment (the buffer has the room), so that the block goes out
            // in one write.
            const auto bytes = static_cast<std::size_t>(n * cols) * sizeof(Pixel);
            const auto padded = static_cast<std::size_t>(ScratchAligned(bytes));
            std::memset(reinterpret_cast<unsigned char *>(block) + bytes, 0, padded - bytes);
            if (!scratch->write(scratch, k * stride, block, padded)) return failed();
        }
    }
    // The input's view buffer goes: the second pass has its own bands.
    src->view.reset();
    src->viewCapacity = 0;
    src->viewCount = 0;
    if (!SourceCheck(src)) return false;
    const auto width = static_cast<std::size_t>(rows);  // of a result row
    if (!sink->begin(sink, src->cols, src->rows,
                     static_cast<std::size_t>(rows > band ? b : p * rows))) {
        return false;
    }
    if (rows > band) {
        // A result row longer than a band: each row the pieces of the blocks, in order, one row
        // of each.
        for (std::uint64_t i = 0; i < cols; ++i) {
            for (std::uint64_t k = 0; k < blocks; ++k) {
                const auto n = static_cast<std::size_t>(std::min(b, rows - k * b));
                Pixel *out = SinkSpace(sink, n);
                if (!out) return false;
                if (!scratch->read(scratch, k * stride + i * n * sizeof(Pixel), out,
                                   n * sizeof(Pixel))) {
                    return failed();
                }
                SinkPut(sink, n);
            }
        }
        return true;
    }
    const auto count = static_cast<std::size_t>(blocks);
    std::unique_ptr<std::uint64_t[]> at = Buffer<std::uint64_t>(count);
    std::unique_ptr<std::size_t[]> bytes = Buffer<std::size_t>(count);
    std::unique_ptr<const unsigned char *[]> views = Buffer<const unsigned char *>(count);
    if (!at || !bytes || !views) return false;
    for (std::uint64_t i0 = 0; i0 < cols; i0 += p) {
        const auto m = static_cast<std::size_t>(std::min(p, cols - i0));
        for (std::uint64_t k = 0; k < blocks; ++k) {
            // Rows i0 .. i0 + m - 1 of block k: m rows of n pixels, one run of the file.
            const std::uint64_t n = std::min(b, rows - k * b);
            at[k] = k * stride + i0 * n * sizeof(Pixel);
            bytes[k] = static_cast<std::size_t>(m * n * sizeof(Pixel));
        }
        if (!scratch->gather(scratch, at.get(), bytes.get(), count, views.get())) return failed();
        Pixel *out = SinkSpace(sink, m * width);
        if (!out) return false;
        for (std::uint64_t k = 0; k < blocks; ++k) {
            const auto first = static_cast<std::size_t>(k * b);
            const auto n = static_cast<std::size_t>(std::min(b, rows - k * b));
            for (std::size_t r = 0; r < m; ++r) {
                std::memcpy(out + r * width + first, views[k] + r * n * sizeof(Pixel),
                            n * sizeof(Pixel));
            }
        }
        SinkPut(sink, m * width);
    }
    return true;
}

template <typename Driver>
std::unique_ptr<Image> Whole(const Image *im, Driver run) {
    RowSource src = ImageSource(im);
    std::unique_ptr<Image> out;
    RowSink sink = ImageSink(&out);
    if (!run(&src, &sink)) return nullptr;
    return out;
}

}  // namespace

bool CropFits(std::int32_t rows, std::int32_t cols, std::int32_t left, std::int32_t top,
              std::int32_t right, std::int32_t bottom) {
    return 0 <= left && left <= right && right <= cols && 0 <= top && top <= bottom &&
           bottom <= rows;
}

bool IsSeamFactor(float f) {
    return f >= 0.0f && f <= 1.0f;
}

bool GrayscaleRows(RowSource *src, RowSink *sink) {
    return Pointwise(src, sink,
                     [](const Pixel *in, Pixel *out, std::size_t n) { GrayPixels(in, out, n); });
}

bool BinarizeRows(RowSource *src, std::int32_t threshold, RowSink *sink) {
    return Pointwise(src, sink, [threshold](const Pixel *in, Pixel *out, std::size_t n) {
        BinarizePixels(in, out, n, threshold);
    });
}

bool CropRows(RowSource *src, std::int32_t left, std::int32_t top, std::int32_t right,
              std::int32_t bottom, RowSink *sink) {
    const std::int32_t rows = bottom - top;
    const std::int32_t cols = right - left;
    const std::uint64_t total = PixelCount(rows, cols);
    const auto band = static_cast<std::size_t>(std::min<std::uint64_t>(total, kChunkPixels));
    if (!sink->begin(sink, rows, cols, band)) return false;
    if (total == 0) return true;
    // Rows above and below the rectangle are never asked for (a forward source skips them). A
    // source that ends gives the rows that came whole: within a row, nothing.
    const auto srcCols = static_cast<std::uint64_t>(src->cols);
    auto copy = [&](std::uint64_t at, std::size_t n) {
        Pixel *out = SinkSpace(sink, n);
        if (!out) return false;
        const std::size_t got = SourceRead(src, at, n, out);
        SinkPut(sink, got == n ? n : UpToWholeRows(at, got, srcCols));
        return got == n;
    };
    if (cols == src->cols) {
        // Whole rows: the rectangle is one run of the raster.
        return Bands(PixelCount(top, src->cols), PixelCount(bottom, src->cols), band, copy);
    }
    for (std::int64_t i = top; i < bottom; ++i) {
        const std::uint64_t from =
            static_cast<std::uint64_t>(i) * srcCols + static_cast<std::uint64_t>(left);
        if (!Bands(from, from + static_cast<std::uint64_t>(cols), band, copy)) return false;
    }
    return true;
}

bool TransposeRows(RowSource *src, RowSink *sink) {
    const std::int32_t rows = src->cols;  // of the result
    const std::int32_t cols = src->rows;
    const std::uint64_t total = PixelCount(rows, cols);
    if (total == 0) return sink->begin(sink, rows, cols, 0);
    // An input that the run cannot hold goes through its scratch file.
    if (src->scratch && !src->pixels) return TransposeInTiles(src, sink);
    if (TransposeHoldsInput(*src) && !SourceHold(src)) return false;
    // Bands of result rows: a tile's 32, more of a very short row (so that a band is at least a
    // thirty-second of a chunk), at most kTransposeBandPixels; a result row longer than that goes
    // out in pieces.
    const auto width = static_cast<std::size_t>(cols);
    constexpr auto kTile = static_cast<std::size_t>(TransposeTiles::Band);
    const std::size_t piece = std::min(width, kTransposeBandPixels);
    const std::size_t band =
        width >= kTransposeBandPixels
            ? 1
            : std::clamp<std::size_t>(kTransposeBandPixels / width, 1,
                                      std::max(kTile, kChunkPixels / kTile / width));
    if (!sink->begin(sink, rows, cols, band * piece)) return false;
    std::size_t stride = 0;
    if (sink->capacity >= total) {
        // The whole result at once, as in memory: square tiles.
        const Pixel *in = SourceBlock(src, 0, src->rows, 0, src->cols, &stride);
        Pixel *out = SinkSpace(sink, static_cast<std::size_t>(total));
        if (!in || !out) return false;
        TransposeBlock(in, stride, src->rows, src->cols, out, width, TransposeTiles::Whole);
        SinkPut(sink, static_cast<std::size_t>(total));
        return true;
    }
    return Bands(0, static_cast<std::uint64_t>(rows), band, [&](std::uint64_t i, std::size_t b) {
        return Bands(0, width, piece, [&](std::uint64_t j, std::size_t p) {
            // Source rows j..j+p-1 and columns i..i+b-1 make result rows i..i+b-1, columns
            // j..j+p-1: whole result rows, or a piece of one.
            const Pixel *in =
                SourceBlock(src, static_cast<std::int32_t>(j), static_cast<std::int32_t>(p),
                            static_cast<std::int32_t>(i), static_cast<std::int32_t>(b), &stride);
            Pixel *out = SinkSpace(sink, b * p);
            if (!in || !out) return false;
            TransposeBlock(in, stride, static_cast<std::int32_t>(p), static_cast<std::int32_t>(b),
                           out, p, TransposeTiles::Band);
            SinkPut(sink, b * p);
            return true;
        });
    });
}

bool GradientRows(RowSource *src, RowSink *sink) {
    const std::int32_t rows = src->rows;
    const auto cols = static_cast<std::size_t>(src->cols);
    const std::uint64_t total = PixelCount(rows, src->cols);
    const std::size_t piece = std::min(cols, kChunkPixels);
    // Fewer than 3 rows or columns leave no interior: all border, black, and nothing is read.
    const bool border = rows < 3 || cols < 3;
    // Room is asked for a piece at a time; a sink that writes as it goes does so a chunk of rows
    // at a time.
    const std::size_t band = static_cast<std::size_t>(std::min<std::uint64_t>(
        total, border ? kChunkPixels : std::max(piece, kChunkPixels / cols * cols)));
    if (!sink->begin(sink, rows, src->cols, band)) return false;
    auto black = [&](std::uint64_t, std::size_t n) {
        Pixel *out = SinkSpace(sink, n);
        if (!out) return false;
        BlackPixels(out, n);
        SinkPut(sink, n);
        return true;
    };
    if (border) return Bands(0, total, band, black);

    // The gray values of the last three source rows, one byte a pixel, and the edge values of
    // a piece.
    std::unique_ptr<std::uint8_t[]> window = Buffer<std::uint8_t>(3 * cols + piece);
    if (!window) return false;
    std::uint8_t *gray[3] = {window.get(), window.get() + cols, window.get() + 2 * cols};
    std::uint8_t *edge = window.get() + 3 * cols;
    auto grayRow = [&](std::int32_t r) {
        std::uint8_t *to = gray[r % 3];
        const std::uint64_t start = PixelCount(r, src->cols);
        return Bands(0, cols, piece, [&](std::uint64_t x, std::size_t n) {
            const Pixel *in = SourceView(src, start + x, n);
            if (!in) return false;
            GrayRow(in, to + x, n);
            return true;
        });
    };
    // Result row 0 is black; row r - 1 follows from the gray rows r - 2, r - 1 and r; the last
    // row is black.
    if (!Bands(0, cols, piece, black) || !grayRow(0) || !grayRow(1)) return false;
    for (std::int32_t r = 2; r < rows; ++r) {
        if (!grayRow(r)) return false;
        const std::uint8_t *above = gray[(r - 2) % 3];
        const std::uint8_t *here = gray[(r - 1) % 3];
        const std::uint8_t *below = gray[r % 3];
        const bool ok = Bands(0, cols, piece, [&](std::uint64_t x, std::size_t n) {
            Pixel *out = SinkSpace(sink, n);
            if (!out) return false;
            GradientPiece(above, here, below, cols, static_cast<std::size_t>(x), n, edge, out);
            SinkPut(sink, n);
            return true;
        });
        if (!ok) return false;
    }
    return Bands(0, cols, piece, black);
}

bool TransposeHoldsInput(const RowSource &) {
    return true;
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

std::unique_ptr<Image> copyImg(const Image *im) {
    std::unique_ptr<Image> out(new (std::nothrow) Image{});
    if (!out) return nullptr;
    out->rows = im->rows;
    out->cols = im->cols;
    const std::size_t count = PixelCount(im->rows, im->cols);
    if (count == 0) return out;
    out->data = NewPixels(count, true);
    if (!out->data) return nullptr;
    std::memcpy(out->data.get(), im->data.get(), count * sizeof(Pixel));
    return out;
}

std::unique_ptr<Image> grayscale(const Image *im) {
    return Whole(im, [](RowSource *src, RowSink *sink) { return GrayscaleRows(src, sink); });
}

std::unique_ptr<Image> binarize(const Image *im, std::int32_t threshold) {
    return Whole(im,
                 [&](RowSource *src, RowSink *sink) { return BinarizeRows(src, threshold, sink); });
}

std::unique_ptr<Image> crop(const Image *im, std::int32_t left, std::int32_t top,
                            std::int32_t right, std::int32_t bottom) {
    if (!CropFits(im->rows, im->cols, left, top, right, bottom)) return nullptr;
    return Whole(im, [&](RowSource *src, RowSink *sink) {
        return CropRows(src, left, top, right, bottom, sink);
    });
}

std::unique_ptr<Image> transpose(const Image *im) {
    return Whole(im, [](RowSource *src, RowSink *sink) { return TransposeRows(src, sink); });
}

std::unique_ptr<Image> gradient(const Image *im) {
    return Whole(im, [](RowSource *src, RowSink *sink) { return GradientRows(src, sink); });
}

std::unique_ptr<Image> seam(const Image *im, float s, float s2) {
    if (!IsSeamFactor(s) || !IsSeamFactor(s2)) return nullptr;
    return Whole(im, [&](RowSource *src, RowSink *sink) { return SeamRows(src, s, s2, sink); });
}
