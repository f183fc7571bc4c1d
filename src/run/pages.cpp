// pages: a file written out of order in whole pages (see pages.h).
#include "run/pages.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

std::size_t Home(const Pages *p, std::uint64_t page) {
    return static_cast<std::size_t>((page * 0x9e3779b97f4a7c15u) >> 20) & (p->slots - 1);
}

PendingPage *Find(Pages *p, std::uint64_t page) {
    if (p->slots == 0) return nullptr;
    for (std::size_t i = Home(p, page);; i = (i + 1) & (p->slots - 1)) {
        if (p->table[i].page == page) return &p->table[i];
        if (p->table[i].page == 0) return nullptr;
    }
}

// Twice the slots (1024 at first), the held pages moved over; false where memory runs out.
bool Grow(Pages *p) {
    const std::size_t slots = std::max<std::size_t>(1024, 2 * p->slots);
    std::unique_ptr<PendingPage[]> table(new (std::nothrow) PendingPage[slots]);
    if (!table) return false;
    std::unique_ptr<PendingPage[]> old = std::move(p->table);
    const std::size_t count = p->slots;
    p->table = std::move(table);
    p->slots = slots;
    for (std::size_t k = 0; k < count; ++k) {
        if (old[k].page == 0) continue;
        std::size_t i = Home(p, old[k].page);
        while (p->table[i].page != 0) i = (i + 1) & (p->slots - 1);
        p->table[i] = std::move(old[k]);
    }
    return true;
}

PendingPage *Insert(Pages *p, std::uint64_t page) {
    if (2 * (p->held + 1) > p->slots && !Grow(p)) return nullptr;
    std::size_t i = Home(p, page);
    while (p->table[i].page != 0) i = (i + 1) & (p->slots - 1);
    PendingPage &e = p->table[i];
    e.bytes.reset(new (std::nothrow) unsigned char[kPageBytes]);
    if (!e.bytes) return nullptr;
    e.page = page;
    e.filled = 0;
    e.lo = kPageBytes;
    e.hi = 0;
    ++p->held;
    return &e;
}

// Frees slot e, moving back the pages after it that would no longer be found.
void Remove(Pages *p, PendingPage *e) {
    auto i = static_cast<std::size_t>(e - p->table.get());
    p->table[i].page = 0;
    p->table[i].bytes.reset();
    --p->held;
    for (std::size_t j = (i + 1) & (p->slots - 1); p->table[j].page != 0;
         j = (j + 1) & (p->slots - 1)) {
        const std::size_t home = Home(p, p->table[j].page);
        // Entry j may move to the hole at i where its home is not between i and j (cyclically).
        const bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
        if (stays) continue;
        p->table[i] = std::move(p->table[j]);
        p->table[j].page = 0;
        i = j;
    }
}

// n bytes at at, all within one page and not all of it.
bool Part(Pages *p, std::uint64_t at, const unsigned char *from, std::size_t n) {
    const std::uint64_t page = at / kPageBytes;
    PendingPage *e = page == 0 ? nullptr : Find(p, page);
    if (!e && page != 0) e = Insert(p, page);
    if (!e) {
        // The first page (the header's, written already), or no memory to hold it: at once.
        return p->write(p->state, at, from, n);
    }
    const auto in = static_cast<std::size_t>(at % kPageBytes);
    std::memcpy(e->bytes.get() + in, from, n);
    e->filled += n;
    e->lo = std::min(e->lo, in);
    e->hi = std::max(e->hi, in + n);
    if (e->filled < kPageBytes) return true;
    const bool wrote = p->write(p->state, page * kPageBytes, e->bytes.get(), kPageBytes);
    Remove(p, e);
    return wrote;
}

}  // namespace

bool WritePages(Pages *p, std::uint64_t at, const void *from, std::size_t n) {
    const auto *bytes = static_cast<const unsigned char *>(from);
    if (at % kPageBytes != 0 && n > 0) {
        const std::size_t m =
            std::min<std::size_t>(n, kPageBytes - static_cast<std::size_t>(at % kPageBytes));
        if (!Part(p, at, bytes, m)) return false;
        at += m;
        bytes += m;
        n -= m;
    }
    const std::size_t whole = n / kPageBytes * kPageBytes;
    if (whole > 0) {
        if (!p->write(p->state, at, bytes, whole)) return false;
        at += whole;
        bytes += whole;
        n -= whole;
    }
    return n == 0 || Part(p, at, bytes, n);
}

bool FlushPages(Pages *p) {
    bool wrote = true;
    // What a page holds that never became whole (the end of the file, in a page of its own) goes
    // out as it is.
    for (std::size_t i = 0; i < p->slots; ++i) {
        PendingPage &e = p->table[i];
        if (e.page == 0) continue;
        if (wrote) {
            wrote =
                p->write(p->state, e.page * kPageBytes + e.lo, e.bytes.get() + e.lo, e.hi - e.lo);
        }
        e.page = 0;
        e.bytes.reset();
    }
    p->held = 0;
    return wrote;
}
