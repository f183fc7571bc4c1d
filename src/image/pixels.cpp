// pixels: the allocator of pixel buffers and its hints (see pixels.h).
#include "image/pixels.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace {

// Hints for the whole pages inside a fresh buffer of bytes bytes: without them every 4 KiB page
// costs a fault of its own when first written. Hints only: nothing fails, and small buffers are
// left alone.
void AdviseBuffer(void *data, std::size_t bytes, bool fillsAll, bool hugePages) {
    constexpr std::uintptr_t kPage = 4096;
    if (!data || bytes < 2 * kPage) return;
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
    if (fillsAll) madvise(pages, last - first, MADV_POPULATE_WRITE);
#else
    (void)fillsAll;
    (void)pages;
    (void)last;
#endif
}

}  // namespace

std::unique_ptr<Pixel[]> NewPixels(std::size_t count, bool fillsAll, bool hugePages) {
    std::unique_ptr<Pixel[]> data(new (std::nothrow) Pixel[count]);
    if (data) AdviseBuffer(data.get(), count * sizeof(Pixel), fillsAll, hugePages);
    return data;
}

void FreePixels::operator()(Pixel *p) const noexcept {
    std::free(p);
}

bool GrowPixels(GrowingPixels *buffer, std::size_t count) {
    void *grown = std::realloc(buffer->get(), count * sizeof(Pixel));
    if (!grown) return false;
    (void)buffer->release();
    buffer->reset(static_cast<Pixel *>(grown));
    return true;
}

void PrepareToFill(Pixel *p, std::size_t count, bool hugePages) {
    AdviseBuffer(p, count * sizeof(Pixel), true, hugePages);
}
