// ppm_io: the binary PPM format (tag "P6", maximum value 255) and the image records.
//
// ReadPPM parses a header and reads the raster into a new Image; WritePPM writes an Image back
// out. Every failure is reported as one line on standard error before the failure value is
// returned. This module neither opens nor closes streams: callers hand in open ones.
#ifndef PPMTOOL_PPM_IO_H
#define PPMTOOL_PPM_IO_H

#include <cstdint>
#include <cstdio>
#include <memory>

// One colour sample, exactly the three bytes of one raster pixel, so that a whole raster is
// read and written as one block of Pixels.
struct Pixel {
    std::uint8_t r;
    std::uint8_t g;
    std::uint8_t b;
};
static_assert(sizeof(Pixel) == 3, "Pixel must be exactly three bytes");

// An image of rows x cols pixels, stored row by row from the top; pixel (i, j) is
// data[i * cols + j]. rows * cols never exceeds INT32_MAX. An image with 0 rows or 0 columns
// has an empty raster (data may be null) and is valid to write.
struct Image {
    std::unique_ptr<Pixel[]> data;
    std::int32_t rows;
    std::int32_t cols;
};

// Reads the next header number from fp: skips comment lines that start at the very next byte
// ("#" up to and including the next newline), then reads an optionally signed decimal integer
// after any white space, then skips the white space that follows it.
// Returns the number, or -1 after printing "Error:ppm_io - failed to read number from file"
// when no integer can be read (the stream stays where the failed read left it).
// A number outside the signed 32-bit range is read in full and saturates to the nearest end;
// *overflow (when given) is set to whether that happened.
// fp must not be null (assertion).
int ReadNum(std::FILE *fp, bool *overflow = nullptr);

// Reads one P6 image from the current position of fp and leaves the stream after the last
// pixel read. Returns a newly allocated Image owned by the caller, or null after printing one
// "Error:ppm_io - ..." line (after the number messages of ReadNum): bad tag, maximum value other
// than 255, non-positive sizes, sizes of more than INT32_MAX pixels (or not fitting 32 bits), a
// failed allocation, a short raster. A read error of the stream counts as its end. Nothing
// allocated survives a failure. fp must not be null (assertion).
std::unique_ptr<Image> ReadPPM(std::FILE *fp);

// Bytes read forward for the header's reader: those at data[pos..end) are there to be taken, and
// fill brings more. Plain state: a stdio stream, a file, a pipe or a socket each fill it in their
// own way.
struct ByteStream {
    const unsigned char *data = nullptr;
    std::size_t pos = 0;
    std::size_t end = 0;
    // Called once every byte there is taken: makes at least one more available (data, pos and
    // end may all change) and returns true; or returns false at the end of the stream or after a
    // failed read, with error set to the read's errno. Not called again once it returned false.
    bool (*fill)(ByteStream *s) = nullptr;
    void *state = nullptr;
    bool ended = false;  // fill returned false: the stream ends at pos
    int error = 0;       // why it ended, where a read failed
};

// What stopped the header's reader first, for a caller that says it in words of its own.
enum class HeaderFault {
    None,
    BadTag,         // the first word is not P6
    MissingNumber,  // no number where one is expected, the stream going on
    CutShort,       // the stream ended where a number was expected
    MaxValue,       // a maximum value other than 255 (maxval, saturated)
    Dimensions,     // a width or height below 1
    TooLarge,       // more than INT32_MAX pixels, or a size beyond 32 bits
};

struct PPMHeader {
    std::int32_t rows = 0;  // at least 1 each, their product at most INT32_MAX, once read
    std::int32_t cols = 0;
    int maxval = -1;  // the maximum value read (saturated), -1 where none was
    HeaderFault fault = HeaderFault::None;
};

// Reads the tag, the sizes and the maximum value from s, and leaves s at the first raster byte.
// Returns 0 with *h filled, or -1 after the reader's messages for a bad header (those of
// ReadPPM), h->fault saying what failed first. A stream that fails (s->error) ends where it
// failed; the caller says so, since a header can look whole without the bytes that failed.
int ReadPPMHeader(ByteStream *s, PPMHeader *h);

// Writes im to fp as "P6\n<cols> <rows>\n255\n", the raster, and one trailing newline.
// Returns the number of pixels written (rows * cols), or -1 after printing
// "Error:Uh oh. Pixel data failed to write properly!" when the raster write falls short; errno
// is then what the failed write left. Errors of the header and trailer writes are not reported
// here: they stay in the stream's error flag, as do buffered bytes that fail at flush or close.
// The image is not changed. fp and im must not be null (assertion).
int WritePPM(std::FILE *fp, const Image *im);

// The parts of WritePPM, for writers that produce the raster a band at a time: the header and
// the trailer (errors stay in the stream's error flag), and n pixels of the raster, which
// returns 0, or -1 with errno as the failed write left it. WritePPMPixels prints nothing: a
// writer that gives up reports it with ReportPixelWriteFailure, which prints "Error:Uh oh. Pixel
// data failed to write properly!" and keeps errno. fp must not be null (assertion).
void WritePPMHeader(std::FILE *fp, std::int32_t rows, std::int32_t cols);
int WritePPMPixels(std::FILE *fp, const Pixel *px, std::size_t n);
void WritePPMTrailer(std::FILE *fp);
void ReportPixelWriteFailure();

// The last n pixels of the raster and the trailer, the raster's last bytes (at most 511 of them)
// in the same block write as the trailer: on an unbuffered stream to a pipe that write is one
// atomic write, so that a reader never finds the last pixel without the newline behind it.
// Returns 0, or -1 when the raster fell short (errno as the failed write left it); an error of
// the trailer alone stays in the stream's error flag. Prints nothing. fp must not be null
// (assertion).
int WritePPMEnd(std::FILE *fp, const Pixel *px, std::size_t n);

// The reader's message for a raster that ended after got of its expected pixels: "Error:ppm_io -
// failed to read data from file with size <expected> (read <got>)!". For readers that take the
// raster in parts.
void ReportShortRaster(std::int32_t expected, std::int32_t got);

// A raster of count pixels, left uninitialised for the caller to fill; null when out of memory.
// With fillsAll (the caller writes every pixel at once) its memory is also mapped up front;
// without hugePages it is left in ordinary pages (see AdviseBuffer).
std::unique_ptr<Pixel[]> NewPixels(std::size_t count, bool fillsAll = false, bool hugePages = true);

// The size in bytes of the file WritePPM writes for an image of rows x cols pixels.
std::uint64_t PPMFileSize(std::int32_t rows, std::int32_t cols);

#endif
