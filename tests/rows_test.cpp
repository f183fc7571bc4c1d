// The drivers through every source and sink: an Image, a file and a pipe in, an Image, a file
// and a pipe out, on a table of shapes around the chunk, the band and the tile, byte for byte
// the same result; a pipe fed a few bytes at a time, and one that stops early; and inputs that
// change or shrink while they are read.
#include "rows.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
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

// The file bytes of an image with a comment in its header, so that the raster does not start
// where the writer's header would end.
std::string InputBytes(const Image &im) {
    std::string bytes = PpmBytes(im);
    bytes.insert(3, "# a comment\n");
    return bytes;
}

// Sets the times of the file at path well back, so that any write gives it a time of its own.
void SetBack(const std::string &path) {
    const struct timespec past[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
}

// Writes three other bytes into the file at path: the same size, other data, a new time.
void Rewrite(const std::string &path) {
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, "xyz", 3, 100), 3);
    close(fd);
}

// Writes im to path with its times set back, and opens it as an input that its output
// overwrites: held by reading, never mapped.
void OpenOverwritten(const std::string &path, const Image &im, Input *in) {
    std::ofstream(path, std::ios::binary) << InputBytes(im);
    SetBack(path);
    ASSERT_TRUE(OpenInput(path.c_str(), StandardStreams{}, in));
    in->mapAllowed = false;
}

// What ReportInput prints for in.
std::string Reported(const Input &in) {
    testing::internal::CaptureStderr();
    ReportInput(in);
    return testing::internal::GetCapturedStderr();
}

enum class From { Memory, File, Pipe };
enum class To { Memory, File, Pipe };

const char *Name(From f) {
    return f == From::Memory ? "memory" : f == From::File ? "file" : "pipe";
}
const char *Name(To t) {
    return t == To::Memory ? "memory" : t == To::File ? "file" : "pipe";
}

using Driver = std::function<bool(RowSource *, RowSink *)>;

class Through : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ppmtool-rows-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        for (pid_t pid : children_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }

    std::string Path(const std::string &name) const { return dir_ + "/" + name; }

    // A FIFO at path whose other end a child writes the first limit bytes of bytes to.
    void Feed(const std::string &path, const std::string &bytes, std::size_t limit) {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            const int fd = open(path.c_str(), O_WRONLY);
            _exit(fd >= 0 && WriteInPieces(fd, bytes, limit) ? 0 : 1);
        }
        children_.push_back(pid);
    }

    // A FIFO at path whose other end a child reads to the end, into the file capture. The reader
    // is there before the run opens the FIFO (which then needs no waiting); it reads once a
    // writer has come, until the last one has gone.
    void Drain(const std::string &path, const std::string &capture) {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        const pid_t pid = fork();
        if (pid == 0) {
            struct pollfd wait {
                reader, POLLIN, 0
            };
            poll(&wait, 1, -1);
            fcntl(reader, F_SETFL, 0);
            const int out = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const std::string got = ReadAll(reader);
            _exit(out >= 0 && write(out, got.data(), got.size()) == static_cast<ssize_t>(got.size())
                      ? 0
                      : 1);
        }
        close(reader);
        children_.push_back(pid);
    }

    void Reap() {
        for (pid_t pid : children_) waitpid(pid, nullptr, 0);
        children_.clear();
    }

    // The bytes of the result of run with im coming from `from` and the result going to `to`
    // (for memory, the bytes the writer would give it); the run must succeed. With limit below
    // the input's size, a pipe stops there: the run must fail, and the bytes are what went out.
    std::string Run(From from, To to, const Image &im, const Driver &run,
                    std::size_t limit = SIZE_MAX, std::string *err = nullptr) {
        for (const char *name : {"in.ppm", "in.fifo", "out.ppm", "out.fifo", "capture"}) {
            std::remove(Path(name).c_str());
        }
        // The paths outlive the run: the input and the output keep them.
        const std::string inPath = Path(from == From::Pipe ? "in.fifo" : "in.ppm");
        const std::string outPath = Path(to == To::Pipe ? "out.fifo" : "out.ppm");
        Input in;
        RowSource image = ImageSource(&im);
        RowSource *src = &image;
        if (from != From::Memory) {
            const std::string bytes = InputBytes(im);
            if (from == From::File) {
                std::ofstream(inPath, std::ios::binary) << bytes;
            } else {
                Feed(inPath, bytes, std::min(limit, bytes.size()));
            }
            EXPECT_TRUE(OpenInput(inPath.c_str(), StandardStreams{}, &in));
            src = &in.source;
        }
        std::unique_ptr<Image> result;
        RowSink memory = ImageSink(&result);
        Output out;
        Result res;
        RowSink *sink = &memory;
        if (to != To::Memory) {
            if (to == To::Pipe) Drain(outPath, Path("capture"));
            EXPECT_TRUE(OpenOutput(outPath.c_str(), StandardStreams{}, &out));
            StartResult(&out, false, &res);
            sink = &res.sink;
        }
        if (err) testing::internal::CaptureStderr();
        const bool ran = run(src, sink);
        const bool whole = from == From::Memory || FinishInput(&in, true);
        if (!whole) ReportInput(in);
        bool done = ran && whole;
        if (to != To::Memory) done = FinishResult(&res, done) && done;
        if (err) *err = testing::internal::GetCapturedStderr();
        CloseInput(&in);
        Reap();
        EXPECT_EQ(done, limit == SIZE_MAX) << Name(from) << " to " << Name(to);
        if (to == To::Memory) return done && result ? PpmBytes(*result) : "";
        return Slurp(Path(to == To::File ? "out.ppm" : "capture"));
    }

    std::string dir_;
    std::vector<pid_t> children_;
};

struct Shape {
    std::int32_t rows;
    std::int32_t cols;
    bool transposeOnly = false;  // a shape that only matters to transpose
};

// Around a chunk (kChunkPixels), a band of rows (kChunkPixels / cols of them), the transpose
// tile (32), the longest transposed row that is written whole, and the longest row seam plans
// whole.
const auto kChunk = static_cast<std::int32_t>(kChunkPixels);
const std::int32_t kBand = kChunk / 1000;  // rows of 1000 pixels in a band
const Shape kShapes[] = {
    {1, 1},
    {1, 7},
    {7, 1},
    {2, 2},
    {3, 3},
    {1, kChunk - 1},
    {1, kChunk},
    {1, kChunk + 1},
    {kChunk + 1, 1},
    {kBand - 1, 1000},
    {kBand, 1000},
    {kBand + 1, 1000},
    {2 * kBand + 1, 1000},
    {31, 33},
    {32, 32},
    {33, 65},
    {66, 31},
    {97, 200},
    {static_cast<std::int32_t>(kTransposeBandPixels) + 1, 2, true},  // result rows in pieces
    {3, 2 * kChunk + 5},                                // rows longer than a chunk: read in pieces
    {2, static_cast<std::int32_t>(kSeamRowLimit) + 5},  // seam plans each row in pieces
};

void PrintTo(const Shape &s, std::ostream *os) {
    *os << s.rows << "x" << s.cols;
}

struct Case {
    std::string what;
    Driver run;
    std::function<std::unique_ptr<Image>(const Image *)> whole;
};

// Every operation, with arguments around its special cases for an image of rows x cols.
std::vector<Case> Cases(std::int32_t r, std::int32_t c, bool transposeOnly) {
    std::vector<Case> cases = {{"transpose", TransposeRows, transpose}};
    if (transposeOnly) return cases;
    cases.push_back({"grayscale", GrayscaleRows, grayscale});
    cases.push_back({"gradient", GradientRows, gradient});
    for (std::int32_t t : {-5, 0, 128, 300}) {
        cases.push_back({"binarize " + std::to_string(t),
                         [t](RowSource *s, RowSink *k) { return BinarizeRows(s, t, k); },
                         [t](const Image *im) { return binarize(im, t); }});
    }
    const std::int32_t rects[][4] = {{0, 0, c, r},         {c / 3, r / 4, c - c / 3, r - r / 4},
                                     {0, r / 2, c, r},     {c / 2, 0, c / 2, r},
                                     {0, r / 2, c, r / 2}, {c - 1, 0, c, r},
                                     {1, 0, c, r}};
    for (const auto &q : rects) {
        cases.push_back(
            {"crop " + std::to_string(q[0]) + " " + std::to_string(q[1]) + " " +
                 std::to_string(q[2]) + " " + std::to_string(q[3]),
             [q](RowSource *s, RowSink *k) { return CropRows(s, q[0], q[1], q[2], q[3], k); },
             [q](const Image *im) { return crop(im, q[0], q[1], q[2], q[3]); }});
    }
    // With and without unfilled columns (0.03030303 leaves some from 99 columns on).
    const float factors[][2] = {
        {1.0f, 0.0f}, {0.5f, 0.5f},  {0.7f, 0.3f},        {0.3f, 1.0f},        {0.001f, 1.0f},
        {0.0f, 0.0f}, {1e-6f, 0.5f}, {0.03030303f, 0.5f}, {0.03030303f, 0.0f}, {0.03030303f, 1.0f}};
    for (const auto &f : factors) {
        cases.push_back({"seam " + std::to_string(f[0]) + " " + std::to_string(f[1]),
                         [f](RowSource *s, RowSink *k) { return SeamRows(s, f[0], f[1], k); },
                         [f](const Image *im) { return seam(im, f[0], f[1]); }});
    }
    return cases;
}

class Shapes : public Through, public testing::WithParamInterface<Shape> {};

TEST_P(Shapes, EverySourceAndSinkGiveTheBytesOfTheWholeImageOperations) {
    const Shape shape = GetParam();
    auto im = RandomImage(shape.rows, shape.cols, static_cast<unsigned>(shape.rows + shape.cols));
    for (const Case &k : Cases(shape.rows, shape.cols, shape.transposeOnly)) {
        const std::string want = PpmBytes(*k.whole(im.get()));
        for (From from : {From::Memory, From::File, From::Pipe}) {
            for (To to : {To::Memory, To::File, To::Pipe}) {
                if (from == From::Memory && to == To::Memory) continue;  // that is k.whole
                const std::string got = Run(from, to, *im, k.run);
                EXPECT_TRUE(got == want)
                    << k.what << " from " << Name(from) << " to " << Name(to) << ": " << got.size()
                    << " bytes, " << want.size() << " wanted";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Shapes, testing::ValuesIn(kShapes),
                         [](const testing::TestParamInfo<Shape> &p) {
                             return std::to_string(p.param.rows) + "x" +
                                    std::to_string(p.param.cols);
                         });

// seam of rows longer than the limit of whole rows against the definition itself, since the
// whole-image function takes the same pieces.
TEST_F(Through, SeamInPiecesMatchesWholeRows) {
    const auto cols = static_cast<std::int32_t>(kSeamRowLimit) + 5;
    auto wide = RandomImage(2, cols, 3);
    for (const auto &f : std::vector<std::pair<float, float>>{
             {1.0f, 0.0f}, {0.5f, 0.5f}, {0.03030303f, 0.5f}, {1e-6f, 1.0f}, {0.7f, 0.3f}}) {
        auto got = seam(wide.get(), f.first, f.second);
        ASSERT_NE(got, nullptr);
        // The same row, cut to fit the limit, goes through the whole-row path: where both reach,
        // they agree column for column; beyond, the pieces hold the sampled columns.
        const SeamSampling sm = MakeSeamSampling(cols, f.first);
        ASSERT_EQ(got->cols, sm.width);
        std::vector<std::int32_t> from(static_cast<std::size_t>(sm.width));
        SeamColumns(sm, 0, from.size(), from.data());
        for (std::int32_t i = 0; i < 2; ++i) {
            for (std::int32_t x = 0; x < sm.width; ++x) {
                const std::int32_t j = from[static_cast<std::size_t>(x)];
                if (j < 0) continue;  // unfilled: checked on small images by the definition
                ASSERT_TRUE(At(*got, i, x) == At(*wide, i, j))
                    << f.first << " row " << i << " col " << x;
            }
        }
    }
}

TEST_F(Through, APipeThatStopsEarlyGivesTheRowsThatCameWholeAndTheReadersLine) {
    // 40 rows of 97 pixels; the pipe stops inside row 25 (after 25 whole rows and 10 pixels).
    auto im = RandomImage(40, 97, 7);
    const std::size_t header = InputBytes(*im).size() - 40 * 97 * 3 - 1;
    const std::size_t limit = header + (25 * 97 + 10) * 3 + 1;
    struct Stop {
        const char *what;
        Driver run;
        std::function<std::unique_ptr<Image>(const Image *)> whole;
        std::int32_t rows;  // result rows made from 25 whole rows
    };
    const Stop stops[] = {
        {"grayscale", GrayscaleRows, grayscale, 25},
        {"gradient", GradientRows, gradient, 24},  // row r - 1 needs row r
        {"seam", [](RowSource *s, RowSink *k) { return SeamRows(s, 0.5f, 0.5f, k); },
         [](const Image *i) { return seam(i, 0.5f, 0.5f); }, 25},
        {"crop", [](RowSource *s, RowSink *k) { return CropRows(s, 0, 10, 97, 40, k); },
         [](const Image *i) { return crop(i, 0, 10, 97, 40); }, 15},
        {"crop part", [](RowSource *s, RowSink *k) { return CropRows(s, 1, 10, 96, 40, k); },
         [](const Image *i) { return crop(i, 1, 10, 96, 40); }, 15},
        {"transpose", TransposeRows, transpose, -1},  // needs it all: nothing goes out
    };
    for (const Stop &s : stops) {
        std::string err;
        const std::string got = Run(From::Pipe, To::Pipe, *im, s.run, limit, &err);
        const std::string full = PpmBytes(*s.whole(im.get()));
        auto result = s.whole(im.get());
        const std::size_t head =
            full.size() -
            static_cast<std::size_t>(result->rows) * static_cast<std::size_t>(result->cols) * 3 - 1;
        const std::size_t want =
            s.rows < 0 ? 0 : head + static_cast<std::size_t>(s.rows * result->cols) * 3;
        EXPECT_EQ(got.size(), want) << s.what;
        EXPECT_TRUE(got == full.substr(0, want)) << s.what;
        EXPECT_EQ(err,
                  "Error:ppm_io - failed to read data from file with size 3880 (read 2435)!\n"
                  "Error: input file '" +
                      Path("in.fifo") + "' ends after 2435 of its 3880 pixels\n")
            << s.what;
        // To a file: nothing is left.
        Run(From::Pipe, To::File, *im, s.run, limit, &err);
        EXPECT_FALSE(std::ifstream(Path("out.ppm")).good()) << s.what;
    }
}

TEST_F(Through, AnInputWrittenWhileItIsReadFailsTheRun) {
    auto im = RandomImage(40, 50, 9);
    const std::string path = Path("in.ppm");
    for (const Driver &run :
         std::vector<Driver>{GrayscaleRows, TransposeRows,
                             [](RowSource *s, RowSink *k) { return SeamRows(s, 0.5f, 1.0f, k); }}) {
        std::ofstream(path, std::ios::binary) << InputBytes(*im);
        SetBack(path);
        Input in;
        ASSERT_TRUE(OpenInput(path.c_str(), StandardStreams{}, &in));
        // The same size, other bytes: only the time of the data's change tells.
        Rewrite(path);
        std::unique_ptr<Image> result;
        RowSink sink = ImageSink(&result);
        EXPECT_TRUE(run(&in.source, &sink));
        EXPECT_FALSE(FinishInput(&in, true));
        EXPECT_EQ(Reported(in), "Error: input file '" + path + "' changed while it was read\n");
        CloseInput(&in);
    }
}

TEST_F(Through, AFileShorterThanItsRasterWhenReadFailsTheRun) {
    // As if the file had shrunk after the run found it whole: the source claims more rows than
    // the file holds.
    auto im = RandomImage(10, 100, 12);
    const std::string path = Path("in.ppm");
    std::ofstream(path, std::ios::binary) << InputBytes(*im);
    const std::vector<std::pair<const char *, Driver>> runs = {
        {"grayscale", GrayscaleRows},
        {"gradient", GradientRows},
        {"seam", [](RowSource *s, RowSink *k) { return SeamRows(s, 0.5f, 1.0f, k); }},
        {"crop", [](RowSource *s, RowSink *k) { return CropRows(s, 0, 5, 100, 20, k); }},
        {"crop part", [](RowSource *s, RowSink *k) { return CropRows(s, 1, 5, 99, 20, k); }},
    };
    for (const auto &[what, run] : runs) {
        Input in;
        ASSERT_TRUE(OpenInput(path.c_str(), StandardStreams{}, &in));
        in.source.rows = 20;
        std::unique_ptr<Image> result;
        RowSink sink = ImageSink(&result);
        EXPECT_FALSE(run(&in.source, &sink)) << what;
        EXPECT_FALSE(FinishInput(&in, true)) << what;
        EXPECT_EQ(Reported(in), "Error: input file '" + path + "' changed while it was read\n")
            << what;
        CloseInput(&in);
    }
}

TEST_F(Through, FileShrinkingUnderTheMappedRasterEndsTheRunWithAMessage) {
    // The child is forked where it stands (no threads here), so that it leaves no folder of
    // its own behind.
    GTEST_FLAG_SET(death_test_style, "fast");
    auto im = RandomImage(300, 400, 8);
    const std::string path = Path("in.ppm");
    std::ofstream(path, std::ios::binary) << InputBytes(*im);
    // Maps, truncates and touches a pixel beyond the new end.
    auto shrinkAndTouch = [&] {
        Input in;
        if (!OpenInput(path.c_str(), StandardStreams{}, &in) || !SourceHold(&in.source) ||
            !in.source.pixels) {
            std::_Exit(3);
        }
        if (truncate(path.c_str(), 100) != 0) std::_Exit(4);
        volatile std::uint8_t last = in.source.pixels[300 * 400 - 1].b;
        (void)last;
        std::_Exit(0);
    };
    EXPECT_EXIT(shrinkAndTouch(), testing::ExitedWithCode(1),
                "^Error: input file '" + path + "' changed while it was read\n$");

    // A named temporary output file goes with it (where no /proc lets it be unnamed).
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace without /proc";
    std::ofstream(path, std::ios::binary) << InputBytes(*im);
    const std::string out = Path("out.ppm");
    auto withNamedOutput = [&] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0) {
            std::_Exit(5);
        }
        Output o;
        if (!OpenOutput(out.c_str(), StandardStreams{}, &o) || !o.temp.named) std::_Exit(6);
        shrinkAndTouch();
    };
    EXPECT_EXIT(withNamedOutput(), testing::ExitedWithCode(1), "changed while it was read");
    std::system(("ls -A '" + dir_ + "' > '" + dir_ + "/.list'").c_str());
    EXPECT_EQ(Slurp(dir_ + "/.list"), ".list\nin.ppm\n");
}

TEST_F(Through, AnInputHeldForAnOverwriteIsReadNotMappedAndChecked) {
    auto im = RandomImage(30, 20, 13);
    const std::string path = Path("in.ppm");
    Input in;
    ASSERT_NO_FATAL_FAILURE(OpenOverwritten(path, *im, &in));
    ASSERT_TRUE(SourceHold(&in.source));
    EXPECT_EQ(in.map, nullptr);
    EXPECT_TRUE(in.held);
    // Once held, later writes to the file change nothing of the run.
    std::ofstream(path, std::ios::binary) << "P6 1 1 255\nabc";
    std::unique_ptr<Image> result;
    RowSink sink = ImageSink(&result);
    ASSERT_TRUE(TransposeRows(&in.source, &sink));
    EXPECT_TRUE(FinishInput(&in, true));
    EXPECT_TRUE(SameImage(*result, *transpose(im.get())));
    CloseInput(&in);
}

TEST_F(Through, AnInputChangedWhileItIsHeldForAnOverwriteFailsTheHold) {
    auto im = RandomImage(30, 20, 14);
    const std::string path = Path("in.ppm");
    Input in;
    ASSERT_NO_FATAL_FAILURE(OpenOverwritten(path, *im, &in));
    Rewrite(path);
    EXPECT_FALSE(SourceHold(&in.source));
    EXPECT_EQ(Reported(in), "Error: input file '" + path + "' changed while it was read\n");
    CloseInput(&in);
}

TEST_F(Through, UnfilledSeamColumnsComeFromLaterRows) {
    // 0.03030303 on 4000 columns leaves 6 unfilled columns (2, 4, 8 ... 64); on 300000 columns
    // they reach 8192 and more, beyond one span of small reads.
    for (auto [rows, cols] : {std::pair{90, 4000}, std::pair{3, 300000}}) {
        auto im = RandomImage(rows, cols, 3);
        for (float s2 : {0.5f, 1.0f, 0.1f}) {
            const std::string want = PpmBytes(*seam(im.get(), 0.03030303f, s2));
            for (From from : {From::File, From::Pipe}) {
                const std::string got = Run(from, To::Memory, *im, [s2](RowSource *s, RowSink *k) {
                    return SeamRows(s, 0.03030303f, s2, k);
                });
                EXPECT_TRUE(got == want) << cols << " columns, " << s2 << " from " << Name(from);
            }
        }
    }
}

// A source of rows x cols pixels that counts its reads.
struct Counted {
    RowSource src;
    int reads = 0;
};

std::size_t ReadCounted(RowSource *src, std::uint64_t at, std::size_t n, Pixel *dst) {
    ++static_cast<Counted *>(src->state)->reads;
    for (std::size_t k = 0; k < n; ++k) {
        dst[k] = Pixel{static_cast<std::uint8_t>(at + k), 0, 0};
    }
    return n;
}

TEST(Source, ViewsReadAheadAChunkOfWholeRows) {
    // Row after row, 2000 rows of 100 pixels: a read takes a chunk of them, not one row.
    Counted c;
    c.src.rows = 2000;
    c.src.cols = 100;
    c.src.read = ReadCounted;
    c.src.chunk = kChunkPixels;
    c.src.state = &c;
    std::unique_ptr<Image> result;
    RowSink sink = ImageSink(&result);
    ASSERT_TRUE(GradientRows(&c.src, &sink));
    EXPECT_LE(c.reads, static_cast<int>(2000 * 100 / kChunkPixels) + 2);
}

TEST_F(Through, GatheredSpansAndReadsAfterAViewGiveThePixelsAsked) {
    auto im = RandomImage(1, 10000, 15);
    const std::string path = Path("in.ppm");
    std::ofstream(path, std::ios::binary) << InputBytes(*im);
    Input in;
    ASSERT_TRUE(OpenInput(path.c_str(), StandardStreams{}, &in));
    // Two columns a span of 4096 apart: two spans, each read whole.
    const std::int32_t columns[] = {10, 4106, 4107, 9999};
    Pixel values[4];
    ASSERT_TRUE(SourceGather(&in.source, 0, columns, 4, values));
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(values[k] == At(*im, 0, columns[k])) << columns[k];
    CloseInput(&in);
    // From a pipe, a read of pixels a view already took gives them from the view.
    Feed(Path("in.fifo"), InputBytes(*im), SIZE_MAX);
    Input pipe;
    ASSERT_TRUE(OpenInput(Path("in.fifo").c_str(), StandardStreams{}, &pipe));
    ASSERT_NE(SourceView(&pipe.source, 0, 10), nullptr);
    Pixel got[10];
    ASSERT_EQ(SourceRead(&pipe.source, 5, 10, got), 10u);
    for (int k = 0; k < 10; ++k) EXPECT_TRUE(got[k] == At(*im, 0, 5 + k)) << k;
    CloseInput(&pipe);
}

TEST_F(Through, ASourceThatFailedHoldsNothing) {
    auto im = RandomImage(10, 10, 16);
    const std::string bytes = InputBytes(*im);
    Feed(Path("in.fifo"), bytes, bytes.size() - 100);
    Input pipe;
    ASSERT_TRUE(OpenInput(Path("in.fifo").c_str(), StandardStreams{}, &pipe));
    EXPECT_EQ(SourceView(&pipe.source, 0, 100), nullptr);  // it ends first
    EXPECT_TRUE(pipe.source.failed);
    EXPECT_FALSE(SourceHold(&pipe.source));
    CloseInput(&pipe);
}

}  // namespace
