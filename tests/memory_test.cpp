// End-to-end tests of the memory a run takes: a header that declares far more than comes, runs
// under an address-space limit and in a memory-limited control group that put what they cannot
// hold through a scratch file, and what is left of that file after a failure or a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "image/ppm_io.h"
#include "operation_cases.h"
#include "sys/sysio.h"
#include "test_images.h"
#include "tool_runner.h"

namespace {

const std::string kOld = "the old contents\n";

class Memory : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        scratch_ = Path("scratch");
        ASSERT_EQ(mkdir(scratch_.c_str(), 0755), 0);
    }

    // A run whose memory the address-space limit keeps to 64 MiB: it may hold 32 MiB.
    RunOptions Limited() const {
        RunOptions o;
        o.addressSpaceLimit = 64 << 20;
        o.env = {"TMPDIR=" + scratch_};
        return o;
    }

    // The command line of the operation keyword with args between in and out.
    std::vector<std::string> Line(const std::string &in, const std::string &out,
                                  const std::vector<std::string> &op) {
        std::vector<std::string> line{in, out};
        line.insert(line.end(), op.begin(), op.end());
        return line;
    }

    // The bytes the definition gives for op on im.
    std::string Want(const Image &im, const std::vector<std::string> &op) {
        const Operation *o = FindOperation(op[0].c_str());
        const OperationCases *cases = o ? CasesOf(*o) : nullptr;
        if (!cases) return "";
        return PpmBytes(*Expected(*cases, Words(op.begin() + 1, op.end()), im));
    }

    std::string scratch_;  // TMPDIR of the runs
};

TEST_F(Memory, AHeaderThatDeclaresFarMoreThanComesCostsOnlyWhatCame) {
    // 46340 x 46340 pixels declared, 3 bytes there: every operation, from a pipe and from a
    // file, to standard output and to a file updated in place, fails at once in little memory.
    const std::string bytes = "P6\n46340 46340\n255\nabc";
    WriteFile(Path("huge.ppm"), bytes);
    const std::string reader =
        "Error:ppm_io - failed to read data from file with size 2147395600 (read 1)!\n";
    ForEveryOperation(
        46340, 46340, [&](const Operation &op, const Words &args, const OperationCases &) {
            for (const bool pipe : {true, false}) {
                for (const bool inPlace : {false, true}) {
                    WriteFile(Path("old.ppm"), kOld);
                    std::remove(Path("twin.ppm").c_str());
                    ASSERT_EQ(link(Path("old.ppm").c_str(), Path("twin.ppm").c_str()), 0);
                    Words line{pipe ? "-" : Path("huge.ppm"), inPlace ? Path("old.ppm") : "-"};
                    const Words command = CommandOf(op, args);
                    line.insert(line.end(), command.begin(), command.end());
                    RunOptions o;
                    if (pipe) o.stdinFd = Feed(bytes);
                    Outcome r = Ppmtool(line, o);
                    const std::string what = Describe(op, args) +
                                             (pipe ? " from a pipe" : " from a file") +
                                             (inPlace ? " in place" : " to standard output");
                    const std::string name =
                        pipe ? "standard input" : "input file '" + Path("huge.ppm") + "'";
                    EXPECT_EQ(r.status, 1) << what;
                    EXPECT_EQ(r.err, reader + "Error: " + name +
                                         " ends after 1 of its 2147395600 pixels\n")
                        << what;
                    EXPECT_EQ(ReadFile(Path("twin.ppm")), kOld) << what;
                    if (!kUnderAddressSanitizer) {
                        EXPECT_LE(r.maxRssKb, 8 * 1024) << what;
                    }
                }
            }
        });
}

TEST_F(Memory, UnderAnAddressSpaceLimitWhatCannotBeHeldGoesThroughAScratchFile) {
    if (kUnderAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer cannot run in a small address space";
    // 36 MB of pixels, more than the 32 MiB a run under 64 MiB may hold.
    auto im = RandomImage(3000, 4000, 63);
    const std::string bytes = PpmBytes(*im);
    const std::string in = Fixture("in.ppm", *im);
    const std::vector<std::string> transpose = {"transpose"};
    const std::vector<std::string> seam = {"seam", "0.03030303", "0.5"};  // unfilled columns
    const std::vector<std::string> gray = {"grayscale"};
    struct Case {
        const char *what;
        bool pipe;
        std::vector<std::string> op;
        const char *out;  // "-", a new file, or "inplace": a file with a second link
    };
    const Case cases[] = {
        {"transpose from a file, in tiles", false, transpose, "-"},
        {"transpose from a pipe, in tiles", true, transpose, "-"},
        {"transpose from a pipe to a new file", true, transpose, "new.ppm"},
        {"seam from a pipe, held in the scratch file", true, seam, "-"},
        {"an update in place from a file, made in the scratch file", false, gray, "inplace"},
        {"an update in place from a pipe", true, gray, "inplace"},
    };
    for (const Case &c : cases) {
        WriteFile(Path("inplace"), kOld);
        std::remove(Path("twin").c_str());
        ASSERT_EQ(link(Path("inplace").c_str(), Path("twin").c_str()), 0);
        const ino_t inode = StatOf(Path("inplace")).st_ino;
        const std::string out = std::string(c.out) == "-" ? "-" : Path(c.out);
        RunOptions o = Limited();
        if (c.pipe) o.stdinFd = Feed(bytes);
        Outcome r = Ppmtool(Line(c.pipe ? "-" : in, out, c.op), o);
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
        const std::string got =
            out == "-" ? r.out : ReadFile(out == Path("inplace") ? Path("twin") : out);
        EXPECT_TRUE(got == Want(*im, c.op)) << c.what;
        EXPECT_EQ(StatOf(Path("inplace")).st_ino, inode) << c.what;
        EXPECT_EQ(OtherFiles(scratch_, {}), std::vector<std::string>{}) << c.what;
        EXPECT_EQ(OtherFiles(dir_, {"in.ppm", "scratch", "inplace", "twin", "new.ppm"}),
                  std::vector<std::string>{})
            << c.what;
        std::remove(Path("new.ppm").c_str());
    }
}

TEST_F(Memory, NothingOfTheScratchFileIsLeftAfterAFailureOrASignal) {
    if (kUnderAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer cannot run in a small address space";
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    auto im = RandomImage(3000, 4000, 64);
    const std::string bytes = PpmBytes(*im);
    // Its second write fails: the scratch file's own line, nothing written, nothing left.
    RunOptions o = Limited();
    o.stdinFd = Feed(bytes);
    o.strace = {"-e", "trace=pwrite64", "-e", "inject=pwrite64:error=ENOSPC:when=2"};
    Outcome r = Ppmtool({"-", "-", "transpose"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: cannot write scratch file in '" + scratch_ + "': No space left on device\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(OtherFiles(scratch_, {}), std::vector<std::string>{});
    // An update in place whose result cannot be made: the file is left as it was.
    WriteFile(Path("inplace"), kOld);
    ASSERT_EQ(link(Path("inplace").c_str(), Path("twin").c_str()), 0);
    o = Limited();
    o.stdinFd = Feed(bytes);
    o.strace = {"-e", "trace=pwrite64", "-e", "inject=pwrite64:error=ENOSPC:when=1"};
    r = Ppmtool({"-", Path("inplace"), "grayscale"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: cannot write scratch file in '" + scratch_ + "': No space left on device\n");
    EXPECT_EQ(ReadFile(Path("twin")), kOld);
    // Ended by a signal in the middle of the first pass: nothing left. (Without O_TMPFILE the
    // file has a name only between its making and its removal, with signals held.)
    for (const int sig : {SIGTERM, SIGKILL}) {
        o = Limited();
        o.stdinFd = Feed(bytes);
        bool stopped = false;
        r = Stopped(
            {"-", "-", "transpose"}, {"pwrite64", "", 2}, [&](pid_t tool) { kill(tool, sig); }, o,
            &stopped);
        EXPECT_TRUE(stopped) << strsignal(sig);
        EXPECT_EQ(r.status, 128 + sig) << strsignal(sig) << ": " << r.err;
        EXPECT_EQ(OtherFiles(scratch_, {}), std::vector<std::string>{}) << strsignal(sig);
    }
    // Without O_TMPFILE, a run through the scratch file ends well and leaves nothing.
    o = Limited();
    o.stdinFd = Feed(bytes);
    o.strace = {"-P",           scratch_, "-e",
                "trace=openat", "-e",     "inject=openat:error=EOPNOTSUPP:when=1"};
    r = Ppmtool({"-", "-", "transpose"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == Want(*im, {"transpose"}));
    EXPECT_EQ(OtherFiles(scratch_, {}), std::vector<std::string>{});
    // A file system that takes O_DIRECT but refuses a transfer (EINVAL), at the first write or
    // later: the same bytes, through the page cache.
    for (const char *when : {"1", "3"}) {
        o = Limited();
        o.stdinFd = Feed(bytes);
        o.strace = {"-e", "trace=pwrite64", "-e",
                    std::string("inject=pwrite64:error=EINVAL:when=") + when};
        r = Ppmtool({"-", "-", "transpose"}, o);
        EXPECT_EQ(r.status, 0) << when << ": " << r.err;
        EXPECT_TRUE(r.out == Want(*im, {"transpose"})) << when;
    }
    // Without asynchronous I/O, or where a submission is refused halfway, the pieces are read one
    // after another: the same bytes. (It is set up only for a scratch file of 128 MiB or more.)
    // A read that fails then is the scratch file's line.
    auto large = RandomImage(7000, 7000, 66);
    const std::string largeBytes = PpmBytes(*large);
    const std::vector<std::string> ways[] = {
        {"-e", "trace=io_setup", "-e", "inject=io_setup:error=ENOSYS"},
        {"-e", "trace=io_submit", "-e", "inject=io_submit:error=EAGAIN:when=3"},
        {"-e", "trace=pread64", "-e", "inject=pread64:error=EIO:when=2"}};
    for (const auto &way : ways) {
        o = Limited();
        o.stdinFd = Feed(way.size() == 4 ? largeBytes : bytes);
        o.strace = way;
        r = Ppmtool({"-", "-", "transpose"}, o);
        if (way.size() == 4) {
            EXPECT_EQ(r.status, 0) << way[3] << ": " << r.err;
            EXPECT_TRUE(r.out == Want(*large, {"transpose"})) << way[3];
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Error: cannot read scratch file in '" + scratch_ +
                                 "': Input/output error\nError: output file '" + Path("inplace") +
                                 "' is partly overwritten\n");
        }
        EXPECT_EQ(OtherFiles(scratch_, {}), std::vector<std::string>{});
    }
}

// The input's ranges that strace's log shows asked for: the reads submitted (io_submit) and
// read one by one (pread64), as offset and length.
std::vector<std::pair<std::uint64_t, std::uint64_t>> ReadsIn(const std::string &log) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;
    const std::string text = ReadFile(log);
    for (std::size_t at = 0; (at = text.find("aio_nbytes=", at)) != std::string::npos;) {
        const std::uint64_t n = std::strtoull(text.c_str() + at + 11, nullptr, 10);
        at = text.find("aio_offset=", at);
        reads.emplace_back(std::strtoull(text.c_str() + at + 11, nullptr, 10), n);
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        unsigned long long n = 0, offset = 0;
        const std::size_t call = line.find("pread64(");
        if (call != std::string::npos &&
            std::sscanf(line.c_str() + line.find(',', line.find(',', call) + 1) + 1, " %llu, %llu",
                        &n, &offset) == 2) {
            reads.emplace_back(offset, n);
        }
    }
    std::sort(reads.begin(), reads.end());
    return reads;
}

TEST_F(Memory, ANamedTransposeItCannotMapReadsColumnStripsEachBlockOnceAndFailsCleanly) {
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    if (kUnderAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer cannot run in a small address space";
    // 36 MB of pixels under 64 MiB, to a new file and over an old one: read in column strips,
    // past the page cache where the disk allows it, each aligned block of the file asked for
    // once, the bytes the definition gives, and no scratch file made.
    auto im = RandomImage(3000, 4000, 91);
    const std::string in = Fixture("in.ppm", *im);
    const std::string want = Want(*im, {"transpose"});
    const std::uint64_t rasterAt = PpmBytes(*im).size() - 1 - 36000000;
    int probe = -1;
    ASSERT_FALSE(Failed(OpenFile(AT_FDCWD, in.c_str(), O_RDONLY, 0, &probe)));
    const std::uint64_t align = std::max<std::uint64_t>(DirectAlignment(probe), 1);
    CloseFile(&probe);
    const std::string out = Path("out.ppm");
    const std::string log = Path("calls");
    for (const bool replace : {false, true}) {
        std::remove(out.c_str());
        if (replace) WriteFile(out, kOld);
        RunOptions o = Limited();
        o.strace = {"-o", log,           "-e", "trace=io_submit,pread64,openat",
                    "-e", "abbrev=none", "-s", "0"};
        Outcome r = Ppmtool({in, out, "transpose"}, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ReadFile(out) == want) << replace;
        // The output's temporary file is the only one made (a scratch file is opened to be
        // read too).
        EXPECT_EQ(ReadFile(log).find("O_RDWR|O_CLOEXEC|O_TMPFILE"), std::string::npos);
        const auto reads = ReadsIn(log);
        ASSERT_FALSE(reads.empty());
        // Aligned, one after another with neither gap nor overlap, from the block of the first
        // raster byte to the block of the last.
        EXPECT_EQ(reads.front().first, rasterAt / align * align);
        std::uint64_t next = reads.front().first;
        for (const auto &[at, n] : reads) {
            EXPECT_EQ(at, next);
            EXPECT_EQ(at % align, 0u);
            next = at + n;
        }
        EXPECT_EQ(next, (rasterAt + 36000000 + align - 1) / align * align);
    }
    // A read that fails in flight (the reads given up, and read again one by one, which fails):
    // the input's lines, and the output as it was.
    WriteFile(out, kOld);
    RunOptions o = Limited();
    o.strace = {"-e", "trace=io_getevents,pread64", "-e", "inject=io_getevents:error=EIO:when=3",
                "-e", "inject=pread64:error=EIO"};
    Outcome r = Ppmtool({in, out, "transpose"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.err.rfind("Error:ppm_io - failed to read data from file with size 12000000 (read ", 0),
        0u)
        << r.err;
    const std::string reason = "Error: cannot read input file '" + in + "': Input/output error\n";
    EXPECT_TRUE(r.err.size() > reason.size() &&
                r.err.compare(r.err.size() - reason.size(), reason.size(), reason) == 0)
        << r.err;
    EXPECT_EQ(ReadFile(out), kOld);
    // No room for the result's blocks, allocated before the first pixel is placed: the output's
    // lines, the output as it was.
    o = Limited();
    o.strace = {"-e", "trace=fallocate", "-e", "inject=fallocate:error=ENOSPC"};
    r = Ppmtool({in, out, "transpose"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error:Uh oh. Pixel data failed to write properly!\nError: cannot write output "
              "file '" +
                  out + "': No space left on device\n");
    EXPECT_EQ(ReadFile(out), kOld);
    // The input cut short in the middle of the run: it changed; a signal in the middle: the run
    // ends by it. Either way the output is as it was and nothing else is left.
    for (const bool cut : {true, false}) {
        bool stopped = false;
        r = Stopped(
            {in, out, "transpose"}, {"io_getevents", "", 3},
            [&](pid_t tool) {
                if (cut) {
                    ASSERT_EQ(truncate(in.c_str(), 20000000), 0);
                } else {
                    kill(tool, SIGTERM);
                }
            },
            Limited(), &stopped);
        EXPECT_TRUE(stopped);
        if (cut) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Error: input file '" + in + "' changed while it was read\n");
        } else {
            EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
        }
        EXPECT_EQ(ReadFile(out), kOld) << cut;
        EXPECT_EQ(OtherFiles(dir_, {"in.ppm", "scratch", "out.ppm", "calls", "io"}),
                  std::vector<std::string>{})
            << cut;
        WriteFile(in, PpmBytes(*im));
    }
}

TEST_F(Memory, TheResultOfAnUpdateInPlaceIsReadBackFromTheScratchFileWhole) {
    // An update in place from a pipe waits in the scratch file, then is copied over the output:
    // a read of it that fails fails the run with the scratch file's line, and the output, whose
    // first bytes went out, says it is partly overwritten; an interrupted one is made again.
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    // The n-th pread64 must be the run's own: a dynamic loader reads its libraries so too.
    if (!PPMTOOL_LINKS_STATIC) GTEST_SKIP() << "needs a statically linked ppmtool";
    auto im = RandomImage(RowsOfChunks(3, 300), 300, 67);
    const std::string bytes = PpmBytes(*im);
    for (const char *error : {"EIO", "EINTR"}) {
        SCOPED_TRACE(error);
        WriteFile(Path("inplace"), kOld);
        std::remove(Path("twin").c_str());
        ASSERT_EQ(link(Path("inplace").c_str(), Path("twin").c_str()), 0);
        RunOptions o;
        o.env = {"TMPDIR=" + scratch_};
        o.stdinFd = Feed(bytes);
        o.strace = {"-e", "trace=pread64", "-e",
                    std::string("inject=pread64:error=") + error + ":when=2"};
        Outcome r = Ppmtool({"-", Path("inplace"), "grayscale"}, o);
        if (std::string(error) == "EIO") {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Error: cannot read scratch file in '" + scratch_ +
                                 "': Input/output error\nError: output file '" + Path("inplace") +
                                 "' is partly overwritten\n");
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(ReadFile(Path("twin")) == Want(*im, {"grayscale"}));
        }
        EXPECT_EQ(OtherFiles(scratch_, {}), std::vector<std::string>{});
    }
}

TEST_F(Memory, AScratchDirectoryThatCannotTakeTheFileIsNamed) {
    if (kUnderAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer cannot run in a small address space";
    auto im = RandomImage(3000, 4000, 65);
    WriteFile(Path("inplace"), kOld);
    ASSERT_EQ(link(Path("inplace").c_str(), Path("twin").c_str()), 0);
    RunOptions o = Limited();
    o.env = {"TMPDIR=" + Path("missing")};
    o.stdinFd = Feed(PpmBytes(*im));
    Outcome r = Ppmtool({"-", Path("inplace"), "transpose"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: cannot make scratch file in '" + Path("missing") +
                         "': No such file or directory\n");
    EXPECT_EQ(ReadFile(Path("twin")), kOld);
    // As an ordinary user, in a directory that is not the user's: refused, and said so.
    if (geteuid() == 0) {
        o = Limited();
        o.user = kUser;
        o.env = {"TMPDIR=" + scratch_};
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
        const std::string in = Fixture("in.ppm", *im);
        r = Ppmtool({in, "-", "transpose"}, o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "Error: cannot make scratch file in '" + scratch_ + "': Permission denied\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Memory, InAMemoryLimitedControlGroupEveryRunCompletes) {
    // 60 MB of pixels in a group that may use 48 MiB, page cache included: transpose from a file
    // and from a pipe, seam holding a pipe, an update in place; killed for memory, a run would end
    // by SIGKILL.
    if (kUnderAddressSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory counts in a group";
    std::string limitFile;
    const std::string parent = MemoryGroup(&limitFile);
    if (parent.empty()) GTEST_SKIP() << "no memory control group can be made here";
    const std::string group = parent + "/ppmtool-test-" + std::to_string(getpid());
    if (mkdir(group.c_str(), 0755) != 0) {
        GTEST_SKIP() << "cannot make a control group in " << parent << ": " << std::strerror(errno);
    }
    WriteFile(group + "/" + limitFile, std::to_string(48 << 20));
    auto im = RandomImage(4000, 5000, 66);
    const std::string bytes = PpmBytes(*im);
    const std::string in = Fixture("in.ppm", *im);
    struct Case {
        const char *what;
        bool pipe;
        std::vector<std::string> op;
        bool inPlace;
    };
    const Case cases[] = {
        {"transpose from a file", false, {"transpose"}, false},
        {"transpose from a pipe", true, {"transpose"}, false},
        {"seam from a pipe", true, {"seam", "0.03030303", "0.5"}, false},
        {"an update in place", false, {"grayscale"}, true},
    };
    for (const Case &c : cases) {
        WriteFile(Path("inplace"), kOld);
        std::remove(Path("twin").c_str());
        ASSERT_EQ(link(Path("inplace").c_str(), Path("twin").c_str()), 0);
        RunOptions o;
        o.cgroup = group;
        o.env = {"TMPDIR=" + scratch_};
        if (c.pipe) o.stdinFd = Feed(bytes);
        Outcome r = Ppmtool(Line(c.pipe ? "-" : in, c.inPlace ? Path("inplace") : "-", c.op), o);
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_TRUE((c.inPlace ? ReadFile(Path("twin")) : r.out) == Want(*im, c.op)) << c.what;
        EXPECT_EQ(OtherFiles(scratch_, {}), std::vector<std::string>{}) << c.what;
    }
    rmdir(group.c_str());
}

}  // namespace
