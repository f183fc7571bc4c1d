// raster: where pixel buffers come from. Large rasters ask the system for huge pages, which makes
// first touching them much cheaper. Used by the reader, the operations and the streaming runner;
// knows nothing of the file format or of what the pixels hold.
#ifndef PPMTOOL_RASTER_H
#define PPMTOOL_RASTER_H

#include <cstddef>
#include <memory>

#include "ppm_io.h"

// A raster of count pixels, left uninitialised for the caller to fill; null when out of memory.
// With fillsAll (the caller writes every pixel at once) the memory is also mapped up front.
std::unique_ptr<Pixel[]> NewPixels(std::size_t count, bool fillsAll = false);

#endif
