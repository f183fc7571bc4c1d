// rows: where an operation's input rows come from and where its result rows go.
//
// A source hands out the pixels of an input raster by position (row * cols + col); a sink takes
// the pixels of a result in raster order, through a buffer it owns (like zlib's next_out and
// avail_out). Each operation is one driver from a source to a sink (img_processing), so the same
// loop serves an Image in memory, a file read at random, a stream read forward and an output
// written a band at a time. Sources and sinks are plain records with function pointers; here are
// the Image source and sink and the source that reads a stream of bytes forward. Nothing here
// prints, opens a file or makes a system call: a source or sink that fails keeps its first
// Fault (fault.h), and its owner reports it.
#ifndef PPMTOOL_ROWS_H
#define PPMTOOL_ROWS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/fault.h"
#include "image/pixels.h"

// Reads and bands of files and pipes are about this many bytes (at least one row where a whole
// row is needed): large enough that a disk's file system takes each write at its pace, small
// enough to stay in a core's cache and to hold a streaming run to 2 MiB (the measurements are
// in docs/performance.md). (A test build sets it far smaller, so that small images take the
// paths of large ones.)
#ifndef PPMTOOL_CHUNK_BYTES
#define PPMTOOL_CHUNK_BYTES (std::size_t{1} << 19)
#endif
constexpr std::size_t kChunkPixels = PPMTOOL_CHUNK_BYTES / sizeof(Pixel);

// The chunk of a raster of total pixels: kChunkPixels, or a 64th of the raster where that
// is less, but not under 128 KiB (nor over kChunkPixels): each page of a buffer costs a fault
// the first time it is touched, which a run on a small image pays for without gaining from
// fewer, larger reads.
constexpr std::size_t kLeastChunkPixels = std::min(kChunkPixels, (std::size_t{128} << 10) / 3);
inline std::size_t ChunkFor(std::uint64_t total) {
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(total / 64, kLeastChunkPixels, kChunkPixels));
}

// Room in a file of the run's own (a scratch file) that a driver or a source may use in place of
// memory, read and written at any offset. Plain record: the file is its owner's.
// Offsets in a scratch file and buffers at multiples of this many bytes are written without a
// copy where the file bypasses the page cache.
constexpr std::size_t kScratchAlign = 4096;

// bytes rounded up to a multiple of kScratchAlign.
constexpr std::uint64_t ScratchAligned(std::uint64_t bytes) {
    return (bytes + kScratchAlign - 1) / kScratchAlign * kScratchAlign;
}

struct Scratch {
    // Writes n bytes at offset at, or reads n bytes from there into to: true, or false with
    // fault set (EIO where the file ends early).
    bool (*write)(Scratch *s, std::uint64_t at, const void *from, std::size_t n) = nullptr;
    bool (*read)(Scratch *s, std::uint64_t at, void *to, std::size_t n) = nullptr;
    // Reads count ranges (n[i] bytes at at[i]) at once, as many in flight as the system allows,
    // into a buffer of the file's own: views[i] shows range i until the next call. True, or false
    // with fault set.
    bool (*gather)(Scratch *s, const std::uint64_t *at, const std::size_t *n, std::size_t count,
                   const unsigned char **views) = nullptr;
    void *state = nullptr;
    Fault fault;  // the first failure, said of the scratch file; NoMemory for a buffer
    // The bytes a band of the work through it may take, two bands held at a time: larger bands
    // make fewer, larger reads. A floor the work needs (its pieces' least size) overrides it.
    std::uint64_t bandBytes = 0;
};

struct RowSource {
    std::int32_t rows = 0;
    std::int32_t cols = 0;
    // The whole raster in memory, where it is there: an Image, or an input mapped or held.
    const Pixel *pixels = nullptr;
    // Reads n pixels from position at on into dst and returns how many it read: n, or fewer once
    // the source failed. A forward-only source takes each position once, in order: at is never
    // before the end of its previous read, and what lies between is read and dropped.
    std::size_t (*read)(RowSource *src, std::uint64_t at, std::size_t n, Pixel *dst) = nullptr;
    // Brings the whole raster into memory (sets pixels), for an operation that needs all of it;
    // false once the source failed. Null for a source that is read at random instead.
    bool (*hold)(RowSource *src) = nullptr;
    // Whether the raster read so far is as it was when the source was opened (a file not changed
    // since), once an operation has read all of it and before it writes a byte: false, and the
    // source failed (Changed), where it is not. Null: nothing to check.
    bool (*check)(RowSource *src) = nullptr;
    // Blocks of column strips, where the run's plan reads the raster so (a file it can neither
    // hold nor map, for an operation that makes its result from whole columns): the pixels of
    // columns col .. col + n - 1 of rows row .. row + m - 1 at once, *rows pointing at each
    // row's pixel col (one more byte after its pixel col + n - 1 readable), until the next call.
    // Blocks are asked for strip after strip from the left, each strip's from the top down, as
    // StripAt cuts the columns (stripCols at most a strip) and the rows (stripRows at most a
    // block); while the driver works on one, the next is read. False once the source failed.
    // Null: no strips.
    bool (*strip)(RowSource *src, std::int32_t col, std::int32_t n, std::int32_t row,
                  std::int32_t m, const Pixel *const **rows) = nullptr;
    // Keeps the reads of the next block going: called by the driver now and then (a band at a
    // time) while it works on one. Null: nothing to keep going.
    void (*tend)(RowSource *src) = nullptr;
    std::int32_t stripCols = 0;
    std::int32_t stripRows = 0;
    bool forwardOnly = false;
    std::size_t chunk = SIZE_MAX;  // the pixels one read of its own should take
    void *state = nullptr;         // the source's own record
    // Where the source's hold, or a driver that holds it, keeps the raster in place of memory
    // (the run's plan says); null: in memory.
    Scratch *scratch = nullptr;
    // The first failure: its raster ended (Short), a read failed, the file changed, memory or
    // its scratch file failed. A failure of the input itself replaces one of memory or of the
    // scratch file, as it would had the input been read first.
    Fault fault;
    std::uint64_t position = 0;  // forward: the raster bytes taken so far
    GrowingPixels copy;          // a raster held by reading it into memory
    // The view buffer: pixels viewAt .. viewAt + viewCount - 1 of the raster.
    std::unique_ptr<Pixel[]> view;
    std::size_t viewCapacity = 0;
    std::uint64_t viewAt = 0;
    std::size_t viewCount = 0;
};

// The first column of strip k of a raster of cols columns read in strips at most most wide: the
// strips all as wide as each other, give or take a column, and as few as that width allows.
// Strip k spans StripAt(k) .. StripAt(k + 1) - 1; there are StripCount strips. (Rows are cut
// into blocks alike.)
std::int32_t StripCount(std::int32_t cols, std::int32_t most);
std::int32_t StripAt(std::int32_t cols, std::int32_t most, std::int32_t k);

inline bool Failed(const RowSource *src) {
    return Failed(src->fault);
}

// Records f as the fault of src, where it is the first or src's fault is only of memory or of
// its scratch file and f is the input's own; returns false.
bool FailSource(RowSource *src, const Fault &f);

// Whether the fault of src, if any, is the input's own (not of memory or of a scratch file).
bool InputItselfFailed(const RowSource *src);

// The fault of a raster that ended (Short), or whose read failed (f), after its first gotBytes
// bytes: with the format's short-raster line first.
Fault RasterFault(const RowSource *src, Fault f, std::uint64_t gotBytes);

// The pixels of an Image, which must outlive the source.
RowSource ImageSource(const Image *im);

// The n pixels from position at on, valid until the next view: in the raster in memory, or read
// into the view buffer (which reads ahead by multiples of n, up to about a chunk). *got is how
// many of them are there: n, or fewer where the source failed first (those came before its end).
const Pixel *SourceViewPart(RowSource *src, std::uint64_t at, std::size_t n, std::size_t *got);

// The same, all of them or nothing: null where the source failed first.
const Pixel *SourceView(RowSource *src, std::uint64_t at, std::size_t n);

// SourceRead for a raster that is not in memory.
std::size_t SourceReadBuffered(RowSource *src, std::uint64_t at, std::size_t n, Pixel *dst);

// Copies the n pixels from position at on into dst and returns how many it copied: n, or fewer
// where the source failed first. Inline: drivers call it once a row.
inline std::size_t SourceRead(RowSource *src, std::uint64_t at, std::size_t n, Pixel *dst) {
    if (!src->pixels) return SourceReadBuffered(src, at, n, dst);
    if (n > 0) std::memcpy(dst, src->pixels + at, n * sizeof(Pixel));
    return n;
}

// The n pixels from position at on: in place where the raster is in memory, else read into
// room (n pixels), where a driver that makes its result in the same place wants them. *got is
// how many are there: n, or fewer where the source failed first.
const Pixel *SourceInto(RowSource *src, std::uint64_t at, std::size_t n, Pixel *room,
                        std::size_t *got);

// Brings the raster into memory where the source can (see hold); true for a source read at
// random.
bool SourceHold(RowSource *src);

// Whether the raster read so far is as it was (see check); true for a source with nothing to
// check.
bool SourceCheck(RowSource *src);

// The block of rows x cols pixels from row row, column col: where the raster is in memory, in
// place (*stride = the source's cols), else read into the view buffer (*stride = cols). Null
// once the source failed.
const Pixel *SourceBlock(RowSource *src, std::int32_t row, std::int32_t rows, std::int32_t col,
                         std::int32_t cols, std::size_t *stride);

// The pixels of row row at count columns (in increasing order) into values; false once the
// source failed. Reads a few short spans where the raster is not in memory.
bool SourceGather(RowSource *src, std::int32_t row, const std::int32_t *columns, std::size_t count,
                  Pixel *values);

// Bytes read in order, for the header's reader and a forward source: those at data[pos..end)
// are there to be taken; fill brings more into that buffer, and read takes more straight into
// the caller's. Plain state: a stdio stream, a descriptor or bytes in memory each fill it in
// their own way.
struct ByteStream {
    const unsigned char *data = nullptr;
    std::size_t pos = 0;
    std::size_t end = 0;
    // Called once every byte there is taken: makes at least one more available (data, pos and
    // end may all change) and returns true; or returns false at the end of the stream or after a
    // failed read, with fault set. Not called again once it returned false.
    bool (*fill)(ByteStream *s) = nullptr;
    // Reads up to n bytes, those after the buffer's, into to: returns how many (at least one),
    // 0 at the end, or -1 after a failed read with fault set. Short reads are normal.
    long (*read)(ByteStream *s, void *to, std::size_t n) = nullptr;
    void *state = nullptr;
    bool ended = false;  // fill returned false: the stream ends at pos
    Fault fault;         // why it ended, where a read failed
};

// What Peek gives at the end of a stream.
constexpr int kEndOfStream = -1;

// The next byte of s without taking it, or kEndOfStream at its end; Skip takes it.
inline int Peek(ByteStream *s) {
    if (s->pos < s->end) return s->data[s->pos];
    if (s->ended) return kEndOfStream;
    if (!s->fill(s)) {
        s->ended = true;
        return kEndOfStream;
    }
    return s->data[s->pos];
}

inline void Skip(ByteStream *s) {
    if (s->pos < s->end) ++s->pos;
}

// A source of rows x cols pixels read forward from bytes, which must outlive it: the bytes left
// in its buffer first, then its reads. A pixel cut by the end counts as not read. Its hold reads
// the whole raster into memory (copy).
RowSource ForwardSource(ByteStream *bytes, std::int32_t rows, std::int32_t cols);

// Reads and drops a forward source's bytes up to its raster's end, unless the input itself failed
// (not where memory or the scratch file did): the next reader of the stream then starts at what
// follows the raster. Needs no memory of its own.
void ReadThrough(RowSource *src);

// The hold of a source read forward: the whole raster read into memory (copy), in ordinary pages
// (it is filled once and passed over once), grown as its bytes arrive, so that a header that
// declares more than comes costs no more than what came; or, where the source has a scratch
// file, copied there and read back at random from it.
bool HoldByReading(RowSource *src);

struct RowSink {
    // Takes the size of the result before its pixels, and the most pixels the driver will ask
    // room for at once, which is also what a sink that writes as it goes writes at a time; sets
    // buffer and capacity (at least that most). False once it failed.
    bool (*begin)(RowSink *sink, std::int32_t rows, std::int32_t cols, std::size_t most) = nullptr;
    // Takes the filled pixels at buffer and empties it; false once it failed.
    bool (*flush)(RowSink *sink) = nullptr;
    // Where the sink can take pixels out of order (a file written at random): takes the filled
    // pixels at buffer as count runs of n pixels, run q for the result's positions from
    // at + q * step on, and empties the buffer; false once it failed. A driver that places
    // pixels places every pixel of the result once and flushes none. Null: in order only.
    bool (*place)(RowSink *sink, std::uint64_t at, std::size_t n, std::size_t count,
                  std::uint64_t step) = nullptr;
    Pixel *buffer = nullptr;
    std::size_t capacity = 0;
    std::size_t filled = 0;
    void *state = nullptr;
    bool failed = false;
    Fault fault;  // why it failed: NoMemory, or its output's or scratch file's fault
};

// Records f as the failure of sink, where it is the first; returns false.
bool FailSink(RowSink *sink, const Fault &f);

// A sink whose buffer could not be had: failed for want of memory. Returns false, for begin to
// return.
bool SinkWithoutMemory(RowSink *sink);

// Makes the result an Image in memory: *result is the whole image, allocated at begin (its
// buffer is the image, so drivers write into it in place), every pixel made once the driver is
// done.
RowSink ImageSink(std::unique_ptr<Image> *result);

// SinkSpace where the n pixels do not fit after those filled, or the sink failed.
Pixel *SinkSpaceFlushing(RowSink *sink, std::size_t n);

// Room for n pixels (n at most the capacity) after those filled, flushing first where they do
// not fit; null once the sink failed. Inline: drivers call it once a row.
inline Pixel *SinkSpace(RowSink *sink, std::size_t n) {
    if (sink->failed || sink->filled + n > sink->capacity) return SinkSpaceFlushing(sink, n);
    return sink->buffer + sink->filled;
}

// The n pixels at the room SinkSpace gave are made.
inline void SinkPut(RowSink *sink, std::size_t n) {
    sink->filled += n;
}

#endif
