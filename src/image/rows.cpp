// rows: what every source and sink shares, the Image source and sink, and the source that reads
// bytes forward (see rows.h).
#include "image/rows.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// A view buffer of at least n pixels, keeping its first kept pixels; false when out of memory.
bool GrowView(RowSource *src, std::size_t n, std::size_t kept) {
    if (n <= src->viewCapacity) return true;
    std::unique_ptr<Pixel[]> grown = NewPixels(n);
    if (!grown) return FailSource(src, KindFault(FaultKind::NoMemory));
    if (kept > 0) std::memcpy(grown.get(), src->view.get(), kept * sizeof(Pixel));
    src->view = std::move(grown);
    src->viewCapacity = n;
    return true;
}

std::size_t ReadImage(RowSource *src, std::uint64_t at, std::size_t n, Pixel *dst) {
    if (n > 0) std::memcpy(dst, src->pixels + at, n * sizeof(Pixel));
    return n;
}

bool BeginImage(RowSink *sink, std::int32_t rows, std::int32_t cols, std::size_t) {
    auto *result = static_cast<std::unique_ptr<Image> *>(sink->state);
    result->reset(new (std::nothrow) Image{});
    const auto count = static_cast<std::size_t>(PixelCount(rows, cols));
    if (*result) {
        (*result)->rows = rows;
        (*result)->cols = cols;
        // Every pixel is written by the driver: the buffer is left uninitialised.
        if (count > 0) (*result)->data = NewPixels(count, true);
    }
    if (!*result || (count > 0 && !(*result)->data)) {
        result->reset();
        return SinkWithoutMemory(sink);
    }
    sink->buffer = (*result)->data.get();
    sink->capacity = count;
    sink->filled = 0;
    return true;
}

bool FlushImage(RowSink *) {
    return true;  // never full: its buffer is the whole image
}

ByteStream *BytesOf(RowSource *src) {
    return static_cast<ByteStream *>(src->state);
}

// The next bytes of a forward source: what its stream's buffer holds first, then its reads;
// returns how many came: all, or fewer at its end or after a failed read.
std::size_t Take(RowSource *src, char *to, std::size_t bytes) {
    ByteStream *s = BytesOf(src);
    std::size_t done = std::min(bytes, s->end - s->pos);
    if (done > 0) {
        std::memcpy(to, s->data + s->pos, done);
        s->pos += done;
    }
    src->position += done;
    while (done < bytes) {
        const long got = s->read(s, to + done, bytes - done);
        if (got <= 0) {
            FailSource(src, RasterFault(src, got < 0 ? s->fault : KindFault(FaultKind::Short),
                                        src->position));
            break;
        }
        done += static_cast<std::size_t>(got);
        src->position += static_cast<std::uint64_t>(got);
    }
    return done;
}

// Reads and drops a forward source's bytes up to raster byte to; false at its end or after an
// error.
bool SkipTo(RowSource *src, std::uint64_t to) {
    char skip[1 << 16];
    while (src->position < to) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof skip, to - src->position));
        if (Take(src, skip, n) != n) return false;
    }
    return true;
}

std::size_t ReadForward(RowSource *src, std::uint64_t at, std::size_t n, Pixel *dst) {
    if (!SkipTo(src, at * sizeof(Pixel))) return 0;
    // A pixel cut by the end counts as not read; its bytes are still taken.
    return Take(src, reinterpret_cast<char *>(dst), n * sizeof(Pixel)) / sizeof(Pixel);
}

// A raster held in a scratch file: read back at random.
std::size_t ReadScratch(RowSource *src, std::uint64_t at, std::size_t n, Pixel *dst) {
    Scratch *s = src->scratch;
    if (n > 0 && !s->read(s, at * sizeof(Pixel), dst, n * sizeof(Pixel))) {
        FailSource(src, s->fault);
        return 0;
    }
    return n;
}

// The hold into a scratch file: the raster copied there a chunk at a time as it comes, then read
// back at random from it.
bool Spool(RowSource *src, std::size_t count) {
    Scratch *s = src->scratch;
    std::unique_ptr<Pixel[]> chunk = NewPixels(std::min(count, kChunkPixels));
    if (!chunk) return FailSource(src, KindFault(FaultKind::NoMemory));
    for (std::size_t at = 0; at < count;) {
        const std::size_t n = std::min(count - at, kChunkPixels);
        if (src->read(src, at, n, chunk.get()) != n) return false;
        if (!s->write(s, at * sizeof(Pixel), chunk.get(), n * sizeof(Pixel))) {
            return FailSource(src, s->fault);
        }
        at += n;
    }
    src->read = ReadScratch;
    src->forwardOnly = false;
    src->hold = nullptr;
    src->chunk = kChunkPixels;
    return true;
}

}  // namespace

namespace {

// Whether f is a want of memory or a failure of a scratch file: not the input's own.
bool OfMemoryOrScratch(const Fault &f) {
    return f.kind == FaultKind::NoMemory || f.file == FileRole::Scratch;
}

}  // namespace

std::int32_t StripCount(std::int32_t cols, std::int32_t most) {
    const std::int64_t n = std::max<std::int64_t>(most, 1);
    return static_cast<std::int32_t>((std::int64_t{cols} + n - 1) / n);
}

std::int32_t StripAt(std::int32_t cols, std::int32_t most, std::int32_t k) {
    const std::int64_t count = std::max<std::int32_t>(StripCount(cols, most), 1);
    return static_cast<std::int32_t>(std::int64_t{cols} * k / count);
}

bool FailSource(RowSource *src, const Fault &f) {
    // A fault of the input itself wins over a want of memory or room, as it would had the input
    // been read first.
    if (!Failed(src->fault) || (OfMemoryOrScratch(src->fault) && !OfMemoryOrScratch(f))) {
        src->fault = f;
    }
    return false;
}

bool InputItselfFailed(const RowSource *src) {
    return Failed(src->fault) && !OfMemoryOrScratch(src->fault);
}

Fault RasterFault(const RowSource *src, Fault f, std::uint64_t gotBytes) {
    f.format = FormatLine::ShortRaster;
    f.got = static_cast<std::int64_t>(gotBytes / sizeof(Pixel));
    f.total = static_cast<std::int64_t>(PixelCount(src->rows, src->cols));
    return f;
}

RowSource ImageSource(const Image *im) {
    RowSource src;
    src.rows = im->rows;
    src.cols = im->cols;
    src.pixels = im->data.get();
    src.read = ReadImage;
    return src;
}

const Pixel *SourceViewPart(RowSource *src, std::uint64_t at, std::size_t n, std::size_t *got) {
    *got = n;
    if (src->pixels) return src->pixels + at;
    // What the buffer already holds from at on: all of the view, or, once the source has
    // failed, what came before its end.
    std::size_t kept = 0;
    if (at >= src->viewAt && at < src->viewAt + src->viewCount) {
        kept = static_cast<std::size_t>(src->viewAt + src->viewCount - at);
        if (kept >= n || Failed(src)) {
            *got = std::min(kept, n);
            return src->view.get() + (at - src->viewAt);
        }
    }
    *got = 0;
    if (Failed(src)) return nullptr;
    // Whole multiples of n ahead, up to about a chunk: a driver asking row after row then
    // finds the next ones in the buffer. What it held from at on is kept: a forward source
    // cannot read it again.
    std::size_t want = n < src->chunk ? n * (src->chunk / n) : n;
    want = static_cast<std::size_t>(
        std::min<std::uint64_t>(want, PixelCount(src->rows, src->cols) - at));
    if (kept > 0) {
        std::memmove(src->view.get(), src->view.get() + (at - src->viewAt), kept * sizeof(Pixel));
    }
    src->viewCount = 0;
    if (!GrowView(src, want, kept)) return nullptr;
    const std::size_t read = src->read(src, at + kept, want - kept, src->view.get() + kept);
    src->viewAt = at;
    src->viewCount = kept + read;
    *got = std::min(n, src->viewCount);
    return src->view.get();
}

const Pixel *SourceView(RowSource *src, std::uint64_t at, std::size_t n) {
    std::size_t got = 0;
    const Pixel *px = SourceViewPart(src, at, n, &got);
    return got == n ? px : nullptr;
}

std::size_t SourceReadBuffered(RowSource *src, std::uint64_t at, std::size_t n, Pixel *dst) {
    // Pixels a view already took from a forward source come from the view buffer.
    std::size_t copied = 0;
    if (at >= src->viewAt && at < src->viewAt + src->viewCount) {
        copied = std::min(n, static_cast<std::size_t>(src->viewAt + src->viewCount - at));
        std::memcpy(dst, src->view.get() + (at - src->viewAt), copied * sizeof(Pixel));
    }
    if (copied == n || Failed(src)) return copied;
    return copied + src->read(src, at + copied, n - copied, dst + copied);
}

const Pixel *SourceInto(RowSource *src, std::uint64_t at, std::size_t n, Pixel *room,
                        std::size_t *got) {
    if (src->pixels) {
        *got = n;
        return src->pixels + at;
    }
    *got = SourceRead(src, at, n, room);
    return room;
}

bool SourceHold(RowSource *src) {
    if (Failed(src)) return false;
    if (src->pixels || !src->hold) return true;
    return src->hold(src);
}

const Pixel *SourceBlock(RowSource *src, std::int32_t row, std::int32_t rows, std::int32_t col,
                         std::int32_t cols, std::size_t *stride) {
    const auto width = static_cast<std::size_t>(src->cols);
    const std::uint64_t at =
        static_cast<std::uint64_t>(row) * width + static_cast<std::size_t>(col);
    const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    if (src->pixels || cols == src->cols) {
        *stride = width;
        return SourceView(src, at, count);
    }
    *stride = static_cast<std::size_t>(cols);
    if (Failed(src)) return nullptr;
    src->viewCount = 0;  // the buffer holds rows of the block, not a run of the raster
    if (!GrowView(src, count, 0)) return nullptr;
    for (std::int32_t k = 0; k < rows; ++k) {
        const auto n = static_cast<std::size_t>(cols);
        if (src->read(src, at + static_cast<std::uint64_t>(k) * width, n,
                      src->view.get() + static_cast<std::size_t>(k) * *stride) != n) {
            return nullptr;
        }
    }
    return src->view.get();
}

bool SourceGather(RowSource *src, std::int32_t row, const std::int32_t *columns, std::size_t count,
                  Pixel *values) {
    const std::uint64_t start =
        static_cast<std::uint64_t>(row) * static_cast<std::size_t>(src->cols);
    if (src->pixels) {
        for (std::size_t k = 0; k < count; ++k) {
            values[k] = src->pixels[start + static_cast<std::size_t>(columns[k])];
        }
        return !Failed(src);
    }
    // Spans of at most kSpan pixels, each holding as many of the columns as it can.
    constexpr std::size_t kSpan = 4096;
    Pixel span[kSpan];
    for (std::size_t k = 0; k < count;) {
        const std::int32_t first = columns[k];
        std::size_t m = k;
        while (m < count && static_cast<std::size_t>(columns[m] - first) < kSpan) ++m;
        const std::size_t length = static_cast<std::size_t>(columns[m - 1] - first) + 1;
        if (Failed(src) ||
            src->read(src, start + static_cast<std::size_t>(first), length, span) != length) {
            return false;
        }
        for (; k < m; ++k) values[k] = span[static_cast<std::size_t>(columns[k] - first)];
    }
    return true;
}

RowSink ImageSink(std::unique_ptr<Image> *result) {
    RowSink sink;
    sink.begin = BeginImage;
    sink.flush = FlushImage;
    sink.state = result;
    return sink;
}

bool FailSink(RowSink *sink, const Fault &f) {
    if (!Failed(sink->fault)) sink->fault = f;
    sink->failed = true;
    return false;
}

bool SinkWithoutMemory(RowSink *sink) {
    return FailSink(sink, KindFault(FaultKind::NoMemory));
}

Pixel *SinkSpaceFlushing(RowSink *sink, std::size_t n) {
    if (sink->failed) return nullptr;
    if (sink->filled + n > sink->capacity) {
        if (!sink->flush(sink)) {
            sink->failed = true;
            return nullptr;
        }
        sink->filled = 0;
    }
    return sink->buffer + sink->filled;
}

RowSource ForwardSource(ByteStream *bytes, std::int32_t rows, std::int32_t cols) {
    RowSource src;
    src.rows = rows;
    src.cols = cols;
    src.read = ReadForward;
    src.hold = HoldByReading;
    src.forwardOnly = true;
    src.chunk = ChunkFor(PixelCount(rows, cols));
    src.state = bytes;
    return src;
}

void ReadThrough(RowSource *src) {
    if (!InputItselfFailed(src)) SkipTo(src, PixelCount(src->rows, src->cols) * sizeof(Pixel));
}

bool HoldByReading(RowSource *src) {
    const auto count = static_cast<std::size_t>(PixelCount(src->rows, src->cols));
    if (src->scratch) return Spool(src, count);
    // Grown fourfold at a time from a chunk, as the pixels come, and filled 8 MiB at a time,
    // each step's pages mapped just before it is read.
    constexpr std::size_t kFillPixels = (std::size_t{8} << 20) / sizeof(Pixel);
    std::size_t capacity = 0;
    std::size_t got = 0;
    while (got < count) {
        if (got == capacity) {
            const std::size_t grown = std::min(count, std::max(kChunkPixels, 4 * capacity));
            if (!GrowPixels(&src->copy, grown)) {
                return FailSource(src, KindFault(FaultKind::NoMemory));
            }
            capacity = grown;
        }
        const std::size_t n = std::min(capacity - got, kFillPixels);
        PrepareToFill(src->copy.get() + got, n);
        const std::size_t read = src->read(src, got, n, src->copy.get() + got);
        got += read;
        if (read != n) return false;
    }
    src->pixels = src->copy.get();
    return true;
}

bool SourceCheck(RowSource *src) {
    if (Failed(src)) return false;
    return !src->check || src->check(src);
}
