// strips: a regular input read in column strips (RowSource::strip), for an operation that makes
// its result from whole columns of a file the run can neither hold nor map, or should not.
//
// A strip takes from every row the bytes of its columns: one read a row, all of a strip's reads
// in flight at once. Past the page cache (O_DIRECT, with the kernel's asynchronous I/O, no
// thread), every read is aligned as the file system asks, and every aligned block is read once:
// the partial block at a strip's right edge stays in the row's slot for the next strip, and the
// block at a row's end, read with the next row's first strip, is kept for the row's last strip.
// Through the page cache, each read takes the exact bytes, and the system is told the file is
// read at random. Prints nothing: a failure is the input source's fault.
#ifndef PPMTOOL_STRIPS_H
#define PPMTOOL_STRIPS_H

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "base/fault.h"
#include "image/pixels.h"
#include "run/input.h"
#include "sys/sysio.h"

struct ColumnStrips {
    int fd = -1;              // what is read: the input's descriptor, or a second one of its file
    bool ownFd = false;       // that second one, opened here
    bool direct = false;      // past the page cache
    std::uint64_t align = 1;  // of every read: offset, length and buffer (1: the exact bytes)
    std::uint64_t slotBytes = 0;
    std::unique_ptr<unsigned char, void (*)(void *)> slots{nullptr, std::free};
    std::unique_ptr<unsigned char[]> tails;  // per row, the bytes of its partial last block
    std::unique_ptr<const Pixel *[]> rows;   // per row, its pixel at the strip's first column
    std::unique_ptr<std::uint64_t[]> have;   // per row, where the bytes it holds end in the file
    std::int32_t col = -1;                   // of the strip the rows point into
    std::unique_ptr<Transfer[]> reads;       // of a strip: one a row at most
    std::size_t count = 0;
    Transfers transfers;
    std::uint64_t delivered = 0;  // raster bytes of the strips read so far
};

// Reads in->source in strips at most width columns wide, aligned to align bytes past the page
// cache (1: the exact bytes through it): sets its strip and stripCols. Where reads past the page
// cache cannot be had, the same reads go through it. NoMemory where the slots cannot be had.
// The input and s must not move while the source is read.
Fault StartStrips(Input *in, std::uint64_t width, std::uint64_t align, ColumnStrips *s);

// Ends the reading in strips: gives the system's context back and closes what was opened.
void EndStrips(ColumnStrips *s);

#endif
