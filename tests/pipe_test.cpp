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
#include <sstream>
#include <string>
#include <vector>

#include "img_processing.h"
#include "test_images.h"
#include "tool_runner.h"

namespace {

class Pipes : public ToolTest {};

const std::string kStale = "old contents\n";

struct Op {
    std::vector<std::string> args;
    std::unique_ptr<Image> (*whole)(const Image *);
};

// Every operation, with arguments that leave unfilled seam columns on 99 columns and more.
const std::vector<Op> &Ops() {
    static const std::vector<Op> ops = {
        {{"grayscale"}, [](const Image *im) { return grayscale(im); }},
        {{"binarize", "100"}, [](const Image *im) { return binarize(im, 100); }},
        {{"crop", "3", "5", "97", "60"}, [](const Image *im) { return crop(im, 3, 5, 97, 60); }},
        {{"crop", "0", "20", "101", "50"},
         [](const Image *im) { return crop(im, 0, 20, 101, 50); }},
        {{"transpose"}, [](const Image *im) { return transpose(im); }},
        {{"gradient"}, [](const Image *im) { return gradient(im); }},
        {{"seam", "0.5", "0.5"}, [](const Image *im) { return seam(im, 0.5f, 0.5f); }},
        {{"seam", "0.03030303", "0.5"},
         [](const Image *im) { return seam(im, 0.03030303f, 0.5f); }},
    };
    return ops;
}

std::vector<std::string> Line(const std::string &in, const std::string &out, const Op &op) {
    std::vector<std::string> args{in, out};
    args.insert(args.end(), op.args.begin(), op.args.end());
    return args;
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
                         "Error:Uh oh. Pixel data failed to write properly!\n"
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

TEST_F(Pipes, TheLastWriteToAPipeHoldsTheEndOfTheRasterAndTheNewline) {
    // Every write after the first is slowed, so that a newline written on its own would come
    // long after the last pixel: a reader that has read exactly the header and the raster then
    // finds the newline already there.
    if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs strace";
    auto im = RandomImage(40, 40, 47);
    const std::string in = Fixture("in.ppm", *im);
    const std::string want = PpmBytes(*grayscale(im.get()));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        // The leak checker of a sanitizer build cannot run under ptrace.
        const char *asan = std::getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
        execlp("strace", "strace", "-f", "-o", "/dev/null", "-e", "trace=write", "-e",
               "inject=write:delay_enter=200000:when=2+", PPMTOOL_BIN, in.c_str(), "-", "grayscale",
               static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string got;
    char buf[4096];
    while (got.size() < want.size() - 1) {
        const ssize_t n = read(fds[0], buf, std::min(sizeof buf, want.size() - 1 - got.size()));
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<std::size_t>(n));
    }
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    const ssize_t n = read(fds[0], buf, sizeof buf);
    EXPECT_EQ(n, 1) << "the newline is not in the pipe with the last pixel";
    if (n == 1) got.push_back(buf[0]);
    fcntl(fds[0], F_SETFL, 0);
    while (read(fds[0], buf, sizeof buf) > 0) {
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(got == want);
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
// data from file with size 270000 (read m)!", and what follows that line; m is -1 without it.
long ReaderCount(const std::string &err, std::string *rest) {
    const std::string reader =
        "Error:ppm_io - failed to read data from file with size 270000 (read ";
    const std::size_t close = err.find(")!\n");
    if (err.rfind(reader, 0) != 0 || close == std::string::npos) return -1;
    *rest = err.substr(close + 3);
    return std::stol(err.substr(reader.size(), close - reader.size()));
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

TEST_F(Pipes, InterruptedAndFailedReadsOfAPipe) {
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    // The header is read a byte at a time (16 reads), the raster a band at a time: with seven
    // bands, read 20 of the pipe falls well inside the raster whatever the pipe delivers per read.
    auto im = RandomImage(300, 900, 52);
    const std::string bytes = PpmBytes(*im);
    // An interrupted read is read again.
    int fd = Feed(bytes);
    Outcome r = Ppmtool({"-", "-", "grayscale"},
                        {.stdinFd = fd, .strace = OnThePipe(fd, "read", "error=EINTR:when=20")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == PpmBytes(*grayscale(im.get())));
    // A failed one: the reader's line with the pixels that came whole, then the reason.
    fd = Feed(bytes);
    r = Ppmtool({"-", Path("out.ppm"), "grayscale"},
                {.stdinFd = fd, .strace = OnThePipe(fd, "read", "error=EIO:when=20")});
    EXPECT_EQ(r.status, 1);
    std::string rest;
    // Three reads of the raster at least came whole before the failed one; not all of it.
    const long read = ReaderCount(r.err, &rest);
    EXPECT_GT(read, 0) << r.err;
    EXPECT_LT(read, 270000);
    EXPECT_EQ(rest, "Error: cannot read standard input: Input/output error\n");
    EXPECT_FALSE(Exists(Path("out.ppm")));
}

TEST_F(Pipes, AFailedReadOfAFileNamedOrRedirectedIsReportedAsAFailedReadOfAPipe) {
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    // The second read of the raster fails, after the first, one chunk of 128 KiB (43690 whole
    // pixels), came whole.
    auto im = RandomImage(300, 900, 53);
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
        EXPECT_EQ(ReaderCount(r.err, &rest), 43690) << r.err;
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
