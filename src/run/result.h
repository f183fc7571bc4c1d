// result: the result of a run as a sink over its output (output.h): a P6 file written a band at
// a time as the rows come, or made in memory or in a scratch file and written only once the
// input is known whole. Prints nothing: FinishResult returns the fault that comes first, and the
// output keeps what follows from it (a file partly overwritten, a temporary name left).
#ifndef PPMTOOL_RESULT_H
#define PPMTOOL_RESULT_H

#include <cstdint>
#include <memory>

#include "base/fault.h"
#include "image/pixels.h"
#include "image/ppm_io.h"
#include "image/rows.h"
#include "run/output.h"
#include "run/pages.h"
#include "run/plan.h"
#include "run/scratch.h"

struct Result {
    Output *out = nullptr;
    // Written as it is made (Stream); or made in memory, or in a scratch file, and written only
    // once the input is known whole.
    ResultWay way = ResultWay::Stream;
    bool grows = false;              // Memory: grown as the rows come, not had at once
    GrowingPixels held;              // Memory: the raster made so far
    std::size_t heldCapacity = 0;    // ... and the pixels it has room for
    ScratchFile *scratch = nullptr;  // Scratch: the raster is made there, then copied
    std::unique_ptr<Pixel[]> band;   // ... through this band
    std::int32_t rows = 0;           // of the result
    std::int32_t cols = 0;
    std::uint64_t made = 0;  // its pixels made so far (Memory, Scratch, placed)
    // Stream to a file made new or replaced: the driver may place pixels out of order
    // (RowSink::place), after the header's bytes.
    bool placed = false;
    std::uint64_t headerBytes = 0;
    Pages pages;  // ... written in whole pages
    PPMWriter writer;
    RowSink sink;
    bool brokenPipe = false;  // a reader went away, and SIGPIPE ends the run
};

// A sink writing to out, opened by OpenOutput: header, then bands as they come; an output that
// is a FIFO without a reader yet is opened, waiting for one, only when the first rows go out, so
// that a run whose input ends before that fails as if it had read it first. A result that waits
// for the input (way Memory or Scratch: an output updated in place, or that is the input) is
// made in memory (grown as the rows come, with grows: the input comes forward and may end
// early), or in the scratch file, and written only by FinishResult. On a pipe or socket the last
// write holds the end of the raster and the trailing newline together (at most PIPE_BUF bytes),
// so that a reader never sees the last pixel without the newline already there.
void StartResult(Output *out, ResultWay way, bool grows, ScratchFile *scratch, Result *res);

// Whether a write met a reader that went away (EPIPE on a pipe or socket) while SIGPIPE ends
// the run (see BrokenPipeEnds): the run then ends by SIGPIPE, quietly, as a filter does, and
// the output is given up.
bool ResultMetBrokenPipe(Result *res);

// Ends the result of a run whose input is whole: writes what is pending and the trailer, or the
// whole result from memory or from the scratch file, and puts the output in place. Returns the
// failure that comes first: the writer's (its own line first where the raster fell short), the
// output's, or the scratch file's; none, with brokenPipe set, where the run is to end quietly.
Fault FinishResult(Result *res);

// Gives the result up, the input having failed: what was made goes to standard output, a pipe
// or a device without a trailer, and files are left as they were.
void AbandonResult(Result *res);

#endif
