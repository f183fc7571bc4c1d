// stream: runs an operation from a raster in a file to an output a band at a time, through
// buffers that are allocated once and reused, so that memory stays a few rows however tall the
// image. Each band of result rows is computed by the row kernels that the whole-image operations
// use, and the result is byte for byte theirs. This module knows chunks and bands, not formulas;
// it does not choose when to stream (the driver does) and writes nothing but the result and the
// messages of a failed read or write.
//
// The input must be a regular file whose size covers the raster: it is read with pread, never
// past the last row an operation needs, and crop skips the rows above its rectangle unread.
// Only transpose holds the whole input, mapped read-only; every other operation holds a few rows
// of it. A read that fails prints "Error: cannot read input file 'x': <reason>" and a file that
// shrinks or is written while it is read "Error: input file 'x' changed while it was read"; the
// output is then abandoned (see output.h: a temporary file goes, standard output keeps what it
// got).
#ifndef PPMTOOL_STREAM_H
#define PPMTOOL_STREAM_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "output.h"
#include "ppm_io.h"

// The raster of an input file: rows x cols pixels from offset on.
struct RasterSource {
    const char *path;  // as the command line named it, for messages
    int fd;
    std::uint64_t offset;
    std::int32_t rows;
    std::int32_t cols;
    struct stat before;  // the file's status when the run opened it
};

// Whether the input file open as fd is as it was when before was taken (its size, and the
// times at which its data and its status last changed); false after printing "Error: input file
// 'path' changed while it was read". For a run to check once it has read its input.
bool InputUnchanged(int fd, const struct stat &before, const char *path);

// The size of the buffers: reads, and the bands of rows, are about this many bytes (at least
// one row). Small enough to stay in a core's cache, and below the size from which the C
// library maps each allocation on its own.
constexpr std::size_t kChunkBytes = std::size_t{1} << 17;

// transpose writes bands of up to 32 result rows (one tile of the transpose) of at most this many
// bytes; a result row longer than that goes out in pieces.
constexpr std::size_t kTransposeBandBytes = std::size_t{16} << 20;

// Each runs its operation from src to out, which OpenOutput opened, and returns whether the
// result is in place; false after the messages. The arguments are those of the operation of the
// same name; crop's rectangle must fit the source, seam's factors lie from 0 to 1.
bool StreamGrayscale(const RasterSource &src, Output *out);
bool StreamBinarize(const RasterSource &src, std::int32_t threshold, Output *out);
bool StreamCrop(const RasterSource &src, std::int32_t left, std::int32_t top, std::int32_t right,
                std::int32_t bottom, Output *out);
bool StreamTranspose(const RasterSource &src, Output *out);
bool StreamGradient(const RasterSource &src, Output *out);
bool StreamSeam(const RasterSource &src, float s, float s2, Output *out);

// The raster of src mapped read-only, for an operation that needs all of it. While it is mapped,
// a file that shrinks under it ends the process at the first pixel read beyond its end: the
// handler prints "Error: input file 'x' changed while it was read", removes a named temporary
// output file and exits with status 1. False after a message when it cannot be mapped.
struct MappedRaster {
    const Pixel *pixels = nullptr;
    void *base = nullptr;
    std::size_t length = 0;
};
bool MapRaster(const RasterSource &src, MappedRaster *map);
void UnmapRaster(MappedRaster *map);

#endif
