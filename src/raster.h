// raster: the system's hints for large pixel buffers, which make first touching them much
// cheaper. Knows nothing of pixels or of the file format: it sees bytes.
#ifndef PPMTOOL_RASTER_H
#define PPMTOOL_RASTER_H

#include <cstddef>

// Hints for a freshly allocated buffer of bytes bytes at data: with hugePages, huge pages for a
// large one, and, with fillsAll (the caller writes all of it at once), its pages mapped up front.
// Hints only: nothing fails, and small buffers are left alone.
//
// Huge pages make a buffer that is passed over many times cheaper, but where free memory is
// fragmented (a large program has just ended) the system compacts memory to make them first:
// a 276 MiB buffer then costs about half a second, more than a single pass over it saves.
void AdviseBuffer(void *data, std::size_t bytes, bool fillsAll, bool hugePages);

#endif
