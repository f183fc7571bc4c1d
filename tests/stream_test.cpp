// The streamed runs against the whole-image operations: every operation through both paths on a
// table of shapes, byte for byte; and a file that shrinks under a mapped raster.
#include "stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "img_processing.h"
#include "output.h"
#include "test_images.h"

namespace {

std::string Slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class Streamed : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ppmtool-stream-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        for (std::FILE *fp : fps_) std::fclose(fp);
        ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }

    // Writes im as a file whose header has a comment, so that the raster does not start where
    // the writer's header would end, and opens it as a source.
    RasterSource Source(const Image &im) {
        const std::string path = dir_ + "/in.ppm";
        std::string bytes = PpmBytes(im);
        bytes.insert(3, "# a comment\n");
        std::ofstream(path, std::ios::binary) << bytes;
        std::FILE *fp = std::fopen(path.c_str(), "rb");
        std::int32_t rows = 0, cols = 0;
        EXPECT_EQ(ReadPPMHeader(fp, &rows, &cols), 0);
        const long offset = std::ftell(fp);
        fps_.push_back(fp);
        struct stat st {};
        fstat(fileno(fp), &st);
        return RasterSource{"in.ppm", fileno(fp), static_cast<std::uint64_t>(offset),
                            rows,     cols,       st};
    }

    // The bytes that run streams into a new output file; empty when it fails.
    std::string Run(const std::function<bool(Output *)> &run) {
        const std::string path = dir_ + "/out.ppm";
        std::remove(path.c_str());
        Output out;
        if (!OpenOutput(path.c_str(), &out) || !run(&out)) return "";
        return Slurp(path);
    }

    std::string dir_;
    std::vector<std::FILE *> fps_;
};

struct Shape {
    std::int32_t rows;
    std::int32_t cols;
    bool transposeOnly = false;  // a shape that only matters to transpose
};

// Around a chunk (kChunkBytes / 3 pixels), a band of rows (kChunkBytes / (3 * cols) of them),
// the transpose tile (32) and the longest transposed row that is written whole.
const std::int32_t kChunkPixels = static_cast<std::int32_t>(kChunkBytes / 3);
const std::int32_t kBand = kChunkPixels / 1000;  // rows of 1000 pixels in a band
const std::int32_t kLongestRow = static_cast<std::int32_t>(kTransposeBandBytes / 3);
const Shape kShapes[] = {
    {1, 1},
    {1, 7},
    {7, 1},
    {2, 2},
    {3, 3},
    {1, kChunkPixels - 1},
    {1, kChunkPixels},
    {1, kChunkPixels + 1},
    {kChunkPixels + 1, 1},
    {kBand - 1, 1000},
    {kBand, 1000},
    {kBand + 1, 1000},
    {2 * kBand + 1, 1000},
    {31, 33},
    {32, 32},
    {33, 65},
    {66, 31},
    {97, 200},
    {kLongestRow + 1, 2, true},  // result rows longer than a band go out in pieces
    {3, 2 * kChunkPixels + 5},   // rows longer than a chunk: crop reads them in pieces
};

void PrintTo(const Shape &s, std::ostream *os) {
    *os << s.rows << "x" << s.cols;
}

class StreamedShapes : public Streamed, public testing::WithParamInterface<Shape> {};

TEST_P(StreamedShapes, GiveTheBytesOfTheWholeImageOperations) {
    const Shape shape = GetParam();
    auto im = RandomImage(shape.rows, shape.cols, static_cast<unsigned>(shape.rows + shape.cols));
    const RasterSource src = Source(*im);
    const std::int32_t r = shape.rows, c = shape.cols;
    struct Case {
        std::string what;
        std::function<bool(Output *)> stream;
        std::function<std::unique_ptr<Image>()> whole;
    };
    std::vector<Case> cases = {{"transpose", [&](Output *o) { return StreamTranspose(src, o); },
                                [&] { return transpose(im.get()); }}};
    if (!shape.transposeOnly) {
        cases.push_back({"grayscale", [&](Output *o) { return StreamGrayscale(src, o); },
                         [&] { return grayscale(im.get()); }});
        cases.push_back({"gradient", [&](Output *o) { return StreamGradient(src, o); },
                         [&] { return gradient(im.get()); }});
        for (std::int32_t t : {-5, 0, 128, 300}) {
            cases.push_back({"binarize " + std::to_string(t),
                             [&, t](Output *o) { return StreamBinarize(src, t, o); },
                             [&, t] { return binarize(im.get(), t); }});
        }
        const std::int32_t rects[][4] = {{0, 0, c, r},         {c / 3, r / 4, c - c / 3, r - r / 4},
                                         {0, r / 2, c, r},     {c / 2, 0, c / 2, r},
                                         {0, r / 2, c, r / 2}, {c - 1, 0, c, r},
                                         {1, 0, c, r}};
        for (const auto &q : rects) {
            cases.push_back(
                {"crop " + std::to_string(q[0]) + " " + std::to_string(q[1]) + " " +
                     std::to_string(q[2]) + " " + std::to_string(q[3]),
                 [&, q](Output *o) { return StreamCrop(src, q[0], q[1], q[2], q[3], o); },
                 [&, q] { return crop(im.get(), q[0], q[1], q[2], q[3]); }});
        }
        // With and without unfilled columns (0.03030303 leaves some from 99 columns on).
        const float factors[][2] = {{1.0f, 0.0f},        {0.5f, 0.5f},       {0.7f, 0.3f},
                                    {0.3f, 1.0f},        {0.001f, 1.0f},     {0.0f, 0.0f},
                                    {0.03030303f, 0.5f}, {0.03030303f, 0.0f}};
        for (const auto &f : factors) {
            cases.push_back({"seam " + std::to_string(f[0]) + " " + std::to_string(f[1]),
                             [&, f](Output *o) { return StreamSeam(src, f[0], f[1], o); },
                             [&, f] { return seam(im.get(), f[0], f[1]); }});
        }
    }
    for (const Case &k : cases) {
        const std::string streamed = Run(k.stream);
        ASSERT_FALSE(streamed.empty()) << k.what;
        EXPECT_TRUE(streamed == PpmBytes(*k.whole())) << k.what << " on " << r << "x" << c;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, StreamedShapes, testing::ValuesIn(kShapes),
                         [](const testing::TestParamInfo<Shape> &p) {
                             return std::to_string(p.param.rows) + "x" +
                                    std::to_string(p.param.cols);
                         });

TEST_F(Streamed, UnfilledSeamColumnsComeFromLaterRows) {
    // 0.03030303 on 4000 columns leaves 6 unfilled columns (2, 4, 8 ... 64); on 300000 columns
    // they reach 8192 and more, beyond one span of small reads.
    for (auto [rows, cols] : {std::pair{90, 4000}, std::pair{3, 300000}}) {
        auto im = RandomImage(rows, cols, 3);
        const RasterSource src = Source(*im);
        for (float s2 : {0.5f, 1.0f, 0.1f}) {
            const std::string streamed =
                Run([&](Output *o) { return StreamSeam(src, 0.03030303f, s2, o); });
            EXPECT_TRUE(streamed == PpmBytes(*seam(im.get(), 0.03030303f, s2)))
                << cols << " columns, " << s2;
        }
    }
}

TEST_F(Streamed, AnInputWrittenWhileItIsReadFailsTheRun) {
    auto im = RandomImage(40, 50, 9);
    for (const auto &stream : std::vector<std::function<bool(const RasterSource &, Output *)>>{
             [](const RasterSource &src, Output *o) { return StreamGrayscale(src, o); },
             [](const RasterSource &src, Output *o) { return StreamTranspose(src, o); },
             [](const RasterSource &src, Output *o) { return StreamSeam(src, 0.5f, 1.0f, o); }}) {
        const RasterSource src = Source(*im);
        // The same size, other bytes: only the file's times tell. Past a clock tick of the
        // file system's timestamps, so that the write gets a time of its own.
        usleep(20000);
        const int fd = open((dir_ + "/in.ppm").c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(fd, "xyz", 3, 100), 3);
        close(fd);
        testing::internal::CaptureStderr();
        EXPECT_EQ(Run([&](Output *o) { return stream(src, o); }), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Error: input file 'in.ppm' changed while it was read\n");
        EXPECT_FALSE(std::ifstream(dir_ + "/out.ppm").good());
    }
}

TEST_F(Streamed, AnInputShorterThanItsRasterFailsTheRun) {
    // As if the file had shrunk after the run found it whole: the source claims more rows than
    // the file holds.
    auto im = RandomImage(10, 100, 12);
    RasterSource src = Source(*im);
    src.rows = 20;
    const std::vector<std::pair<const char *, std::function<bool(Output *)>>> runs = {
        {"grayscale", [&](Output *o) { return StreamGrayscale(src, o); }},
        {"gradient", [&](Output *o) { return StreamGradient(src, o); }},
        {"seam", [&](Output *o) { return StreamSeam(src, 0.5f, 1.0f, o); }},
        {"crop", [&](Output *o) { return StreamCrop(src, 0, 5, 100, 20, o); }},
        {"crop part", [&](Output *o) { return StreamCrop(src, 1, 5, 99, 20, o); }},
    };
    for (const auto &[what, run] : runs) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(Run(run), "") << what;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Error: input file 'in.ppm' changed while it was read\n")
            << what;
        EXPECT_FALSE(std::ifstream(dir_ + "/out.ppm").good()) << what;
    }
}

TEST_F(Streamed, FileShrinkingUnderTheMappedRasterEndsTheRunWithAMessage) {
    // The child is forked where it stands (no threads here), so that it leaves no folder of
    // its own behind.
    GTEST_FLAG_SET(death_test_style, "fast");
    auto im = RandomImage(300, 400, 8);
    const RasterSource src = Source(*im);
    const std::string path = dir_ + "/in.ppm";
    // Maps, truncates and touches a pixel beyond the new end.
    auto shrinkAndTouch = [&] {
        MappedRaster map;
        if (!MapRaster(src, &map)) std::_Exit(3);
        if (truncate(path.c_str(), 100) != 0) std::_Exit(4);
        volatile std::uint8_t last = map.pixels[300 * 400 - 1].b;
        (void)last;
        std::_Exit(0);
    };
    EXPECT_EXIT(shrinkAndTouch(), testing::ExitedWithCode(1),
                "^Error: input file 'in.ppm' changed while it was read\n$");

    // A named temporary output file goes with it (where no /proc lets it be unnamed).
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace without /proc";
    Source(*im);  // the same bytes again, in the same file
    const std::string out = dir_ + "/out.ppm";
    auto withNamedOutput = [&] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0) {
            std::_Exit(5);
        }
        Output o;
        if (!OpenOutput(out.c_str(), &o) || !o.tempNamed) std::_Exit(6);
        shrinkAndTouch();
    };
    EXPECT_EXIT(withNamedOutput(), testing::ExitedWithCode(1), "changed while it was read");
    std::system(("ls -A '" + dir_ + "' > '" + dir_ + "/.list'").c_str());
    EXPECT_EQ(Slurp(dir_ + "/.list"), ".list\nin.ppm\n");
}

}  // namespace
