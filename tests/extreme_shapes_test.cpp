// The drivers at the limits of the format: one row of 2147483647 pixels, one column of as many,
// and 46340 x 46340, each through a generated source (every pixel a function of its row and
// column, read at random) into a sink that checks sampled pixels against the definitions of the
// operations (operation_cases.h), written anew rather than through the kernels. Every operation
// of the program's table has its cases here. Slow (each run makes 2^31 pixels): built into the
// suite where PPMTOOL_SLOW_TESTS is on, with the CTest label "slow".
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "generated.h"
#include "image/ppm_io.h"
#include "image/rows.h"
#include "operation_cases.h"
#include "ops/img_processing.h"

namespace {

struct Extreme {
    std::int32_t rows;
    std::int32_t cols;
    std::string op;
};

void PrintTo(const Extreme &e, std::ostream *os) {
    *os << e.rows << "x" << e.cols << " " << e.op;
}

class Limits : public testing::TestWithParam<Extreme> {};

TEST_P(Limits, EachDriverMakesTheDefinedPixels) {
    const Extreme e = GetParam();
    RowSource src = Generated(e.rows, e.cols);
    std::istringstream words(e.op);
    std::string keyword;
    words >> keyword;
    Words args;
    for (std::string word; words >> word;) args.push_back(word);
    const Operation *op = FindOperation(keyword.c_str());
    ASSERT_NE(op, nullptr) << keyword;
    const OperationCases *cases = CasesOf(*op);
    ASSERT_NE(cases, nullptr);
    Checker c;
    c.expected = cases->define(args, e.rows, e.cols, Gen);
    c.sink.begin = BeginCheck;
    c.sink.flush = CheckBand;
    c.sink.state = &c;
    ASSERT_TRUE(op->run(&src, &c.sink, ArgsOf(*op, args)));
    ASSERT_TRUE(c.begun);
    CheckBand(&c.sink);  // what is still in the buffer
    EXPECT_EQ(c.seen, static_cast<std::uint64_t>(c.expected.rows) *
                          static_cast<std::uint64_t>(c.expected.cols));
    EXPECT_EQ(c.wrong, 0) << c.checked << " pixels checked";
    EXPECT_GT(c.checked, 0);
    RecordProperty("checked", std::to_string(c.checked));
}

constexpr std::int32_t kMax = 2147483647;

// Every operation on each shape at the limits, with the argument lists its cases give there.
std::vector<Extreme> Extremes() {
    std::vector<Extreme> all;
    for (auto [rows, cols] : {std::pair{1, kMax}, std::pair{kMax, 1}, std::pair{46340, 46340}}) {
        for (std::size_t k = 0; k < kOperationCount; ++k) {
            const Operation &op = kOperations[k];
            const OperationCases *cases = CasesOf(op);
            if (!cases) continue;
            for (const Words &args : cases->extremes(rows, cols)) {
                all.push_back({rows, cols, Describe(op, args)});
            }
        }
    }
    return all;
}

const std::vector<Extreme> kExtremes = Extremes();

TEST(Limits, EveryOperationHasItsExtremeCases) {
    for (std::size_t k = 0; k < kOperationCount; ++k) {
        const std::string keyword = kOperations[k].keyword;
        bool found = false;
        for (const Extreme &e : kExtremes) {
            found = found || e.op == keyword || e.op.rfind(keyword + " ", 0) == 0;
        }
        EXPECT_TRUE(found) << "operation '" << keyword << "' has no case at the limits";
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, Limits, testing::ValuesIn(kExtremes),
                         [](const testing::TestParamInfo<Extreme> &p) {
                             std::string name = std::to_string(p.param.rows) + "x" +
                                                std::to_string(p.param.cols) + "_" + p.param.op;
                             for (char &ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

// A stream that only counts what is written to it.
ssize_t Count(void *total, const char *, std::size_t n) {
    *static_cast<std::uint64_t *>(total) += n;
    return static_cast<ssize_t>(n);
}

TEST(WritePPMEnd, WritesTheWholeOfARasterOf2147483647Pixels) {
    // A raster of zero pages, never touched: its bytes are counted, in 64 bits.
    const std::size_t bytes = std::size_t{3} * kMax;
    void *raster =
        mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(raster, MAP_FAILED);
    std::uint64_t total = 0;
    cookie_io_functions_t io{};
    io.write = Count;
    std::FILE *fp = fopencookie(&total, "w", io);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(WritePPMEnd(fp, static_cast<const Pixel *>(raster), static_cast<std::size_t>(kMax)),
              0);
    std::fclose(fp);
    munmap(raster, bytes);
    EXPECT_EQ(total, bytes + 1);
}

}  // namespace
