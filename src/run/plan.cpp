// plan: the rule of how a run holds what it cannot stream (see plan.h).
#include "run/plan.h"

#include <algorithm>
#include <climits>

#include "image/rows.h"

// The budget's share of the memory, in percent: a build for measuring the crossover between
// holding and a scratch file sets another (0 always takes the scratch file where there is one).
#ifndef PPMTOOL_HOLDING_PERCENT
#define PPMTOOL_HOLDING_PERCENT 50
#endif

std::uint64_t HoldingBudget(std::uint64_t memory) {
    return memory / 100 * PPMTOOL_HOLDING_PERCENT + memory % 100 * PPMTOOL_HOLDING_PERCENT / 100;
}

std::uint64_t ScratchBandBytes(std::uint64_t memory) {
    constexpr std::uint64_t kLeast = std::uint64_t{128} << 10;
    return std::max(kLeast, std::min(kScratchBandBytes, HoldingBudget(memory) / 8));
}

bool HoldsWithin(std::uint64_t bytes, std::uint64_t memory) {
    const std::uint64_t beside = kRunOwnBytes + memory / 128;
    return memory >= beside && bytes <= memory - beside;
}

std::uint64_t StripSlotBytes(std::uint64_t width, std::uint64_t align) {
    // The bytes of the strip, an aligned block's room before and after them, and the byte a
    // four-byte move reads past the last pixel; whole cache lines, whole aligned blocks.
    const std::uint64_t unit = std::max<std::uint64_t>(align, 64);
    const std::uint64_t bytes = 3 * width + 2 * align + 4;
    return (bytes + unit - 1) / unit * unit;
}

std::uint64_t StripBytes(std::uint64_t rows, std::uint64_t width, std::uint64_t blockRows,
                         std::uint64_t align) {
    constexpr std::uint64_t kBlockRowOwn = 48;  // pointer, read record
    constexpr std::uint64_t kRowOwn = 8;        // offset
    const std::uint64_t kept = align > 1 ? 2 * align : 0;
    return 2 * blockRows * (StripSlotBytes(width, align) + kBlockRowOwn) + rows * (kept + kRowOwn);
}

namespace {

// What a run reading in blocks of blockRows rows holds beside them: the result's band (a tile's
// rows of the result's pieces), and the pages of the result held until they are whole, two for
// each result row of a strip at most (a 4 KiB page and its record).
std::uint64_t StripBeside(std::uint64_t width, std::uint64_t blockRows) {
    return 32 * 3 * blockRows + 2 * width * (4096 + 64);
}

std::uint64_t StripUse(const RunFacts &f, std::uint64_t width, std::uint64_t blockRows,
                       std::uint64_t align) {
    return StripBytes(f.rows, width, blockRows, align) + StripBeside(width, blockRows);
}

// The largest value in lo .. hi for which fits holds (fits holds for all below it), or 0.
template <typename Fits>
std::uint64_t Largest(std::uint64_t lo, std::uint64_t hi, Fits fits) {
    if (hi < lo || !fits(lo)) return 0;
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo + 1) / 2;
        if (fits(mid)) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    return lo;
}

// Whether strips of at most width columns can be read so that every aligned block is read once:
// at least two strips, the first ending at least an aligned block before its row does (the block
// at a row's end is read with the next row's first strip).
bool StripsFit(std::uint64_t cols, std::uint64_t width, std::uint64_t align) {
    if (width < kStripLeastCols || width >= cols) return false;
    const auto c = static_cast<std::int32_t>(cols);
    const auto w = static_cast<std::int32_t>(std::min<std::uint64_t>(width, INT32_MAX));
    const auto first = static_cast<std::uint64_t>(StripAt(c, w, 1));
    return 3 * (cols - first) >= align;
}

// The strips and blocks for reads aligned to align within room bytes: *width and *blockRows,
// or false where none fit the rule.
bool StripShape(const RunFacts &f, std::uint64_t room, std::uint64_t align, std::uint64_t *width,
                std::uint64_t *blockRows) {
    // At least two strips, as wide as each other.
    std::uint64_t w = std::min(kStripWidestCols, (f.cols + 1) / 2);
    auto tall = [&](std::uint64_t h) { return StripUse(f, w, h, align) <= room; };
    std::uint64_t h = Largest(1, f.rows, tall);
    const std::uint64_t least = std::min(f.rows, kStripLeastRows);
    if (h < least) {
        h = least;
        w = Largest(1, w, [&](std::uint64_t n) { return StripUse(f, n, h, align) <= room; });
    }
    if (w == 0 || !StripsFit(f.cols, w, align)) return false;
    *width = w;
    *blockRows = h;
    return true;
}

// The strips of the rule, where they apply (ways.input Strips).
void PlanStrips(const RunFacts &f, std::uint64_t budget, RunWays *ways) {
    const std::uint64_t room = std::min(budget, kMemoryHoldBytes);
    std::uint64_t width = 0, blockRows = 0, align = 1;
    if (f.directAlign > 1 && f.rows * 2 * f.directAlign <= room / 4 &&
        StripShape(f, room, f.directAlign, &width, &blockRows)) {
        align = f.directAlign;
    } else if (!f.inputInMemory || !StripShape(f, room, 1, &width, &blockRows)) {
        return;
    }
    ways->input = InputWay::Strips;
    ways->stripCols = width;
    ways->stripRows = blockRows;
    ways->stripAlign = align;
}

}  // namespace

RunWays PlanRun(const RunFacts &f) {
    const std::uint64_t budget = HoldingBudget(f.memory);
    const std::uint64_t inMemory = std::min(budget, kMemoryHoldBytes);
    RunWays ways;
    if (f.holdsInput && f.byStrips && f.inputIsFile && !f.overwritesInput &&
        f.inputBytes > budget) {
        PlanStrips(f, budget, &ways);
    }
    if (ways.input == InputWay::Strips) {
        // Read in strips: nothing more is held.
    } else if (f.holdsInput) {
        if (f.inputIsFile && !f.overwritesInput && f.inputBytes <= budget) {
            ways.input = InputWay::Map;
        } else if (f.inputBytes <= inMemory) {
            ways.input = InputWay::Memory;
        } else if (f.scratch) {
            ways.input = InputWay::Scratch;
        } else {
            ways.input = InputWay::Memory;
            ways.refused = !HoldsWithin(f.inputBytes, f.memory);
        }
    }
    if (f.resultWaits && (!f.holdsInput || f.resultAfterInput)) {
        if (f.inputIsFile && f.resultBytes <= inMemory) {
            ways.result = ResultWay::Memory;
        } else if (f.scratch) {
            ways.result = ResultWay::Scratch;
        } else {
            ways.result = ResultWay::Memory;
            ways.refused = ways.refused || !HoldsWithin(f.resultBytes, f.memory);
        }
    }
    if (ways.input == InputWay::Scratch || ways.result == ResultWay::Scratch) {
        ways.bandBytes = ScratchBandBytes(f.memory);
    }
    return ways;
}

bool PlanHolds(const RunFacts &f) {
    return f.holdsInput || f.resultWaits;
}

bool PlanNeedsMemory(const RunFacts &f) {
    if (!PlanHolds(f)) return false;
    const std::uint64_t held =
        std::max(f.holdsInput ? f.inputBytes : 0, f.resultWaits ? f.resultBytes : 0);
    // A result that waits for a pipe goes to a scratch file whatever its size, where there is one.
    const bool scratch = f.resultWaits && !f.inputIsFile && f.scratch;
    return held > kSmallHoldBytes || scratch;
}
