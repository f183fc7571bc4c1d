// ppm_io: reading and writing binary PPM (P6, maximum value 255).
//
// The reader accepts free white space and "#" comment lines in the header, an optional sign
// before each number, and exactly one white-space byte after the maximum value; the raster
// starts at the byte after that. Every failure prints one line on standard error. The reader
// validates sizes before any arithmetic that could overflow and never zero-fills the raster.
#include "ppm_io.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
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

}  // namespace

std::unique_ptr<Pixel[]> NewPixels(std::size_t count, bool fillsAll) {
    std::unique_ptr<Pixel[]> data(new (std::nothrow) Pixel[count]);
    const std::size_t bytes = count * sizeof(Pixel);
    constexpr std::uintptr_t kPage = 4096;
    if (!data || bytes < 2 * kPage) return data;
    // Hints only, on the whole pages inside the buffer: without them every 4 KiB page of a
    // fresh buffer costs a fault of its own when first written.
    const auto begin = reinterpret_cast<std::uintptr_t>(data.get());
    const std::uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kPage - 1);
    void *pages = reinterpret_cast<void *>(first);
#ifdef MADV_HUGEPAGE
    if (bytes >= (std::size_t{8} << 20)) madvise(pages, last - first, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
    // A buffer that is written in full right away is mapped in one call.
    if (fillsAll) madvise(pages, last - first, MADV_POPULATE_WRITE);
#else
    (void)fillsAll;
#endif
    return data;
}

int ReadNum(std::FILE *fp, bool *overflow) {
    PPM_REQUIRE(fp);
    SkipComments(fp);
    int value = 0;
    bool over = false;
    if (overflow) *overflow = false;
    if (!ReadDecimal(fp, &value, &over)) return -1;
    int c;
    do {
        c = std::getc(fp);
    } while (IsSpace(c));
    if (c != EOF) std::ungetc(c, fp);
    if (overflow) *overflow = over;
    return value;
}

std::unique_ptr<Image> ReadPPM(std::FILE *fp) {
    PPM_REQUIRE(fp);
    std::unique_ptr<Image> im(new (std::nothrow) Image{});
    if (!im) {
        Fail("failed to allocate memory for image!");
        return nullptr;
    }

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
        return nullptr;
    }
    do {
        c = std::getc(fp);
    } while (IsSpace(c));
    if (c != EOF) std::ungetc(c, fp);

    // A failed number does not stop the reader: -1 is stored and the next number is read.
    bool colsOver = false;
    bool rowsOver = false;
    bool maxOver = false;
    im->cols = ReadNum(fp, &colsOver);
    im->rows = ReadNum(fp, &rowsOver);
    SkipComments(fp);
    int maxval = -1;
    if (ReadDecimal(fp, &maxval, &maxOver)) {
        // Exactly one white-space byte ends the header; the raster starts right after it,
        // even when the next byte is white space or "#".
        c = std::getc(fp);
        if (c != EOF && !IsSpace(c)) std::ungetc(c, fp);
    }

    if (maxOver || maxval != 255) {
        Fail("PPM file with colors different from 255");
        return nullptr;
    }
    if (im->cols < 1 || im->rows < 1) {
        Fail("PPM file with non-positive dimensions");
        return nullptr;
    }
    if (colsOver || rowsOver || im->rows > INT32_MAX / im->cols) {
        Fail("PPM file too large (more than 2147483647 pixels)");
        return nullptr;
    }

    const std::int32_t count = im->rows * im->cols;
    // Default-initialised on purpose: the block read fills it, and pages a short file never
    // reaches are never touched.
    im->data = NewPixels(static_cast<std::size_t>(count));
    if (!im->data) {
        Fail("failed to allocate memory for image pixels!");
        return nullptr;
    }
    const std::size_t got =
        std::fread(im->data.get(), sizeof(Pixel), static_cast<std::size_t>(count), fp);
    if (got != static_cast<std::size_t>(count)) {
        std::fprintf(stderr,
                     "Error:ppm_io - failed to read data from file with size %d (read %d)!\n",
                     count, static_cast<int>(got));
        return nullptr;
    }
    return im;
}

int WritePPM(std::FILE *fp, const Image *im) {
    PPM_REQUIRE(fp);
    PPM_REQUIRE(im);
    if (im->rows < 0 || im->cols < 0 || (im->cols > 0 && im->rows > INT32_MAX / im->cols)) {
        std::fprintf(stderr, "Error:invalid image size %d x %d\n", im->cols, im->rows);
        return -1;
    }
    const std::int32_t count = im->rows * im->cols;
    std::fprintf(fp, "P6\n%d %d\n%d\n", im->cols, im->rows, 255);
    std::size_t written = 0;
    if (count > 0) {
        written = std::fwrite(im->data.get(), sizeof(Pixel), static_cast<std::size_t>(count), fp);
    }
    if (written != static_cast<std::size_t>(count)) {
        const int error = errno;  // the caller may want the reason
        std::fputs("Error:Uh oh. Pixel data failed to write properly!\n", stderr);
        errno = error;
        return -1;
    }
    std::fputc('\n', fp);
    return count;
}

std::uint64_t PPMFileSize(std::int32_t rows, std::int32_t cols) {
    char header[64];
    const int length = std::snprintf(header, sizeof header, "P6\n%d %d\n%d\n", cols, rows, 255);
    return static_cast<std::uint64_t>(length) +
           static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) * sizeof(Pixel) + 1;
}
