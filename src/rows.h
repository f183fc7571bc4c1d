// rows: where an operation's input rows come from and where its result rows go.
//
// A source hands out the pixels of an input raster by position (row * cols + col); a sink takes
// the pixels of a result in raster order, through a buffer it owns (like zlib's next_out and
// avail_out). Each operation is one driver from a source to a sink (img_processing), so the same
// loop serves an Image in memory, a file read with pread, a pipe read forward and an output
// written a band at a time. Sources and sinks here are plain records with function pointers;
// none of their functions prints: a source or sink that fails says so when its owner reports it
// (ReportInput, FinishResult).
#ifndef PPMTOOL_ROWS_H
#define PPMTOOL_ROWS_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "output.h"
#include "ppm_io.h"
#include "streams.h"

// Reads and bands of files and pipes are about this many bytes (at least one row where a whole
// row is needed): small enough to stay in a core's cache, and below the size from which the C
// library maps each allocation on its own.
constexpr std::size_t kChunkBytes = std::size_t{1} << 17;
constexpr std::size_t kChunkPixels = kChunkBytes / sizeof(Pixel);

struct RowSource {
    std::int32_t rows = 0;
    std::int32_t cols = 0;
    // The whole raster in memory, where it is there: an Image, or an input mapped or held.
    const Pixel *pixels = nullptr;
    // Reads n pixels from position at on into dst and returns how many it read: n, or fewer once
    // the source failed (it ended early, or an error). A forward-only source takes each
    // position once, in order: at is never before the end of its previous read, and what lies
    // between is read and dropped.
    std::size_t (*read)(RowSource *src, std::uint64_t at, std::size_t n, Pixel *dst) = nullptr;
    // Brings the whole raster into memory (sets pixels), for an operation that needs all of it;
    // false once the source failed. Null for a source that is read at random instead.
    bool (*hold)(RowSource *src) = nullptr;
    bool forwardOnly = false;
    std::size_t chunk = SIZE_MAX;  // the pixels one read of its own should take
    void *state = nullptr;         // the source's own record
    bool failed = false;           // a read or hold failed; what it was, the owner knows
    bool noMemory = false;         // memory for a buffer could not be had
    // The view buffer: pixels viewAt .. viewAt + viewCount - 1 of the raster.
    std::unique_ptr<Pixel[]> view;
    std::size_t viewCapacity = 0;
    std::uint64_t viewAt = 0;
    std::size_t viewCount = 0;
};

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

// The block of rows x cols pixels from row row, column col: where the raster is in memory, in
// place (*stride = the source's cols), else read into the view buffer (*stride = cols). Null
// once the source failed.
const Pixel *SourceBlock(RowSource *src, std::int32_t row, std::int32_t rows, std::int32_t col,
                         std::int32_t cols, std::size_t *stride);

// The pixels of row row at count columns (in increasing order) into values; false once the
// source failed. Reads a few short spans where the raster is not in memory.
bool SourceGather(RowSource *src, std::int32_t row, const std::int32_t *columns, std::size_t count,
                  Pixel *values);

// Grows the pipe open as fd to hold up to 1 MiB (never past /proc/sys/fs/pipe-max-size, never
// smaller than it is): the program at its other end then blocks less often, and a pipe of
// images runs nearly as fast as a pipe of cat. Where the system refuses, the pipe stays as it is.
void GrowPipe(int fd);

struct RowSink {
    // Takes the size of the result before its pixels, and the most pixels the driver will ask
    // room for at once, which is also what a sink that writes as it goes writes at a time; sets
    // buffer and capacity (at least that most). False once it failed.
    bool (*begin)(RowSink *sink, std::int32_t rows, std::int32_t cols, std::size_t most) = nullptr;
    // Takes the filled pixels at buffer and empties it; false once it failed.
    bool (*flush)(RowSink *sink) = nullptr;
    Pixel *buffer = nullptr;
    std::size_t capacity = 0;
    std::size_t filled = 0;
    void *state = nullptr;
    bool failed = false;
    bool noMemory = false;
};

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

// ---- The input of a run: a file or a pipe, its header read ----

// What a run's input is, once its header is read.
struct Input {
    const char *path = nullptr;  // as the command line named it ("-": standard input)
    std::string name;            // as messages name it
    int fd = -1;
    bool opened = false;  // fd was opened by the run, not standard input
    struct stat st {};
    bool regular = false;        // read with pread from offset; else read forward
    std::uint64_t offset = 0;    // of the first raster byte, in a regular file
    std::uint64_t position = 0;  // raster bytes read so far, read forward
    // Raster bytes the header's reader took from a forward input that it read a byte at a time:
    // the first of the raster, given out before the descriptor is read again.
    unsigned char pending[1] = {};
    std::size_t pendingCount = 0;
    bool mapAllowed = true;  // hold may map the file; else it reads it into memory
    bool held = false;       // the raster is in memory and was checked unchanged
    // The whole raster, when held: mapped, or read into memory.
    std::unique_ptr<Pixel[]> copy;
    void *map = nullptr;
    std::size_t mapLength = 0;
    // Why it failed, for ReportInput.
    enum class Fault { None, Short, ReadError, Changed, NoMemory } fault = Fault::None;
    int error = 0;
    std::int64_t failedReadAt = -1;  // raster bytes before the read that failed; -1: none did
    RowSource source;
};

// Opens path ("-": standard input) and reads its header: a regular file is then read with pread,
// anything else forward. The header is read in blocks: a pipe or a socket is peeked at and only
// the header's own bytes are taken from it, so that it is left at the raster's first byte; a
// terminal or a device is read a byte at a time. False after the messages: "Error: cannot open
// input file 'x': <reason>", "Error: cannot read standard input: it is closed" (the process
// started without it), or the reader's lines for a bad header and then the run's line that says
// what is wrong with it; where a read failed, the reader's lines for a stream that ended there
// and "Error: cannot read <input>: <reason>".
bool OpenInput(const char *path, const StandardStreams &streams, Input *in);

// Whether a regular file ends before its raster does; after printing the reader's short-raster
// line, as reading it would give. Leaves standard input past what it holds.
bool InputShort(Input *in);

// Ends the reading: a forward input is read to the end of its raster (unless a read of it
// failed or it ended first: after a want of memory too), a
// regular standard input is left just past its raster, and the mapping goes. When checked, a
// regular file must be as it was when it was opened (its size and the time its data last
// changed), unless it was held. A writer that sets the time back, or that writes through a
// shared mapping of the file, goes unseen.
// Returns whether the input was whole and unchanged; ReportInput says why not.
bool FinishInput(Input *in, bool checked);

// Prints why the input failed: the reader's short-raster line (with the pixels that came), the
// system's reason, or "Error: <input> changed while it was read". Nothing for a want of memory.
void ReportInput(const Input &in);

// Closes the input's file, where the run opened it.
void CloseInput(Input *in);

// ---- The result of a run: an output written as the rows come, or held until the end ----

struct Result {
    Output *out = nullptr;
    bool held = false;  // made into memory, written only once the input is known whole
    std::unique_ptr<Image> image;
    std::unique_ptr<Pixel[]> band;
    std::FILE *fp = nullptr;  // once started
    std::int32_t rows = 0;    // of the result, from the sink's begin
    std::int32_t cols = 0;
    int writeError = 0;  // a raster write failed (the writer's line goes before the output's)
    RowSink sink;
};

// A sink writing to out, opened by OpenOutput: header, then bands as they come. With held, the
// result is made in memory and written only by FinishResult (for an output updated in place, or
// that is the input). On a pipe or socket the last write holds the end of the raster and the
// trailing newline together (at most PIPE_BUF bytes), so that a reader never sees the last pixel
// without the newline already there.
void StartResult(Output *out, bool held, Result *res);

// Ends the result of a run whose input is whole: writes what is pending and the trailer and
// puts the output in place. False after the messages: the writer's line where the raster fell
// short, then the output's line. With ok false (the input failed), gives the output up: what
// was made goes to standard output, a pipe or a device without a trailer, and files are left as
// they were.
bool FinishResult(Result *res, bool ok);

#endif
