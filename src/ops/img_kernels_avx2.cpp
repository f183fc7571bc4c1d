// img_kernels: the hot loops of grayscale, binarize and gradient written for AVX2 (see
// img_kernels.h), each one pass over its pixels: sixteen pixels at a time are taken apart into
// their channels, given their gray value (the integer quotient of 30r + 59g + 11b by 100, by a
// multiply-high; the double-precision formula only where the sum is a multiple of 100), or their
// threshold or edge value, and put back as three equal channels. Only these functions are
// compiled for AVX2; the rest of the program keeps to the baseline.
#include "ops/img_kernels.h"

#if PPMTOOL_AVX2

#include <immintrin.h>

#include <cstring>

#define PPM_AVX2 __attribute__((target("avx2")))

namespace {

// The shuffle that spreads the four pixels of the first 12 bytes of each 128-bit lane into
// 32-bit lanes (r, g, b, 0); and the one that makes of the low byte of each 32-bit lane three
// bytes, for the first 12 bytes of each 128-bit lane.
PPM_AVX2 __m256i SpreadMask() {
    return _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2, -1, 3, 4,
                            5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
}

PPM_AVX2 __m256i TripleMask() {
    return _mm256_setr_epi8(0, 0, 0, 4, 4, 4, 8, 8, 8, 12, 12, 12, -1, -1, -1, -1, 0, 0, 0, 4, 4, 4,
                            8, 8, 8, 12, 12, 12, -1, -1, -1, -1);
}

// The eight pixels at src as (r, g, b, 0) in eight 32-bit lanes, pixels 0 to 3 in the low 128
// bits. Reads the 4 bytes after them.
PPM_AVX2 __m256i Spread8(const Pixel *src) {
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(src);
    const __m256i in = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes))),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + 12)), 1);
    return _mm256_shuffle_epi8(in, SpreadMask());
}

// The formula of the single-pixel function, (0.3 r + 0.59 g) + 0.11 b in double precision
// truncated, for four pixels: the same operations in the same order.
PPM_AVX2 __m128i Exact4(__m128i r, __m128i g, __m128i b) {
    const __m256d sum =
        _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(kGrayR), _mm256_cvtepi32_pd(r)),
                                    _mm256_mul_pd(_mm256_set1_pd(kGrayG), _mm256_cvtepi32_pd(g))),
                      _mm256_mul_pd(_mm256_set1_pd(kGrayB), _mm256_cvtepi32_pd(b)));
    return _mm256_cvttpd_epi32(sum);
}

// The gray values of the eight pixels at src by that formula, in the lanes of Gray8.
PPM_AVX2 __m256i Exact8(const Pixel *src) {
    const __m256i rgb = Spread8(src);
    const __m256i byte = _mm256_set1_epi32(0xff);
    const __m256i r = _mm256_and_si256(rgb, byte);
    const __m256i g = _mm256_and_si256(_mm256_srli_epi32(rgb, 8), byte);
    const __m256i b = _mm256_srli_epi32(rgb, 16);
    const __m128i low =
        Exact4(_mm256_castsi256_si128(r), _mm256_castsi256_si128(g), _mm256_castsi256_si128(b));
    const __m128i high = Exact4(_mm256_extracti128_si256(r, 1), _mm256_extracti128_si256(g, 1),
                                _mm256_extracti128_si256(b, 1));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

// The gray values of the eight pixels at src, in the low byte of eight 32-bit lanes (pixels 0 to
// 3 in the low 128 bits): the quotient by 100 of 30r + 59g + 11b, by multiply-adds, in every
// lane; *ties has four bits set for each pixel whose sum is a multiple of 100, where the
// double-precision formula must decide. Reads the 4 bytes after the eight pixels.
PPM_AVX2 __m256i Gray8(const Pixel *src, std::uint32_t *ties) {
    const __m256i rgb = Spread8(src);
    // (30r + 59g, 11b) in 16-bit halves, then their sum in each 32-bit lane.
    const __m256i weights =
        _mm256_set1_epi32(static_cast<int>(kGrayWeightR | kGrayWeightG << 8 | kGrayWeightB << 16));
    const __m256i sum =
        _mm256_madd_epi16(_mm256_maddubs_epi16(rgb, weights), _mm256_set1_epi32(0x00010001));
    // sum / 100 as (sum * 20972) >> 21, exact for every sum up to 25500, in a multiply-add of
    // the sum's low 16 bits (the high ones are 0).
    const __m256i q = _mm256_srli_epi32(_mm256_madd_epi16(sum, _mm256_set1_epi32(20972)), 21);
    const __m256i hundred = _mm256_madd_epi16(q, _mm256_set1_epi32(100));
    *ties = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi32(hundred, sum)));
    return q;
}

// The eight 32-bit lanes' low bytes, each three times, as the 24 bytes at dst; nothing past them
// is written (dst may be the source of pixels still to come).
PPM_AVX2 void Store8(__m256i lanes, Pixel *dst) {
    const __m256i triples = _mm256_shuffle_epi8(lanes, TripleMask());
    auto *out = reinterpret_cast<std::uint8_t *>(dst);
    const __m128i high = _mm256_extracti128_si256(triples, 1);
    // The first lane's 16 bytes: its last 4 are written over by the second lane's first.
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(triples));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 12), high);
    const int last = _mm_extract_epi32(high, 2);
    std::memcpy(out + 20, &last, sizeof last);
}

PPM_AVX2 __m256i Bytes16(const std::uint8_t *p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// |d| / 2 of sixteen signed differences, halved toward zero.
PPM_AVX2 __m256i HalfMagnitude(__m256i d) {
    return _mm256_srli_epi16(_mm256_abs_epi16(d), 1);
}

}  // namespace

// Baseline code: it runs on every processor, to ask.
bool HaveAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

// Eight pixels are all read before any is written, so dst may be src; the last pixels (those
// whose loads would pass the end) take the portable loop.
PPM_AVX2 void GrayPixelsAvx2(const Pixel *src, Pixel *dst, std::size_t n) {
    std::size_t i = 0;
    for (; i + 10 <= n; i += 8) {
        std::uint32_t ties = 0;
        const __m256i q = Gray8(src + i, &ties);
        Store8(ties == 0 ? q : Exact8(src + i), dst + i);
    }
    if (i < n) GrayPixelsPortable(src + i, dst + i, n - i);
}

// A level of 1 to 255 is compared in the vector; 0 and 256, all white and all black, go to the
// portable loop.
PPM_AVX2 void BinarizePixelsAvx2(const Pixel *src, Pixel *dst, std::size_t n, int level) {
    const __m256i below = _mm256_set1_epi32(level - 1);
    const __m256i at = _mm256_set1_epi32(level);
    std::size_t i = 0;
    for (; level >= 1 && level <= 255 && i + 10 <= n; i += 8) {
        std::uint32_t ties = 0;
        const __m256i q = Gray8(src + i, &ties);
        // The formula gives q or q - 1 where the sum is a multiple of 100: only a quotient equal
        // to the level can fall on either side of it.
        ties &= static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi32(q, at)));
        Store8(_mm256_cmpgt_epi32(ties == 0 ? q : Exact8(src + i), below), dst + i);
    }
    if (i < n) BinarizePixelsPortable(src + i, dst + i, n - i, level);
}

PPM_AVX2 void GrayRowAvx2(const Pixel *src, std::uint8_t *gray, std::size_t n) {
    // The low byte of each 32-bit lane, the eight of them in the low 8 bytes.
    const __m256i low =
        _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12,
                         -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    std::size_t i = 0;
    for (; i + 10 <= n; i += 8) {
        std::uint32_t ties = 0;
        const __m256i q = Gray8(src + i, &ties);
        const __m256i packed =
            _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(ties == 0 ? q : Exact8(src + i), low),
                                        _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(gray + i), _mm256_castsi256_si128(packed));
    }
    if (i < n) GrayRowPortable(src + i, gray + i, n - i);
}

PPM_AVX2 void EdgePixelsAvx2(const std::uint8_t *above, const std::uint8_t *here,
                             const std::uint8_t *below, Pixel *dst, std::size_t n) {
    std::size_t k = 0;
    for (; k + 16 <= n; k += 16) {
        const __m256i h = _mm256_sub_epi16(Bytes16(here + k + 2), Bytes16(above + k));
        const __m256i v = _mm256_sub_epi16(Bytes16(below + k + 1), Bytes16(above + k + 1));
        const __m256i m = _mm256_add_epi16(HalfMagnitude(h), HalfMagnitude(v));
        // Edge values 0 to 7 and 8 to 15 in 32-bit lanes, eight pixels each.
        Store8(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(m)), dst + k);
        Store8(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(m, 1)), dst + k + 8);
    }
    if (k < n) EdgePixelsPortable(above + k, here + k, below + k, dst + k, n - k);
}

#endif
