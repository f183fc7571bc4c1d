// transpose: rows and columns swapped (see transpose.h).
#include "ops/transpose.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ops/bands.h"
#include "ops/img_kernels.h"

namespace {

// A transposed block or piece in a scratch file is read and written at least this many pixels at
// a time (about 128 KiB), however large the image.
constexpr std::uint64_t kPiecePixels = kLeastChunkPixels;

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

// How transpose through a scratch file cuts the work: in bands of at most bandPixels pixels,
// each a band of blockRows input rows in the first pass, written transposed as one block of
// cols rows of blockRows pixels (a row longer than a band is its own block, copied in pieces),
// and a band of pieceRows result rows in the second, made from the matching piece of every
// block (pieceRows rows of blockRows pixels, at least kPiecePixels where the memory allows it:
// bandPixels is chosen so, or larger as the scratch file's bandBytes allows, or smaller where
// the memory is short). Block k starts at byte
// k * stride of the scratch file, a multiple of kScratchAlign.
struct Tiles {
    std::uint64_t rows = 0;  // of the input
    std::uint64_t cols = 0;
    std::uint64_t bandPixels = 0;
    std::uint64_t blockRows = 0;
    std::uint64_t pieceRows = 0;
    std::uint64_t blocks = 0;
    std::uint64_t stride = 0;
};

Tiles TilesOf(const RowSource &src) {
    Tiles t;
    t.rows = static_cast<std::uint64_t>(src.rows);
    t.cols = static_cast<std::uint64_t>(src.cols);
    const std::uint64_t bandBytes = src.scratch->bandBytes;
    // Pieces of at least kPiecePixels, as far as the memory allows: a band may take twice the
    // scratch file's bandBytes (two held at a time), and pieces smaller than that floor are read
    // where memory is short.
    const std::uint64_t allowed = bandBytes > 0 ? 2 * bandBytes / sizeof(Pixel) : UINT64_MAX;
    t.bandPixels = std::max({std::uint64_t{kChunkPixels},
                             std::min(CeilSqrt(kPiecePixels * t.rows * t.cols), allowed),
                             bandBytes / sizeof(Pixel)});
    t.blockRows = std::clamp<std::uint64_t>(t.bandPixels / t.cols, 1, t.rows);
    t.pieceRows = std::clamp<std::uint64_t>(t.bandPixels / t.rows, 1, t.cols);
    t.blocks = (t.rows + t.blockRows - 1) / t.blockRows;
    t.stride = ScratchAligned(t.blockRows * t.cols * sizeof(Pixel));
    return t;
}

// The input rows of block k.
std::uint64_t BlockRows(const Tiles &t, std::uint64_t k) {
    return std::min(t.blockRows, t.rows - k * t.blockRows);
}

// The first pass: the input read in order, each band of blockRows rows written to the scratch
// file transposed, as block k. Memory: two bands (the view of the input and the block).
bool WriteBlocks(RowSource *src, const Tiles &t) {
    Scratch *scratch = src->scratch;
    auto failed = [&] { return FailSource(src, scratch->fault); };
    auto made =
        AlignedBuffer(static_cast<std::size_t>(std::min(t.blockRows * t.cols, t.bandPixels)));
    if (!made) return FailSource(src, KindFault(FaultKind::NoMemory));
    Pixel *block = made.get();
    for (std::uint64_t k = 0; k < t.blocks; ++k) {
        const std::uint64_t n = BlockRows(t, k);
        const std::uint64_t at = k * t.blockRows * t.cols;
        if (n * t.cols > t.bandPixels) {
            // One row longer than a band: its transposed block is the row itself.
            const bool copied =
                Bands(0, t.cols, static_cast<std::size_t>(t.bandPixels),
                      [&](std::uint64_t x, std::size_t m) {
                          if (SourceRead(src, at + x, m, block) != m) return false;
                          return scratch->write(scratch, k * t.stride + x * sizeof(Pixel), block,
                                                m * sizeof(Pixel)) ||
                                 failed();
                      });
            if (!copied) return false;
            continue;
        }
        const Pixel *in = SourceView(src, at, static_cast<std::size_t>(n * t.cols));
        if (!in) return false;
        TransposeBlock(in, static_cast<std::size_t>(t.cols), static_cast<std::int32_t>(n),
                       static_cast<std::int32_t>(t.cols), block, static_cast<std::size_t>(n),
                       TransposeTiles::Band);
        // Filled up to the alignment (the buffer has the room), so that the block goes out in
        // one write.
        const auto bytes = static_cast<std::size_t>(n * t.cols) * sizeof(Pixel);
        const auto padded = static_cast<std::size_t>(ScratchAligned(bytes));
        std::memset(reinterpret_cast<unsigned char *>(block) + bytes, 0, padded - bytes);
        if (!scratch->write(scratch, k * t.stride, block, padded)) return failed();
    }
    return true;
}

// The second pass: each band of pieceRows result rows from the matching piece of every block,
// the pieces of a band gathered at once; a result row longer than a band is made of the pieces
// of its blocks, one after another. Memory: two bands (the gathered pieces and the sink's).
bool ReadBands(RowSource *src, const Tiles &t, RowSink *sink) {
    Scratch *scratch = src->scratch;
    auto failed = [&] { return FailSource(src, scratch->fault); };
    const auto width = static_cast<std::size_t>(t.rows);  // of a result row
    const bool longRows = t.rows > t.bandPixels;
    if (!sink->begin(sink, src->cols, src->rows,
                     static_cast<std::size_t>(longRows ? t.blockRows : t.pieceRows * t.rows))) {
        return false;
    }
    if (longRows) {
        for (std::uint64_t i = 0; i < t.cols; ++i) {
            for (std::uint64_t k = 0; k < t.blocks; ++k) {
                const auto n = static_cast<std::size_t>(BlockRows(t, k));
                Pixel *out = SinkSpace(sink, n);
                if (!out) return false;
                if (!scratch->read(scratch, k * t.stride + i * n * sizeof(Pixel), out,
                                   n * sizeof(Pixel))) {
                    return failed();
                }
                SinkPut(sink, n);
            }
        }
        return true;
    }
    const auto count = static_cast<std::size_t>(t.blocks);
    std::unique_ptr<std::uint64_t[]> at = Buffer<std::uint64_t>(count);
    std::unique_ptr<std::size_t[]> bytes = Buffer<std::size_t>(count);
    std::unique_ptr<const unsigned char *[]> views = Buffer<const unsigned char *>(count);
    if (!at || !bytes || !views) return FailSource(src, KindFault(FaultKind::NoMemory));
    for (std::uint64_t i0 = 0; i0 < t.cols; i0 += t.pieceRows) {
        const auto m = static_cast<std::size_t>(std::min(t.pieceRows, t.cols - i0));
        for (std::uint64_t k = 0; k < t.blocks; ++k) {
            // Rows i0 .. i0 + m - 1 of block k: m rows of n pixels, one run of the file.
            const std::uint64_t n = BlockRows(t, k);
            at[k] = k * t.stride + i0 * n * sizeof(Pixel);
            bytes[k] = static_cast<std::size_t>(m * n * sizeof(Pixel));
        }
        if (!scratch->gather(scratch, at.get(), bytes.get(), count, views.get())) return failed();
        Pixel *out = SinkSpace(sink, m * width);
        if (!out) return false;
        for (std::uint64_t k = 0; k < t.blocks; ++k) {
            const auto first = static_cast<std::size_t>(k * t.blockRows);
            const auto n = static_cast<std::size_t>(BlockRows(t, k));
            for (std::size_t r = 0; r < m; ++r) {
                std::memcpy(out + r * width + first, views[k] + r * n * sizeof(Pixel),
                            n * sizeof(Pixel));
            }
        }
        SinkPut(sink, m * width);
    }
    return true;
}

// transpose through the source's scratch file, for an input that cannot be held: the two
// passes of Tiles. Between them the input has been read whole, and a file must be as it was:
// nothing is written before.
bool TransposeInTiles(RowSource *src, RowSink *sink) {
    const Tiles t = TilesOf(*src);
    if (!WriteBlocks(src, t)) return false;
    // The input's view buffer goes: the second pass has its own bands.
    src->view.reset();
    src->viewCapacity = 0;
    src->viewCount = 0;
    return SourceCheck(src) && ReadBands(src, t, sink);
}

// transpose from blocks of column strips of the source, for a file that can be neither held nor
// mapped, into a sink that takes pixels out of order: the block of input columns c0 .. c1 - 1
// and rows r0 .. r1 - 1 makes columns r0 .. r1 - 1 of result rows c0 .. c1 - 1, a tile's rows
// at a time, each row's piece placed where it goes. The input is read once, block after block,
// the next one read while one is worked on; the run checks the file before it puts the result
// in place.
bool TransposeByStrips(RowSource *src, RowSink *sink) {
    constexpr auto kTile = static_cast<std::size_t>(TransposeTiles::Band);
    const auto width = static_cast<std::uint64_t>(src->rows);  // of a result row
    const auto most = static_cast<std::size_t>(std::min(src->stripRows, src->rows));
    if (!sink->begin(sink, src->cols, src->rows, kTile * most)) return false;
    const std::int32_t strips = StripCount(src->cols, src->stripCols);
    const std::int32_t blocks = StripCount(src->rows, src->stripRows);
    for (std::int32_t k = 0; k < strips; ++k) {
        const std::int32_t c0 = StripAt(src->cols, src->stripCols, k);
        const std::int32_t c1 = StripAt(src->cols, src->stripCols, k + 1);
        for (std::int32_t g = 0; g < blocks; ++g) {
            const std::int32_t r0 = StripAt(src->rows, src->stripRows, g);
            const auto m = static_cast<std::size_t>(StripAt(src->rows, src->stripRows, g + 1) - r0);
            const Pixel *const *in = nullptr;
            if (!src->strip(src, c0, c1 - c0, r0, static_cast<std::int32_t>(m), &in)) return false;
            const bool made =
                Bands(static_cast<std::uint64_t>(c0), static_cast<std::uint64_t>(c1), kTile,
                      [&](std::uint64_t i, std::size_t b) {
                          Pixel *out = SinkSpace(sink, b * m);
                          if (!out) return false;
                          TransposeRowsAt(
                              in, m, static_cast<std::size_t>(i) - static_cast<std::size_t>(c0), b,
                              out, m);
                          SinkPut(sink, b * m);
                          if (src->tend) src->tend(src);
                          return sink->place(sink, i * width + static_cast<std::uint64_t>(r0), m, b,
                                             width);
                      });
            if (!made) return false;
        }
    }
    return true;
}

}  // namespace

bool TransposeRows(RowSource *src, RowSink *sink) {
    const std::int32_t rows = src->cols;  // of the result
    const std::int32_t cols = src->rows;
    const std::uint64_t total = PixelCount(rows, cols);
    if (total == 0) return sink->begin(sink, rows, cols, 0);
    // An input that the run cannot hold is read in column strips, or goes through its scratch
    // file.
    if (src->strip && sink->place && !src->pixels) return TransposeByStrips(src, sink);
    if (src->scratch && !src->pixels) return TransposeInTiles(src, sink);
    if (TransposeHoldsInput() && !SourceHold(src)) return false;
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

bool TransposeHoldsInput() {
    return true;
}
