// img_processing: the image operations.
//
// Each operation writes its result in one pass into a freshly allocated, uninitialised buffer;
// no full-colour intermediate image is made. The results are those of the plain definitions
// in the header, byte for byte.
#include "img_processing.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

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

// Single-precision product truncated toward zero, in 64 bits so that no product near 2^31
// can overflow the conversion.
std::int64_t TruncProduct(std::int64_t n, float factor) {
    return static_cast<std::int64_t>(static_cast<float>(n) * factor);
}

// trunc(1 / f) for 0 <= f <= 1, or 0 when f is 0 or the quotient exceeds the signed 32-bit
// range (the caller then samples index 0 only).
std::int64_t Step(float f) {
    if (!(f > 0.0f)) return 0;
    const float inverse = 1.0f / f;
    if (!(inverse < 2147483648.0f)) return 0;
    return static_cast<std::int64_t>(inverse);
}

bool IsFactor(float f) {
    return f >= 0.0f && f <= 1.0f;
}

// The hot loops are compiled twice on x86-64, for the baseline and for AVX2, and the variant
// that the processor runs is picked once at load time. That choice is an indirect function,
// which only the GNU C library resolves (PPMTOOL_NO_CLONES: baseline only).
#if defined(__x86_64__) && defined(__GLIBC__) && defined(__ELF__) && !defined(PPMTOOL_NO_CLONES)
#define PPM_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define PPM_KERNEL
#endif

// 100 times the exact weighted sum of a pixel's channels, at most 25500.
std::uint16_t WeightedSum(Pixel p) {
    return static_cast<std::uint16_t>(30u * p.r + 59u * p.g + 11u * p.b);
}

// sum / 100 for every sum up to 25500, as the high half of a 16-bit product shifted right,
// so that vectorised loops stay in 16-bit lanes.
std::uint16_t Hundredths(std::uint16_t sum) {
    const auto high = static_cast<std::uint16_t>((static_cast<std::uint32_t>(sum) * 41944u) >> 16);
    return static_cast<std::uint16_t>(high >> 6);
}

// The gray value by the double-precision formula itself.
std::uint8_t ExactGray(Pixel p) {
    return static_cast<std::uint8_t>((0.3 * p.r + 0.59 * p.g) + 0.11 * p.b);
}

// Gray values of n pixels: each block gets the integer quotient (see grayValue) in a loop the
// compiler vectorises, then the few pixels on a multiple of 100 take the exact formula.
PPM_KERNEL void GrayRow(const Pixel *src, std::uint8_t *gray, std::size_t n) {
    constexpr std::size_t kBlock = 64;
    std::size_t i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        std::uint8_t tie[kBlock];
        for (std::size_t k = 0; k < kBlock; ++k) {
            const std::uint16_t sum = WeightedSum(src[i + k]);
            const std::uint16_t q = Hundredths(sum);
            gray[i + k] = static_cast<std::uint8_t>(q);
            tie[k] = sum == static_cast<std::uint16_t>(q * 100u);
        }
        for (std::size_t w = 0; w < kBlock; w += 8) {
            // Eight flags at a time; each set byte holds a single 1 bit.
            std::uint64_t word;
            std::memcpy(&word, tie + w, sizeof word);
            if (word == 0) continue;
            if constexpr (std::endian::native == std::endian::little) {
                for (; word != 0; word &= word - 1) {
                    const std::size_t k = w + static_cast<std::size_t>(std::countr_zero(word) / 8);
                    gray[i + k] = ExactGray(src[i + k]);
                }
            } else {
                for (std::size_t k = w; k < w + 8; ++k) {
                    if (tie[k]) gray[i + k] = ExactGray(src[i + k]);
                }
            }
        }
    }
    for (; i < n; ++i) gray[i] = grayValue(src[i]);
}

// v[i] becomes 255 where it is at least t, 0 elsewhere; 0 <= t <= 256.
PPM_KERNEL void ThresholdRow(std::uint8_t *v, std::size_t n, int t) {
    for (std::size_t i = 0; i < n; ++i) v[i] = v[i] >= t ? 255 : 0;
}

// Edge values of the n interior pixels of a row, from the gray rows above, here and below
// (each pointing at column 0; out[k] is column k + 1). The horizontal difference takes the
// diagonal neighbour up and to the left, not the pixel directly to the left, and each half is
// truncated toward zero on its own: m = |h| + |v| lies in 0..254.
PPM_KERNEL void EdgeRow(const std::uint8_t *above, const std::uint8_t *here,
                        const std::uint8_t *below, std::uint8_t *out, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
        const int h = (here[k + 2] - above[k]) / 2;
        const int v = (below[k + 1] - above[k + 1]) / 2;
        out[k] = static_cast<std::uint8_t>((h < 0 ? -h : h) + (v < 0 ? -v : v));
    }
}

// Pixel i becomes (v[i], v[i], v[i]).
PPM_KERNEL void ExpandRow(const std::uint8_t *v, Pixel *dst, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = Pixel{v[i], v[i], v[i]};
}

// A gray result of the same size: gray values of each chunk of pixels, changed by step
// (a no-op for grayscale), then stored into all three channels.
template <typename Step>
std::unique_ptr<Image> Pointwise(const Image *im, Step step) {
    std::unique_ptr<Image> out = NewImage(im->rows, im->cols);
    if (!out) return nullptr;
    constexpr std::size_t kChunk = 4096;
    std::uint8_t gray[kChunk];
    const std::size_t n = PixelCount(im);
    for (std::size_t i = 0; i < n; i += kChunk) {
        const std::size_t m = std::min(kChunk, n - i);
        GrayRow(im->data.get() + i, gray, m);
        step(gray, m);
        ExpandRow(gray, out->data.get() + i, m);
    }
    return out;
}

}  // namespace

std::uint8_t grayValue(Pixel p) {
    // 30r + 59g + 11b is 100 times the exact weighted sum. The double-precision formula can
    // only differ from its integer quotient when the sum is a multiple of 100: the rounded
    // weights then put the result within a hair of an integer, on either side, and only the
    // double-precision evaluation itself says on which.
    const std::uint16_t sum = WeightedSum(p);
    const std::uint16_t quotient = Hundredths(sum);
    if (sum != quotient * 100u) return static_cast<std::uint8_t>(quotient);
    return ExactGray(p);
}

std::unique_ptr<Image> copyImg(const Image *im) {
    std::unique_ptr<Image> out = NewImage(im->rows, im->cols);
    if (!out) return nullptr;
    if (PixelCount(im) > 0) {
        std::memcpy(out->data.get(), im->data.get(), PixelCount(im) * sizeof(Pixel));
    }
    return out;
}

std::unique_ptr<Image> grayscale(const Image *im) {
    return Pointwise(im, [](std::uint8_t *, std::size_t) {});
}

std::unique_ptr<Image> binarize(const Image *im, std::int32_t threshold) {
    // Gray values lie in 0..255, so the threshold only matters within 1..255.
    const int t = std::clamp(threshold, 0, 256);
    return Pointwise(im, [t](std::uint8_t *v, std::size_t n) { ThresholdRow(v, n, t); });
}

std::unique_ptr<Image> crop(const Image *im, std::int32_t left, std::int32_t top,
                            std::int32_t right, std::int32_t bottom) {
    if (left < 0 || left > right || right > im->cols || top < 0 || top > bottom ||
        bottom > im->rows) {
        return nullptr;
    }
    std::unique_ptr<Image> out = NewImage(bottom - top, right - left);
    if (!out) return nullptr;
    const std::size_t width = static_cast<std::size_t>(out->cols);
    if (width == 0) return out;
    for (std::int32_t i = 0; i < out->rows; ++i) {
        const Pixel *from = im->data.get() +
                            static_cast<std::size_t>(top + i) * static_cast<std::size_t>(im->cols) +
                            static_cast<std::size_t>(left);
        std::memcpy(out->data.get() + static_cast<std::size_t>(i) * width, from,
                    width * sizeof(Pixel));
    }
    return out;
}

std::unique_ptr<Image> transpose(const Image *im) {
    std::unique_ptr<Image> out = NewImage(im->cols, im->rows);
    if (!out) return nullptr;
    // Square tiles keep both the rows read and the rows written in cache.
    constexpr std::int32_t kTile = 64;
    const std::size_t srcCols = static_cast<std::size_t>(im->cols);
    const std::size_t dstCols = static_cast<std::size_t>(out->cols);
    const Pixel *src = im->data.get();
    Pixel *dst = out->data.get();
    for (std::int32_t i0 = 0; i0 < out->rows; i0 += kTile) {
        const std::int32_t i1 = std::min(out->rows, i0 + kTile);
        for (std::int32_t j0 = 0; j0 < out->cols; j0 += kTile) {
            const std::int32_t j1 = std::min(out->cols, j0 + kTile);
            for (std::int32_t i = i0; i < i1; ++i) {
                Pixel *row = dst + static_cast<std::size_t>(i) * dstCols;
                const Pixel *from = src + i;
                std::int32_t j = j0;
                // Four-byte moves: the extra byte lands on the next pixel, written right after;
                // the last pixel of the run moves alone, so nothing outside it is touched.
                for (; j + 1 < j1; ++j) {
                    std::uint32_t word;
                    std::memcpy(&word, from + static_cast<std::size_t>(j) * srcCols, sizeof word);
                    std::memcpy(row + j, &word, sizeof word);
                }
                row[j] = from[static_cast<std::size_t>(j) * srcCols];
            }
        }
    }
    return out;
}

std::unique_ptr<Image> gradient(const Image *im) {
    const std::int32_t rows = im->rows;
    const std::int32_t cols = im->cols;
    std::unique_ptr<Image> out = NewImage(rows, cols);
    if (!out) return nullptr;
    if (rows == 0 || cols == 0) return out;
    Pixel *dst = out->data.get();
    const std::size_t width = static_cast<std::size_t>(cols);
    // The first and last rows are border; fewer than 3 rows or columns leave no interior.
    std::memset(dst, 0, width * sizeof(Pixel));
    std::memset(dst + static_cast<std::size_t>(rows - 1) * width, 0, width * sizeof(Pixel));
    if (rows < 3) return out;

    // Gray values of three consecutive rows at a time, and the row of edge values, one byte
    // per pixel each.
    std::unique_ptr<std::uint8_t[]> window(new (std::nothrow) std::uint8_t[4 * width]);
    if (!window) return nullptr;
    const Pixel *src = im->data.get();
    std::uint8_t *above = window.get();
    std::uint8_t *here = above + width;
    std::uint8_t *below = here + width;
    std::uint8_t *edge = below + width;
    GrayRow(src, above, width);
    GrayRow(src + width, here, width);
    edge[0] = 0;
    edge[width - 1] = 0;
    for (std::int32_t i = 1; i < rows - 1; ++i) {
        GrayRow(src + static_cast<std::size_t>(i + 1) * width, below, width);
        if (width > 2) EdgeRow(above, here, below, edge + 1, width - 2);
        ExpandRow(edge, dst + static_cast<std::size_t>(i) * width, width);
        std::uint8_t *spare = above;
        above = here;
        here = below;
        below = spare;
    }
    return out;
}

std::unique_ptr<Image> seam(const Image *im, float s, float s2) {
    if (!IsFactor(s) || !IsFactor(s2)) return nullptr;
    const std::int32_t rows = im->rows;
    const std::int32_t cols = im->cols;
    const std::int64_t step = Step(s);
    const std::int32_t width =
        step == 0 ? 0
                  : static_cast<std::int32_t>(std::min<std::int64_t>(TruncProduct(cols, s), cols));
    std::unique_ptr<Image> out = NewImage(rows, width);
    if (!out) return nullptr;
    if (width == 0 || rows == 0) return out;

    // Source column of each result column; -1 where no sampled column lands.
    std::unique_ptr<std::int32_t[]> from(new (std::nothrow)
                                             std::int32_t[static_cast<std::size_t>(width)]);
    if (!from) return nullptr;
    std::fill(from.get(), from.get() + width, -1);
    for (std::int64_t j = 0; j < cols; j += step) {
        const std::int64_t t = TruncProduct(j, s);
        if (t < width) from[static_cast<std::size_t>(t)] = static_cast<std::int32_t>(j);
    }
    // Unfilled columns are rare (a product rounding onto an integer); the gather reads
    // column 0 for them and they are patched afterwards.
    std::size_t unfilledCount = 0;
    for (std::int32_t x = 0; x < width; ++x) unfilledCount += from[static_cast<std::size_t>(x)] < 0;
    std::unique_ptr<std::int32_t[]> unfilled(new (std::nothrow) std::int32_t[unfilledCount]);
    if (!unfilled) return nullptr;
    for (std::int32_t x = 0, n = 0; x < width; ++x) {
        if (from[static_cast<std::size_t>(x)] < 0) {
            from[static_cast<std::size_t>(x)] = 0;
            unfilled[static_cast<std::size_t>(n++)] = x;
        }
    }

    const std::size_t srcCols = static_cast<std::size_t>(cols);
    const std::size_t dstCols = static_cast<std::size_t>(width);
    for (std::int32_t r = 0; r < rows; ++r) {
        const Pixel *src = im->data.get() + static_cast<std::size_t>(r) * srcCols;
        Pixel *dst = out->data.get() + static_cast<std::size_t>(r) * dstCols;
        for (std::size_t x = 0; x < dstCols; ++x) dst[x] = src[from[x]];
    }
    if (unfilledCount == 0) return out;

    // An unfilled column holds what the vertical pass wrote there: in row r, the source pixel
    // of the last sampled row i with trunc(float(i) * s2) = r, or black when there is none.
    std::unique_ptr<std::int32_t[]> fromRow(new (std::nothrow)
                                                std::int32_t[static_cast<std::size_t>(rows)]);
    if (!fromRow) return nullptr;
    std::fill(fromRow.get(), fromRow.get() + rows, -1);
    const std::int64_t rowStep = Step(s2);
    for (std::int64_t i = 0; i < rows; i += rowStep == 0 ? rows : rowStep) {
        const std::int64_t r = TruncProduct(i, s2);
        if (r < rows) fromRow[static_cast<std::size_t>(r)] = static_cast<std::int32_t>(i);
    }
    for (std::int32_t r = 0; r < rows; ++r) {
        Pixel *dst = out->data.get() + static_cast<std::size_t>(r) * dstCols;
        const std::int32_t i = fromRow[static_cast<std::size_t>(r)];
        for (std::size_t n = 0; n < unfilledCount; ++n) {
            const std::size_t x = static_cast<std::size_t>(unfilled[n]);
            dst[x] = i < 0 ? Pixel{0, 0, 0} : im->data[static_cast<std::size_t>(i) * srcCols + x];
        }
    }
    return out;
}
