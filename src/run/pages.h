// pages: bytes of a file written out of order in whole pages of the page cache. A run of bytes
// that begins or ends inside a page leaves that part of it waiting here until the rest of the
// page comes, and the page then goes out whole: a page the system has written back and dropped
// meanwhile is never read back to be filled in (which would cost a read of the disk for every
// such page). Knows no pixels; writes through a function it is given.
#ifndef PPMTOOL_PAGES_H
#define PPMTOOL_PAGES_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/fault.h"

constexpr std::size_t kPageBytes = 4096;

struct PendingPage {
    std::uint64_t page = 0;  // its index; 0: the slot is free (page 0 is never held)
    std::size_t filled = 0;  // bytes of it that came
    std::size_t lo = 0;      // the first and past the last of them
    std::size_t hi = 0;
    std::unique_ptr<unsigned char[]> bytes;
};

struct Pages {
    // Writes n bytes at offset at where the file goes: true, or false with its fault kept by
    // the writer's owner.
    bool (*write)(void *state, std::uint64_t at, const void *from, std::size_t n) = nullptr;
    void *state = nullptr;
    std::unique_ptr<PendingPage[]> table;  // open addressing, a power of two slots
    std::size_t slots = 0;
    std::size_t held = 0;
};

// Writes n bytes at offset at: the whole pages among them at once, the parts of pages at either
// end held until their pages are whole (those of the first page go out at once). False where a
// write failed.
bool WritePages(Pages *p, std::uint64_t at, const void *from, std::size_t n);

// Writes what is held (the parts of pages that never became whole, as at the end of the file),
// and frees it. False where a write failed.
bool FlushPages(Pages *p);

#endif
