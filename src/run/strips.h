// strips: a regular input read in blocks of column strips (RowSource::strip), for an operation
// that makes its result from whole columns of a file the run can neither hold nor map, or
// should not.
//
// A block takes from each of its rows the bytes of its strip's columns: one read a row, all of a
// block's reads in flight at once, and the next block's read while the driver works on one.
// Past the page cache (O_DIRECT, with the kernel's asynchronous I/O, no thread), every read is
// aligned as the file system asks, and every aligned block of the file is read once: the partial
// block at a strip's right edge is kept for the row's next strip, and the block at a row's end,
// read with the next row's first strip, is kept for the row's last. Through the page cache, each
// read takes the exact bytes, and the system is told the file is read at random. Prints
// nothing: a failure is the input source's fault.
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
    std::int32_t strips = 0;  // of the raster, and blocks of each
    std::int32_t blocks = 0;
    std::uint64_t slotBytes = 0;  // of a row of a block
    // The two blocks' slots and row pointers: block b is read into buffer b % 2.
    std::unique_ptr<unsigned char, void (*)(void *)> slots[2] = {{nullptr, std::free},
                                                                 {nullptr, std::free}};
    std::unique_ptr<const Pixel *[]> rows[2];
    // Per row of the raster: where the bytes it has read end in the file; the bytes of its
    // partial block past its last strip's edge (kept), and of its partial last block (tails).
    std::unique_ptr<std::uint64_t[]> have;
    std::unique_ptr<unsigned char[]> kept;
    std::unique_ptr<unsigned char[]> tails;
    std::unique_ptr<Transfer[]> reads;  // of the block in flight: one a row at most
    std::size_t count = 0;
    Transfers transfers;
    std::int32_t asked = 0;       // blocks handed out
    std::uint64_t delivered = 0;  // raster bytes of the blocks handed out
    std::uint64_t asks = 0;       // bytes asked of the file so far
};

// Reads in->source in blocks of strips at most width columns wide and blockRows rows tall, each
// read aligned to align bytes (1: the exact bytes), past the page cache with direct: sets its
// strip, tend, stripCols and stripRows. Where reads past the page cache cannot be had, the same
// reads go through it. NoMemory where the blocks cannot be had. The input and s must not move
// while the source is read.
Fault StartStrips(Input *in, std::uint64_t width, std::uint64_t blockRows, std::uint64_t align,
                  bool direct, ColumnStrips *s);

// Ends the reading in strips: waits for what is in flight, gives the system's context back and
// closes what was opened.
void EndStrips(ColumnStrips *s);

#endif
