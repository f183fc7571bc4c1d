// raster: hints for large buffers (see raster.h).
#include "raster.h"

#include <sys/mman.h>

#include <cstdint>

void AdviseBuffer(void *data, std::size_t bytes, bool fillsAll, bool hugePages) {
    constexpr std::uintptr_t kPage = 4096;
    if (!data || bytes < 2 * kPage) return;
    // Only the whole pages inside the buffer: without the hints every 4 KiB page of a fresh
    // buffer costs a fault of its own when first written.
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kPage - 1);
    void *pages = reinterpret_cast<void *>(first);
#ifdef MADV_HUGEPAGE
    if (hugePages && bytes >= (std::size_t{8} << 20)) madvise(pages, last - first, MADV_HUGEPAGE);
#else
    (void)hugePages;
#endif
#ifdef MADV_POPULATE_WRITE
    // A buffer that is written in full right away is mapped in one call.
    if (fillsAll) madvise(pages, last - first, MADV_POPULATE_WRITE);
#else
    (void)fillsAll;
    (void)pages;
    (void)last;
#endif
}
