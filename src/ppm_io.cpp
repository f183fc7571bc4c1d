// ppm_io: reading and writing binary PPM (P6, maximum value 255).
//
// The reader accepts free white space and "#" comment lines in the header, an optional sign
// before each number, and exactly one white-space byte after the maximum value; the raster
// starts at the byte after that. Every failure prints one line on standard error. The reader
// validates sizes before any arithmetic that could overflow and never zero-fills the raster.
#include "ppm_io.h"

#include <algorithm>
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

// White space of the POSIX locale: space, \t, \n, \v, \f, \r.
bool IsSpace(int c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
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
// Returns false after the message when no digit is found; the byte that is not a digit is left
// (a sign before it stays taken).
bool ReadDecimal(ByteStream *s, int *value, bool *overflow) {
    SkipSpace(s);
    int c = Peek(s);
    const bool negative = c == '-';
    if (c == '+' || c == '-') {
        Skip(s);
        c = Peek(s);
    }
    if (!IsDigit(c)) {
        std::fputs("Error:ppm_io - failed to read number from file\n", stderr);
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

void Fail(const char *message) {
    std::fprintf(stderr, "Error:ppm_io - %s\n", message);
}

// ReadNum's steps, saying whether a number was read.
bool ReadNumber(ByteStream *s, int *value, bool *overflow) {
    SkipComments(s);
    *overflow = false;
    if (!ReadDecimal(s, value, overflow)) return false;
    SkipSpace(s);
    return true;
}

bool FillFromFile(ByteStream *s) {
    auto *f = static_cast<FileBytes *>(s->state);
    const int c = std::getc(f->fp);
    if (c == EOF) {
        if (std::ferror(f->fp)) s->error = errno != 0 ? errno : EIO;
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
    if (s->error != 0) return -1;  // a stream that failed has ended there
    const std::size_t got = std::fread(to, 1, n, f->fp);
    if (got > 0) return static_cast<long>(got);
    if (!std::ferror(f->fp)) return 0;
    s->error = errno != 0 ? errno : EIO;
    return -1;
}

std::unique_ptr<Image> NewRecord() {
    std::unique_ptr<Image> im(new (std::nothrow) Image{});
    if (!im) Fail("failed to allocate memory for image!");
    return im;
}

// The header exactly as the writer lays it out; returns its length.
int FormatHeader(char (&text)[32], std::int32_t rows, std::int32_t cols) {
    return std::snprintf(text, sizeof text, "P6\n%d %d\n%d\n", cols, rows, 255);
}

int WritePixels(std::FILE *fp, const Pixel *px, std::size_t n) {
    const std::size_t written = n > 0 ? std::fwrite(px, sizeof(Pixel), n, fp) : 0;
    return written == n ? 0 : -1;
}

PPMWriter *WriterOf(RowSink *sink) {
    return static_cast<PPMWriter *>(sink->state);
}

// Starts the writer and writes the header, where that is not done yet; false once it could not
// start. Errors of the header's write stay in the stream's error flag.
bool StartWithHeader(PPMWriter *w) {
    if (w->started) return true;
    if (w->startFailed) return false;
    if (w->start && !w->start(w)) {
        w->startFailed = true;
        return false;
    }
    w->started = true;
    char header[32];
    const int length = FormatHeader(header, w->rows, w->cols);
    std::fwrite(header, 1, static_cast<std::size_t>(length), w->fp);
    return true;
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
    sink->failed = true;
    return false;
}

bool FlushPPM(RowSink *sink) {
    PPMWriter *w = WriterOf(sink);
    if (!StartWithHeader(w)) return false;
    if (WritePixels(w->fp, sink->buffer, sink->filled) != 0) {
        w->writeError = errno != 0 ? errno : EIO;
        return false;
    }
    return true;
}

}  // namespace

int ReadNum(std::FILE *fp, bool *overflow) {
    PPM_REQUIRE(fp);
    FileBytes f{fp, 0};
    ByteStream s = FileStream(&f);
    int value = 0;
    bool over = false;
    const bool read = ReadNumber(&s, &value, &over);
    ReleaseFileStream(&s);
    if (overflow) *overflow = read && over;
    return read ? value : -1;
}

int ReadPPMHeader(ByteStream *s, PPMHeader *h) {
    *h = PPMHeader{};
    auto first = [&](HeaderFault f) {
        if (h->fault == HeaderFault::None) h->fault = f;
    };
    auto failed = [&](HeaderFault f, const char *message) {
        Fail(message);
        first(f);
        return -1;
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
        return failed(HeaderFault::BadTag, "not a PPM (bad tag)");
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
    if (!ReadNumber(s, &cols, &colsOver)) {
        cols = -1;
        missing();
    }
    if (!ReadNumber(s, &rows, &rowsOver)) {
        rows = -1;
        missing();
    }
    SkipComments(s);
    int max = -1;
    if (ReadDecimal(s, &max, &maxOver)) {
        // Exactly one white-space byte ends the header; the raster starts right after it,
        // even when the next byte is white space or "#".
        if (IsSpace(Peek(s))) Skip(s);
    } else {
        max = -1;
        missing();
    }
    h->maxval = max;
    if (maxOver || max != 255) {
        return failed(HeaderFault::MaxValue, "PPM file with colors different from 255");
    }
    if (cols < 1 || rows < 1) {
        return failed(HeaderFault::Dimensions, "PPM file with non-positive dimensions");
    }
    if (colsOver || rowsOver || rows > INT32_MAX / cols) {
        return failed(HeaderFault::TooLarge, "PPM file too large (more than 2147483647 pixels)");
    }
    h->rows = rows;
    h->cols = cols;
    h->fault = HeaderFault::None;
    return 0;
}

std::unique_ptr<Image> ReadPPM(std::FILE *fp) {
    PPM_REQUIRE(fp);
    std::unique_ptr<Image> im = NewRecord();
    if (!im) return nullptr;
    FileBytes f{fp, 0};
    ByteStream s = FileStream(&f);
    PPMHeader h;
    if (ReadPPMHeader(&s, &h) != 0) {
        ReleaseFileStream(&s);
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
        Fail("failed to allocate memory for image pixels!");
        return nullptr;
    }
    RowSource src = ForwardSource(&s, h.rows, h.cols);
    const std::size_t got = SourceRead(&src, 0, static_cast<std::size_t>(count), im->data.get());
    ReleaseFileStream(&s);
    if (got != static_cast<std::size_t>(count)) {
        ReportShortRaster(count, static_cast<std::int32_t>(got));
        return nullptr;
    }
    return im;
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

void ReportPixelWriteFailure() {
    const int error = errno;  // the caller may still want the reason
    std::fputs("Error:Uh oh. Pixel data failed to write properly!\n", stderr);
    errno = error;
}

void ReportShortRaster(std::int32_t expected, std::int32_t got) {
    std::fprintf(stderr, "Error:ppm_io - failed to read data from file with size %d (read %d)!\n",
                 expected, got);
}

RowSink PPMSink(PPMWriter *w) {
    RowSink sink;
    sink.begin = BeginPPM;
    sink.flush = FlushPPM;
    sink.state = w;
    return sink;
}

int EndPPM(RowSink *sink, const Pixel *px, std::size_t n) {
    PPMWriter *w = WriterOf(sink);
    if (!StartWithHeader(w)) return -1;
    const Pixel *last = px;
    std::size_t count = n;
    if (n == 0) {
        last = sink->buffer;
        count = sink->filled;
    } else if (sink->filled > 0 && WritePixels(w->fp, sink->buffer, sink->filled) != 0) {
        count = SIZE_MAX;
    }
    sink->filled = 0;
    if (count == SIZE_MAX || WritePPMEnd(w->fp, last, count) != 0) {
        w->writeError = errno != 0 ? errno : EIO;
        return -1;
    }
    return 0;
}

int WritePPMEnd(std::FILE *fp, const Pixel *px, std::size_t n) {
    PPM_REQUIRE(fp);
    // 512 is the least PIPE_BUF a system may have.
    constexpr std::size_t kAtomic = 512;
    const std::size_t bytes = n * sizeof(Pixel);
    const std::size_t last = std::min(bytes, kAtomic - 1);
    const auto *raster = reinterpret_cast<const char *>(px);
    if (bytes > last && std::fwrite(raster, 1, bytes - last, fp) != bytes - last) return -1;
    char end[kAtomic];
    if (last > 0) std::memcpy(end, raster + bytes - last, last);
    end[last] = '\n';
    return std::fwrite(end, 1, last + 1, fp) >= last ? 0 : -1;
}

int WritePPM(std::FILE *fp, const Image *im) {
    PPM_REQUIRE(fp);
    PPM_REQUIRE(im);
    if (im->rows < 0 || im->cols < 0 || (im->cols > 0 && im->rows > INT32_MAX / im->cols)) {
        std::fprintf(stderr, "Error:invalid image size %d x %d\n", im->cols, im->rows);
        return -1;
    }
    const std::int32_t count = im->rows * im->cols;
    PPMWriter w;
    w.fp = fp;
    RowSink sink = PPMSink(&w);
    sink.begin(&sink, im->rows, im->cols, 0);
    if (EndPPM(&sink, im->data.get(), static_cast<std::size_t>(count)) != 0) {
        errno = w.writeError;
        ReportPixelWriteFailure();
        return -1;
    }
    return count;
}

std::uint64_t PPMFileSize(std::int32_t rows, std::int32_t cols) {
    char header[32];
    return static_cast<std::uint64_t>(FormatHeader(header, rows, cols)) +
           PixelCount(rows, cols) * sizeof(Pixel) + 1;
}
