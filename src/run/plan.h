// plan: how a run holds what it cannot stream, decided by one rule from a few facts: the sizes
// of the input's raster and of the result, whether the input is a file (read at random) or
// comes forward (a pipe), what the operation and the output ask for, whether a scratch file can
// stand in for memory, and how much memory the process may use. A pure function: no file, no
// system call.
#ifndef PPMTOOL_PLAN_H
#define PPMTOOL_PLAN_H

#include <cstdint>

// Where an input that an operation holds whole is kept.
enum class InputWay {
    Stream,   // not held: the operation reads it as it goes
    Map,      // a file mapped read-only
    Memory,   // read into memory, growing as the bytes arrive
    Scratch,  // through a scratch file (transpose in tiles; seam from a copy read at random)
    Strips,   // a file read in column strips, each at once (transpose)
};

// Where a result that may be written only once the input is known whole is kept.
enum class ResultWay {
    Stream,   // written as it is made
    Memory,   // made in memory
    Scratch,  // written to a scratch file, then copied to the output
};

struct RunFacts {
    std::uint64_t inputBytes = 0;   // of the input's raster
    std::uint64_t resultBytes = 0;  // of the result's file
    bool inputIsFile = false;       // a regular file, read at random; else read forward
    bool holdsInput = false;        // the operation reads all of its input before it makes a row
    bool overwritesInput = false;   // the output is written over the input file: never mapped
    bool resultWaits = false;       // the output is written only once the input is known whole
    bool resultAfterInput = false;  // ... and only once the input is finished (one offset)
    bool scratch = false;           // a scratch directory that saves memory is there
    std::uint64_t memory = 0;       // the memory the process may use
    // The operation can make its result from column strips of its input, and the result goes
    // to a file made new or replaced (nothing of it is in place before the run ends well).
    bool byStrips = false;
    std::uint64_t rows = 0;  // of the input
    std::uint64_t cols = 0;
    // The alignment of reads of the input past the page cache (statx), 0 where it cannot be
    // read so; whether it is on a file system held in memory (tmpfs, ramfs).
    std::uint64_t directAlign = 0;
    bool inputInMemory = false;
};

struct RunWays {
    InputWay input = InputWay::Stream;
    ResultWay result = ResultWay::Stream;
    std::uint64_t bandBytes = 0;  // for the work through a scratch file: see ScratchBandBytes
    // Strips: the most columns of a strip and rows of a block, and the alignment of its reads
    // (past the page cache; 1: the exact bytes through the page cache).
    std::uint64_t stripCols = 0;
    std::uint64_t stripRows = 0;
    std::uint64_t stripAlign = 0;
    // What the run must hold fits neither the memory it may use nor a scratch file (there is no
    // scratch directory): it cannot be done, and ends before the raster is read.
    bool refused = false;
};

// The most of the memory the process may use that a run gives to holding an input or a result:
// half, the rest left to the page cache of its output, its own bands and other programs.
std::uint64_t HoldingBudget(std::uint64_t memory);

// The bytes a band of the work through a scratch file may take, two held at a time: an eighth of
// the holding budget, at most kScratchBandBytes (with 46340x46340 pixels, pieces of about 600 KB
// come of it), at least one chunk.
constexpr std::uint64_t kScratchBandBytes = std::uint64_t{64} << 20;
std::uint64_t ScratchBandBytes(std::uint64_t memory);

// The most a run holds in memory of its own (an input read into memory, a result made there),
// however much it may use: beyond it a scratch file is faster, since fresh memory costs more
// than the disk's bytes (the crossover of docs/performance.md). A mapped file is no memory of
// the run's own and has no such bound.
constexpr std::uint64_t kMemoryHoldBytes = std::uint64_t{512} << 20;

// What a run takes beside what it holds: the program itself, its stack and heap, its bands
// and buffers (the whole of a small run's address space is about 1.5 MiB: docs/performance.md).
constexpr std::uint64_t kRunOwnBytes = std::uint64_t{2} << 20;

// Whether bytes can be held in memory at all by a run that may use memory: what the run takes
// beside them (kRunOwnBytes, and a 128th of the memory for the system's own share of it, page
// tables among them) still fits.
bool HoldsWithin(std::uint64_t bytes, std::uint64_t memory);

// What reading an input of rows rows in blocks of strips (width columns, blockRows rows) holds,
// each read aligned to align bytes (1: the exact bytes): two blocks (one worked on, the next
// read meanwhile) of a slot per row for the strip's bytes with room for an aligned block at
// either end (StripSlotBytes), the row's pointer and read; per row of the input, the partial
// blocks kept for its next strip and its end where align is above 1, and its offset.
std::uint64_t StripSlotBytes(std::uint64_t width, std::uint64_t align);
std::uint64_t StripBytes(std::uint64_t rows, std::uint64_t width, std::uint64_t blockRows,
                         std::uint64_t align);

// Strips as wide as this at most: wider reads cost the disk less, and more columns make longer
// runs of result rows to write (docs/performance.md).
#ifndef PPMTOOL_STRIP_WIDEST_COLS
#define PPMTOOL_STRIP_WIDEST_COLS 8192
#endif
constexpr std::uint64_t kStripWidestCols = PPMTOOL_STRIP_WIDEST_COLS;

// Blocks of fewer rows than this (of an input that has them) would write the result in pieces
// too short: the strips are made narrower instead.
#ifndef PPMTOOL_STRIP_LEAST_ROWS
#define PPMTOOL_STRIP_LEAST_ROWS 2048
#endif
constexpr std::uint64_t kStripLeastRows = PPMTOOL_STRIP_LEAST_ROWS;

// Strips narrower than this many columns are slower than the scratch file's two passes: each
// read of a row takes too few bytes (docs/performance.md).
#ifndef PPMTOOL_STRIP_LEAST_COLS
#define PPMTOOL_STRIP_LEAST_COLS 512
#endif
constexpr std::uint64_t kStripLeastCols = PPMTOOL_STRIP_LEAST_COLS;

// The rule:
// - An input the operation holds is mapped where it is a file that is not written over and fits
//   the holding budget; read into memory where it fits the budget and kMemoryHoldBytes; else it
//   goes through a scratch file, where there is one; else it is read into memory where it
//   holds within the memory (HoldsWithin); else the run is refused.
// - But an input of an operation that can work from column strips (byStrips: its output is a
//   file made new or replaced) is read in blocks of strips where it is a file that is not
//   written over and cannot be mapped within the budget, and where it can be read past the page
//   cache (the partial blocks kept at the strips' edges taking at most a quarter of the memory
//   for strips), or is held in memory already: strips at most kStripWidestCols wide (and at
//   least two), blocks as tall as StripBytes allows within the budget, at most kMemoryHoldBytes;
//   where that leaves blocks shorter than kStripLeastRows, narrower strips; at least
//   kStripLeastCols wide. Else the rule above holds: through the page cache a disk's file is
//   read at random one small read at a time, slower than the scratch file's passes.
// - A result that waits for the input streams all the same where the operation holds its input
//   (all of it is read, and a file checked, before a result row is made), unless it must also
//   wait for the input's end; else it is made in memory where the input is a file (its bytes
//   are there: memory follows them) and the result fits the budget and kMemoryHoldBytes, else
//   in a scratch file where there is one, else in memory where it holds within the memory,
//   else the run is refused.
RunWays PlanRun(const RunFacts &f);

// Whether the run holds anything: its input whole, or its result until the input is known whole.
bool PlanHolds(const RunFacts &f);

// A run that holds at most this much needs no figure of the memory of its control group or of
// the system: no process of this program runs in less than twice as much of either (its own
// pages alone take more), so the rule decides alike for all it may be given. The process's own
// limits (RLIMIT_DATA can be smaller) cost nothing to ask and are asked all the same.
constexpr std::uint64_t kSmallHoldBytes = std::uint64_t{256} << 10;

// Whether the rule needs f.memory in full: false where nothing is held, and where what is held is
// at most kSmallHoldBytes and goes to no scratch file (whose bands follow the memory). Asking
// means reading the system's files, which costs as much as a run on a small image.
bool PlanNeedsMemory(const RunFacts &f);

#endif
