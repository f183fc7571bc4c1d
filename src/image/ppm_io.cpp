// ppm_io: reading and writing binary PPM (P6, maximum value 255).
//
// The reader accepts free white space and "#" comment lines in the header, an optional sign
// before each number, and exactly one white-space byte after the maximum value; the raster
// starts at the byte after that. The header's reader returns its faults; ReadNum and ReadPPM
// print them. The reader validates sizes before any arithmetic that could overflow and never
// zero-fills the raster.
#include "image/ppm_io.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Stops the program on a broken precondition; active in every build type, since a null
// stream or image is a programming error that must not run on in a release build either.
[[noreturn]] void AssertFail(const char *func, const char *expr) {
    std::fprintf(stderr, "ppm_io: %s: Assertion `%s' failed.\n", func, expr);
    std::abort();
}

#define PPM_REQUIRE(expr) ((expr) ? (void)0 : AssertFail(__func__, #expr))

// White space of the locale a process starts in, the POSIX one: space, \t, \n, \v, \f, \r
// (kEndOfStream is none).
bool IsSpace(int c) {
    return c != kEndOfStream && std::isspace(c) != 0;
}

bool IsDigit(int c) {
    return c >= '0' && c <= '9';
}

void SkipSpace(ByteStream *s) {
    while (IsSpace(Peek(s))) Skip(s);
}

// A comment starts only at the very next byte and runs up to and including a newline (a
// carriage return alone does not end it); consecutive comment lines are all skipped. A long
// comment is searched a block at a time.
void SkipComments(ByteStream *s) {
    while (Peek(s) == '#') {
        while (Peek(s) != kEndOfStream) {
            const auto *newline = static_cast<const unsigned char *>(
                std::memchr(s->data + s->pos, '\n', s->end - s->pos));
            s->pos = newline ? static_cast<std::size_t>(newline - s->data) + 1 : s->end;
            if (newline) break;
        }
    }
}

// Reads a decimal integer the way formatted input does: white space, an optional sign, digits.
// Digits beyond the 32-bit range are still taken; the value saturates and *overflow is set.
// Returns false when no digit is found, the number counted in *fault's lines; the byte that is
// not a digit is left (a sign before it stays taken).
bool ReadDecimal(ByteStream *s, int *value, bool *overflow, Fault *fault) {
    SkipSpace(s);
    int c = Peek(s);
    const bool negative = c == '-';
    if (c == '+' || c == '-') {
        Skip(s);
        c = Peek(s);
    }
    if (!IsDigit(c)) {
        fault->kind = FaultKind::Format;
        ++fault->numbers;
        return false;
    }
    const std::int64_t limit = negative ? -std::int64_t{INT32_MIN} : INT32_MAX;
    std::int64_t magnitude = 0;
    bool over = false;
    for (; IsDigit(c); Skip(s), c = Peek(s)) {
        if (!over) {
            magnitude = magnitude * 10 + (c - '0');
            over = magnitude > limit;
        }
    }
    if (over) magnitude = limit;
    *value = static_cast<int>(negative ? -magnitude : magnitude);
    *overflow = over;
    return true;
}

// The reader's fault that ends with line.
Fault FormatFault(FormatLine line) {
    Fault f = KindFault(FaultKind::Format);
    f.format = line;
    return f;
}

// ReadNum's steps, saying whether a number was read.
bool ReadNumber(ByteStream *s, int *value, bool *overflow, Fault *fault) {
    SkipComments(s);
    *overflow = false;
    if (!ReadDecimal(s, value, overflow, fault)) return false;
    SkipSpace(s);
    return true;
}

// A stdio stream as a ByteStream: its buffer is the one byte the reader looked at last, taken
// from the stream with getc; its reads are fread. ReleaseFileStream gives that byte back.
struct FileBytes {
    std::FILE *fp = nullptr;
    unsigned char byte = 0;
};

bool FillFromFile(ByteStream *s) {
    auto *f = static_cast<FileBytes *>(s->state);
    const int c = std::getc(f->fp);
    if (c == EOF) {
        if (std::ferror(f->fp)) s->fault = CallFault(FaultKind::Read, errno, "read");
        return false;
    }
    f->byte = static_cast<unsigned char>(c);
    s->data = &f->byte;
    s->pos = 0;
    s->end = 1;
    return true;
}

long ReadFromFile(ByteStream *s, void *to, std::size_t n) {
    auto *f = static_cast<FileBytes *>(s->state);
    if (Failed(s->fault)) return -1;  // a stream that failed has ended there
    const std::size_t got = std::fread(to, 1, n, f->fp);
    if (got > 0) return static_cast<long>(got);
    if (!std::ferror(f->fp)) return 0;
    s->fault = CallFault(FaultKind::Read, errno, "read");
    return -1;
}

ByteStream FileStream(FileBytes *f) {
    ByteStream s;
    s.fill = FillFromFile;
    s.read = ReadFromFile;
    s.state = f;
    return s;
}

void ReleaseFileStream(ByteStream *s) {
    auto *f = static_cast<FileBytes *>(s->state);
    if (s->pos < s->end) std::ungetc(f->byte, f->fp);
    s->pos = s->end;
}

// The header exactly as the writer lays it out; returns its length.
int FormatHeader(char (&text)[32], std::int32_t rows, std::int32_t cols) {
    return std::snprintf(text, sizeof text, "P6\n%d %d\n%d\n", cols, rows, 255);
}

PPMWriter *WriterOf(RowSink *sink) {
    return static_cast<PPMWriter *>(sink->state);
}

// Writes n bytes where the writer's file goes; false once the writer failed.
bool Put(PPMWriter *w, const void *from, std::size_t n) {
    if (Failed(w->fault)) return false;
    if (n == 0) return true;
    if (w->put) return w->put(w, from, n);
    if (std::fwrite(from, 1, n, w->fp) == n) return true;
    w->fault = CallFault(FaultKind::Write, errno, "write");
    return false;
}

// Writes raster bytes: a write that falls short has the writer's own line first.
bool PutRaster(PPMWriter *w, const void *from, std::size_t n) {
    if (Put(w, from, n)) return true;
    w->fault.format = FormatLine::PixelWrite;
    return false;
}

// Starts the writer and writes the header, where that is not done yet; false once it failed.
// On a stdio stream an error of the header's write stays in the stream's error flag, as
// WritePPM's callers expect; through put, the run stops at it.
bool StartWithHeader(PPMWriter *w) {
    if (w->started) return true;
    if (Failed(w->fault)) return false;
    if (w->start && !w->start(w)) return false;
    w->started = true;
    char header[32];
    const auto length = static_cast<std::size_t>(FormatHeader(header, w->rows, w->cols));
    if (!w->put) {
        std::fwrite(header, 1, length, w->fp);
        return true;
    }
    return Put(w, header, length);
}

bool BeginPPM(RowSink *sink, std::int32_t rows, std::int32_t cols, std::size_t most) {
    PPMWriter *w = WriterOf(sink);
    const std::size_t capacity = PixelCount(rows, cols) > 0 && most > 0 ? most : 0;
    // The buffer first: an output updated in place is reserved and its signals blocked from the
    // moment it starts.
    if (capacity > 0) {
        w->band = NewPixels(capacity);
        if (!w->band) return SinkWithoutMemory(sink);
    }
    w->rows = rows;
    w->cols = cols;
    sink->buffer = w->band.get();
    sink->capacity = capacity;
    sink->filled = 0;
    if (w->startLate || StartWithHeader(w)) return true;
    return FailSink(sink, w->fault);
}

bool FlushPPM(RowSink *sink) {
    PPMWriter *w = WriterOf(sink);
    if (!StartWithHeader(w) || !PutRaster(w, sink->buffer, sink->filled * sizeof(Pixel))) {
        return FailSink(sink, w->fault);
    }
    return true;
}

// The end of a raster: the last n pixels at px, the last of their bytes (at most 511, the least
// PIPE_BUF a system may have, less one) in one write with the trailer.
bool PutEnd(PPMWriter *w, const Pixel *px, std::size_t n) {
    constexpr std::size_t kAtomic = 512;
    const std::size_t bytes = n * sizeof(Pixel);
    const std::size_t last = std::min(bytes, kAtomic - 1);
    const auto *raster = reinterpret_cast<const char *>(px);
    if (!PutRaster(w, raster, bytes - last)) return false;
    char end[kAtomic];
    if (last > 0) std::memcpy(end, raster + bytes - last, last);
    end[last] = '\n';
    // A trailer without raster bytes is no pixel data.
    if (w->put) return last > 0 ? PutRaster(w, end, last + 1) : Put(w, end, 1);
    // On a stdio stream a failed trailer alone stays in the stream's error flag.
    if (std::fwrite(end, 1, last + 1, w->fp) >= last) return true;
    w->fault = CallFault(FaultKind::Write, errno, "write");
    w->fault.format = FormatLine::PixelWrite;
    return false;
}

}  // namespace

int ReadNum(std::FILE *fp, bool *overflow) {
    PPM_REQUIRE(fp);
    FileBytes f{fp, 0};
    ByteStream s = FileStream(&f);
    int value = 0;
    bool over = false;
    Fault fault;
    const bool read = ReadNumber(&s, &value, &over, &fault);
    ReleaseFileStream(&s);
    PrintFault(fault);
    if (overflow) *overflow = read && over;
    return read ? value : -1;
}

Fault ReadPPMHeader(ByteStream *s, PPMHeader *h) {
    *h = PPMHeader{};
    Fault fault;
    auto first = [&](HeaderFault f) {
        if (h->first == HeaderFault::None) h->first = f;
    };
    auto failed = [&](HeaderFault f, FormatLine line) {
        first(f);
        fault.kind = FaultKind::Format;
        fault.format = line;
        return fault;
    };
    // The tag is one word of at most 19 bytes and must be exactly the two bytes "P6".
    h->empty = Peek(s) == kEndOfStream;
    h->tagAtStart = !IsSpace(Peek(s));
    SkipSpace(s);
    char *tag = h->tag;
    int len = 0;
    for (int c; len < 19 && (c = Peek(s)) != kEndOfStream && !IsSpace(c); Skip(s)) {
        tag[len++] = static_cast<char>(c);
    }
    h->tagLength = len;
    if (len != 2 || tag[0] != 'P' || tag[1] != '6') {
        return failed(HeaderFault::BadTag, FormatLine::BadTag);
    }
    SkipSpace(s);

    // A failed number does not stop the reader: -1 is stored and the next number is read.
    auto missing = [&] {
        first(Peek(s) == kEndOfStream ? HeaderFault::CutShort : HeaderFault::MissingNumber);
    };
    bool colsOver = false;
    bool rowsOver = false;
    bool maxOver = false;
    int cols = -1;
    int rows = -1;
    if (!ReadNumber(s, &cols, &colsOver, &fault)) {
        cols = -1;
        missing();
    }
    if (!ReadNumber(s, &rows, &rowsOver, &fault)) {
        rows = -1;
        missing();
    }
    SkipComments(s);
    int max = -1;
    if (ReadDecimal(s, &max, &maxOver, &fault)) {
        // Exactly one white-space byte ends the header; the raster starts right after it,
        // even when the next byte is white space or "#".
        if (IsSpace(Peek(s))) Skip(s);
    } else {
        max = -1;
        missing();
    }
    h->maxval = max;
    if (maxOver || max != 255) return failed(HeaderFault::MaxValue, FormatLine::MaxValue);
    if (cols < 1 || rows < 1) return failed(HeaderFault::Dimensions, FormatLine::Dimensions);
    if (colsOver || rowsOver || rows > INT32_MAX / cols) {
        return failed(HeaderFault::TooLarge, FormatLine::TooLarge);
    }
    h->rows = rows;
    h->cols = cols;
    h->first = HeaderFault::None;
    return Fault{};
}

std::unique_ptr<Image> ReadPPM(std::FILE *fp) {
    PPM_REQUIRE(fp);
    std::unique_ptr<Image> im(new (std::nothrow) Image{});
    if (!im) {
        PrintFault(FormatFault(FormatLine::NoMemoryRecord));
        return nullptr;
    }
    FileBytes f{fp, 0};
    ByteStream s = FileStream(&f);
    PPMHeader h;
    const Fault header = ReadPPMHeader(&s, &h);
    if (Failed(header)) {
        ReleaseFileStream(&s);
        PrintFault(header);
        return nullptr;
    }
    im->rows = h.rows;
    im->cols = h.cols;
    const std::int32_t count = h.rows * h.cols;
    // Default-initialised on purpose: the read fills it, and pages a short file never reaches
    // are never touched.
    im->data = NewPixels(static_cast<std::size_t>(count));
    if (!im->data) {
        ReleaseFileStream(&s);
        PrintFault(FormatFault(FormatLine::NoMemoryPixels));
        return nullptr;
    }
    RowSource src = ForwardSource(&s, h.rows, h.cols);
    const std::size_t got = SourceRead(&src, 0, static_cast<std::size_t>(count), im->data.get());
    ReleaseFileStream(&s);
    if (got != static_cast<std::size_t>(count)) {
        // A failed read counts as the stream's end: the reader's line alone.
        PrintFault(RasterFault(&src, FormatFault(FormatLine::ShortRaster), got * sizeof(Pixel)));
        return nullptr;
    }
    return im;
}

RowSink PPMSink(PPMWriter *w) {
    RowSink sink;
    sink.begin = BeginPPM;
    sink.flush = FlushPPM;
    sink.state = w;
    return sink;
}

bool EndPPM(RowSink *sink, const Pixel *px, std::size_t n) {
    PPMWriter *w = WriterOf(sink);
    const Pixel *last = px;
    std::size_t count = n;
    if (n == 0) {
        last = sink->buffer;
        count = sink->filled;
    }
    const bool ended = StartWithHeader(w) &&
                       (n == 0 || PutRaster(w, sink->buffer, sink->filled * sizeof(Pixel))) &&
                       PutEnd(w, last, count);
    sink->filled = 0;
    return ended || FailSink(sink, w->fault);
}

int WritePPMEnd(std::FILE *fp, const Pixel *px, std::size_t n) {
    PPM_REQUIRE(fp);
    PPMWriter w;
    w.fp = fp;
    if (PutEnd(&w, px, n)) return 0;
    errno = w.fault.error;
    return -1;
}

int WritePPM(std::FILE *fp, const Image *im) {
    PPM_REQUIRE(fp);
    PPM_REQUIRE(im);
    if (im->rows < 0 || im->cols < 0 || (im->cols > 0 && im->rows > INT32_MAX / im->cols)) {
        Fault f = FormatFault(FormatLine::BadSize);
        f.cols = im->cols;
        f.rows = im->rows;
        PrintFault(f);
        return -1;
    }
    const std::int32_t count = im->rows * im->cols;
    PPMWriter w;
    w.fp = fp;
    RowSink sink = PPMSink(&w);
    sink.begin(&sink, im->rows, im->cols, 0);
    if (!EndPPM(&sink, im->data.get(), static_cast<std::size_t>(count))) {
        // The writer's line alone; errno is the failed write's, for the caller.
        PrintFault(FormatFault(FormatLine::PixelWrite));
        errno = w.fault.error;
        return -1;
    }
    return count;
}

std::uint64_t PPMFileSize(std::int32_t rows, std::int32_t cols) {
    char header[32];
    return static_cast<std::uint64_t>(FormatHeader(header, rows, cols)) +
           PixelCount(rows, cols) * sizeof(Pixel) + 1;
}
