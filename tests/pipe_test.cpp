// End-to-end tests of runs from pipes and standard input: every operation through a pipe, a
// FIFO, a redirected file; a pipe that ends early, against outputs of every kind and a crop that
// does not fit; outputs that are the input; two images in one standard input; the last write of
// a run to a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "image/ppm_io.h"
#include "operation_cases.h"
#include "ops/img_processing.h"
#include "test_images.h"
#include "tool_runner.h"

namespace {

class Pipes : public ToolTest {};

const std::string kStale = "old contents\n";

struct Op {
    std::vector<std::string> args;                               // the keyword and its arguments
    std::function<std::unique_ptr<Image>(const Image *)> whole;  // the definition
};

// Every operation with every argument list for an image of 64 x 101 (where seam's 0.03030303
// leaves unfilled columns), each with the result its definition gives.
const std::vector<Op> &Ops() {
    static const std::vector<Op> ops = [] {
        std::vector<Op> all;
        ForEveryOperation(64, 101,
                          [&](const Operation &op, const Words &args, const OperationCases &cases) {
                              all.push_back({CommandOf(op, args), [&cases, args](const Image *im) {
                                                 return Expected(cases, args, *im);
                                             }});
                          });
        return all;
    }();
    return ops;
}

std::vector<std::string> Line(const std::string &in, const std::string &out, const Op &op) {
    std::vector<std::string> args{in, out};
    args.insert(args.end(), op.args.begin(), op.args.end());
    return args;
}

// strace options that trace and count only the calls of syscall on the pipe whose read end is
// fd, and inject what into the when-th of them. (The loader's and the sanitizers' own reads are
// left out of the count.)
std::vector<std::string> OnThePipe(int fd, const std::string &syscall, const std::string &what) {
    struct stat st;
    if (fstat(fd, &st) != 0) return {};
    return {"-P", "pipe:[" + std::to_string(st.st_ino) + "]",
            "-e", "trace=" + syscall,
            "-e", "inject=" + syscall + ":" + what};
}

TEST_F(Pipes, EveryOperationFromAPipeAFifoAndARedirectedFile) {
    auto im = RandomImage(64, 101, 41);
    const std::string in = Fixture("in.ppm", *im);
    const std::string bytes = PpmBytes(*im);
    ASSERT_EQ(mkfifo(Path("in.fifo").c_str(), 0600), 0);
    for (const Op &op : Ops()) {
        const std::string want = PpmBytes(*op.whole(im.get()));
        // cat in.ppm | ppmtool - - OP
        Outcome r = Ppmtool(Line("-", "-", op), {.stdinFd = Feed(bytes)});
        EXPECT_EQ(r.status, 0) << op.args[0] << ": " << r.err;
        EXPECT_TRUE(r.out == want) << op.args[0] << " from a pipe";
        // ppmtool - out.ppm OP < in.ppm
        r = Ppmtool(Line("-", Path("out.ppm"), op), {.stdinPath = in});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ReadFile(Path("out.ppm")) == want) << op.args[0] << " from standard input";
        // ppmtool in.fifo - OP, the FIFO written by a child
        const pid_t writer = fork();
        if (writer == 0) {
            const int fd = open(Path("in.fifo").c_str(), O_WRONLY);
            _exit(fd >= 0 && write(fd, bytes.data(), bytes.size()) ==
                                 static_cast<ssize_t>(bytes.size())
                      ? 0
                      : 1);
        }
        r = Ppmtool(Line(Path("in.fifo"), "-", op));
        waitpid(writer, nullptr, 0);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == want) << op.args[0] << " from a FIFO";
    }
}

TEST_F(Pipes, ATransposeHeldFromAPipeIsFilledStepAfterStep) {
    // 2000 rows of 3000 pixels, 18 MB: held from a pipe in several steps of its filling, some
    // of them past the first 8 MiB. Pixel (r, c) is (r % 251, c % 251, (r + c) % 251).
    const std::size_t rows = 2000, cols = 3000;
    const std::string head = "P6\n" + std::to_string(cols) + " " + std::to_string(rows) + "\n255\n";
    const std::string wantHead =
        "P6\n" + std::to_string(rows) + " " + std::to_string(cols) + "\n255\n";
    std::string bytes = head + std::string(rows * cols * 3, '\0') + "\n";
    std::string want = wantHead + std::string(rows * cols * 3, '\0') + "\n";
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) {
            const char pixel[3] = {static_cast<char>(r % 251), static_cast<char>(c % 251),
                                   static_cast<char>((r + c) % 251)};
            std::memcpy(&bytes[head.size() + (r * cols + c) * 3], pixel, 3);
            std::memcpy(&want[wantHead.size() + (c * rows + r) * 3], pixel, 3);
        }
    }
    Outcome r = Ppmtool({"-", "-", "transpose"}, {.stdinFd = Feed(bytes)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == want);
}

TEST_F(Pipes, APipeThatEndsEarlyGivesItsRowsToStandardOutputAndNothingToAFile) {
    // 64 rows of 101 pixels, cut after 30 whole rows and 50 pixels of the next.
    auto im = RandomImage(64, 101, 42);
    const std::string bytes = PpmBytes(*im);
    const std::size_t header = bytes.size() - 64 * 101 * 3 - 1;
    const std::size_t cut = header + (30 * 101 + 50) * 3;
    const std::string message =
        "Error:ppm_io - failed to read data from file with size 6464 (read 3080)!\n"
        "Error: standard input ends after 3080 of its 6464 pixels\n";
    auto first = [&](const Image &result, std::int32_t rows) {
        const std::string all = PpmBytes(result);
        const std::size_t head =
            all.size() - static_cast<std::size_t>(result.rows * result.cols) * 3 - 1;
        return all.substr(0, head + static_cast<std::size_t>(rows * result.cols) * 3);
    };
    auto gray = grayscale(im.get());
    Outcome r = Ppmtool({"-", "-", "grayscale"}, {.stdinFd = Feed(bytes, cut)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message);
    EXPECT_TRUE(r.out == first(*gray, 30)) << r.out.size();
    auto edges = gradient(im.get());
    r = Ppmtool({"-", "-", "gradient"}, {.stdinFd = Feed(bytes, cut)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message);
    EXPECT_TRUE(r.out == first(*edges, 29)) << r.out.size();  // row 29 needs row 30

    // To a file, new or old: nothing is created, nothing is changed, nothing is left.
    WriteFile(Path("old.ppm"), kStale);
    for (const Op &op : Ops()) {
        for (const char *name : {"new.ppm", "old.ppm"}) {
            r = Ppmtool(Line("-", Path(name), op), {.stdinFd = Feed(bytes, cut)});
            EXPECT_EQ(r.status, 1) << op.args[0];
            EXPECT_EQ(r.err, message) << op.args[0];
        }
        EXPECT_FALSE(Exists(Path("new.ppm")));
        EXPECT_EQ(ReadFile(Path("old.ppm")), kStale);
        EXPECT_EQ(OtherFiles(dir_, {"old.ppm"}), std::vector<std::string>{});
    }
}

TEST_F(Pipes, AShortPipeWinsOverEveryOtherFailure) {
    auto im = RandomImage(20, 30, 43);
    const std::string bytes = PpmBytes(*im);
    const std::size_t cut = bytes.size() - 100;
    const std::string message =
        "Error:ppm_io - failed to read data from file with size 600 (read 567)!\n"
        "Error: standard input ends after 567 of its 600 pixels\n";
    const std::string fits =
        "Error: crop rectangle left 0 top 0 right 31 bottom 20 does not fit the image of 30 "
        "columns and 20 rows (needs 0 <= left <= right <= 30 and 0 <= top <= bottom <= 20)\n";
    struct Case {
        std::vector<std::string> args;
        bool whole;  // the pipe holds the whole raster
        int status;
        std::string err;
    };
    const std::string nowhere = Path("no/such/dir/out.ppm");
    std::vector<Case> cases = {
        {{"-", Path("out.ppm"), "crop", "0", "0", "31", "20"}, false, 1, message},
        {{"-", Path("out.ppm"), "crop", "0", "0", "31", "20"}, true, 2, fits},
        {{"-", nowhere, "grayscale"}, false, 1, message},
        {{"-", nowhere, "grayscale"},
         true,
         1,
         "Error: cannot open output file '" + nowhere + "': No such file or directory\n"},
    };
    if (access("/dev/full", W_OK) == 0) {
        cases.push_back({{"-", "/dev/full", "gradient"}, false, 1, message});
        cases.push_back({{"-", "/dev/full", "gradient"},
                         true,
                         1,
                         "Error: cannot write output file '/dev/full': No space left on device\n"});
    }
    for (const Case &c : cases) {
        Outcome r = Ppmtool(c.args, {.stdinFd = Feed(bytes, c.whole ? bytes.size() : cut)});
        EXPECT_EQ(r.status, c.status) << c.args[1] << " " << c.args[2];
        EXPECT_EQ(r.err, c.err) << c.args[1] << " " << c.args[2];
        EXPECT_FALSE(Exists(Path("out.ppm")));
    }
}

TEST_F(Pipes, OutputsThatAreTheInputOrUpdatedInPlace) {
    auto im = RandomImage(64, 101, 44);
    for (const Op &op : Ops()) {
        const std::string want = PpmBytes(*op.whole(im.get()));
        // Replaced through a temporary file: the input file is read while the result is made.
        const std::string self = Fixture("self.ppm", *im);
        Outcome r = Ppmtool(Line(self, self, op));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ReadFile(self) == want) << op.args[0] << " replacing its input";
        // Updated in place (it has a second link): the whole input is read first.
        Fixture("linked.ppm", *im);
        std::remove(Path("twin.ppm").c_str());
        ASSERT_EQ(link(Path("linked.ppm").c_str(), Path("twin.ppm").c_str()), 0);
        r = Ppmtool(Line(Path("linked.ppm"), Path("linked.ppm"), op));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ReadFile(Path("twin.ppm")) == want) << op.args[0] << " in place over its input";
        // Standard output open on the input file, read and written: in place too.
        const std::string both = Fixture("both.ppm", *im);
        const std::string cmd = "'" PPMTOOL_BIN "' '" + both + "' -";
        std::string line = cmd;
        for (const std::string &a : op.args) line += " " + a;
        EXPECT_EQ(std::system((line + " 1<>'" + both + "'").c_str()), 0);
        EXPECT_TRUE(ReadFile(both).substr(0, want.size()) == want) << op.args[0] << " 1<>";
        // An in-place output fed from a pipe.
        WriteFile(Path("inplace.ppm"), kStale);
        std::remove(Path("inplace2.ppm").c_str());
        ASSERT_EQ(link(Path("inplace.ppm").c_str(), Path("inplace2.ppm").c_str()), 0);
        r = Ppmtool(Line("-", Path("inplace.ppm"), op), {.stdinFd = Feed(PpmBytes(*im))});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ReadFile(Path("inplace2.ppm")) == want)
            << op.args[0] << " in place from a pipe";
    }
}

TEST_F(Pipes, StandardInputAndOutputSharingOneOpenFile) {
    // `0<>f 1>&0`: one offset, which the run leaves just past the input's raster; the result
    // goes out from there in one piece, as from a program that reads its input and then writes.
    auto im = RandomImage(64, 101, 54);
    const std::string f = Path("f.ppm");
    auto expected = [&](const std::string &original, const std::string &result) {
        const std::string read = original.substr(0, original.size() - 1);  // all but the newline
        const std::string file = read + result;
        return file.size() >= original.size() ? file : file + original.substr(file.size());
    };
    for (const Op &op : Ops()) {
        const std::string want = PpmBytes(*op.whole(im.get()));
        const std::string original = PpmBytes(*im);
        WriteFile(f, original);
        std::string line = "'" PPMTOOL_BIN "' - -";
        for (const std::string &a : op.args) line += " " + a;
        EXPECT_EQ(std::system((line + " 0<>'" + f + "' 1>&0").c_str()), 0) << op.args[0];
        EXPECT_TRUE(ReadFile(f) == expected(original, want)) << op.args[0];
        // Two open files of it, two offsets: the result from the start, over the input.
        WriteFile(f, original);
        EXPECT_EQ(std::system((line + " <'" + f + "' 1<>'" + f + "'").c_str()), 0) << op.args[0];
        EXPECT_TRUE(ReadFile(f).substr(0, want.size()) == want) << op.args[0];
    }
    // Where the kernel will not compare open files (kcmp), the offsets tell them apart.
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    for (const bool shared : {true, false}) {
        const std::string original = PpmBytes(*im);
        WriteFile(f, original);
        const int fd = open(f.c_str(), O_RDWR);
        const int other = shared ? fd : open(f.c_str(), O_RDWR);
        Outcome r = Ppmtool({"-", "-", "transpose"},
                            {.stdinFd = fd,
                             .stdoutFd = other,
                             .strace = {"-e", "trace=kcmp", "-e", "inject=kcmp:error=ENOSYS"}});
        if (!shared) close(other);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string want = PpmBytes(*transpose(im.get()));
        if (shared) {
            EXPECT_TRUE(ReadFile(f) == expected(original, want));
        } else {
            EXPECT_TRUE(ReadFile(f).substr(0, want.size()) == want);
        }
    }
}

// The reader's lines for a header whose stream ends after its first n bytes, for the header
// "P6\n#c\n3 2\n255\n" (14 bytes): the tag, then the numbers missing from that point on.
std::string ReaderLinesCutAt(std::size_t n) {
    const std::string number = "Error:ppm_io - failed to read number from file\n";
    const std::string max = "Error:ppm_io - PPM file with colors different from 255\n";
    if (n < 2) return "Error:ppm_io - not a PPM (bad tag)\n";
    if (n < 7) return number + number + number + max;  // in the tag line or the comment
    if (n < 9) return number + number + max;           // after the width
    if (n < 11) return number + max;                   // after the height
    if (n < 13) return max;                            // a maximum value of 2 or 25
    return "";                                         // 255, with or without its newline
}

TEST_F(Pipes, AReadErrorInTheHeaderIsAReadError) {
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    const std::string header = "P6\n#c\n3 2\n255\n";
    const std::string raster(18, 'r');
    const std::string cannot = "Error: cannot read standard input: Input/output error\n";
    // Where a pipe cannot be peeked at, it is read a byte at a time: the read of each byte of the
    // header fails in turn, then the first read of the raster.
    for (std::size_t k = 1; k <= header.size() + 1; ++k) {
        const int fd = Filled(header + raster + "\n");
        ASSERT_GE(fd, 0);
        std::vector<std::string> strace = OnThePipe(fd, "read,tee", "");
        strace.back() = "inject=tee:error=EINVAL";
        strace.insert(strace.end(), {"-e", "inject=read:error=EIO:when=" + std::to_string(k)});
        Outcome r = Ppmtool({"-", Path("out.ppm"), "grayscale"}, {.stdinFd = fd, .strace = strace});
        const std::string reader =
            k <= header.size()
                ? ReaderLinesCutAt(k - 1)
                : "Error:ppm_io - failed to read data from file with size 6 (read 0)!\n";
        EXPECT_EQ(r.status, 1) << "read " << k;
        EXPECT_EQ(r.err, reader + cannot) << "read " << k;
        EXPECT_FALSE(Exists(Path("out.ppm")));
    }
    // Peeked at in blocks: a comment longer than a block makes the header several, each peeked
    // at (tee) and then taken (read, or splice for a large one); each of those calls fails in turn.
    const std::string longHeader = "P6\n#" + std::string(100000, 'c') + "\n3 2\n255\n";
    const std::string log = Path("calls");
    int fd = Filled(longHeader + raster + "\n");
    ASSERT_GE(fd, 0);
    std::vector<std::string> traced = OnThePipe(fd, "read,tee,splice", "");
    traced.resize(4);  // tracing only
    traced.insert(traced.begin(), {"-o", log});
    Outcome r = Ppmtool({"-", Path("out.ppm"), "grayscale"}, {.stdinFd = fd, .strace = traced});
    ASSERT_EQ(r.status, 0) << r.err;
    std::remove(Path("out.ppm").c_str());
    // The calls on the pipe in order, up to the first read of the raster.
    std::vector<std::string> calls;
    std::istringstream lines(ReadFile(log));
    for (std::string line; std::getline(lines, line);) {
        for (const char *call : {"tee", "read", "splice"}) {
            if (line.find(std::string(" ") + call + "(0,") != std::string::npos)
                calls.push_back(call);
        }
    }
    const int blocks = static_cast<int>(std::count(calls.begin(), calls.end(), "tee"));
    ASSERT_GT(blocks, 1);
    ASSERT_TRUE(std::count(calls.begin(), calls.end(), "splice") > 0) << "no large block spliced";
    struct Fault {
        std::string call;
        int when;
        std::string reader;
    };
    std::vector<Fault> faults;
    std::map<std::string, int> seen;
    int tees = 0;
    bool headerTaken = false;
    for (const std::string &call : calls) {
        const int when = ++seen[call];
        if (call == "tee") {
            // Nothing came, or the next block of the comment does not.
            faults.push_back({call, when, ReaderLinesCutAt(++tees == 1 ? 0 : 5)});
        } else if (tees < blocks) {
            // A block the reader took, in the comment, is not taken from the pipe.
            faults.push_back({call, when, ReaderLinesCutAt(5)});
        } else if (!headerTaken) {
            faults.push_back({call, when, ""});  // the header is read, but its bytes not taken
            headerTaken = true;
        } else {
            faults.push_back(
                {call, when,
                 "Error:ppm_io - failed to read data from file with size 6 (read 0)!\n"});
            break;
        }
    }
    ASSERT_TRUE(headerTaken);
    // A system that cannot splice the blocks away reads them: the same image.
    fd = Filled(longHeader + raster + "\n");
    ASSERT_GE(fd, 0);
    r = Ppmtool({"-", "-", "grayscale"},
                {.stdinFd = fd, .strace = OnThePipe(fd, "splice", "error=EINVAL")});
    EXPECT_EQ(r.status, 0) << r.err;
    const char gray = static_cast<char>(definitions::Gray(Pixel{'r', 'r', 'r'}));
    EXPECT_EQ(r.out, "P6\n3 2\n255\n" + std::string(18, gray) + "\n");
    for (const Fault &f : faults) {
        fd = Filled(longHeader + raster + "\n");
        ASSERT_GE(fd, 0);
        r = Ppmtool({"-", Path("out.ppm"), "grayscale"},
                    {.stdinFd = fd,
                     .strace = OnThePipe(fd, f.call, "error=EIO:when=" + std::to_string(f.when))});
        EXPECT_EQ(r.status, 1) << f.call << " " << f.when;
        EXPECT_EQ(r.err, f.reader + cannot) << f.call << " " << f.when;
        EXPECT_FALSE(Exists(Path("out.ppm")));
    }
    // A named file's header read fails the same way.
    const std::string in = Path("in.ppm");
    WriteFile(in, header + raster + "\n");
    r = Ppmtool({in, Path("out.ppm"), "grayscale"},
                {.strace = {"-P", in, "-e", "trace=read", "-e", "inject=read:error=EIO"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error:ppm_io - not a PPM (bad tag)\nError: cannot read input file '" + in +
                         "': Input/output error\n");
}

TEST_F(Pipes, AHeaderIsReadInBlocksAndAPipeIsLeftAtTheNextImage) {
    // A comment of 300 kB: a few calls on the pipe a block, not one a byte; the next run finds
    // the next image right where this one's raster ended.
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    auto a = RandomImage(9, 13, 55);
    auto b = RandomImage(17, 6, 56);
    std::string first = PpmBytes(*a);
    first.insert(3, "#" + std::string(300000, 'c') + "\n");
    const int fd = Filled(first + PpmBytes(*b));
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    const std::string log = Path("calls");
    Outcome r = Ppmtool({"-", Path("a.ppm"), "grayscale"},
                        {.stdinFd = dup(fd),
                         .strace = {"-o", log, "-P", "pipe:[" + std::to_string(st.st_ino) + "]",
                                    "-e", "trace=read,tee"}});
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream lines(ReadFile(log));
    int calls = 0;
    for (std::string line; std::getline(lines, line);) {
        calls +=
            line.find("read(0,") != std::string::npos || line.find("tee(0,") != std::string::npos;
    }
    EXPECT_GT(calls, 0);
    EXPECT_LE(calls, 2 * (300000 / 65536 + 1) + 2);  // a peek and a take a block, the raster
    r = Ppmtool({"-", Path("b.ppm"), "grayscale"}, {.stdinFd = fd});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(Path("a.ppm")) == PpmBytes(*grayscale(a.get())));
    EXPECT_TRUE(ReadFile(Path("b.ppm")) == PpmBytes(*grayscale(b.get())));
}

TEST_F(Pipes, APipeIsReadThroughWhenMemoryRunsOut) {
    // No scratch file would save memory (/tmp in memory), and the first image is too large to be
    // held for transpose within the limit; the run says so and reads it through, so that its
    // writer sees no broken pipe and the next run finds the second image.
    if (kUnderAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer cannot run in a small address space";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the run a /tmp of its own";
    auto big = MakeImage(3000, 3000);
    auto small = RandomImage(17, 6, 57);
    const int fd = Feed(PpmBytes(*big) + PpmBytes(*small));
    Outcome r = Ppmtool({"-", "-", "transpose"},
                        {.stdinFd = dup(fd), .addressSpaceLimit = 24 << 20, .tmpInMemory = true});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: not enough memory for operation 'transpose' (3000x3000) and no scratch "
              "directory on disk: set TMPDIR to a directory on disk\n");
    EXPECT_EQ(r.out, "");
    r = Ppmtool({"-", Path("b.ppm"), "grayscale"}, {.stdinFd = fd});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(Path("b.ppm")) == PpmBytes(*grayscale(small.get())));
    int status = -1;
    waitpid(feeders_.back(), &status, 0);
    feeders_.pop_back();
    EXPECT_EQ(status, 0) << "the writer of the pipe failed";
}

TEST_F(Pipes, TwoImagesInOneStandardInputAreReadByTwoRuns) {
    auto a = RandomImage(9, 13, 45);
    auto b = RandomImage(17, 6, 46);
    WriteFile(Path("two.ppm"), PpmBytes(*a) + PpmBytes(*b));
    const std::string ra = Fixture("ra.ppm", *a), rb = Fixture("rb.ppm", *b);
    for (const char *op : {"grayscale", "transpose", "gradient"}) {
        const std::string cmd = "{ '" PPMTOOL_BIN "' - '" + Path("a.ppm") + "' " + op +
                                " && '" PPMTOOL_BIN "' - '" + Path("b.ppm") + "' " + op +
                                "; } < '" + Path("two.ppm") + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << op;
        EXPECT_TRUE(ReadFile(Path("a.ppm")) == Ppmtool({ra, "-", op}).out) << op;
        EXPECT_TRUE(ReadFile(Path("b.ppm")) == Ppmtool({rb, "-", op}).out) << op;
    }
}

// The loop a stream of images is read with, one image a run, as the README shows it, its standard
// input from a pipe (cat FILE |) or redirected from the file: the first line of its output is how
// many runs succeeded and the status of the one that stopped it.
std::string StreamLoop(const std::string &dir, const std::string &file, bool pipe) {
    const std::string loop = "{ i=0; while :; do '" PPMTOOL_BIN "' - '" + dir +
                             "'/g$i.ppm grayscale 2>>'" + dir +
                             "/err'; status=$?; [ $status -eq 0 ] || break; "
                             "i=$((i + 1)); done; echo \"$i $status\"; }";
    const std::string script = pipe ? "cat '" + file + "' | " + loop : loop + " < '" + file + "'";
    std::FILE *p = popen(script.c_str(), "r");
    if (!p) return "";
    char line[64] = {};
    if (!std::fgets(line, sizeof line, p)) line[0] = '\0';
    pclose(p);
    return line;
}

TEST_F(Pipes, AShellLoopReadsAStreamOfImagesToItsEndOrToABrokenOne) {
    // Images of different sizes, each ended by the writer's newline: every run reads one, and the
    // stream's end (its last newline) is status 3; a broken image in the middle stops the loop
    // with status 1, the images before it done.
    std::vector<std::unique_ptr<Image>> ims;
    ims.push_back(RandomImage(9, 13, 81));
    ims.push_back(RandomImage(1, 1, 82));
    ims.push_back(RandomImage(40, 3, 83));
    ims.push_back(RandomImage(2, 300, 84));
    const OperationCases *gray = CasesOf(*FindOperation("grayscale"));
    ASSERT_NE(gray, nullptr);
    std::string whole;
    for (const auto &im : ims) whole += PpmBytes(*im);
    const std::string broken =
        PpmBytes(*ims[0]) + PpmBytes(*ims[1]) + "P5\n1 1\n255\nx\n" + PpmBytes(*ims[2]);
    struct Case {
        const std::string *bytes;
        std::string ends;  // runs done, status
        std::size_t made;
    };
    const Case cases[] = {{&whole, "4 3\n", 4}, {&broken, "2 1\n", 2}};
    auto frame = [&](std::size_t k) {
        std::string name = "g";
        name += std::to_string(k);
        name += ".ppm";
        return Path(name);
    };
    for (const Case &c : cases) {
        WriteFile(Path("stream.ppm"), *c.bytes);
        for (const bool feed : {false, true}) {
            for (std::size_t k = 0; k < ims.size(); ++k) {
                std::remove(frame(k).c_str());
            }
            std::remove(Path("err").c_str());
            EXPECT_EQ(StreamLoop(dir_, Path("stream.ppm"), feed), c.ends) << feed;
            for (std::size_t k = 0; k < ims.size(); ++k) {
                const std::string out = frame(k);
                if (k < c.made) {
                    EXPECT_TRUE(ReadFile(out) == PpmBytes(*Expected(*gray, {}, *ims[k])))
                        << feed << " " << k;
                } else {
                    EXPECT_FALSE(Exists(out)) << feed << " " << k;
                }
            }
            const std::string last = c.made == ims.size()
                                         ? "Error: standard input holds no image\n"
                                         : "Error: standard input is a PGM image (P5), not a "
                                           "binary PPM (P6): netpbm's ppmtoppm converts it\n";
            const std::string err = ReadFile(Path("err"));
            EXPECT_TRUE(err.size() >= last.size() &&
                        err.compare(err.size() - last.size(), last.size(), last) == 0)
                << err;
        }
    }
}

TEST_F(Pipes, FfmpegReadsTheResultsAsFrameFiles) {
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    // Frames as files, one run each, read back as one video of raw RGB: the results' rasters.
    const OperationCases *gray = CasesOf(*FindOperation("grayscale"));
    ASSERT_NE(gray, nullptr);
    std::string raw;
    for (int k = 1; k <= 3; ++k) {
        auto im = RandomImage(8, 16, static_cast<unsigned>(90 + k));
        const std::string in = Fixture("f" + std::to_string(k) + ".ppm", *im);
        char out[32];
        std::snprintf(out, sizeof out, "g%05d.ppm", k);
        ASSERT_EQ(Ppmtool({in, Path(out), "grayscale"}).status, 0);
        auto want = Expected(*gray, {}, *im);
        raw.append(reinterpret_cast<const char *>(want->data.get()),
                   static_cast<std::size_t>(want->rows) * static_cast<std::size_t>(want->cols) *
                       sizeof(Pixel));
    }
    const std::string cmd = "ffmpeg -v error -start_number 1 -i '" + Path("g%05d.ppm") +
                            "' -f rawvideo -pix_fmt rgb24 '" + Path("frames.raw") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_TRUE(ReadFile(Path("frames.raw")) == raw);
}

TEST_F(Pipes, TheLastWriteToAPipeHoldsTheEndOfTheRasterAndTheNewline) {
    // A reader that takes exactly the header and the raster must find the newline there too: the
    // last write to a pipe carries the newline with the raster's last bytes, in at most 512 bytes
    // (PIPE_BUF, so that it arrives whole). Read from strace's record of every write, in full.
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    auto im = RandomImage(40, 40, 47);
    const std::string in = Fixture("in.ppm", *im);
    const std::string log = Path("trace");
    Outcome r = Ppmtool({in, "-", "grayscale"},
                        {.strace = {"-o", log, "-e", "trace=write", "-s", "1024", "-xx"}});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.size(), std::string("P6\n40 40\n255\n").size() + 40 * 40 * 3 + 1);
    std::istringstream lines(ReadFile(log));
    std::string line, last;
    std::size_t writes = 0;
    while (std::getline(lines, line)) {
        // The output's descriptor may be a copy of 1: on success nothing else is written.
        if (line.find(" write(") == std::string::npos) continue;
        last = line;
        ++writes;
    }
    ASSERT_GE(writes, 2u) << "the raster's end is not written on its own";
    // PID write(FD, "\x..\x..", N) = N, whole (not cut short with "...").
    const std::size_t open = last.find('"'), close = last.find('"', open + 1);
    ASSERT_NE(close, std::string::npos) << last;
    ASSERT_EQ(last.compare(close + 1, 2, ", "), 0) << "the last write is not recorded whole";
    std::string bytes;
    for (std::size_t k = open + 1; k + 3 < close + 1; k += 4) {
        bytes.push_back(static_cast<char>(std::stoi(last.substr(k + 2, 2), nullptr, 16)));
    }
    EXPECT_LE(bytes.size(), 512u);
    EXPECT_GE(bytes.size(), 2u) << "the newline is written without the last pixel";
    EXPECT_EQ(bytes.back(), '\n');
    EXPECT_TRUE(bytes.size() <= r.out.size() &&
                r.out.compare(r.out.size() - bytes.size(), bytes.size(), bytes) == 0);
    EXPECT_NE(last.find(") = " + std::to_string(bytes.size())), std::string::npos) << last;
}

TEST_F(Pipes, AnInputThatIsTheOutputButIsReplacedStreams) {
    // The file read is never the one written: the result goes out band by band while the input
    // is read, the first write before the last read, and transpose maps its input.
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    auto im = RandomImage(600, 700, 48);
    for (const char *op : {"grayscale", "transpose"}) {
        const std::string self = Fixture("self.ppm", *im);
        const std::string want = Ppmtool({self, "-", op}).out;
        const std::string log = Path("trace");
        Outcome r =
            Ppmtool({self, self, op}, {.strace = {"-o", log, "-e", "trace=pread64,write,mmap"}});
        EXPECT_EQ(r.status, 0) << op << ": " << r.err;
        EXPECT_TRUE(ReadFile(self) == want) << op;
        std::istringstream lines(ReadFile(log));
        std::size_t line = 0, lastRead = 0, firstWrite = 0, maps = 0;
        for (std::string text; std::getline(lines, text); ++line) {
            if (text.find("pread64(") != std::string::npos) lastRead = line;
            if (firstWrite == 0 && text.find("write(") != std::string::npos &&
                text.find("write(2") == std::string::npos) {
                firstWrite = line;
            }
            if (text.find("PROT_READ, MAP_PRIVATE|MAP_POPULATE") != std::string::npos) ++maps;
        }
        if (std::string(op) == "transpose") {
            EXPECT_EQ(maps, 1u) << "transpose maps its input";
        } else {
            EXPECT_LT(firstWrite, lastRead) << op << " wrote only after reading it all";
        }
    }
}

TEST_F(Pipes, AShortPipeToAFifoWithoutAReaderFailsWithoutWaitingForOne) {
    // As a run that read its input first: a reader is waited for only once rows go out.
    auto im = RandomImage(20, 30, 49);  // a header of 13 bytes, then 29 whole pixels
    ASSERT_EQ(mkfifo(Path("out.fifo").c_str(), 0600), 0);
    bool waited = false;
    Outcome r =
        Ppmtool({"-", Path("out.fifo"), "grayscale"},
                {.stdinFd = Feed(PpmBytes(*im), 100), .whileRunning = [&](pid_t pid) {
                     const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
                     while (Running(pid)) {
                         if (ReadFile(wchan).find("wait_for_partner") != std::string::npos) {
                             waited = true;  // let it go, and fail below
                             const int fd = open(Path("out.fifo").c_str(), O_RDONLY | O_NONBLOCK);
                             ReadAll(fd);
                             close(fd);
                             break;
                         }
                         sched_yield();
                     }
                 }});
    EXPECT_FALSE(waited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error:ppm_io - failed to read data from file with size 600 (read 29)!\n"
              "Error: standard input ends after 29 of its 600 pixels\n");
}

TEST_F(Pipes, PipesOnBothSidesAreGrownToAMebibyte) {
    // Where the system lets a process make them so large, and never shrunk.
    const int most = std::atoi(ReadFile("/proc/sys/fs/pipe-max-size").c_str());
    const int want = std::min(most, 1 << 20);
    auto im = RandomImage(256, 256, 50);
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    const int before = fcntl(in[0], F_GETPIPE_SZ);
    const std::string bytes = PpmBytes(*im);
    const pid_t writer = fork();
    if (writer == 0) {
        close(in[0]);
        _exit(WriteInPieces(in[1], bytes, bytes.size()) ? 0 : 1);
    }
    close(in[1]);
    std::string got;
    Outcome r = Ppmtool({"-", "-", "grayscale"},
                        {.stdinFd = dup(in[0]), .stdoutFd = out[1], .whileRunning = [&](pid_t) {
                             close(out[1]);
                             got = ReadAll(out[0]);
                         }});
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(got == PpmBytes(*grayscale(im.get())));
    if (before < want) {
        EXPECT_EQ(fcntl(in[0], F_GETPIPE_SZ), want);
        EXPECT_EQ(fcntl(out[0], F_GETPIPE_SZ), want);
    }
    close(in[0]);
    close(out[0]);
    // A pipe larger already stays so.
    ASSERT_EQ(pipe(in), 0);
    if (fcntl(in[0], F_SETPIPE_SZ, 2 * want) == 2 * want) {
        ASSERT_EQ(write(in[1], bytes.data(), std::min<std::size_t>(bytes.size(), 65536)), 65536);
        close(in[1]);
        Ppmtool({"-", "-", "grayscale"}, {.stdinFd = dup(in[0])});
        EXPECT_EQ(fcntl(in[0], F_GETPIPE_SZ), 2 * want);
    } else {
        close(in[1]);
    }
    close(in[0]);
}

// Splits err into the m of the reader's line it must start with, "Error:ppm_io - failed to read
// data from file with size N (read m)!", and what follows that line; m is -1 without it.
long ReaderCount(const std::string &err, std::string *rest) {
    const std::string reader = "Error:ppm_io - failed to read data from file with size ";
    const std::size_t read = err.find(" (read ");
    const std::size_t close = err.find(")!\n");
    if (err.rfind(reader, 0) != 0 || read == std::string::npos || close == std::string::npos) {
        return -1;
    }
    *rest = err.substr(close + 3);
    return std::stol(err.substr(read + 7, close - read - 7));
}

TEST_F(Pipes, InterruptedAndFailedReadsOfAPipe) {
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    // The pipe holds the whole image (at most a mebibyte): the first read takes the header,
    // which was peeked at, and each later one a chunk of pixels, or what is left of the raster.
    const std::int32_t rows = RowsOfChunks(1, 300) + 40;
    auto im = RandomImage(rows, 300, 52);
    const std::string bytes = PpmBytes(*im);
    // An interrupted read is read again.
    int fd = Filled(bytes);
    ASSERT_GE(fd, 0);
    Outcome r = Ppmtool({"-", "-", "grayscale"},
                        {.stdinFd = fd, .strace = OnThePipe(fd, "read", "error=EINTR:when=3")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == PpmBytes(*grayscale(im.get())));
    // A failed one: the reader's line with the pixels that came whole, then the reason.
    fd = Filled(bytes);
    r = Ppmtool({"-", Path("out.ppm"), "grayscale"},
                {.stdinFd = fd, .strace = OnThePipe(fd, "read", "error=EIO:when=3")});
    EXPECT_EQ(r.status, 1);
    std::string rest;
    EXPECT_EQ(ReaderCount(r.err, &rest), static_cast<long>(ChunkFor(PixelCount(rows, 300))))
        << r.err;
    EXPECT_EQ(rest, "Error: cannot read standard input: Input/output error\n");
    EXPECT_FALSE(Exists(Path("out.ppm")));
    // One that fails after a short one: the pixels of the short one count (1000 bytes, 333
    // whole pixels, came before the writer went).
    const std::size_t header = bytes.size() - static_cast<std::size_t>(rows) * 300 * 3 - 1;
    fd = Filled(bytes.substr(0, header + 1000));
    ASSERT_GE(fd, 0);
    r = Ppmtool({"-", Path("out.ppm"), "grayscale"},
                {.stdinFd = fd, .strace = OnThePipe(fd, "read", "error=EIO:when=3")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReaderCount(r.err, &rest), 333) << r.err;
    EXPECT_EQ(rest, "Error: cannot read standard input: Input/output error\n");
    EXPECT_FALSE(Exists(Path("out.ppm")));
}

TEST_F(Pipes, AFailedReadOfAFileNamedOrRedirectedIsReportedAsAFailedReadOfAPipe) {
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    // The second read of the raster fails, after the first, one chunk of pixels, came whole.
    const std::int32_t rows = RowsOfChunks(3, 300);
    auto im = RandomImage(rows, 300, 53);
    const std::string in = Fixture("in.ppm", *im);
    // Only the calls on the input count (-P), not the loader's own.
    const std::vector<std::string> inject = {
        "-P", in, "-e", "trace=pread64", "-e", "inject=pread64:error=EIO:when=2"};
    for (const bool redirected : {false, true}) {
        SCOPED_TRACE(redirected ? "redirected" : "named");
        const std::string name = redirected ? "standard input" : "input file '" + in + "'";
        Outcome r = redirected ? Ppmtool({"-", Path("out.ppm"), "grayscale"},
                                         {.stdinPath = in, .strace = inject})
                               : Ppmtool({in, Path("out.ppm"), "grayscale"}, {.strace = inject});
        EXPECT_EQ(r.status, 1);
        std::string rest;
        EXPECT_EQ(ReaderCount(r.err, &rest), static_cast<long>(ChunkFor(PixelCount(rows, 300))))
            << r.err;
        EXPECT_EQ(rest, "Error: cannot read " + name + ": Input/output error\n");
        EXPECT_FALSE(Exists(Path("out.ppm")));
    }
    // A mapping that cannot be made read nothing: the reason alone.
    Outcome r = Ppmtool(
        {in, Path("out.ppm"), "transpose"},
        {.strace = {"-P", in, "-e", "trace=mmap", "-e", "inject=mmap:error=EACCES:when=1"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: cannot read input file '" + in + "': Permission denied\n");
    EXPECT_FALSE(Exists(Path("out.ppm")));
}

TEST_F(Pipes, PositionsPastFourGibibytesOfASparseFile) {
    // One row of 2147483647 pixels, two of them set near its end: counts and offsets in 64 bits.
    const std::string wide = Path("wide.ppm");
    const std::string header = "P6\n2147483647 1\n255\n";
    WriteFile(wide, header);
    const auto raster = static_cast<off_t>(3) * 2147483647;
    ASSERT_EQ(truncate(wide.c_str(), static_cast<off_t>(header.size()) + raster + 1), 0);
    const int fd = open(wide.c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, "abc", 3, static_cast<off_t>(header.size()) + 3 * 2147483000LL), 3);
    ASSERT_EQ(pwrite(fd, "xyz", 3, static_cast<off_t>(header.size()) + raster - 3), 3);
    close(fd);
    Outcome r = Ppmtool({wide, "-", "crop", "2147483000", "0", "2147483647", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.size(), std::string("P6\n647 1\n255\n").size() + 647 * 3 + 1);
    EXPECT_EQ(r.out.substr(std::string("P6\n647 1\n255\n").size(), 3), "abc");
    EXPECT_EQ(r.out.substr(r.out.size() - 4), "xyz\n");
    // Shorter than its raster by more than 4 GiB can count: said at once, nothing written.
    ASSERT_EQ(truncate(wide.c_str(), static_cast<off_t>(header.size()) + (1LL << 32) + 3000), 0);
    r = Ppmtool({wide, "-", "grayscale"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error:ppm_io - failed to read data from file with size 2147483647 (read "
              "1431656765)!\nError: input file '" +
                  wide + "' ends after 1431656765 of its 2147483647 pixels\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(Pipes, AShortRegularStandardInputIsLeftAtItsEnd) {
    // Shorter than its raster by 50 bytes, and longer than the header's first read: the run
    // leaves the offset it shares with the next reader at the file's end, neither before (that
    // reader would find the raster) nor past it (a write there would leave a hole).
    auto im = RandomImage(200, 200, 60);
    const std::string bytes = PpmBytes(*im);
    const std::string shortFile = Path("short");
    WriteFile(shortFile, bytes.substr(0, bytes.size() - 50));
    const int fd = open(shortFile.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Outcome r = Ppmtool({"-", Path("a.ppm"), "grayscale"}, {.stdinFd = dup(fd)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(bytes.size() - 50));
    close(fd);
    EXPECT_FALSE(Exists(Path("a.ppm")));
}

TEST_F(Pipes, StandardInputIsLeftJustPastTheRaster) {
    // The next reader of the same standard input finds what follows the raster, the trailing
    // newline first.
    auto im = RandomImage(9, 13, 53);
    WriteFile(Path("both"), PpmBytes(*im) + "XYZ");
    const std::string cmd = "{ '" PPMTOOL_BIN "' - '" + Path("a.ppm") + "' grayscale && cat > '" +
                            Path("rest") + "'; } < '" + Path("both") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(ReadFile(Path("rest")), "\nXYZ");
}

}  // namespace
