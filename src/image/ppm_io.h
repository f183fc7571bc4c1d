// ppm_io: the binary PPM format (tag "P6", maximum value 255).
//
// The header's reader works on a stream of bytes (rows.h) and the raster is read by a forward
// source, so that ReadPPM, on a stdio stream, runs the code that reads every input of the
// program; the sink that writes a P6 file is the program's too, and WritePPM is that sink over a
// stdio stream. Every failure of the format is reported as one line on standard error before
// the failure value is returned, through the one printer of failures (fault.h). This module
// neither opens nor closes streams: callers hand in open ones. Pixel and Image, the records of an
// image, come with it (pixels.h).
#ifndef PPMTOOL_PPM_IO_H
#define PPMTOOL_PPM_IO_H

#include <cstdint>
#include <cstdio>
#include <memory>

#include "base/fault.h"
#include "image/pixels.h"
#include "image/rows.h"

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
// failed allocation, a short raster. A failed read of the stream counts as its end. Nothing
// allocated survives a failure. fp must not be null (assertion).
std::unique_ptr<Image> ReadPPM(std::FILE *fp);

// Writes im to fp as "P6\n<cols> <rows>\n255\n", the raster, and one trailing newline.
// Returns the number of pixels written (rows * cols), or -1 after printing
// "Error:Uh oh. Pixel data failed to write properly!" when the raster write falls short; errno
// is then what the failed write left. Errors of the header and trailer writes are not reported
// here: they stay in the stream's error flag, as do buffered bytes that fail at flush or close.
// The image is not changed. fp and im must not be null (assertion).
int WritePPM(std::FILE *fp, const Image *im);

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
    HeaderFault first = HeaderFault::None;
    // The first word as far as it was read (at most 19 bytes, after any white space), whether
    // white space came before it, and whether the stream held no byte at all: a caller says from
    // them what a refused input is.
    char tag[20] = {};
    int tagLength = 0;
    bool tagAtStart = false;
    bool empty = false;
};

// Reads the tag, the sizes and the maximum value from s, and leaves s at the first raster byte.
// Returns no fault with *h filled, or the reader's Format fault for a bad header (its lines are
// those ReadPPM prints), h->first saying what failed first. A stream that fails (s->fault) ends
// where it failed; the caller says so, since a header can look whole without the bytes that
// failed.
Fault ReadPPMHeader(ByteStream *s, PPMHeader *h);

// The sink that writes a P6 file: the header, once the result's size is known and the writer
// is started, then each band as it fills, and the end (EndPPM). Its bytes go out through put,
// or to the stdio stream fp where put is null. Prints nothing.
struct PPMWriter {
    std::FILE *fp = nullptr;
    // Writes n bytes where the file goes: true, or false with fault set.
    bool (*put)(PPMWriter *w, const void *from, std::size_t n) = nullptr;
    // Gets the writer ready, once, just before the header; null where it is ready from the
    // start. False, with fault set, when it cannot: nothing is written, and the sink fails.
    bool (*start)(PPMWriter *w) = nullptr;
    void *state = nullptr;
    bool startLate = false;  // start with the first pixels written, not at begin
    bool started = false;    // the header is written
    // The first failure: of the start, of the header, or of the raster (with the writer's own
    // line first). Once failed, nothing more is written.
    Fault fault;
    std::int32_t rows = 0;
    std::int32_t cols = 0;
    std::unique_ptr<Pixel[]> band;
};
RowSink PPMSink(PPMWriter *w);

// Writes the rest of the raster and the trailing newline: the pixels the sink holds, then n
// more from px. The raster's last bytes (at most 511) go in the same write as the trailer: on
// a pipe that write is one atomic write, so that a reader never finds the last pixel without
// the newline behind it. False when the writer could not start or a write failed (its fault);
// for a stdio stream, an error of the trailer alone stays in the stream's error flag.
bool EndPPM(RowSink *sink, const Pixel *px, std::size_t n);

// The end of a raster as EndPPM writes it to a stdio stream: the last n pixels at px and the
// trailer. 0, or -1 with errno as the failed write left it. fp must not be null (assertion).
int WritePPMEnd(std::FILE *fp, const Pixel *px, std::size_t n);

// The size in bytes of the file WritePPM writes for an image of rows x cols pixels.
std::uint64_t PPMFileSize(std::int32_t rows, std::int32_t cols);

#endif
