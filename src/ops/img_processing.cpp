// img_processing: the image operations, each one driver from a source of rows to a sink of rows
// around the kernels of img_kernels (see img_processing.h).
//
// A driver asks its source for views of input pixels in raster order and its sink for room for
// result pixels in raster order, in bands of about a chunk: whole rows where they fit, pieces
// of a row where one row is longer. Counts and positions are 64-bit: a row or a column may be
// 2^31 - 1 pixels long. A driver stops at the first failed view or room; its caller says why.
#include "ops/img_processing.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ops/bands.h"

namespace {

// A result pixel from each source pixel at the same place, by kernel(in, out, n).
template <typename Kernel>
bool Pointwise(RowSource *src, RowSink *sink, Kernel kernel) {
    const std::uint64_t total = PixelCount(src->rows, src->cols);
    const auto band = static_cast<std::size_t>(std::min<std::uint64_t>(total, ChunkFor(total)));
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
    const auto band = static_cast<std::size_t>(std::min<std::uint64_t>(total, ChunkFor(total)));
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

bool GradientRows(RowSource *src, RowSink *sink) {
    const std::int32_t rows = src->rows;
    const auto cols = static_cast<std::size_t>(src->cols);
    const std::uint64_t total = PixelCount(rows, src->cols);
    const std::size_t piece = std::min(cols, kChunkPixels);
    // Fewer than 3 rows or columns leave no interior: all border, black, and nothing is read.
    const bool border = rows < 3 || cols < 3;
    // Room is asked for a piece at a time; a sink that writes as it goes does so a chunk of rows
    // at a time.
    const std::size_t chunk = ChunkFor(total);
    const std::size_t band = static_cast<std::size_t>(
        std::min<std::uint64_t>(total, border ? chunk : std::max(piece, chunk / cols * cols)));
    if (!sink->begin(sink, rows, src->cols, band)) return false;
    auto black = [&](std::uint64_t, std::size_t n) {
        Pixel *out = SinkSpace(sink, n);
        if (!out) return false;
        BlackPixels(out, n);
        SinkPut(sink, n);
        return true;
    };
    if (border) return Bands(0, total, band, black);

    // The gray values of the last three source rows, one byte a pixel.
    std::unique_ptr<std::uint8_t[]> window = Buffer<std::uint8_t>(3 * cols);
    if (!window) return false;
    std::uint8_t *gray[3] = {window.get(), window.get() + cols, window.get() + 2 * cols};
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
            GradientPiece(above, here, below, cols, static_cast<std::size_t>(x), n, out);
            SinkPut(sink, n);
            return true;
        });
        if (!ok) return false;
    }
    return Bands(0, cols, piece, black);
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
