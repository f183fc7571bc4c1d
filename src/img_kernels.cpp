// img_kernels: the row kernels of the image operations (see img_kernels.h).
//
// The hot loops are written so that the compiler vectorises them; their results are those of the
// plain definitions, byte for byte.
#include "img_kernels.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "img_processing.h"

namespace {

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

// Each block of pixels gets the integer quotient (see grayValue) in a loop the compiler
// vectorises, then the few pixels on a multiple of 100 take the exact formula.
PPM_KERNEL void GrayLoop(const Pixel *src, std::uint8_t *gray, std::size_t n) {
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

// A hint that the byte at address a will be read soon. It never faults, so a address past the
// end of the raster does no harm; it is an integer so that no pointer is formed there.
void Prefetch(std::uintptr_t a) {
#if defined(__GNUC__)
    __builtin_prefetch(reinterpret_cast<const void *>(a));
#else
    (void)a;
#endif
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

// The kernels above are local: an indirect function that picks a clone is only resolved within
// its own file by every compiler.
void GrayRow(const Pixel *src, std::uint8_t *gray, std::size_t n) {
    GrayLoop(src, gray, n);
}

int BinarizeLevel(std::int32_t threshold) {
    return std::clamp(threshold, 0, 256);
}

void GrayPixels(const Pixel *src, Pixel *dst, std::size_t n, int level) {
    constexpr std::size_t kChunk = 4096;
    std::uint8_t gray[kChunk];
    for (std::size_t i = 0; i < n; i += kChunk) {
        const std::size_t m = std::min(kChunk, n - i);
        GrayLoop(src + i, gray, m);  // all of the chunk is read before any of it is written
        if (level != kNoThreshold) ThresholdRow(gray, m, level);
        ExpandRow(gray, dst + i, m);
    }
}

void GradientRow(const std::uint8_t *above, const std::uint8_t *here, const std::uint8_t *below,
                 std::uint8_t *edge, Pixel *dst, std::size_t cols) {
    edge[0] = 0;
    edge[cols - 1] = 0;
    if (cols > 2) EdgeRow(above, here, below, edge + 1, cols - 2);
    ExpandRow(edge, dst, cols);
}

void BlackRow(Pixel *dst, std::size_t cols) {
    std::memset(dst, 0, cols * sizeof(Pixel));
}

void TransposeBlock(const Pixel *src, std::int32_t srcCols, std::int32_t first, std::int32_t last,
                    std::int32_t from, std::int32_t to, Pixel *dst, std::size_t stride,
                    TransposeTiles tiles) {
    // Square tiles keep both the rows read and the rows written in cache. In a band the rows
    // written stay in cache anyway, and the cost is the source: its rows lie far apart, more
    // than the processor's own prefetching follows, so the source rows of the next tile are
    // asked for while this one is copied.
    const auto tile = static_cast<std::int32_t>(tiles);
    const bool prefetch = tiles == TransposeTiles::Band;
    const std::size_t srcStride = static_cast<std::size_t>(srcCols);
    for (std::int32_t i0 = first; i0 < last; i0 += tile) {
        const std::int32_t i1 = std::min(last, i0 + tile);
        for (std::int32_t j0 = from; j0 < to; j0 += tile) {
            const std::int32_t j1 = std::min(to, j0 + tile);
            for (std::int32_t j = j1; prefetch && j < std::min(to, j1 + tile); ++j) {
                const auto next = reinterpret_cast<std::uintptr_t>(
                    src + static_cast<std::size_t>(j) * srcStride + i0);
                Prefetch(next);
                Prefetch(next + 64);
                Prefetch(next + static_cast<std::size_t>(tile) * sizeof(Pixel) - 1);
            }
            for (std::int32_t i = i0; i < i1; ++i) {
                // Pixel j of the source column lands at out[j]: the block starts at column from.
                Pixel *out = dst + static_cast<std::size_t>(i - first) * stride + (j0 - from);
                const Pixel *in = src + static_cast<std::size_t>(j0) * srcStride + i;
                const std::size_t n = static_cast<std::size_t>(j1 - j0);
                // Four-byte moves: the extra byte lands on the next pixel, written right after;
                // the last pixel of the run moves alone, so nothing outside it is touched.
                std::size_t k = 0;
                for (; k + 1 < n; ++k) {
                    std::uint32_t word;
                    std::memcpy(&word, in + k * srcStride, sizeof word);
                    std::memcpy(out + k, &word, sizeof word);
                }
                if (k < n) out[k] = in[k * srcStride];
            }
        }
    }
}

bool MakeSeamPlan(std::int32_t rows, std::int32_t cols, float s, float s2, SeamPlan *plan) {
    const std::int64_t step = Step(s);
    plan->width =
        step == 0 ? 0
                  : static_cast<std::int32_t>(std::min<std::int64_t>(TruncProduct(cols, s), cols));
    plan->unfilledCount = 0;
    if (plan->width == 0) return true;
    const std::size_t width = static_cast<std::size_t>(plan->width);
    plan->from.reset(new (std::nothrow) std::int32_t[width]);
    if (!plan->from) return false;
    std::fill(plan->from.get(), plan->from.get() + width, -1);
    for (std::int64_t j = 0; j < cols; j += step) {
        const std::int64_t t = TruncProduct(j, s);
        if (t < plan->width) plan->from[static_cast<std::size_t>(t)] = static_cast<std::int32_t>(j);
    }
    // Unfilled columns are rare (a product rounding onto an integer); the row gather reads
    // column 0 for them and SeamFill overwrites it.
    for (std::size_t x = 0; x < width; ++x) plan->unfilledCount += plan->from[x] < 0;
    if (plan->unfilledCount == 0) return true;
    plan->unfilled.reset(new (std::nothrow)
                             std::int32_t[static_cast<std::size_t>(plan->unfilledCount)]);
    plan->fromRow.reset(new (std::nothrow) std::int32_t[static_cast<std::size_t>(rows)]);
    if (!plan->unfilled || !plan->fromRow) return false;
    for (std::size_t x = 0, n = 0; x < width; ++x) {
        if (plan->from[x] < 0) {
            plan->from[x] = 0;
            plan->unfilled[n++] = static_cast<std::int32_t>(x);
        }
    }
    // An unfilled column holds what the vertical pass wrote there: in row r, the source pixel
    // of the last sampled row i with trunc(float(i) * s2) = r, or black when there is none.
    std::fill(plan->fromRow.get(), plan->fromRow.get() + rows, -1);
    const std::int64_t rowStep = Step(s2);
    for (std::int64_t i = 0; i < rows; i += rowStep == 0 ? rows : rowStep) {
        const std::int64_t r = TruncProduct(i, s2);
        if (r < rows) plan->fromRow[static_cast<std::size_t>(r)] = static_cast<std::int32_t>(i);
    }
    return true;
}

void SeamRow(const Pixel *src, const SeamPlan &plan, Pixel *dst) {
    const std::size_t width = static_cast<std::size_t>(plan.width);
    for (std::size_t x = 0; x < width; ++x) dst[x] = src[plan.from[x]];
}

void SeamGather(const Pixel *sourceRow, const SeamPlan &plan, Pixel *values) {
    const std::size_t count = static_cast<std::size_t>(plan.unfilledCount);
    for (std::size_t n = 0; n < count; ++n) {
        values[n] = sourceRow[static_cast<std::size_t>(plan.unfilled[n])];
    }
}

void SeamFill(const Pixel *values, const SeamPlan &plan, Pixel *dst) {
    const std::size_t count = static_cast<std::size_t>(plan.unfilledCount);
    for (std::size_t n = 0; n < count; ++n) {
        dst[static_cast<std::size_t>(plan.unfilled[n])] = values ? values[n] : Pixel{0, 0, 0};
    }
}
