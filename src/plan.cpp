// plan: the rule of how a run holds what it cannot stream (see plan.h).
#include "plan.h"

// Rounds down: 7 bytes of memory give a budget of 3.
std::uint64_t HoldingBudget(std::uint64_t memory) {
    return memory / 2;
}

RunWays PlanRun(const RunFacts &f) {
    const std::uint64_t budget = HoldingBudget(f.memory);
    RunWays ways;
    if (f.holdsInput) {
        // An input the run overwrites is never mapped, since a mapping would show the later
        // writes; without scratch, even one over budget goes to memory.
        if (f.inputIsFile && !f.overwritesInput && f.inputBytes <= budget) {
            ways.input = InputWay::Map;
        } else if (f.inputBytes <= budget || !f.scratch) {
            ways.input = InputWay::Memory;
        } else {
            ways.input = InputWay::Scratch;
        }
    }
    if (f.resultWaits && (!f.holdsInput || f.resultAfterInput)) {
        // When the input is not a file, even a tiny result goes to scratch if there is one.
        if ((f.inputIsFile && f.resultBytes <= budget) || !f.scratch) {
            ways.result = ResultWay::Memory;
        } else {
            ways.result = ResultWay::Scratch;
        }
    }
    return ways;
}
