// transpose from a file read in blocks of column strips into a new file written out of order:
// on a table of shapes, every cut into strips and blocks, and reads aligned to blocks of 1 byte
// (the exact bytes), of 4 to 64 bytes (aligned reads through the page cache, so that small
// images take the paths of large ones) and of the file system's own (past the page cache), the
// result is byte for byte the transpose by its definition, and every aligned block of the file
// is asked for exactly once.
#include "run/strips.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ops/transpose.h"
#include "run/input.h"
#include "run/output.h"
#include "run/plan.h"
#include "run/result.h"
#include "sys/sysio.h"
#include "test_images.h"

namespace {

// The transpose by its definition: result pixel (i, j) is input pixel (j, i).
std::string Transposed(const Image &im) {
    auto t = MakeImage(im.cols, im.rows);
    for (std::int32_t i = 0; i < im.cols; ++i) {
        for (std::int32_t j = 0; j < im.rows; ++j) {
            t->data[static_cast<std::size_t>(i) * static_cast<std::size_t>(im.rows) +
                    static_cast<std::size_t>(j)] = At(im, j, i);
        }
    }
    return PpmBytes(*t);
}

std::string Slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Cut {
    std::int32_t width;      // of a strip, at most
    std::int32_t blockRows;  // of a block, at most
};

class Strips : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ppmtool-strips-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }

    // The result file of the transpose of the file at in, cut so, its reads aligned to align
    // (past the page cache with direct); *asks: the bytes asked of the file.
    std::string Run(const std::string &in, const Cut &cut, std::uint64_t align, bool direct,
                    std::uint64_t *asks, bool *wentDirect) {
        const std::string outPath = dir_ + "/out.ppm";
        std::remove(outPath.c_str());
        Input input;
        EXPECT_TRUE(OpenInput(in.c_str(), StandardStreams{}, &input));
        ColumnStrips strips;
        EXPECT_FALSE(
            Failed(StartStrips(&input, static_cast<std::uint64_t>(cut.width),
                               static_cast<std::uint64_t>(cut.blockRows), align, direct, &strips)));
        *wentDirect = strips.direct;
        Output out;
        Result res;
        EXPECT_TRUE(OpenOutput(outPath.c_str(), StandardStreams{}, &out));
        StartResult(&out, ResultWay::Stream, false, nullptr, &res);
        const bool ran = TransposeRows(&input.source, &res.sink);
        const bool whole = FinishInput(&input, true);
        EXPECT_TRUE(ran && whole) << Describe(input.fault);
        const Fault f = FinishResult(&res);
        EXPECT_FALSE(Failed(f)) << Describe(f);
        *asks = strips.asks;
        EndStrips(&strips);
        if (input.opened) close(input.fd);
        return Slurp(outPath);
    }

    static std::string Describe(const Fault &f) { return FaultLines(f); }

    std::string dir_;
};

struct Shape {
    std::int32_t rows;
    std::int32_t cols;
};

// One row, two columns, rows of a few bytes and of more than a 512-byte block, widths that the
// strips do not divide, more rows than a block holds.
const Shape kShapes[] = {{1, 2},   {1, 400},  {2, 2},    {3, 7},     {31, 33},
                         {33, 65}, {97, 200}, {200, 97}, {64, 1000}, {513, 301}};

TEST_F(Strips, EveryCutGivesTheTransposeAndAsksForEveryAlignedBlockOnce) {
    const std::uint64_t fileAlign = [&] {
        const std::string probe = dir_ + "/probe";
        std::ofstream(probe) << "x";
        int fd = -1;
        EXPECT_FALSE(Failed(OpenFile(AT_FDCWD, probe.c_str(), O_RDONLY, 0, &fd)));
        const std::uint64_t a = DirectAlignment(fd);
        CloseFile(&fd);
        return a;
    }();
    for (const Shape &shape : kShapes) {
        auto im =
            RandomImage(shape.rows, shape.cols, static_cast<unsigned>(shape.rows * 7 + shape.cols));
        // A comment in the header: the raster starts at an odd offset.
        std::string bytes = PpmBytes(*im);
        bytes.insert(3, "# strips\n");
        const std::string in = dir_ + "/in.ppm";
        std::ofstream(in, std::ios::binary) << bytes;
        const std::uint64_t offset =
            bytes.size() - 1 -
            3 * static_cast<std::uint64_t>(shape.rows) * static_cast<std::uint64_t>(shape.cols);
        const std::uint64_t end = bytes.size() - 1;  // of the raster
        const std::string want = Transposed(*im);
        std::vector<std::pair<std::uint64_t, bool>> aligns = {
            {1, false}, {4, false}, {16, false}, {64, false}};
        if (fileAlign > 0) aligns.push_back({fileAlign, true});
        const std::vector<std::int32_t> widths = {1, 2, 7, 33, shape.cols / 2, shape.cols - 1};
        const std::vector<std::int32_t> heights = {1, 3, shape.rows - 1, shape.rows};
        for (const auto &[align, direct] : aligns) {
            for (const std::int32_t w : widths) {
                // As the plan cuts them: two strips at least, the first ending an aligned block
                // or more before its row does.
                if (w < 1 || w >= shape.cols) continue;
                const auto first = static_cast<std::uint64_t>(StripAt(shape.cols, w, 1));
                if (3 * (static_cast<std::uint64_t>(shape.cols) - first) < align) continue;
                for (const std::int32_t h : heights) {
                    if (h < 1) continue;
                    std::uint64_t asks = 0;
                    bool wentDirect = false;
                    const std::string got = Run(in, {w, h}, align, direct, &asks, &wentDirect);
                    const std::string what = std::to_string(shape.rows) + "x" +
                                             std::to_string(shape.cols) + " in strips of " +
                                             std::to_string(w) + " by " + std::to_string(h) +
                                             ", aligned to " + std::to_string(align) +
                                             (direct ? " past the page cache" : "");
                    EXPECT_TRUE(got == want) << what << ": " << got.size() << " bytes";
                    // From the block that holds the first raster byte to the one that holds the
                    // last, each once.
                    const std::uint64_t blocks = (end + align - 1) / align - offset / align;
                    EXPECT_EQ(asks, blocks * align) << what;
                    EXPECT_EQ(wentDirect, direct) << what;
                }
            }
        }
    }
}

TEST_F(Strips, TheRuleReadsInStripsOnlyAFileItCannotMapAndCanReadPastThePageCache) {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    auto facts = [](std::uint64_t rows, std::uint64_t cols, std::uint64_t memoryMiB,
                    std::uint64_t align) {
        RunFacts f;
        f.rows = rows;
        f.cols = cols;
        f.inputBytes = 3 * rows * cols;
        f.resultBytes = f.inputBytes + 20;
        f.inputIsFile = true;
        f.holdsInput = true;
        f.byStrips = true;
        f.scratch = true;
        f.memory = memoryMiB * kMiB;
        f.directAlign = align;
        return f;
    };
    // 46340 x 46340 under 1 GiB: past the page cache, in the budget's 512 MiB.
    RunFacts f = facts(46340, 46340, 1024, 512);
    RunWays w = PlanRun(f);
    EXPECT_TRUE(w.input == InputWay::Strips);
    EXPECT_EQ(w.stripAlign, 512u);
    EXPECT_GE(w.stripCols, kStripLeastCols);
    EXPECT_LE(w.stripCols, kStripWidestCols);
    EXPECT_LE(StripBytes(f.rows, w.stripCols, w.stripRows, w.stripAlign), 512 * kMiB);
    // The same without a limit: mapped (faster than strips at every size measured, warm or
    // cold).
    EXPECT_TRUE(PlanRun(facts(46340, 46340, 24000, 512)).input == InputWay::Map);
    // One whose output is not a file made new or replaced, or that the output overwrites, or a
    // pipe, goes through the scratch file.
    f = facts(46340, 46340, 1024, 512);
    f.byStrips = false;
    EXPECT_TRUE(PlanRun(f).input == InputWay::Scratch);
    f = facts(46340, 46340, 1024, 512);
    f.overwritesInput = true;
    EXPECT_TRUE(PlanRun(f).input == InputWay::Scratch);
    f = facts(46340, 46340, 1024, 512);
    f.inputIsFile = false;
    EXPECT_TRUE(PlanRun(f).input == InputWay::Scratch);
    // Too little memory for strips of the least width: the scratch file.
    EXPECT_TRUE(PlanRun(facts(46340, 46340, 16, 512)).input == InputWay::Scratch);
    // A file that cannot be read past the page cache: through the scratch file, unless it is
    // held in memory (tmpfs), where strips read it through the page cache.
    EXPECT_TRUE(PlanRun(facts(46340, 46340, 1024, 0)).input == InputWay::Scratch);
    f = facts(46340, 46340, 1024, 0);
    f.inputInMemory = true;
    w = PlanRun(f);
    EXPECT_TRUE(w.input == InputWay::Strips);
    EXPECT_EQ(w.stripAlign, 1u);
}

}  // namespace
