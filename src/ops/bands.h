// bands: the loops the drivers share: runs of positions a band at a time, the whole rows of
// what a source gave before it ended, and the small buffers a driver allocates for itself. No
// pixel is computed here.
#ifndef PPMTOOL_BANDS_H
#define PPMTOOL_BANDS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

// Inlined wherever it is used, so that each loop is compiled with its own put.
#if defined(__GNUC__)
#define PPM_INLINE __attribute__((always_inline)) inline
#define PPM_COLD __attribute__((noinline, cold)) inline
#else
#define PPM_INLINE inline
#define PPM_COLD inline
#endif

// The runs of pixels from one to another position, at most band at a time: calls put(at, n)
// for each, in order, and stops at the first that fails.
template <typename Put>
PPM_INLINE bool Bands(std::uint64_t from, std::uint64_t to, std::size_t band, Put put) {
    for (std::uint64_t at = from; at < to;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(band, to - at));
        if (!put(at, n)) return false;
        at += n;
    }
    return true;
}

// Of the got pixels from position at on that a source gave before it ended, those up to the
// last boundary of rows of cols pixels: a row is made only from a whole row.
PPM_COLD std::size_t UpToWholeRows(std::uint64_t at, std::size_t got, std::uint64_t cols) {
    const std::uint64_t end = (at + got) / cols * cols;
    return end > at ? static_cast<std::size_t>(end - at) : 0;
}

// n (at least one) values of T, left uninitialised; null when out of memory.
template <typename T>
std::unique_ptr<T[]> Buffer(std::size_t n) {
    return std::unique_ptr<T[]>(new (std::nothrow) T[std::max<std::size_t>(n, 1)]);
}

#endif
