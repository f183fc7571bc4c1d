// reserve: room for the result in a file that is overwritten in place, so that the overwrite
// cannot run out of space half-way.
#ifndef PPMTOOL_RESERVE_H
#define PPMTOOL_RESERVE_H

#include <sys/types.h>

#include <cstdint>

#include "base/fault.h"

// Reserves size bytes in the file open as fd (write-only), whose size is oldSize: the blocks
// beyond the old size are allocated, the size kept (fallocate); where the system cannot, the
// file is grown to size with zeros (the old blocks of a sparse or copy-on-write file are then
// not reserved). Returns the failure, with the file at its old size and bytes. A size beyond
// the file-size limit is EFBIG.
Fault Reserve(int fd, off_t oldSize, std::uint64_t size);

#endif
