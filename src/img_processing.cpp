// img_processing: the image operations, as loops over whole images around the row kernels of
// img_kernels.
//
// Each operation writes its result in one pass into a freshly allocated, uninitialised buffer;
// no full-colour intermediate image is made. The results are those of the plain definitions
// in the header, byte for byte.
#include "img_processing.h"

#include <cstring>
#include <new>

#include "img_kernels.h"
#include "raster.h"

namespace {

// A result image whose pixels the caller overwrites, all of them: the buffer is left
// uninitialised. Null when out of memory.
std::unique_ptr<Image> NewImage(std::int32_t rows, std::int32_t cols) {
    std::unique_ptr<Image> im(new (std::nothrow) Image{});
    if (!im) return nullptr;
    im->rows = rows;
    im->cols = cols;
    const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    if (count > 0) {
        im->data = NewPixels(count, true);
        if (!im->data) return nullptr;
    }
    return im;
}

std::size_t PixelCount(const Image *im) {
    return static_cast<std::size_t>(im->rows) * static_cast<std::size_t>(im->cols);
}

// Row i of an image.
const Pixel *Row(const Image *im, std::int32_t i) {
    return im->data.get() + static_cast<std::size_t>(i) * static_cast<std::size_t>(im->cols);
}
Pixel *Row(Image *im, std::int32_t i) {
    return im->data.get() + static_cast<std::size_t>(i) * static_cast<std::size_t>(im->cols);
}

bool IsFactor(float f) {
    return f >= 0.0f && f <= 1.0f;
}

}  // namespace

std::unique_ptr<Image> copyImg(const Image *im) {
    std::unique_ptr<Image> out = NewImage(im->rows, im->cols);
    if (!out) return nullptr;
    if (PixelCount(im) > 0) {
        std::memcpy(out->data.get(), im->data.get(), PixelCount(im) * sizeof(Pixel));
    }
    return out;
}

std::unique_ptr<Image> grayscale(const Image *im) {
    std::unique_ptr<Image> out = NewImage(im->rows, im->cols);
    if (!out) return nullptr;
    GrayPixels(im->data.get(), out->data.get(), PixelCount(im), kNoThreshold);
    return out;
}

std::unique_ptr<Image> binarize(const Image *im, std::int32_t threshold) {
    std::unique_ptr<Image> out = NewImage(im->rows, im->cols);
    if (!out) return nullptr;
    GrayPixels(im->data.get(), out->data.get(), PixelCount(im), BinarizeLevel(threshold));
    return out;
}

std::unique_ptr<Image> crop(const Image *im, std::int32_t left, std::int32_t top,
                            std::int32_t right, std::int32_t bottom) {
    if (left < 0 || left > right || right > im->cols || top < 0 || top > bottom ||
        bottom > im->rows) {
        return nullptr;
    }
    std::unique_ptr<Image> out = NewImage(bottom - top, right - left);
    if (!out) return nullptr;
    if (out->cols == 0) return out;
    for (std::int32_t i = 0; i < out->rows; ++i) {
        std::memcpy(Row(out.get(), i), Row(im, top + i) + left,
                    static_cast<std::size_t>(out->cols) * sizeof(Pixel));
    }
    return out;
}

std::unique_ptr<Image> transpose(const Image *im) {
    std::unique_ptr<Image> out = NewImage(im->cols, im->rows);
    if (!out) return nullptr;
    TransposeBlock(im->data.get(), im->cols, 0, im->cols, 0, im->rows, out->data.get(),
                   static_cast<std::size_t>(im->rows), TransposeTiles::Whole);
    return out;
}

std::unique_ptr<Image> gradient(const Image *im) {
    const std::int32_t rows = im->rows;
    const std::size_t cols = static_cast<std::size_t>(im->cols);
    std::unique_ptr<Image> out = NewImage(rows, im->cols);
    if (!out) return nullptr;
    if (rows == 0 || cols == 0) return out;
    // The first and last rows are border; fewer than 3 rows or columns leave no interior.
    BlackRow(Row(out.get(), 0), cols);
    BlackRow(Row(out.get(), rows - 1), cols);
    if (rows < 3) return out;

    // Gray values of three consecutive rows at a time, and the row of edge values, one byte
    // per pixel each.
    std::unique_ptr<std::uint8_t[]> window(new (std::nothrow) std::uint8_t[4 * cols]);
    if (!window) return nullptr;
    std::uint8_t *above = window.get();
    std::uint8_t *here = above + cols;
    std::uint8_t *below = here + cols;
    std::uint8_t *edge = below + cols;
    GrayRow(Row(im, 0), above, cols);
    GrayRow(Row(im, 1), here, cols);
    for (std::int32_t i = 1; i < rows - 1; ++i) {
        GrayRow(Row(im, i + 1), below, cols);
        GradientRow(above, here, below, edge, Row(out.get(), i), cols);
        std::uint8_t *spare = above;
        above = here;
        here = below;
        below = spare;
    }
    return out;
}

std::unique_ptr<Image> seam(const Image *im, float s, float s2) {
    if (!IsFactor(s) || !IsFactor(s2)) return nullptr;
    SeamPlan plan;
    if (!MakeSeamPlan(im->rows, im->cols, s, s2, &plan)) return nullptr;
    std::unique_ptr<Image> out = NewImage(im->rows, plan.width);
    if (!out) return nullptr;
    if (plan.width == 0) return out;
    std::unique_ptr<Pixel[]> values(new (std::nothrow)
                                        Pixel[static_cast<std::size_t>(plan.unfilledCount)]);
    if (!values) return nullptr;
    for (std::int32_t r = 0; r < im->rows; ++r) {
        SeamRow(Row(im, r), plan, Row(out.get(), r));
        if (plan.unfilledCount == 0) continue;
        const std::int32_t i = plan.fromRow[static_cast<std::size_t>(r)];
        if (i >= 0) SeamGather(Row(im, i), plan, values.get());
        SeamFill(i >= 0 ? values.get() : nullptr, plan, Row(out.get(), r));
    }
    return out;
}
