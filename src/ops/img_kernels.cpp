// img_kernels: the kernels of the image operations (see img_kernels.h).
//
// The hot loops are written so that the compiler vectorises them; their results are those of the
// plain definitions, byte for byte.
#include "ops/img_kernels.h"

#include <algorithm>
#include <bit>
#include <cstring>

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
    return static_cast<std::uint16_t>(kGrayWeightR * p.r + kGrayWeightG * p.g + kGrayWeightB * p.b);
}

// sum / 100 for every sum up to 25500 (see kHundredthsFactor).
std::uint16_t Hundredths(std::uint16_t sum) {
    const auto high =
        static_cast<std::uint16_t>((static_cast<std::uint32_t>(sum) * kHundredthsFactor) >> 16);
    return static_cast<std::uint16_t>(high >> kHundredthsShift);
}

// The gray value by the double-precision formula itself.
std::uint8_t ExactGray(Pixel p) {
    return static_cast<std::uint8_t>((kGrayR * p.r + kGrayG * p.g) + kGrayB * p.b);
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
            // A quotient of 0 or 255 is exact even on a multiple of 100 (the sum is then 0 or
            // 25500: black or white), so eight such pixels need no formula, as in a uniform
            // black or white image or a binarized one. Every byte is 0x00 or 0xff exactly where
            // no bit differs from the one below it within its byte.
            std::uint64_t quotients;
            std::memcpy(&quotients, gray + i + w, sizeof quotients);
            if (((quotients ^ (quotients << 1)) & 0xfefefefefefefefeu) == 0) continue;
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
void GrayRowPortable(const Pixel *src, std::uint8_t *gray, std::size_t n) {
    GrayLoop(src, gray, n);
}

namespace {

// The gray values of n pixels in chunks, each chunk's values passed through step (in place)
// and expanded into dst; all of a chunk is read before any of it is written, so dst may be src.
template <typename Step>
void GrayChunks(const Pixel *src, Pixel *dst, std::size_t n, Step step) {
    constexpr std::size_t kChunk = 4096;
    std::uint8_t gray[kChunk];
    for (std::size_t i = 0; i < n; i += kChunk) {
        const std::size_t m = std::min(kChunk, n - i);
        GrayLoop(src + i, gray, m);
        step(gray, m);
        ExpandRow(gray, dst + i, m);
    }
}

}  // namespace

void GrayPixelsPortable(const Pixel *src, Pixel *dst, std::size_t n) {
    GrayChunks(src, dst, n, [](std::uint8_t *, std::size_t) {});
}

void BinarizePixelsPortable(const Pixel *src, Pixel *dst, std::size_t n, int level) {
    GrayChunks(src, dst, n, [level](std::uint8_t *v, std::size_t m) { ThresholdRow(v, m, level); });
}

void EdgePixelsPortable(const std::uint8_t *above, const std::uint8_t *here,
                        const std::uint8_t *below, Pixel *dst, std::size_t n) {
    constexpr std::size_t kChunk = 4096;
    std::uint8_t edge[kChunk];
    for (std::size_t k = 0; k < n; k += kChunk) {
        const std::size_t m = std::min(kChunk, n - k);
        EdgeRow(above + k, here + k, below + k, edge, m);
        ExpandRow(edge, dst + k, m);
    }
}

void GrayRow(const Pixel *src, std::uint8_t *gray, std::size_t n) {
#if PPMTOOL_AVX2
    if (HaveAvx2()) return GrayRowAvx2(src, gray, n);
#endif
    GrayRowPortable(src, gray, n);
}

void GrayPixels(const Pixel *src, Pixel *dst, std::size_t n) {
#if PPMTOOL_AVX2
    if (HaveAvx2()) return GrayPixelsAvx2(src, dst, n);
#endif
    GrayPixelsPortable(src, dst, n);
}

void BinarizePixels(const Pixel *src, Pixel *dst, std::size_t n, std::int32_t threshold) {
    // Clamped to 0..256, the threshold gives the same result for every gray value 0..255.
    const int level = std::clamp(threshold, 0, 256);
#if PPMTOOL_AVX2
    if (HaveAvx2()) return BinarizePixelsAvx2(src, dst, n, level);
#endif
    BinarizePixelsPortable(src, dst, n, level);
}

void GradientPiece(const std::uint8_t *above, const std::uint8_t *here, const std::uint8_t *below,
                   std::size_t cols, std::size_t from, std::size_t n, Pixel *dst) {
    // The interior columns of the piece, a..b-1; column 0 and column cols - 1 are border.
    const std::size_t to = from + n;
    const std::size_t a = std::max<std::size_t>(from, 1);
    const std::size_t b = std::min(to, cols - 1);
    if (from < a) dst[0] = Pixel{0, 0, 0};
    if (b < to) dst[n - 1] = Pixel{0, 0, 0};
    if (a >= b) return;
#if PPMTOOL_AVX2
    if (HaveAvx2()) {
        EdgePixelsAvx2(above + a - 1, here + a - 1, below + a - 1, dst + (a - from), b - a);
        return;
    }
#endif
    EdgePixelsPortable(above + a - 1, here + a - 1, below + a - 1, dst + (a - from), b - a);
}

void BlackPixels(Pixel *dst, std::size_t n) {
    std::memset(dst, 0, n * sizeof(Pixel));
}

void TransposeBlock(const Pixel *src, std::size_t srcStride, std::int32_t rows, std::int32_t cols,
                    Pixel *dst, std::size_t dstStride, TransposeTiles tiles) {
    // Square tiles keep both the rows read and the rows written in cache. In a band the rows
    // written stay in cache anyway, and the cost is the source: its rows lie far apart, more
    // than the processor's own prefetching follows, so the source rows of the next tile are
    // asked for while this one is copied. Counts are 64-bit: a block may be 2^31 - 1 long.
    const auto tile = static_cast<std::size_t>(tiles);
    const bool prefetch = tiles == TransposeTiles::Band;
    const auto height = static_cast<std::size_t>(rows);
    const auto width = static_cast<std::size_t>(cols);
    for (std::size_t i0 = 0; i0 < width; i0 += tile) {
        const std::size_t i1 = std::min(width, i0 + tile);
        for (std::size_t j0 = 0; j0 < height; j0 += tile) {
            const std::size_t j1 = std::min(height, j0 + tile);
            for (std::size_t j = j1; prefetch && j < std::min(height, j1 + tile); ++j) {
                const std::uintptr_t next =
                    reinterpret_cast<std::uintptr_t>(src) + (j * srcStride + i0) * sizeof(Pixel);
                Prefetch(next);
                Prefetch(next + 64);
                Prefetch(next + tile * sizeof(Pixel) - 1);
            }
            for (std::size_t i = i0; i < i1; ++i) {
                // Pixel j of the source column lands at out[j - j0].
                Pixel *out = dst + i * dstStride + j0;
                const Pixel *in = src + j0 * srcStride + i;
                const std::size_t n = j1 - j0;
                // Four-byte moves: the extra byte lands on the next pixel, written right after;
                // the last pixel of the run moves alone, so nothing outside it is touched. The
                // extra byte read is the next pixel in memory, which a later row guarantees.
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

void TransposeRowsAt(const Pixel *const *rows, std::size_t count, std::size_t col, std::size_t cols,
                     Pixel *dst, std::size_t dstStride) {
    // As TransposeBlock's bands: the rows of the next tile are asked for while one is copied.
    constexpr auto kTile = static_cast<std::size_t>(TransposeTiles::Band);
    for (std::size_t i0 = 0; i0 < cols; i0 += kTile) {
        const std::size_t i1 = std::min(cols, i0 + kTile);
        for (std::size_t j0 = 0; j0 < count; j0 += kTile) {
            const std::size_t j1 = std::min(count, j0 + kTile);
            for (std::size_t j = j1; j < std::min(count, j1 + kTile); ++j) {
                const auto next = reinterpret_cast<std::uintptr_t>(rows[j] + col + i0);
                Prefetch(next);
                Prefetch(next + 64);
            }
            const Pixel *const *from = rows + j0;
            const std::size_t n = j1 - j0;
            for (std::size_t i = i0; i < i1; ++i) {
                Pixel *out = dst + i * dstStride + j0;
                const std::size_t at = col + i;
                // Four-byte moves, the extra byte landing on the next pixel, written right
                // after; the last pixel of the run moves alone.
                std::size_t k = 0;
                for (; k + 1 < n; ++k) {
                    std::uint32_t word;
                    std::memcpy(&word, from[k] + at, sizeof word);
                    std::memcpy(out + k, &word, sizeof word);
                }
                if (k < n) out[k] = from[k][at];
            }
        }
    }
}

SeamSampling MakeSeamSampling(std::int32_t cols, float s) {
    SeamSampling sm;
    sm.step = Step(s);
    sm.s = s;
    sm.cols = cols;
    sm.width = sm.step == 0
                   ? 0
                   : static_cast<std::int32_t>(std::min<std::int64_t>(TruncProduct(cols, s), cols));
    return sm;
}

void SeamColumns(const SeamSampling &sm, std::int64_t x0, std::size_t n, std::int32_t *from) {
    std::fill(from, from + n, -1);
    if (n == 0 || sm.step == 0) return;
    // The column a sample lands on never decreases from one sample to the next, so the first
    // sample landing at x0 or beyond is found by bisection.
    const std::int64_t samples = (sm.cols + sm.step - 1) / sm.step;
    std::int64_t lo = 0;
    std::int64_t hi = samples;
    while (lo < hi) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (TruncProduct(mid * sm.step, sm.s) < x0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    const std::int64_t end = x0 + static_cast<std::int64_t>(n);
    for (std::int64_t m = lo; m < samples; ++m) {
        const std::int64_t j = m * sm.step;
        const std::int64_t t = TruncProduct(j, sm.s);
        if (t >= end) break;
        from[t - x0] = static_cast<std::int32_t>(j);  // a later sample replaces an earlier one
    }
}

void SeamRow(const Pixel *src, const std::int32_t *from, std::size_t n, Pixel *dst) {
    for (std::size_t x = 0; x < n; ++x) dst[x] = src[from[x]];
}

SeamFillRows MakeSeamFillRows(std::int32_t rows, float s2) {
    SeamFillRows fill;
    fill.step = Step(s2);
    fill.s2 = s2;
    fill.rows = rows;
    return fill;
}

std::int32_t NextFillRow(SeamFillRows *fill, std::int32_t r) {
    // The row a sampled row lands on never decreases; each sampled row is looked at once.
    std::int32_t found = -1;
    while (fill->next < fill->rows) {
        const std::int64_t t = TruncProduct(fill->next, fill->s2);
        if (t > r) break;
        if (t == r) found = static_cast<std::int32_t>(fill->next);
        fill->next += fill->step == 0 ? fill->rows : fill->step;
    }
    return found;
}

void SeamFill(const Pixel *values, const std::int32_t *columns, std::size_t count, Pixel *dst) {
    for (std::size_t n = 0; n < count; ++n) {
        dst[static_cast<std::size_t>(columns[n])] = values ? values[n] : Pixel{0, 0, 0};
    }
}
