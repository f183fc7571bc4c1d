// pixels: the image records and the one allocator of pixel buffers, with the system's hints that
// make first touching a large buffer cheaper. Knows nothing of files, formats or operations.
#ifndef PPMTOOL_PIXELS_H
#define PPMTOOL_PIXELS_H

#include <cstddef>
#include <cstdint>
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

// The pixels of rows x cols, in 64 bits, where a count, a position or a byte size may pass 2^31.
constexpr std::uint64_t PixelCount(std::int64_t rows, std::int64_t cols) {
    return static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols);
}

// A buffer of count pixels, left uninitialised for the caller to fill; null when out of memory.
// With fillsAll (the caller writes every pixel at once) its pages are mapped up front, in one
// call rather than a fault each. With hugePages a large one gets huge pages, which make a buffer
// that is passed over many times cheaper; but where free memory is fragmented (a large program
// has just ended) the system compacts memory to make them first, which costs a buffer that is
// filled once and passed over once more than it saves.
std::unique_ptr<Pixel[]> NewPixels(std::size_t count, bool fillsAll = false, bool hugePages = true);

// A pixel buffer that grows as its pixels come: reallocated, so that the system moves the pages
// of a large one rather than copying them.
struct FreePixels {
    void operator()(Pixel *p) const noexcept;
};
using GrowingPixels = std::unique_ptr<Pixel[], FreePixels>;

// Grows *buffer to count pixels, keeping those it holds; false, *buffer as it was, when out of
// memory.
bool GrowPixels(GrowingPixels *buffer, std::size_t count);

// Maps the pages of the count pixels at p in one call, just before they are filled, rather than
// a fault each; with hugePages, huge ones where the buffer is large (see NewPixels). A hint only.
void PrepareToFill(Pixel *p, std::size_t count, bool hugePages = false);

#endif
