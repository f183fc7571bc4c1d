// The drivers through every source and sink: an Image, a file and a pipe in, an Image, a file
// and a pipe out, on a table of shapes around the chunk, the band and the tile, byte for byte
// the result the definition of each operation gives; a pipe fed a few bytes at a time, and one
// that stops early; and inputs that change or shrink while they are read.
#include "image/rows.h"

#include <dirent.h>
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

#include "generated.h"
#include "image/ppm_io.h"
#include "operation_cases.h"
#include "ops/img_processing.h"
#include "run/input.h"
#include "run/output.h"
#include "run/result.h"
#include "run/scratch.h"
#include "sys/signals.h"
#include "sys/tempfile.h"
#include "test_images.h"

namespace {

// What the end of the process would do for the tests, which open many: the input's file closed
// where it was opened, the scratch file's reads in flight given back and the file closed.
void CloseInput(Input *in) {
    if (in->opened) close(in->fd);
    in->opened = false;
    in->fd = -1;
}

void CloseScratch(ScratchFile *s) {
    CloseTransfers(&s->transfers);
    if (s->fd >= 0) close(s->fd);
    s->fd = -1;
}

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

// What the run prints for the fault of in.
std::string Reported(const Input &in) {
    testing::internal::CaptureStderr();
    PrintFault(in.fault);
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
                    std::size_t limit = SIZE_MAX, std::string *err = nullptr,
                    bool throughScratch = false) {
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
        // As the run's plan puts an input too large to hold through a scratch file.
        ScratchFile scratch;
        if (throughScratch) {
            EXPECT_FALSE(Failed(OpenScratch(dir_, 0, &scratch)));
            src->scratch = &scratch.space;
        }
        std::unique_ptr<Image> result;
        RowSink memory = ImageSink(&result);
        Output out;
        Result res;
        RowSink *sink = &memory;
        if (to != To::Memory) {
            if (to == To::Pipe) Drain(outPath, Path("capture"));
            EXPECT_TRUE(OpenOutput(outPath.c_str(), StandardStreams{}, &out));
            StartResult(&out, ResultWay::Stream, false, nullptr, &res);
            sink = &res.sink;
        }
        if (err) testing::internal::CaptureStderr();
        const bool ran = run(src, sink);
        const bool whole = from == From::Memory || FinishInput(&in, true);
        if (!whole) PrintFault(in.fault);
        bool done = ran && whole;
        if (to != To::Memory && done) {
            const Fault f = FinishResult(&res);
            PrintFault(f);
            done = !Failed(f);
        } else if (to != To::Memory) {
            AbandonResult(&res);
        }
        if (err) *err = testing::internal::GetCapturedStderr();
        CloseInput(&in);
        CloseScratch(&scratch);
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
const std::int32_t kWidth = kChunk > 10000 ? 1000 : 10;  // of the rows that fill bands
const std::int32_t kBand = kChunk / kWidth;              // such rows in a band
const Shape kShapes[] = {
    {1, 1},
    {1, 7},
    {7, 1},
    {2, 2},
    {3, 3},
    {1, kChunk - 1},
    {1, kChunk},
    {1, kChunk + 1},
    {1, 3 * kChunk},  // in tiles, a row longer than a band
    {kChunk + 1, 1},
    {kBand - 1, kWidth},
    {kBand, kWidth},
    {kBand + 1, kWidth},
    {2 * kBand + 1, kWidth},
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

class Shapes : public Through, public testing::WithParamInterface<Shape> {};

TEST_P(Shapes, EverySourceAndSinkGiveTheDefinedResult) {
    const Shape shape = GetParam();
    auto im = RandomImage(shape.rows, shape.cols, static_cast<unsigned>(shape.rows + shape.cols));
    ForEveryOperation(
        shape.rows, shape.cols,
        [&](const Operation &op, const Words &args, const OperationCases &cases) {
            if (shape.transposeOnly && std::string(op.keyword) != "transpose") return;
            const std::string want = PpmBytes(*Expected(cases, args, *im));
            const Args a = ArgsOf(op, args);
            const Driver run = [&](RowSource *s, RowSink *k) { return op.run(s, k, a); };
            for (From from : {From::Memory, From::File, From::Pipe}) {
                for (To to : {To::Memory, To::File, To::Pipe}) {
                    const std::string got = Run(from, to, *im, run);
                    EXPECT_TRUE(got == want)
                        << Describe(op, args) << " from " << Name(from) << " to " << Name(to)
                        << ": " << got.size() << " bytes, " << want.size() << " wanted";
                }
            }
        });
}

TEST_P(Shapes, ThroughAScratchFileTheResultIsTheSame) {
    // An input that the run cannot hold goes through a scratch file: transpose in tiles, seam from
    // a copy read back at random; every other operation does not hold its input and streams.
    const Shape shape = GetParam();
    auto im = RandomImage(shape.rows, shape.cols, static_cast<unsigned>(shape.rows + shape.cols));
    ForEveryOperation(
        shape.rows, shape.cols,
        [&](const Operation &op, const Words &args, const OperationCases &cases) {
            if (shape.transposeOnly && std::string(op.keyword) != "transpose") return;
            const std::string want = PpmBytes(*Expected(cases, args, *im));
            const Args a = ArgsOf(op, args);
            const Driver run = [&](RowSource *s, RowSink *k) { return op.run(s, k, a); };
            for (From from : {From::File, From::Pipe}) {
                const std::string got = Run(from, To::Memory, *im, run, SIZE_MAX, nullptr, true);
                EXPECT_TRUE(got == want) << Describe(op, args) << " from " << Name(from)
                                         << " through a scratch file: " << got.size() << " bytes, "
                                         << want.size() << " wanted";
            }
        });
    // No scratch file is left: it never had a name.
    DIR *d = opendir(dir_.c_str());
    ASSERT_NE(d, nullptr);
    for (const dirent *e; (e = readdir(d));) {
        const std::string name = e->d_name;
        EXPECT_TRUE(name == "." || name == ".." || name == "in.ppm" || name == "in.fifo") << name;
    }
    closedir(d);
}

INSTANTIATE_TEST_SUITE_P(Table, Shapes, testing::ValuesIn(kShapes),
                         [](const testing::TestParamInfo<Shape> &p) {
                             return std::to_string(p.param.rows) + "x" +
                                    std::to_string(p.param.cols);
                         });

TEST(Seam, PiecesThatEndEarlyAreFollowedFromWhereTheyEnded) {
    // One row of 2^26 columns, in pieces: past 2^24 single precision rounds products onto
    // neighbours two apart, and with this factor a piece ends early, before a source column that
    // lies a chunk or more past its first; the next piece starts right there.
    const std::int32_t cols = std::int32_t{1} << 26;
    const Operation *op = FindOperation("seam");
    ASSERT_NE(op, nullptr);
    const OperationCases *cases = CasesOf(*op);
    ASSERT_NE(cases, nullptr);
    const Words args = {"0.422851771", "1"};
    RowSource src = Generated(1, cols);
    Checker c;
    c.expected = cases->define(args, 1, cols, Gen);
    c.sink.begin = BeginCheck;
    c.sink.flush = CheckBand;
    c.sink.state = &c;
    ASSERT_TRUE(op->run(&src, &c.sink, ArgsOf(*op, args)));
    CheckBand(&c.sink);
    EXPECT_EQ(c.seen, static_cast<std::uint64_t>(c.expected.cols));
    EXPECT_EQ(c.wrong, 0) << c.checked << " pixels checked";
}

TEST_F(Through, APipeThatStopsEarlyGivesTheRowsThatCameWholeAndTheReadersLine) {
    // 40 rows shorter than a chunk; the pipe stops inside row 25 (after 25 whole rows and 10
    // pixels). Every operation gives out the result rows that those rows make, then fails.
    const std::int32_t cols = kChunk > 97 ? 97 : kChunk / 2;
    auto im = RandomImage(40, cols, 7);
    const std::size_t header = InputBytes(*im).size() - PixelCount(40, cols) * 3 - 1;
    const std::size_t limit = header + (25 * static_cast<std::size_t>(cols) + 10) * 3 + 1;
    const std::string total = std::to_string(40 * cols);
    const std::string came = std::to_string(25 * cols + 10);
    ForEveryOperation(
        40, cols, [&](const Operation &op, const Words &args, const OperationCases &cases) {
            const Args a = ArgsOf(op, args);
            const Driver run = [&](RowSource *s, RowSink *k) { return op.run(s, k, a); };
            std::string err;
            const std::string got = Run(From::Pipe, To::Pipe, *im, run, limit, &err);
            auto result = Expected(cases, args, *im);
            const std::string full = PpmBytes(*result);
            const std::size_t head = full.size() - PixelCount(result->rows, result->cols) * 3 - 1;
            const std::int64_t rows = cases.made(args, 40, cols, 25);
            const std::size_t want = rows < 0 ? 0 : head + PixelCount(rows, result->cols) * 3;
            EXPECT_EQ(got.size(), want) << Describe(op, args);
            EXPECT_TRUE(got == full.substr(0, want)) << Describe(op, args);
            EXPECT_EQ(err, "Error:ppm_io - failed to read data from file with size " + total +
                               " (read " + came + ")!\nError: input file '" + Path("in.fifo") +
                               "' ends after " + came + " of its " + total + " pixels\n")
                << Describe(op, args);
            // To a file: nothing is left.
            Run(From::Pipe, To::File, *im, run, limit, &err);
            EXPECT_FALSE(std::ifstream(Path("out.ppm")).good()) << Describe(op, args);
        });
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
        PrepareSignals(RemoveTemporaryName);  // as a run does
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
    EXPECT_TRUE(in.readAndChecked);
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
    EXPECT_FALSE(FinishInput(&in, true));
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
    // Row after row, 2000 rows shorter than a chunk: a read takes a chunk of them, not one row.
    Counted c;
    const std::int32_t cols = kChunk > 100 ? 100 : kChunk / 4;
    c.src.rows = 2000;
    c.src.cols = cols;
    c.src.read = ReadCounted;
    c.src.chunk = kChunkPixels;
    c.src.state = &c;
    std::unique_ptr<Image> result;
    RowSink sink = ImageSink(&result);
    ASSERT_TRUE(GradientRows(&c.src, &sink));
    EXPECT_LE(c.reads, static_cast<int>(PixelCount(2000, cols) / kChunkPixels) + 2);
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
    EXPECT_TRUE(Failed(&pipe.source));
    EXPECT_FALSE(SourceHold(&pipe.source));
    CloseInput(&pipe);
}

}  // namespace

TEST(Source, AShortInputIsItsFaultAfterAWantOfMemoryOrAFailedScratchFile) {
    // A forward source of 4 x 4 pixels whose bytes hold 5 of them: where memory or its scratch
    // file failed first, it is read through to its end all the same, and it is short; where the
    // input itself failed first, nothing more is read.
    const std::string bytes(15, 'x');
    const Fault scratch =
        Concerning(CallFault(FaultKind::Write, ENOSPC, "pwrite64"), FileRole::Scratch, "/d");
    const Fault read = CallFault(FaultKind::Read, EIO, "read");
    struct Case {
        const char *what;
        Fault first;
        FaultKind kind;  // the source's fault after it is read through
        std::int64_t got;
    };
    const Case cases[] = {
        {"a want of memory", KindFault(FaultKind::NoMemory), FaultKind::Short, 5},
        {"a failed scratch file", scratch, FaultKind::Short, 5},
        {"a failed read of the input", read, FaultKind::Read, 0},
    };
    for (const Case &c : cases) {
        ByteStream s;
        s.data = reinterpret_cast<const unsigned char *>(bytes.data());
        s.end = bytes.size();
        s.fill = [](ByteStream *) { return false; };
        s.read = [](ByteStream *, void *, std::size_t) { return 0L; };
        RowSource src = ForwardSource(&s, 4, 4);
        FailSource(&src, c.first);
        ReadThrough(&src);
        EXPECT_EQ(src.fault.kind, c.kind) << c.what;
        if (c.kind == FaultKind::Short) {
            EXPECT_EQ(src.fault.got, c.got) << c.what;
            EXPECT_EQ(src.fault.total, 16) << c.what;
            EXPECT_EQ(src.fault.format, FormatLine::ShortRaster) << c.what;
        }
        EXPECT_EQ(s.pos, c.kind == FaultKind::Short ? bytes.size() : 0u) << c.what;
    }
}
