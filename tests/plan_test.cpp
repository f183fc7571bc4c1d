// Unit tests of how a run holds what it cannot stream: the rule (a table of facts and the ways it
// gives), the readers of memory limits on sample trees of cgroup v1 and v2 files, and where the
// scratch file goes.
#include "run/plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "run/scratch.h"
#include "sys/resources.h"
#include "sys/sysio.h"

namespace {

// The type has to be 64 bits wide: 24000 * kMiB is about 2.5e10, more than 32 bits can hold.
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// One row of the table below: facts go into PlanRun, input and result are the ways it must give
// back, and what names the row when a check fails.
struct Rule {
    const char *what;
    RunFacts facts;
    InputWay input;
    ResultWay result;
};

// Sizes and memory come in MiB. The result is made 20 bytes larger than the input, so the two
// never have the same size. The flags are positional, in the order the table's comment gives.
RunFacts Facts(std::uint64_t inputMiB, bool file, bool holds, bool overwrites, bool waits,
               bool afterInput, bool scratch, std::uint64_t memoryMiB) {
    RunFacts f;
    f.inputBytes = inputMiB * kMiB;
    f.resultBytes = inputMiB * kMiB + 20;
    f.inputIsFile = file;
    f.holdsInput = holds;
    f.overwritesInput = overwrites;
    f.resultWaits = waits;
    f.resultAfterInput = afterInput;
    f.scratch = scratch;
    f.memory = memoryMiB * kMiB;
    return f;
}

// With 256 MiB the budget is 128 MiB, so 100 MiB fits and 129 does not. With 24000 MiB half the
// memory is 12000 MiB, which lets a file of 6400 MiB be mapped, but bytes held in memory have a
// lower bound of their own: a pipe of 512 MiB is held and one of 513 goes to scratch.
TEST(Plan, TheRuleTakesTheWayThatFitsTheMemoryTheRunMayUse) {
    // Facts: input MiB, file, holds its input, overwrites it, result waits, after the input's
    // end, a scratch directory, memory MiB. The budget is half the memory.
    const Rule rules[] = {
        {"streams", Facts(288, true, false, false, false, false, true, 256), InputWay::Stream,
         ResultWay::Stream},
        {"a file that fits is mapped", Facts(100, true, true, false, false, false, true, 256),
         InputWay::Map, ResultWay::Stream},
        {"a file just over the budget goes through scratch",
         Facts(129, true, true, false, false, false, true, 256), InputWay::Scratch,
         ResultWay::Stream},
        {"a pipe that fits is read into memory",
         Facts(100, false, true, false, false, false, true, 256), InputWay::Memory,
         ResultWay::Stream},
        {"a large pipe goes through scratch",
         Facts(288, false, true, false, false, false, true, 256), InputWay::Scratch,
         ResultWay::Stream},
        {"without scratch, into memory as far as it goes",
         Facts(288, false, true, false, false, false, false, 256), InputWay::Memory,
         ResultWay::Stream},
        {"a file written over is never mapped",
         Facts(100, true, true, true, true, false, true, 256), InputWay::Memory, ResultWay::Stream},
        {"in place from a file that fits: in memory",
         Facts(100, true, false, true, true, false, true, 256), InputWay::Stream,
         ResultWay::Memory},
        {"in place from a large file: scratch",
         Facts(288, true, false, true, true, false, true, 256), InputWay::Stream,
         ResultWay::Scratch},
        {"in place from a pipe: scratch, whatever its size",
         Facts(1, false, false, false, true, false, true, 256), InputWay::Stream,
         ResultWay::Scratch},
        {"in place from a pipe without scratch: memory",
         Facts(1, false, false, false, true, false, false, 256), InputWay::Stream,
         ResultWay::Memory},
        {"one open file for both: the result waits even behind a held input",
         Facts(100, true, true, true, true, true, true, 256), InputWay::Memory, ResultWay::Memory},
        {"no limit: the whole machine", Facts(6400, true, true, false, false, false, true, 24000),
         InputWay::Map, ResultWay::Stream},
        {"no limit: a pipe within the bound of memory held is held",
         Facts(512, false, true, false, false, false, true, 24000), InputWay::Memory,
         ResultWay::Stream},
        {"no limit: a pipe beyond it goes through scratch",
         Facts(513, false, true, false, false, false, true, 24000), InputWay::Scratch,
         ResultWay::Stream},
        {"no limit: in place from a file beyond it: scratch",
         Facts(600, true, false, true, true, false, true, 24000), InputWay::Stream,
         ResultWay::Scratch},
        {"no limit and no scratch: into memory all the same",
         Facts(6400, false, true, false, false, false, false, 24000), InputWay::Memory,
         ResultWay::Stream},
    };
    for (const Rule &r : rules) {
        // The checks are not fatal, so a wrong row does not hide the rows after it.
        const RunWays ways = PlanRun(r.facts);
        EXPECT_EQ(ways.input, r.input) << r.what;
        EXPECT_EQ(ways.result, r.result) << r.what;
    }
    // This is the bound that the 100 and 129 MiB rows lie on either side of.
    EXPECT_EQ(HoldingBudget(256 * kMiB), 128 * kMiB);
    // A band of the work through a scratch file: an eighth of the budget, from a chunk to 64 MiB.
    EXPECT_EQ(ScratchBandBytes(256 * kMiB), 16 * kMiB);
    // Half of 64 MiB is 32, and an eighth of that is 4.
    EXPECT_EQ(ScratchBandBytes(64 * kMiB), 4 * kMiB);
    // An eighth of half this memory would be 1500 MiB; the band stays at 64.
    EXPECT_EQ(ScratchBandBytes(24000 * kMiB), 64 * kMiB);
    // Half of 1 MiB is 512 KiB and an eighth of that 64 KiB, so the lower bound of 128 KiB
    // decides.
    EXPECT_EQ(ScratchBandBytes(kMiB), std::uint64_t{128} << 10);
}

// PlanNeedsMemory may only say no where PlanRun gives the same ways and the same band whatever the
// memory is. A change to a threshold in one of them has to keep this agreement with the other.
TEST(Plan, ASmallHoldIsPlannedAlikeForEveryMemorySoTheMemoryIsNotAsked) {
    // Facts as above with sizes in bytes: every combination of a hold up to kSmallHoldBytes, and
    // the same just over it.
    for (const std::uint64_t bytes :
         {std::uint64_t{196608}, kSmallHoldBytes - 20, kSmallHoldBytes + 1}) {
        // The six low bits of k are the six flags, so 64 values cover every combination. For
        // example k = 41 = 32 + 8 + 1 is an input file whose result waits, with a scratch
        // directory.
        for (int k = 0; k < 64; ++k) {
            // Each masked bit becomes a bool, so any nonzero value such as 32 is true. Memory is
            // left at 0 until PlanNeedsMemory has been asked.
            RunFacts f = Facts(0, k & 1, k & 2, k & 4, k & 8, k & 16, k & 32, 0);
            f.inputBytes = bytes;
            f.resultBytes = bytes + 20;
            const bool held = f.holdsInput || f.resultWaits;
            // A waiting result from a pipe goes to scratch whatever its size, and the size of a
            // scratch band follows the memory. Such a run may therefore ask even when it is small,
            // and neither check below binds it.
            const bool pipeToScratch = f.resultWaits && !f.inputIsFile && f.scratch;
            // The result is the larger of the two sizes, so it is the one compared. With bytes at
            // kSmallHoldBytes - 20 it comes to kSmallHoldBytes exactly, the largest hold that must
            // not ask.
            if (!held || (bytes + 20 <= kSmallHoldBytes && !pipeToScratch)) {
                EXPECT_FALSE(PlanNeedsMemory(f)) << "a small hold asks: " << bytes << " " << k;
            }
            if (held && bytes > kSmallHoldBytes) {
                EXPECT_TRUE(PlanNeedsMemory(f)) << "a large hold does not ask: " << k;
            }
            // Where the plan does ask, its ways may differ with the memory, so there is nothing to
            // compare.
            if (PlanNeedsMemory(f)) continue;
            // The plan made with kUnlimited is the reference that the plans for real amounts of
            // memory must equal.
            f.memory = kUnlimited;
            const RunWays unasked = PlanRun(f);
            // Half of the smallest memory is kSmallHoldBytes + 20, so a hold of up to
            // kSmallHoldBytes still fits its budget. With much less memory the plans could rightly
            // differ.
            for (const std::uint64_t memory :
                 {2 * kSmallHoldBytes + 40, 256 * kMiB, 24000 * kMiB}) {
                f.memory = memory;
                const RunWays ways = PlanRun(f);
                EXPECT_EQ(ways.input, unasked.input) << bytes << " " << k << " " << memory;
                EXPECT_EQ(ways.result, unasked.result) << bytes << " " << k << " " << memory;
                EXPECT_EQ(ways.bandBytes, unasked.bandBytes) << bytes << " " << k << " " << memory;
            }
        }
    }
}

// A tree of sample files under a directory of its own, as the readers find them under "/".
class SampleTree : public testing::Test {
  protected:
    // mkdtemp writes the final name over the X's, so the template must be a writable array. A
    // fatal failure here keeps the test's body from running.
    void SetUp() override {
        char tmpl[] = "/tmp/ppmtool-tree-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }
    // The path starts with a slash and is appended to root_. Missing parent directories are made
    // first, and an existing file is replaced, which the tests use to change a limit between two
    // readings.
    void Write(const std::string &path, const std::string &text) {
        std::system(("mkdir -p \"$(dirname '" + root_ + path + "')\"").c_str());
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before a reader opens it.
        std::ofstream(root_ + path) << text;
    }
    std::string root_;
};

// A group is bound by its own limit and by those of the groups above it, so the reader has to walk
// from /jobs/batch/run up to the mount and take the least.
TEST_F(SampleTree, CgroupV1LimitIsTheLeastUpItsHierarchy) {
    // Only the line naming the memory controller counts. Taking the path of one of the others,
    // such as 0::/, would lead to the root group and miss the limits below it.
    Write("/proc/self/cgroup", "9:pids:/\n4:memory:/jobs/batch/run\n1:cpu:/\n0::/\n");
    // The memory controller's mount comes after those of other controllers.
    Write("/proc/self/mountinfo",
          "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw\n"
          "38 36 0:34 / /sys/fs/cgroup/cpu,cpuacct rw shared:7 - cgroup cgroup rw,cpu,cpuacct\n"
          "44 36 0:40 / /sys/fs/cgroup/pids rw,relatime - cgroup cgroup rw,pids\n"
          "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime shared:9 - cgroup cgroup rw,memory\n");
    const std::string base = "/sys/fs/cgroup/memory";
    Write(base + "/memory.limit_in_bytes", "9223372036854771712\n");
    Write(base + "/jobs/memory.limit_in_bytes", "1073741824\n");
    Write(base + "/jobs/batch/memory.limit_in_bytes", "268435456\n");
    // The run's own group holds the figure v1 shows for no limit, so the 256 MiB must come from
    // its parent, which is also below the 1 GiB of /jobs.
    Write(base + "/jobs/batch/run/memory.limit_in_bytes", "9223372036854771712\n");
    EXPECT_EQ(CgroupMemoryLimit(root_), 268435456u);
    // Without a limit anywhere up the tree: none.
    Write(base + "/jobs/memory.limit_in_bytes", "9223372036854771712\n");
    Write(base + "/jobs/batch/memory.limit_in_bytes", "9223372036854771712\n");
    // All four levels now hold the no-limit figure.
    EXPECT_EQ(CgroupMemoryLimit(root_), kUnlimited);
}

// Version 2 has a single hierarchy, whose line starts with 0::, and keeps the limit in memory.max.
// No such file is written at the mount itself, so a level without one must be passed over.
TEST_F(SampleTree, CgroupV2LimitIsTheLeastUpItsHierarchy) {
    Write("/proc/self/cgroup", "0::/user.slice/job.scope\n");
    Write("/proc/self/mountinfo",
          "25 1 0:22 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n");
    Write("/sys/fs/cgroup/user.slice/memory.max", "536870912\n");
    // The word max is not a number and must count as no limit at this level, leaving the parent's
    // 512 MiB.
    Write("/sys/fs/cgroup/user.slice/job.scope/memory.max", "max\n");
    EXPECT_EQ(CgroupMemoryLimit(root_), 536870912u);
    // Now the group's own 100 MiB is the lesser one.
    Write("/sys/fs/cgroup/user.slice/job.scope/memory.max", "104857600\n");
    EXPECT_EQ(CgroupMemoryLimit(root_), 104857600u);
}

TEST_F(SampleTree, ACgroupMountedFromBelowItsRootAndMissingFilesAreNoLimit) {
    // A container sees its own group as the mount's root.
    Write("/proc/self/cgroup", "0::/ctr/inner\n");
    // The mount shows the hierarchy from /ctr down, so that prefix has to come off the group's
    // path: /ctr/inner is found at /sys/fs/cgroup/inner. Looking under /sys/fs/cgroup/ctr/inner
    // would find no file and miss the 64 MiB.
    Write("/proc/self/mountinfo", "25 1 0:22 /ctr /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
    Write("/sys/fs/cgroup/inner/memory.max", "67108864\n");
    Write("/sys/fs/cgroup/memory.max", "134217728\n");
    EXPECT_EQ(CgroupMemoryLimit(root_), 67108864u);
    // No files at all: no limit, no failure.
    EXPECT_EQ(CgroupMemoryLimit(root_ + "/nothing"), kUnlimited);
}

// The figure wanted stands after MemTotal and MemFree, so the reader has to go by the name and not
// by the position.
TEST_F(SampleTree, AvailableMemoryIsMemAvailable) {
    Write("/proc/meminfo",
          "MemTotal:       24000000 kB\nMemFree:  100 kB\n"
          "MemAvailable:   23194576 kB\nBuffers: 1 kB\n");
    // A kB in meminfo is 1024 bytes. The product, 23751245824, needs 64 bits.
    EXPECT_EQ(AvailableMemory(root_), 23194576ull * 1024);
    EXPECT_EQ(AvailableMemory(root_ + "/nothing"), kUnlimited);
}

TEST(Scratch, TheDirectoryIsNearbyElseTmpdirElseTmpButNeverInMemory) {
    const char *saved = std::getenv("TMPDIR");
    // Copied at once, because the string getenv points to may not survive the setenv and unsetenv
    // calls below.
    const std::string old = saved ? saved : "";
    char disk[] = "/var/tmp/ppmtool-scratch-XXXXXX";
    // This comes before TMPDIR is touched: a fatal failure returns at once and would skip the
    // restoring at the end. The test counts on /var/tmp not being in memory.
    ASSERT_NE(mkdtemp(disk), nullptr);
    const bool shm = InMemoryAt("/dev/shm");
    unsetenv("TMPDIR");
    EXPECT_EQ(ScratchDirectory(disk), disk);
    // Some machines keep /tmp in memory, so the expected answer is worked out on the spot.
    EXPECT_EQ(ScratchDirectory(""), InMemoryAt("/tmp") ? "" : "/tmp");
    setenv("TMPDIR", "", 1);  // set but empty: none
    EXPECT_EQ(ScratchDirectory(""), InMemoryAt("/tmp") ? "" : "/tmp");
    setenv("TMPDIR", disk, 1);
    EXPECT_EQ(ScratchDirectory(""), disk);
    if (shm) {
        // In memory it would save none: passed over, nearby and in TMPDIR alike.
        EXPECT_EQ(ScratchDirectory("/dev/shm"), disk);
        setenv("TMPDIR", "/dev/shm", 1);
        EXPECT_EQ(ScratchDirectory(""), InMemoryAt("/tmp") ? "" : "/tmp");
    }
    // The environment belongs to the whole process, so later tests would see a changed TMPDIR.
    // Testing the pointer and not the copy keeps a variable that was set but empty apart from one
    // that was not set.
    if (saved) {
        setenv("TMPDIR", old.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    rmdir(disk);
}

}  // namespace
