// ppm_io: reading and writing binary PPM (P6, maximum value 255).
//
// The reader accepts free white space and "#" comment lines in the header, an optional sign
// before each number, and exactly one white-space byte after the maximum value; the raster
// starts at the byte after that. Every failure prints one line on standard error. The reader
// validates sizes before any arithmetic that could overflow and never zero-fills the raster.
#include "ppm_io.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "raster.h"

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

// A comment starts only at the very next byte and runs up to and including a newline (a
// carriage return alone does not end it); consecutive comment lines are all skipped.
void SkipComments(std::FILE *fp) {
    int c = std::getc(fp);
    while (c == '#') {
        do {
            c = std::getc(fp);
        } while (c != '\n' && c != EOF);
        c = std::getc(fp);
    }
    if (c != EOF) std::ungetc(c, fp);
}

// Reads a decimal integer the way formatted input does: white space, an optional sign, digits.
// Digits beyond the 32-bit range are still consumed; the value saturates and *overflow is set.
// Returns false after the message when no digit is found; the byte that is not a digit is
// pushed back (a sign before it stays consumed).
bool ReadDecimal(std::FILE *fp, int *value, bool *overflow) {
    int c;
    do {
        c = std::getc(fp);
    } while (IsSpace(c));
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = std::getc(fp);
    }
    if (!IsDigit(c)) {
        if (c != EOF) std::ungetc(c, fp);
        std::fputs("Error:ppm_io - failed to read number from file\n", stderr);
        return false;
    }
    const std::int64_t limit = negative ? -std::int64_t{INT32_MIN} : INT32_MAX;
    std::int64_t magnitude = 0;
    bool over = false;
    for (; IsDigit(c); c = std::getc(fp)) {
        if (!over) {
            magnitude = magnitude * 10 + (c - '0');
            over = magnitude > limit;
        }
    }
    if (c != EOF) std::ungetc(c, fp);
    if (over) magnitude = limit;
    *value = static_cast<int>(negative ? -magnitude : magnitude);
    *overflow = over;
    return true;
}

void Fail(const char *message) {
    std::fprintf(stderr, "Error:ppm_io - %s\n", message);
}

// The last steps of the reader: the raster of im's size, with one block read.
bool ReadRaster(std::FILE *fp, Image *im) {
    const std::int32_t count = im->rows * im->cols;
    // Default-initialised on purpose: the block read fills it, and pages a short file never
    // reaches are never touched.
    im->data = NewPixels(static_cast<std::size_t>(count));
    if (!im->data) {
        Fail("failed to allocate memory for image pixels!");
        return false;
    }
    const std::size_t got =
        std::fread(im->data.get(), sizeof(Pixel), static_cast<std::size_t>(count), fp);
    if (got != static_cast<std::size_t>(count)) {
        ReportShortRaster(count, static_cast<std::int32_t>(got));
        return false;
    }
    return true;
}

std::unique_ptr<Image> NewRecord() {
    std::unique_ptr<Image> im(new (std::nothrow) Image{});
    if (!im) Fail("failed to allocate memory for image!");
    return im;
}

// ReadNum's steps, saying whether a number was read.
bool ReadNumber(std::FILE *fp, int *value, bool *overflow) {
    SkipComments(fp);
    *overflow = false;
    if (!ReadDecimal(fp, value, overflow)) return false;
    int c;
    do {
        c = std::getc(fp);
    } while (IsSpace(c));
    if (c != EOF) std::ungetc(c, fp);
    return true;
}

}  // namespace

int ReadNum(std::FILE *fp, bool *overflow) {
    PPM_REQUIRE(fp);
    int value = 0;
    bool over = false;
    const bool read = ReadNumber(fp, &value, &over);
    if (overflow) *overflow = read && over;
    return read ? value : -1;
}

int ReadPPMHeader(std::FILE *fp, std::int32_t *rows, std::int32_t *cols, HeaderFault *fault,
                  int *maxval) {
    PPM_REQUIRE(fp);
    HeaderFault first = HeaderFault::None;
    auto failed = [&](HeaderFault f) {
        if (first == HeaderFault::None) first = f;
        if (fault) *fault = first;
        return -1;
    };
    // The tag is one word of at most 19 bytes and must be exactly the two bytes "P6".
    int c;
    do {
        c = std::getc(fp);
    } while (IsSpace(c));
    char tag[20];
    int len = 0;
    while (c != EOF && !IsSpace(c) && len < 19) {
        tag[len++] = static_cast<char>(c);
        if (len < 19) c = std::getc(fp);
    }
    if (len < 19 && c != EOF) std::ungetc(c, fp);
    if (len != 2 || tag[0] != 'P' || tag[1] != '6') {
        Fail("not a PPM (bad tag)");
        return failed(HeaderFault::BadTag);
    }
    do {
        c = std::getc(fp);
    } while (IsSpace(c));
    if (c != EOF) std::ungetc(c, fp);

    // A failed number does not stop the reader: -1 is stored and the next number is read.
    auto number = [&](int *value, bool *over) {
        if (ReadNumber(fp, value, over)) return true;
        *value = -1;
        if (first == HeaderFault::None) {
            first = std::feof(fp) ? HeaderFault::CutShort : HeaderFault::MissingNumber;
        }
        return false;
    };
    bool colsOver = false;
    bool rowsOver = false;
    bool maxOver = false;
    number(cols, &colsOver);
    number(rows, &rowsOver);
    SkipComments(fp);
    int max = -1;
    if (ReadDecimal(fp, &max, &maxOver)) {
        // Exactly one white-space byte ends the header; the raster starts right after it,
        // even when the next byte is white space or "#".
        c = std::getc(fp);
        if (c != EOF && !IsSpace(c)) std::ungetc(c, fp);
    } else if (first == HeaderFault::None) {
        first = std::feof(fp) ? HeaderFault::CutShort : HeaderFault::MissingNumber;
    }
    if (maxval) *maxval = max;

    if (maxOver || max != 255) {
        Fail("PPM file with colors different from 255");
        return failed(HeaderFault::MaxValue);
    }
    if (*cols < 1 || *rows < 1) {
        Fail("PPM file with non-positive dimensions");
        return failed(HeaderFault::Dimensions);
    }
    if (colsOver || rowsOver || *rows > INT32_MAX / *cols) {
        Fail("PPM file too large (more than 2147483647 pixels)");
        return failed(HeaderFault::TooLarge);
    }
    if (fault) *fault = HeaderFault::None;
    return 0;
}

std::unique_ptr<Image> ReadPPMRaster(std::FILE *fp, std::int32_t rows, std::int32_t cols) {
    PPM_REQUIRE(fp);
    std::unique_ptr<Image> im = NewRecord();
    if (!im) return nullptr;
    im->rows = rows;
    im->cols = cols;
    if (!ReadRaster(fp, im.get())) return nullptr;
    return im;
}

std::unique_ptr<Image> ReadPPM(std::FILE *fp) {
    PPM_REQUIRE(fp);
    std::unique_ptr<Image> im = NewRecord();
    if (!im) return nullptr;
    if (ReadPPMHeader(fp, &im->rows, &im->cols) != 0) return nullptr;
    if (!ReadRaster(fp, im.get())) return nullptr;
    return im;
}

void WritePPMHeader(std::FILE *fp, std::int32_t rows, std::int32_t cols) {
    PPM_REQUIRE(fp);
    std::fprintf(fp, "P6\n%d %d\n%d\n", cols, rows, 255);
}

int WritePPMPixels(std::FILE *fp, const Pixel *px, std::size_t n) {
    PPM_REQUIRE(fp);
    const std::size_t written = n > 0 ? std::fwrite(px, sizeof(Pixel), n, fp) : 0;
    return written == n ? 0 : -1;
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

std::unique_ptr<Pixel[]> NewPixels(std::size_t count, bool fillsAll, bool hugePages) {
    std::unique_ptr<Pixel[]> data(new (std::nothrow) Pixel[count]);
    if (data) AdviseBuffer(data.get(), count * sizeof(Pixel), fillsAll, hugePages);
    return data;
}

int WritePPMEnd(std::FILE *fp, const Pixel *px, std::size_t n) {
    PPM_REQUIRE(fp);
    // 512 is the least PIPE_BUF a system may have.
    constexpr std::size_t kAtomic = 512;
    const std::size_t bytes = n * sizeof(Pixel);
    const std::size_t last = bytes < kAtomic - 1 ? bytes : kAtomic - 1;
    const auto *raster = reinterpret_cast<const char *>(px);
    if (bytes > last && std::fwrite(raster, 1, bytes - last, fp) != bytes - last) return -1;
    char end[kAtomic];
    if (last > 0) std::memcpy(end, raster + bytes - last, last);
    end[last] = '\n';
    return std::fwrite(end, 1, last + 1, fp) >= last ? 0 : -1;
}

void WritePPMTrailer(std::FILE *fp) {
    PPM_REQUIRE(fp);
    std::fputc('\n', fp);
}

int WritePPM(std::FILE *fp, const Image *im) {
    PPM_REQUIRE(fp);
    PPM_REQUIRE(im);
    if (im->rows < 0 || im->cols < 0 || (im->cols > 0 && im->rows > INT32_MAX / im->cols)) {
        std::fprintf(stderr, "Error:invalid image size %d x %d\n", im->cols, im->rows);
        return -1;
    }
    const std::int32_t count = im->rows * im->cols;
    WritePPMHeader(fp, im->rows, im->cols);
    if (WritePPMPixels(fp, im->data.get(), static_cast<std::size_t>(count)) != 0) {
        ReportPixelWriteFailure();
        return -1;
    }
    WritePPMTrailer(fp);
    return count;
}

std::uint64_t PPMFileSize(std::int32_t rows, std::int32_t cols) {
    char header[64];
    const int length = std::snprintf(header, sizeof header, "P6\n%d %d\n%d\n", cols, rows, 255);
    return static_cast<std::uint64_t>(length) +
           static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) * sizeof(Pixel) + 1;
}
