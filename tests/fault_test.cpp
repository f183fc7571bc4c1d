// End-to-end tests of faults of the system around a run: a failed or interrupted write, a file
// size limit, a failed truncation or close, a run too large for its memory with no scratch
// directory on disk, unnamed files refused and hidden names taken, names that cannot be removed,
// inputs that end right after their header, names of a closed standard output as output and as
// input, the scratch file under a tight address space or data limit and read back over an output,
// a name with a trailing slash, a mount table longer than one read, a header longer than one
// block, a short pipe after the scratch file failed. Faults are made by strace (a failed call)
// and by the limits of the run, never waited out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "image/ppm_io.h"
#include "operation_cases.h"
#include "run/scratch.h"
#include "sys/resources.h"
#include "sys/sysio.h"
#include "test_images.h"
#include "tool_runner.h"

namespace {

const std::string kOld = "the old contents\n";

class Faults : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        scratch_ = Path("scratch");
        ASSERT_EQ(mkdir(scratch_.c_str(), 0755), 0);
    }
    void TearDown() override {
        if (!memory_.empty()) std::system(("rm -rf '" + memory_ + "'").c_str());
        ToolTest::TearDown();
    }

    // The bytes the definition gives for op (a keyword and its arguments) on im.
    std::string Want(const Image &im, const Words &op) {
        const Operation *o = FindOperation(op[0].c_str());
        const OperationCases *cases = o ? CasesOf(*o) : nullptr;
        if (!cases) return "";
        return PpmBytes(*Expected(*cases, Words(op.begin() + 1, op.end()), im));
    }

    // path holding bytes, with a second link path + ".twin": a run updates it in place.
    void Linked(const std::string &path, const std::string &bytes) {
        WriteFile(path, bytes);
        std::remove((path + ".twin").c_str());
        ASSERT_EQ(link(path.c_str(), (path + ".twin").c_str()), 0);
    }

    // A directory of the test's own on a memory file system outside /tmp (which a run with
    // tmpInMemory sees covered), or "" where there is none.
    std::string MemoryDirectory() {
        char tmpl[] = "/dev/shm/ppmtool-faults-XXXXXX";
        if (!InMemoryAt("/dev/shm") || !mkdtemp(tmpl)) return "";
        memory_ = tmpl;
        return memory_;
    }

    // The ordinal, among the calls named call that its process made, of the first call in
    // strace's log at path (of strace -f: each line starts with the process's id) whose line
    // holds every one of marks; 0 where none does. strace counts the calls of each process for
    // its injections (when=).
    static int Ordinal(const std::string &path, const std::string &call,
                       const std::vector<std::string> &marks) {
        std::istringstream lines(ReadFile(path));
        std::map<long, int> calls;
        for (std::string line; std::getline(lines, line);) {
            if (line.find(" " + call + "(") == std::string::npos) continue;
            const int made = ++calls[std::atol(line.c_str())];
            bool all = true;
            for (const std::string &m : marks) all = all && line.find(m) != std::string::npos;
            if (all) return made;
        }
        return 0;
    }

    int Shell(const std::string &cmd) {
        const int status = std::system(cmd.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string scratch_;  // TMPDIR of the runs that take one
    std::string memory_;
};

TEST_F(Faults, AFailedHeaderWriteLeavesAFileUpdatedInPlaceAsItWasAndIsTheLastWrite) {
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    auto im = RandomImage(60, 70, 71);
    const std::string in = Fixture("in.ppm", *im);
    const std::vector<std::string> header = {"-e", "trace=write", "-e",
                                             "inject=write:error=EIO:when=1"};
    // cp in.ppm o.ppm; ln o.ppm o2.ppm: the file is updated in place; named as given.
    const std::string before = ReadFile(in);
    WriteFile(Path("o.ppm"), before);
    ASSERT_EQ(link(Path("o.ppm").c_str(), Path("o2.ppm").c_str()), 0);
    Outcome r = Ppmtool({in, "o.ppm", "grayscale"}, {.cwd = dir_, .strace = header});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: cannot write output file 'o.ppm': Input/output error\n");
    EXPECT_TRUE(ReadFile(Path("o.ppm")) == before) << "the file was written after the failure";
    // Standard output: nothing at all after the header's failed write.
    r = Ppmtool({in, "-", "grayscale"}, {.strace = header});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: cannot write standard output: Input/output error\n");
    EXPECT_EQ(r.out.size(), 0u) << "bytes written after the header's failed write";
}

TEST_F(Faults, AResultBeyondTheFileSizeLimitFailsTheRun) {
    // ulimit -f 12: a result of 12302 bytes, whose last write (the last 511 bytes of the raster
    // and the trailer) the limit cuts short; the rest of that write, made again, fails with
    // EFBIG. The run fails, and a new file is not made.
    auto im = RandomImage(64, 64, 84);
    const std::string in = Fixture("in.ppm", *im);
    const std::string cut = "Error:Uh oh. Pixel data failed to write properly!\n";
    Outcome r = Ppmtool({in, "g.ppm", "grayscale"}, {.fileSizeLimit = 12 << 10, .cwd = dir_});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, cut + "Error: cannot write output file 'g.ppm': File too large\n");
    EXPECT_EQ(OtherFiles(dir_, {"in.ppm", "scratch"}), std::vector<std::string>{});
    // Standard output, a file: the same failure.
    const int out = open(Path("s.ppm").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(out, 0);
    r = Ppmtool({in, "-", "grayscale"}, {.stdoutFd = out, .fileSizeLimit = 12 << 10});
    close(out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, cut + "Error: cannot write standard output: File too large\n");
    EXPECT_EQ(StatOf(Path("s.ppm")).st_size, 12 << 10);
}

TEST_F(Faults, AnUpdateInPlaceThatFailsAfterItsFirstByteSaysTheFileIsPartlyOverwritten) {
    // The file updated in place is longer than the result. The write of the raster (the second,
    // after the header) fails, or the truncation to the result's size does: the failure, and
    // then that the file is partly overwritten.
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    auto im = RandomImage(60, 70, 85);
    const std::string in = Fixture("in.ppm", *im);
    const std::string out = Path("o.ppm");
    const std::string failed = "Error: cannot write output file '" + out +
                               "': Input/output error\nError: output file '" + out +
                               "' is partly overwritten\n";
    struct Case {
        const char *call;
        const char *when;
        std::string err;
    };
    const Case cases[] = {
        {"write", "2", "Error:Uh oh. Pixel data failed to write properly!\n" + failed},
        {"ftruncate", "1", failed},
    };
    for (const Case &c : cases) {
        Linked(out, kOld + std::string(20000, 'x'));
        Outcome r =
            Ppmtool({in, out, "grayscale"},
                    {.strace = {"-e", std::string("trace=") + c.call, "-e",
                                std::string("inject=") + c.call + ":error=EIO:when=" + c.when}});
        EXPECT_EQ(r.status, 1) << c.call;
        EXPECT_EQ(r.err, c.err) << c.call;
    }
}

TEST_F(Faults, AFailedCloseOfStandardOutputFailsTheRun) {
    // Standard output is closed at the end and its close checked, as the last word of a file
    // system that reports a failed write late: which close is descriptor 1's is found in a run
    // that goes well.
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    const std::string in = Fixture("in.ppm", *RandomImage(20, 30, 86));
    const std::string log = Path("calls");
    const auto run = [&](const std::vector<std::string> &strace) {
        const int out = open(Path("s.ppm").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        Outcome r = Ppmtool({in, "-", "grayscale"}, {.stdoutFd = out, .strace = strace});
        close(out);
        return r;
    };
    Outcome dry = run({"-o", log, "-e", "trace=close"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    const int when = Ordinal(log, "close", {"close(1)"});
    ASSERT_GT(when, 0) << "standard output is not closed";
    Outcome r =
        run({"-e", "trace=close", "-e", "inject=close:error=EIO:when=" + std::to_string(when)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: cannot write standard output: Input/output error\n");
}

TEST_F(Faults, WithoutAScratchDirectoryOnDiskARunTooLargeForItsMemoryIsRefusedBeforeItsRaster) {
    // /tmp in memory and TMPDIR unset, the output standard output or a file on a memory file
    // system updated in place: no scratch file would save memory. Under a limit of 24 MiB an
    // image of 36 MB cannot be held, and 46340 x 46340 pixels declared far less: refused before
    // anything is held, every file as it was. A piped input is then read through (the next image
    // of a stream starts after it), so that one that ends early (3 bytes of its raster there)
    // says so, as after any failure before the work.
    if (kUnderAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer cannot run in a small address space";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the run a /tmp of its own";
    const std::string mem = MemoryDirectory();
    if (mem.empty()) GTEST_SKIP() << "no memory file system at /dev/shm";
    auto im = RandomImage(3000, 4000, 72);
    const std::string bytes = PpmBytes(*im);
    const std::string huge = "P6\n46340 46340\n255\nabc";
    WriteFile(mem + "/in.ppm", bytes);
    struct Case {
        const char *what;
        const std::string *pipe;  // the bytes of a piped input; the file in.ppm where null
        Words op;
        bool inPlace;  // the output is x.ppm, linked twice; else standard output
        const char *size;
        bool cut;  // the raster ends after its first pixel
    };
    const Case cases[] = {
        {"transpose from a pipe", &bytes, {"transpose"}, false, "4000x3000", false},
        {"grayscale from a file in place", nullptr, {"grayscale"}, true, "4000x3000", false},
        {"seam holding a pipe", &bytes, {"seam", "0.03030303", "0.5"}, false, "4000x3000", false},
        {"grayscale in place from a pipe declaring far more",
         &huge,
         {"grayscale"},
         true,
         "46340x46340",
         true},
    };
    struct Limit {
        const char *what;
        rlim_t RunOptions::*limit;
    };
    const Limit limits[] = {{"a data limit", &RunOptions::dataLimit},
                            {"an address-space limit", &RunOptions::addressSpaceLimit}};
    for (const Limit &l : limits) {
        for (const Case &c : cases) {
            const std::string what = std::string(c.what) + " under " + l.what;
            Linked(mem + "/x.ppm", kOld);
            RunOptions o;
            o.*l.limit = 24 << 20;
            o.tmpInMemory = true;
            o.cwd = mem;
            if (c.pipe) o.stdinFd = Feed(*c.pipe);
            Words line{c.pipe ? "-" : mem + "/in.ppm", c.inPlace ? mem + "/x.ppm" : "-"};
            line.insert(line.end(), c.op.begin(), c.op.end());
            Outcome r = Ppmtool(line, o);
            EXPECT_EQ(r.status, 1) << what;
            const std::string refused = "Error: not enough memory for operation '" + c.op[0] +
                                        "' (" + c.size +
                                        ") and no scratch directory on disk: set TMPDIR to a "
                                        "directory on disk\n";
            const std::string cut =
                "Error:ppm_io - failed to read data from file with size 2147395600 (read 1)!\n"
                "Error: standard input ends after 1 of its 2147395600 pixels\n";
            EXPECT_EQ(r.err, c.cut ? cut : refused) << what;
            EXPECT_EQ(r.out.size(), 0u) << what;
            EXPECT_TRUE(ReadFile(mem + "/x.ppm.twin") == kOld) << what;
        }
    }
}

TEST_F(Faults, WithoutAScratchDirectoryOnDiskAShortPipeUpdatedInPlaceCostsOnlyWhatCame) {
    // An update in place from a pipe, with no scratch directory on disk (/tmp in memory, TMPDIR
    // unset, the output on a memory file system), makes its result in memory as the rows come:
    // a header that declares 4000 x 4000 pixels (48 MB) of which 3 bytes come costs little.
    if (kUnderAddressSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory counts as resident";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the run a /tmp of its own";
    const std::string mem = MemoryDirectory();
    if (mem.empty()) GTEST_SKIP() << "no memory file system at /dev/shm";
    Linked(mem + "/x.ppm", kOld);
    Outcome r = Ppmtool({"-", mem + "/x.ppm", "grayscale"},
                        {.stdinFd = Feed("P6\n4000 4000\n255\nabc"), .tmpInMemory = true});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error:ppm_io - failed to read data from file with size 16000000 (read 1)!\n"
              "Error: standard input ends after 1 of its 16000000 pixels\n");
    EXPECT_TRUE(ReadFile(mem + "/x.ppm.twin") == kOld);
    EXPECT_LT(r.maxRssKb, 16 * 1024);
}

TEST_F(Faults, WithoutAScratchDirectoryOnDiskARunTooLargeForItsControlGroupIsRefused) {
    // The same in a group that may use 48 MiB, page cache included: 72 MB of pixels from a pipe
    // for transpose, which the group's limit would otherwise end by SIGKILL.
    if (kUnderAddressSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory counts in a group";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the run a /tmp of its own";
    std::string limitFile;
    const std::string parent = MemoryGroup(&limitFile);
    if (parent.empty()) GTEST_SKIP() << "no memory control group can be made here";
    const std::string group = parent + "/ppmtool-faults-" + std::to_string(getpid());
    if (mkdir(group.c_str(), 0755) != 0) {
        GTEST_SKIP() << "cannot make a control group in " << parent << ": " << std::strerror(errno);
    }
    WriteFile(group + "/" + limitFile, std::to_string(48 << 20));
    auto im = RandomImage(4000, 6000, 73);
    Outcome r = Ppmtool({"-", "-", "transpose"},
                        {.stdinFd = Feed(PpmBytes(*im)), .tmpInMemory = true, .cgroup = group});
    rmdir(group.c_str());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: not enough memory for operation 'transpose' (6000x4000) and no scratch "
              "directory on disk: set TMPDIR to a directory on disk\n");
    EXPECT_EQ(r.out.size(), 0u);
}

TEST_F(Faults, AHiddenTemporaryNameThatCannotBeRemovedOnceTheResultIsInPlaceFailsTheRun) {
    // Without /proc the temporary file of a new output has a hidden name from the start; where a
    // rename cannot refuse to replace (EINVAL) it is linked to the output's name, and then its
    // hidden name cannot be removed: the result is there, and a second link to it is left.
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run without /proc";
    if (kUnderAddressSanitizer) GTEST_SKIP() << "AddressSanitizer cannot run without /proc";
    auto im = RandomImage(60, 70, 74);
    const std::string in = Fixture("in.ppm", *im);
    const std::string out = Path("g.ppm");
    Outcome r = Ppmtool({in, out, "grayscale"}, {.withoutProc = true,
                                                 .strace = {"-e", "trace=renameat2,unlinkat", "-e",
                                                            "inject=renameat2:error=EINVAL", "-e",
                                                            "inject=unlinkat:error=EPERM"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(ReadFile(out) == Want(*im, {"grayscale"}));
    const std::vector<std::string> left = OtherFiles(dir_, {"in.ppm", "g.ppm", "scratch"});
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind(".g.ppm.", 0), 0u) << left[0];
    EXPECT_EQ(left[0].size(), std::string(".g.ppm.").size() + 6) << left[0];
    EXPECT_EQ(r.err, "Error: cannot remove temporary file '" + dir_ + "/" + left[0] +
                         "': Operation not permitted (the result is in place)\n");
}

TEST_F(Faults, WhereUnnamedFilesAreRefusedTheResultGoesThroughAHiddenName) {
    // Kernels and file systems without unnamed files refuse O_TMPFILE with EOPNOTSUPP, EISDIR or
    // EINVAL: the temporary file of a new output is then made under a hidden name and renamed
    // into place, nothing left beside it. Which open is the unnamed file's: counted in a run that
    // goes well.
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    auto im = RandomImage(60, 70, 87);
    const std::string in = Fixture("in.ppm", *im);
    const std::string out = Path("g.ppm"), log = Path("calls");
    Outcome dry = Ppmtool({in, out, "grayscale"}, {.strace = {"-o", log, "-e", "trace=openat"}});
    ASSERT_EQ(dry.status, 0) << dry.err;
    const int when = Ordinal(log, "openat", {"O_TMPFILE"});
    ASSERT_GT(when, 0) << "the temporary file is not made with O_TMPFILE";
    for (const std::string error : {"EOPNOTSUPP", "EISDIR", "EINVAL"}) {
        std::remove(out.c_str());
        Outcome r =
            Ppmtool({in, out, "grayscale"},
                    {.strace = {"-e", "trace=openat", "-e",
                                "inject=openat:error=" + error + ":when=" + std::to_string(when)}});
        EXPECT_EQ(r.status, 0) << error << ": " << r.err;
        EXPECT_TRUE(ReadFile(out) == Want(*im, {"grayscale"})) << error;
        EXPECT_EQ(OtherFiles(dir_, {"in.ppm", "g.ppm", "scratch", "calls"}),
                  std::vector<std::string>{})
            << error;
    }
}

TEST_F(Faults, AHiddenNameThatIsTakenIsTriedAgainWithAnother) {
    // Without /proc the temporary file of a new output is made under a hidden name of six
    // random letters; where that name is taken (EEXIST on its first open, the one counted in a
    // run that goes well), another is tried, and the run goes on.
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run without /proc";
    if (kUnderAddressSanitizer) GTEST_SKIP() << "AddressSanitizer cannot run without /proc";
    auto im = RandomImage(60, 70, 88);
    const std::string in = Fixture("in.ppm", *im);
    const std::string out = Path("g.ppm"), log = Path("calls");
    Outcome dry = Ppmtool({in, out, "grayscale"},
                          {.withoutProc = true, .strace = {"-o", log, "-e", "trace=openat"}});
    ASSERT_EQ(dry.status, 0) << dry.err;
    const int when = Ordinal(log, "openat", {"\".g.ppm.", "O_EXCL"});
    ASSERT_GT(when, 0) << "no hidden name is made";
    std::remove(out.c_str());
    Outcome r = Ppmtool({in, out, "grayscale"},
                        {.withoutProc = true,
                         .strace = {"-e", "trace=openat", "-e",
                                    "inject=openat:error=EEXIST:when=" + std::to_string(when)}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(out) == Want(*im, {"grayscale"}));
    EXPECT_EQ(OtherFiles(dir_, {"in.ppm", "g.ppm", "scratch", "calls"}),
              std::vector<std::string>{});
}

TEST_F(Faults, AHiddenNameLeftAfterTheScratchFileFailedIsNamedAfterTheFailure) {
    // Without /proc a new output's temporary file has a hidden name from the start. A transpose of
    // 36 MB from a pipe under an address space of 64 MiB needs a scratch file, which for an output
    // on a memory file system goes in TMPDIR, here a folder that is not there: the run fails
    // before its work, the temporary file is given up, and its hidden name cannot be removed.
    // Both are said.
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run without /proc";
    if (kUnderAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer cannot run in a small address space";
    const std::string mem = MemoryDirectory();
    if (mem.empty()) GTEST_SKIP() << "no memory file system at /dev/shm";
    const std::string bytes = PpmBytes(*RandomImage(3000, 4000, 89));
    const std::string missing = Path("missing");
    Outcome r = Ppmtool({"-", mem + "/t.ppm", "transpose"},
                        {.stdinFd = Feed(bytes),
                         .addressSpaceLimit = 64 << 20,
                         .withoutProc = true,
                         .env = {"TMPDIR=" + missing},
                         .strace = {"-e", "trace=unlinkat", "-e", "inject=unlinkat:error=EPERM"}});
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> left = OtherFiles(mem, {});
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind(".t.ppm.", 0), 0u) << left[0];
    EXPECT_EQ(r.err, "Error: cannot make scratch file in '" + missing +
                         "': No such file or directory\nError: cannot remove temporary file '" +
                         mem + "/" + left[0] + "': Operation not permitted\n");
}

TEST_F(Faults, AScratchFileWhoseNameCannotBeRemovedIsNamedAndTheOutputKept) {
    // An update in place from a pipe waits in a scratch file. Where O_TMPFILE is refused the
    // scratch file is made under a name and that name removed at once; a removal that fails
    // fails the run before the output is touched.
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    auto im = RandomImage(300, 300, 75);
    const std::string bytes = PpmBytes(*im);
    const std::string out = Path("inplace");
    Linked(out, kOld);
    // Which open is the scratch file's: counted in a run that goes well.
    const std::string log = Path("calls");
    Outcome dry = Ppmtool({"-", out, "grayscale"}, {.stdinFd = Feed(bytes),
                                                    .env = {"TMPDIR=" + scratch_},
                                                    .strace = {"-o", log, "-e", "trace=openat"}});
    ASSERT_EQ(dry.status, 0) << dry.err;
    const int scratchOpen = Ordinal(log, "openat", {"O_TMPFILE", "\"" + scratch_ + "\""});
    ASSERT_GT(scratchOpen, 0) << "the scratch file is not made with O_TMPFILE in " << scratch_;
    Linked(out, kOld);
    Outcome r =
        Ppmtool({"-", out, "grayscale"},
                {.stdinFd = Feed(bytes),
                 .env = {"TMPDIR=" + scratch_},
                 .strace = {"-e", "trace=openat,unlink,unlinkat", "-e",
                            "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(scratchOpen),
                            "-e", "inject=unlink,unlinkat:error=EPERM"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(ReadFile(out + ".twin") == kOld) << "the output was written";
    const std::vector<std::string> left = OtherFiles(scratch_, {});
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind(".ppmtool-scratch.", 0), 0u) << left[0];
    EXPECT_EQ(r.err, "Error: cannot remove scratch file '" + scratch_ + "/" + left[0] +
                         "': Operation not permitted\n");
}

TEST_F(Faults, AnInputThatEndsRightAfterItsMaximumValueHasNoPixels) {
    // "P6\n2 2\n255" and nothing more: a raster of 4 pixels of which none came, from a pipe, a
    // FIFO, a socket and a regular file alike.
    const std::string bytes = "P6\n2 2\n255";
    const std::string reader =
        "Error:ppm_io - failed to read data from file with size 4 (read 0)!\n";
    const std::string ends = " ends after 0 of its 4 pixels\n";
    const std::string file = Path("h.ppm");
    WriteFile(file, bytes);
    ASSERT_EQ(mkfifo(Path("h.fifo").c_str(), 0600), 0);
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    ASSERT_EQ(write(sockets[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(sockets[1]);
    // A FIFO whose writer wrote it all and went.
    const int fifo = open(Path("h.fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    const int writer = open(Path("h.fifo").c_str(), O_WRONLY);
    ASSERT_EQ(write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(writer);
    ASSERT_EQ(fcntl(fifo, F_SETFL, 0), 0);
    struct Case {
        const char *what;
        std::string input;
        RunOptions o;
        std::string name;
    };
    const Case cases[] = {
        {"a pipe", "-", {.stdinFd = Filled(bytes)}, "standard input"},
        {"a FIFO", "-", {.stdinFd = fifo}, "standard input"},
        {"a socket", "-", {.stdinFd = sockets[0]}, "standard input"},
        {"a redirected file", "-", {.stdinPath = file}, "standard input"},
        {"a named file", file, {}, "input file '" + file + "'"},
    };
    for (const Case &c : cases) {
        Outcome r = Ppmtool({c.input, "-", "grayscale"}, c.o);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, reader + "Error: " + c.name + ends) << c.what;
    }
}

TEST_F(Faults, ANameOfAClosedStandardOutputIsAClosedStandardOutput) {
    // ppmtool in.ppm /dev/stdout grayscale >&-: the name reaches what stands in for the closed
    // descriptor, and the run fails as with "-". /dev/null itself is written.
    const std::string in = Fixture("in.ppm", *RandomImage(6, 7, 76));
    const std::string run = "exec '" PPMTOOL_BIN "' '" + in + "' ";
    for (const char *name : {"-", "/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        std::remove(Path("err").c_str());
        EXPECT_EQ(Shell(run + name + " grayscale >&- 2>'" + Path("err") + "'"), 1) << name;
        EXPECT_EQ(ReadFile(Path("err")),
                  "Error: cannot write standard output: Bad file descriptor\n")
            << name;
    }
    EXPECT_EQ(Shell(run + "/dev/null grayscale >&- 2>'" + Path("err") + "'"), 0);
    EXPECT_EQ(ReadFile(Path("err")), "");
}

TEST_F(Faults, AClosedStandardOutputReadByItsNameIsAnEmptyInput) {
    // ppmtool /dev/stdout - grayscale >&-: what stands in for the closed standard output is a pipe
    // with no writer, so the input read through its name ends at once, empty (timeout ends a run
    // that would wait instead).
    const std::string run =
        "timeout 20 sh -c 'exec \"$0\" \"$1\" - grayscale >&-' '" PPMTOOL_BIN "' ";
    for (const char *name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        EXPECT_EQ(Shell(run + name + " 2>'" + Path("err") + "'"), 1) << name;
        EXPECT_EQ(ReadFile(Path("err")), "Error:ppm_io - not a PPM (bad tag)\nError: input file '" +
                                             std::string(name) + "' is empty\n")
            << name;
    }
}

// Pixel (i, j) of the large images: its row and column, each in a byte and in a mix of their
// high bits, so that a pixel out of place shows.
Pixel Marked(std::size_t i, std::size_t j) {
    return Pixel{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(j),
                 static_cast<std::uint8_t>((i >> 8) + 32 * (j >> 8))};
}

// The P6 bytes of an image of rows x cols whose pixels are Marked.
std::string MarkedImage(std::size_t rows, std::size_t cols) {
    const std::string head = "P6\n" + std::to_string(cols) + " " + std::to_string(rows) + "\n255\n";
    std::string bytes = head + std::string(rows * cols * 3, '\0') + "\n";
    char *at = &bytes[head.size()];
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < cols; ++j, at += 3) {
            const Pixel p = Marked(i, j);
            std::memcpy(at, &p, 3);
        }
    }
    return bytes;
}

// Whether the file at path is the transpose of a Marked image of rows x cols, by the definition
// (result pixel (i, j) is source pixel (j, i)) on sampled result rows, and its size and header;
// what differs where it is not.
std::string CheckTransposeOfMarked(const std::string &path, std::size_t rows, std::size_t cols) {
    const std::string head = "P6\n" + std::to_string(rows) + " " + std::to_string(cols) + "\n255\n";
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return "no output";
    std::string why;
    struct stat st;
    std::string got(head.size(), '\0');
    if (fstat(fd, &st) != 0 ||
        static_cast<std::size_t>(st.st_size) != head.size() + rows * cols * 3 + 1) {
        why = "a size of " + std::to_string(st.st_size);
    } else if (pread(fd, got.data(), head.size(), 0) != static_cast<ssize_t>(head.size()) ||
               got != head) {
        why = "the header " + got;
    }
    // The result has cols rows of rows pixels.
    for (const std::size_t r : {std::size_t{0}, std::size_t{1}, std::size_t{255}, std::size_t{256},
                                std::size_t{4097}, cols / 2, cols - 2, cols - 1}) {
        if (!why.empty()) break;
        std::string row(rows * 3, '\0');
        const auto at = static_cast<off_t>(head.size() + r * rows * 3);
        if (pread(fd, row.data(), row.size(), at) != static_cast<ssize_t>(row.size())) {
            why = "result row " + std::to_string(r) + " cannot be read";
            break;
        }
        for (std::size_t c = 0; c < rows && why.empty(); ++c) {
            const Pixel want = Marked(c, r);
            if (std::memcmp(&row[c * 3], &want, 3) != 0) {
                why = "result pixel (" + std::to_string(r) + ", " + std::to_string(c) + ")";
            }
        }
    }
    close(fd);
    return why;
}

TEST_F(Faults, UnderATightAddressSpaceATransposeOf288MBGoesThroughTheScratchFile) {
    // 12000 x 8000 pixels from a file and from a pipe, the scratch directory on disk, under an
    // address space of 24 MiB and of 12 MiB: the bands of the two passes are cut to what the
    // scratch file's share of the memory allows, however large the image.
    if (kUnderAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer cannot run in a small address space";
    const std::size_t rows = 8000, cols = 12000;
    const std::string bytes = MarkedImage(rows, cols);
    const std::string in = Path("in.ppm");
    WriteFile(in, bytes);
    for (const rlim_t mebibytes : {rlim_t{24}, rlim_t{12}}) {
        for (const bool pipe : {false, true}) {
            const std::string what = std::string(pipe ? "from a pipe" : "from a file") + " under " +
                                     std::to_string(mebibytes) + " MiB";
            const int out = open(Path("t.ppm").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(out, 0);
            RunOptions o;
            o.stdoutFd = out;
            o.addressSpaceLimit = mebibytes << 20;
            o.env = {"TMPDIR=" + scratch_};
            if (pipe) o.stdinFd = Feed(bytes);
            Outcome r = Ppmtool({pipe ? "-" : in, "-", "transpose"}, o);
            close(out);
            EXPECT_EQ(r.status, 0) << what << ": " << r.err;
            EXPECT_EQ(CheckTransposeOfMarked(Path("t.ppm"), rows, cols), "") << what;
            EXPECT_EQ(OtherFiles(scratch_, {}), std::vector<std::string>{}) << what;
        }
    }
}

TEST_F(Faults, UnderAnAddressSpaceTooSmallForTheSecondPassATransposeWantsMemory) {
    // Under 5 MiB (between about 3 and 7 MiB) a statically linked run of a transpose of
    // 12000 x 8000 pixels from a file gets through its first pass, and then cannot have the
    // buffer that the pieces of a band are gathered in: that is a want of memory, not a failed
    // read of the scratch file.
    if (!PPMTOOL_LINKS_STATIC) GTEST_SKIP() << "the limit is measured for a statically linked run";
    if (kUnderAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer cannot run in a small address space";
    const std::string in = Path("in.ppm");
    WriteFile(in, MarkedImage(8000, 12000));
    Outcome r = Ppmtool({in, "-", "transpose"},
                        {.addressSpaceLimit = 5 << 20, .env = {"TMPDIR=" + scratch_}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: not enough memory for operation 'transpose'\n");
    EXPECT_EQ(OtherFiles(scratch_, {}), std::vector<std::string>{});
}

TEST_F(Faults, AReadOfTheScratchFileThatFailsWhileItIsCopiedOverTheOutputSaysTheOutputIsHurt) {
    // An update in place from a pipe waits in the scratch file and is then copied over the
    // output a chunk at a time; the read of the scratch file right after the output's first write
    // fails.
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    auto im = RandomImage(RowsOfChunks(3, 300), 300, 77);
    const std::string bytes = PpmBytes(*im);
    const std::string out = Path("inplace");
    Linked(out, kOld);
    // Which pread64 comes first after a write to the output: counted in a run that goes well
    // (the scratch file's are the only ones of a statically linked run, and a dynamic loader's
    // come in the same number every run).
    const std::string log = Path("calls");
    Outcome dry =
        Ppmtool({"-", out, "grayscale"}, {.stdinFd = Feed(bytes),
                                          .env = {"TMPDIR=" + scratch_},
                                          .strace = {"-o", log, "-e", "trace=pread64,write"}});
    ASSERT_EQ(dry.status, 0) << dry.err;
    ASSERT_TRUE(ReadFile(out + ".twin") == Want(*im, {"grayscale"}));
    std::istringstream lines(ReadFile(log));
    int reads = 0, when = 0;
    bool written = false;
    for (std::string line; std::getline(lines, line) && when == 0;) {
        if (line.find(" pread64(") != std::string::npos) {
            ++reads;
            if (written) when = reads;
        }
        written = written || (line.find(" write(") != std::string::npos &&
                              line.find(" write(2,") == std::string::npos);
    }
    ASSERT_GT(when, 0) << "no read of the scratch file after the output's first write";
    Linked(out, kOld);
    Outcome r = Ppmtool({"-", out, "grayscale"},
                        {.stdinFd = Feed(bytes),
                         .env = {"TMPDIR=" + scratch_},
                         .strace = {"-e", "trace=pread64", "-e",
                                    "inject=pread64:error=EIO:when=" + std::to_string(when)}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: cannot read scratch file in '" + scratch_ +
                         "': Input/output error\nError: output file '" + out +
                         "' is partly overwritten\n");
    EXPECT_EQ(OtherFiles(scratch_, {}), std::vector<std::string>{});
}

TEST_F(Faults, AnInterruptedWriteIsMadeAgain) {
    // EINTR on the first write (the header) and on the second (the raster), to a new file and to
    // standard output: the same bytes as an uninterrupted run.
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    auto im = RandomImage(60, 70, 78);
    const std::string in = Fixture("in.ppm", *im);
    const std::string want = Want(*im, {"grayscale"});
    for (const char *when : {"1", "2"}) {
        for (const std::string &out : {std::string("-"), Path("g.ppm")}) {
            const std::string what = out + " at write " + when;
            std::remove(Path("g.ppm").c_str());
            Outcome r = Ppmtool({in, out, "grayscale"},
                                {.strace = {"-e", "trace=write", "-e",
                                            std::string("inject=write:error=EINTR:when=") + when}});
            EXPECT_EQ(r.status, 0) << what << ": " << r.err;
            EXPECT_TRUE((out == "-" ? r.out : ReadFile(out)) == want) << what;
        }
    }
}

TEST_F(Faults, ANameWithATrailingSlashIsADirectoryAsTheShellSays) {
    // "> f.ppm/" says "Is a directory" whether f.ppm is a file, a link to one, or nothing; the
    // file is left as it was and nothing is made.
    const std::string in = Fixture("in.ppm", *RandomImage(6, 7, 79));
    WriteFile(Path("f.ppm"), kOld);
    ASSERT_EQ(symlink("f.ppm", Path("l.ppm").c_str()), 0);
    for (const std::string name : {"f.ppm/", "l.ppm/", "none.ppm/"}) {
        Outcome r = Ppmtool({in, name, "grayscale"}, {.cwd = dir_});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.err, "Error: cannot open output file '" + name + "': Is a directory\n") << name;
    }
    EXPECT_EQ(ReadFile(Path("f.ppm")), kOld);
    EXPECT_EQ(OtherFiles(dir_, {"in.ppm", "f.ppm", "l.ppm", "scratch"}),
              std::vector<std::string>{});
}

TEST_F(Faults, UnderADataLimitAPipeTransposeGoesThroughTheScratchFile) {
    // 48 MB of pixels under a data limit of 32 MiB, which is all the run may hold: through the
    // scratch file, the result by the definition.
    if (kUnderAddressSanitizer) GTEST_SKIP() << "AddressSanitizer cannot run under a data limit";
    auto im = RandomImage(4000, 4000, 80);
    Outcome r = Ppmtool(
        {"-", "-", "transpose"},
        {.stdinFd = Feed(PpmBytes(*im)), .dataLimit = 32 << 20, .env = {"TMPDIR=" + scratch_}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == Want(*im, {"transpose"}));
    EXPECT_EQ(OtherFiles(scratch_, {}), std::vector<std::string>{});
}

TEST_F(Faults, AMountTableLongerThanOneReadIsReadToItsEnd) {
    // A sample tree whose mountinfo holds 200 other mounts before the memory controller's, some
    // 20 KB: the limit of the group is found in the last line.
    const std::string root = Path("tree");
    auto put = [&](const std::string &path, const std::string &text) {
        ASSERT_EQ(Shell("mkdir -p \"$(dirname '" + root + path + "')\""), 0);
        WriteFile(root + path, text);
    };
    put("/proc/self/cgroup", "9:pids:/\n4:memory:/jobs/run\n0::/\n");
    std::string mountinfo;
    for (int k = 0; k < 200; ++k) {
        const std::string n = std::to_string(100 + k);
        mountinfo += n + " 27 0:" + n + " / /srv/volumes/volume-" + n +
                     " rw,nosuid,nodev,relatime shared:" + n + " - ext4 /dev/vdb" + n +
                     " rw,errors=remount-ro\n";
    }
    mountinfo +=
        "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime shared:9 - cgroup cgroup "
        "rw,memory\n";
    ASSERT_GT(mountinfo.size(), 16384u);
    put("/proc/self/mountinfo", mountinfo);
    put("/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n");
    put("/sys/fs/cgroup/memory/jobs/memory.limit_in_bytes", "9223372036854771712\n");
    put("/sys/fs/cgroup/memory/jobs/run/memory.limit_in_bytes", "50331648\n");
    EXPECT_EQ(CgroupMemoryLimit(root), 50331648u);
}

TEST_F(Faults, AHeaderLongerThanOneBlockFromANamedOrARedirectedFile) {
    // A comment line of 6000 bytes: the header is read in several blocks, and the raster starts
    // right after it, for every operation.
    auto im = RandomImage(64, 101, 81);
    std::string bytes = PpmBytes(*im);
    bytes.insert(3, "#" + std::string(5998, 'c') + "\n");
    const std::string in = Path("long.ppm");
    WriteFile(in, bytes);
    ForEveryOperation(
        64, 101, [&](const Operation &op, const Words &args, const OperationCases &cases) {
            const std::string want = PpmBytes(*Expected(cases, args, *im));
            const Words command = CommandOf(op, args);
            for (const bool redirected : {false, true}) {
                const std::string what = Describe(op, args) + (redirected ? " from standard input"
                                                                          : " from a named file");
                Words line{redirected ? "-" : in, "-"};
                line.insert(line.end(), command.begin(), command.end());
                RunOptions o;
                if (redirected) o.stdinPath = in;
                Outcome r = Ppmtool(line, o);
                EXPECT_EQ(r.status, 0) << what << ": " << r.err;
                EXPECT_TRUE(r.out == want) << what;
            }
        });
}

TEST_F(Faults, AShortPipeIsReportedAfterTheScratchFileFailed) {
    // 36 MB of pixels declared under 64 MiB go through the scratch file, 6 MB come: the scratch
    // file's first write fails while the pipe still has bytes, and the pipe, read to its end,
    // is short. The short input is the run's failure, as it would be had it been read first.
    if (kUnderAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer cannot run in a small address space";
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    auto im = RandomImage(3000, 4000, 82);
    const std::string bytes = PpmBytes(*im);
    const std::size_t header = bytes.size() - 3000 * 4000 * 3 - 1;
    Outcome r =
        Ppmtool({"-", "-", "transpose"},
                {.stdinFd = Feed(bytes, header + 6000000),
                 .addressSpaceLimit = 64 << 20,
                 .env = {"TMPDIR=" + scratch_},
                 .strace = {"-e", "trace=pwrite64", "-e", "inject=pwrite64:error=ENOSPC:when=1"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error:ppm_io - failed to read data from file with size 12000000 (read 2000000)!\n"
              "Error: standard input ends after 2000000 of its 12000000 pixels\n");
    EXPECT_EQ(r.out.size(), 0u);
    EXPECT_EQ(OtherFiles(scratch_, {}), std::vector<std::string>{});
}

}  // namespace

TEST_F(Faults, AFailedCloseOfTheResultPutsNothingInPlace) {
    // A close that fails, as NFS reports a write that failed late: the temporary file of a new or
    // a replaced output is given up, and every file is as it was. Which close is the result's is
    // found in a run that goes well (strace names the file of each descriptor).
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    const std::string in = Fixture("in.ppm", *RandomImage(20, 30, 83));
    for (const bool replaced : {false, true}) {
        const std::string out = Path("out.ppm");
        std::remove(out.c_str());
        if (replaced) WriteFile(out, kOld);
        const std::string log = Path("calls");
        Outcome dry =
            Ppmtool({in, out, "grayscale"}, {.strace = {"-o", log, "-y", "-e", "trace=close"}});
        ASSERT_EQ(dry.status, 0) << dry.err;
        const int when = Ordinal(log, "close", {"<" + dir_ + "/", "(deleted)"});
        ASSERT_GT(when, 0) << "no close of the temporary file";
        std::remove(out.c_str());
        if (replaced) WriteFile(out, kOld);
        Outcome r = Ppmtool({in, out, "grayscale"},
                            {.strace = {"-e", "trace=close", "-e",
                                        "inject=close:error=EIO:when=" + std::to_string(when)}});
        const char *what = replaced ? "replaced" : "new";
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.err, "Error: cannot write output file '" + out + "': Input/output error\n")
            << what;
        EXPECT_EQ(Exists(out), replaced) << what;
        if (replaced) {
            EXPECT_EQ(ReadFile(out), kOld);
        }
        EXPECT_EQ(OtherFiles(dir_, {"in.ppm", "out.ppm", "scratch", "calls"}),
                  std::vector<std::string>{})
            << what;
    }
}
