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

#include "img_processing.h"
#include "operation_cases.h"
#include "ppm_io.h"
#include "rows.h"

namespace {

// The pixel of the generated image at row i, column j.
Pixel Gen(std::int64_t i, std::int64_t j) {
    return Pixel{static_cast<std::uint8_t>(i * 37 + j * 11),
                 static_cast<std::uint8_t>(i * 5 + j * 3 + (i ^ j)),
                 static_cast<std::uint8_t>((i * j) >> 3)};
}

std::size_t ReadGenerated(RowSource *src, std::uint64_t at, std::size_t n, Pixel *dst) {
    const auto cols = static_cast<std::uint64_t>(src->cols);
    std::uint64_t i = at / cols;
    std::uint64_t j = at % cols;
    for (std::size_t k = 0; k < n; ++k) {
        dst[k] = Gen(static_cast<std::int64_t>(i), static_cast<std::int64_t>(j));
        if (++j == cols) {
            j = 0;
            ++i;
        }
    }
    return n;
}

RowSource Generated(std::int32_t rows, std::int32_t cols) {
    RowSource src;
    src.rows = rows;
    src.cols = cols;
    src.read = ReadGenerated;
    src.chunk = kChunkPixels;
    return src;
}

// A sink that keeps nothing: each band it is given is checked at the sampled positions, the
// first and last 300 pixels, every 40009th, and the two first and last columns of every 4099th
// row.
struct Checker {
    RowSink sink;
    Defined expected;
    std::unique_ptr<Pixel[]> band;
    std::uint64_t seen = 0;
    std::int64_t checked = 0;
    std::int64_t wrong = 0;
    bool begun = false;
};

void Check(Checker *c, std::uint64_t p, Pixel got) {
    const auto cols = static_cast<std::uint64_t>(c->expected.cols);
    const Pixel want =
        c->expected.at(static_cast<std::int64_t>(p / cols), static_cast<std::int64_t>(p % cols));
    ++c->checked;
    if (got.r != want.r || got.g != want.g || got.b != want.b) {
        if (++c->wrong <= 5) {
            ADD_FAILURE() << "pixel " << p / cols << ", " << p % cols << " is " << int(got.r) << ","
                          << int(got.g) << "," << int(got.b) << ", not " << int(want.r) << ","
                          << int(want.g) << "," << int(want.b);
        }
    }
}

bool CheckBand(RowSink *sink) {
    auto *c = static_cast<Checker *>(sink->state);
    const std::uint64_t from = c->seen;
    const std::uint64_t to = from + sink->filled;
    const auto cols = static_cast<std::uint64_t>(c->expected.cols);
    const std::uint64_t total = static_cast<std::uint64_t>(c->expected.rows) * cols;
    auto look = [&](std::uint64_t a, std::uint64_t b) {
        for (std::uint64_t p = std::max(a, from); p < std::min(b, to); ++p) {
            Check(c, p, sink->buffer[p - from]);
        }
    };
    look(0, 300);
    look(total > 300 ? total - 300 : 0, total);
    for (std::uint64_t p = (from + 40008) / 40009 * 40009; p < to; p += 40009) {
        Check(c, p, sink->buffer[p - from]);
    }
    for (std::uint64_t row = from / cols / 4099 * 4099; row * cols < to; row += 4099) {
        look(row * cols, row * cols + 2);
        look(row * cols + cols - std::min<std::uint64_t>(cols, 2), row * cols + cols);
    }
    c->seen = to;
    return true;
}

bool BeginCheck(RowSink *sink, std::int32_t rows, std::int32_t cols, std::size_t most) {
    auto *c = static_cast<Checker *>(sink->state);
    EXPECT_EQ(rows, c->expected.rows);
    EXPECT_EQ(cols, c->expected.cols);
    c->begun = true;
    sink->capacity = std::max(most, kChunkPixels);
    c->band.reset(new Pixel[sink->capacity]);
    sink->buffer = c->band.get();
    return true;
}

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
const Extreme kExtremes[] = {
    {1, kMax, "grayscale"},
    {1, kMax, "binarize 100"},
    {1, kMax, "crop 1000 0 2147480000 1"},
    {1, kMax, "transpose"},
    {1, kMax, "gradient"},
    {1, kMax, "seam 1 1"},
    {1, kMax, "seam 0.03030303 0.5"},
    // Factors whose pieces end early, where a source column lies a chunk past a piece's first.
    {1, kMax, "seam 0.573774517 1"},
    {1, kMax, "seam 0.402337074 1"},
    {kMax, 1, "grayscale"},
    {kMax, 1, "crop 0 5 1 2147483600"},
    {kMax, 1, "transpose"},
    {kMax, 1, "gradient"},
    {kMax, 1, "seam 1 1"},
    {46340, 46340, "grayscale"},
    {46340, 46340, "binarize 100"},
    {46340, 46340, "crop 11585 11585 34755 34755"},
    {46340, 46340, "transpose"},
    {46340, 46340, "gradient"},
    {46340, 46340, "seam 0.5 0.5"},
    {46340, 46340, "seam 0.03030303 0.5"},
};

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
