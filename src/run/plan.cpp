// plan: the rule of how a run holds what it cannot stream (see plan.h).
#include "run/plan.h"

#include <algorithm>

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

RunWays PlanRun(const RunFacts &f) {
    const std::uint64_t budget = HoldingBudget(f.memory);
    const std::uint64_t inMemory = std::min(budget, kMemoryHoldBytes);
    RunWays ways;
    if (f.holdsInput) {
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
