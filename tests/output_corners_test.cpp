// End-to-end tests of the corners of the run's files: closed standard streams, file systems
// that cannot reserve space, append-only directories, leases, long paths, inputs whose status
// changes while they are read, file flags, bind mounts, every signal that ends a run, FIFOs. Runs
// are held at a chosen system call by strace (stopped by SIGSTOP as the call returns) to act on
// them there, never timed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ops/img_processing.h"
#include "sys/signals.h"
#include "test_images.h"
#include "tool_runner.h"

namespace {

const std::string kOld(10000, 'o');

// The first read of the input's raster: the output is open, its temporary file made, and the
// run is working. With maps, its mapping instead (transpose from a file it may map).
Stop AtFirstRasterRead(const std::string &input, bool maps = false) {
    return {maps ? "mmap" : "pread64", input, 1};
}

class Corners : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
        image_ = RandomImage(60, 70, 51);
        input_ = Fixture("in.ppm", *image_);
        result_ = PpmBytes(*grayscale(image_.get()));
        umask(022);
    }
    void TearDown() override {
        // A folder made append-only by a test must let its files go again.
        std::system(("chattr -R -a '" + dir_ + "' 2>/dev/null").c_str());
        ToolTest::TearDown();
    }

    // Runs ppmtool stopped at its first read of the input's raster (AtFirstRasterRead), act done
    // there; the run must have stopped there.
    Outcome AtFirstRead(const std::vector<std::string> &args, const std::function<void()> &act,
                        const RunOptions &o = {}, bool maps = false) {
        bool stopped = false;
        Outcome r = Stopped(
            args, AtFirstRasterRead(args[0], maps), [&](pid_t) { act(); }, o, &stopped);
        EXPECT_TRUE(stopped) << "the run never read its input";
        return r;
    }

    int Shell(const std::string &cmd) {
        const int status = std::system(cmd.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::unique_ptr<Image> image_;
    std::string input_;
    std::string result_;
};

TEST_F(Corners, ClosedStandardStreamsAreNoOutputAndAClosedInputSaysSo) {
    const std::string bin = "'" PPMTOOL_BIN "' ";
    // /dev/null named as the output while standard output or error is closed: written, not taken
    // for the read-only /dev/null that stands in for the closed stream.
    for (const char *closed : {">&-", "2>&-"}) {
        EXPECT_EQ(Shell(bin + "'" + input_ + "' /dev/null grayscale " + closed), 0) << closed;
    }
    // Standard output open read-only on the output file: a file like any other.
    WriteFile(Path("o.ppm"), kOld);
    EXPECT_EQ(
        Shell(bin + "'" + input_ + "' '" + Path("o.ppm") + "' grayscale 1<'" + Path("o.ppm") + "'"),
        0);
    EXPECT_TRUE(ReadFile(Path("o.ppm")) == result_);
    // Standard input closed: said so, not taken for an empty input.
    EXPECT_EQ(Shell(bin + "- '" + Path("out.ppm") + "' grayscale <&- 2>'" + Path("err") + "'"), 1);
    EXPECT_EQ(ReadFile(Path("err")), "Error: cannot read standard input: it is closed\n");
    EXPECT_FALSE(Exists(Path("out.ppm")));
}

TEST_F(Corners, InPlaceWithoutReservationGrowsTheFileAndUndoesItOnFailure) {
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    // As on NFSv3 and many FUSE file systems: no fallocate. The growth is written as zeros (the
    // C library's emulation would read the blocks of the old file through a write-only
    // descriptor).
    const std::string out = Path("out.ppm");
    WriteFile(out, kOld);
    ASSERT_EQ(link(out.c_str(), Path("twin.ppm").c_str()), 0);
    const std::vector<std::string> noFallocate = {"-e", "trace=fallocate,pwrite64", "-e",
                                                  "inject=fallocate:error=EOPNOTSUPP"};
    Outcome r = Ppmtool({input_, out, "grayscale"}, {.strace = noFallocate});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(Path("twin.ppm")) == result_);
    // And when writing the zeros fails, the file gets its old size and bytes back.
    WriteFile(out, "abcd");
    std::vector<std::string> full = noFallocate;
    full.insert(full.end(), {"-e", "inject=pwrite64:error=ENOSPC"});
    r = Ppmtool({input_, out, "grayscale"}, {.strace = full});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: cannot write output file '" + out + "': No space left on device\n");
    EXPECT_EQ(ReadFile(Path("twin.ppm")), "abcd");
}

TEST_F(Corners, AnAppendOnlyDirectoryTakesNewAndExistingOutputs) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a directory append-only";
    ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
    WriteFile(Path("d/old.ppm"), kOld);
    const ino_t inode = StatOf(Path("d/old.ppm")).st_ino;
    if (Shell("chattr +a '" + Path("d") + "' 2>/dev/null") != 0) {
        GTEST_SKIP() << "this file system has no append-only directories";
    }
    // A new file is linked straight to its name; an existing one, which no rename can replace
    // there, is updated in place. Without unnamed files a new one is made under its name.
    Outcome r = Ppmtool({input_, Path("d/new.ppm"), "grayscale"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = Ppmtool({input_, Path("d/old.ppm"), "grayscale"});
    EXPECT_EQ(r.status, 0) << r.err;
    if (!kUnderAddressSanitizer) {
        r = Ppmtool({input_, Path("d/fallback.ppm"), "grayscale"}, {.withoutProc = true});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ReadFile(Path("d/fallback.ppm")) == result_);
    }
    EXPECT_TRUE(ReadFile(Path("d/new.ppm")) == result_);
    EXPECT_TRUE(ReadFile(Path("d/old.ppm")) == result_);
    EXPECT_EQ(StatOf(Path("d/old.ppm")).st_ino, inode);
    EXPECT_EQ(OtherFiles(Path("d"), {"new.ppm", "old.ppm", "fallback.ppm"}),
              std::vector<std::string>{});
}

TEST_F(Corners, ANameTakenOrAFileReplacedDuringTheRunIsLeftAlone) {
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    const std::string other = "another program's file\n";
    // A new output whose name another program takes meanwhile: never replaced.
    const std::string fresh = Path("new.ppm");
    Outcome r = AtFirstRead({input_, fresh, "grayscale"}, [&] { WriteFile(fresh, other); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: cannot write output file '" + fresh + "': File exists\n");
    EXPECT_TRUE(ReadFile(fresh) == other);
    // An existing output that another file replaces meanwhile: that file stays.
    const std::string old = Path("old.ppm");
    WriteFile(old, kOld);
    r = AtFirstRead({input_, old, "grayscale"}, [&] {
        WriteFile(Path("other.ppm"), other);
        rename(Path("other.ppm").c_str(), old.c_str());
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: cannot write output file '" + old +
                         "': it was replaced by another file during the run\n");
    EXPECT_TRUE(ReadFile(old) == other);
    EXPECT_EQ(OtherFiles(dir_, {"in.ppm", "new.ppm", "old.ppm"}), std::vector<std::string>{});
}

TEST_F(Corners, AReadLeaseOnTheOutputIsBrokenAsARedirectionBreaksIt) {
    // A file server's read lease: ">" waits for its holder to let go, and so does the run. The
    // holder finds its lease being broken (F_GETLEASE gives the type it is broken to, none), and
    // the run waiting for it in break_lease; it lets go only then.
    const std::string out = Path("out.ppm");
    WriteFile(out, kOld);
    std::signal(SIGIO, SIG_IGN);  // how the holder is told
    const int held = open(out.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    if (fcntl(held, F_SETLEASE, F_RDLCK) != 0) {
        close(held);
        GTEST_SKIP() << "no leases here: " << std::strerror(errno);
    }
    bool broken = false, waited = false;
    Outcome r =
        Ppmtool({input_, out, "grayscale"}, {.whileRunning = [&](pid_t pid) {
                    const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
                    while (Running(pid) && !(broken && waited)) {
                        broken = broken || fcntl(held, F_GETLEASE) == F_UNLCK;
                        waited = waited || ReadFile(wchan).find("break_lease") != std::string::npos;
                        sched_yield();
                    }
                    fcntl(held, F_SETLEASE, F_UNLCK);
                }});
    close(held);
    std::signal(SIGIO, SIG_DFL);
    EXPECT_TRUE(broken) << "the holder's lease was never broken";
    EXPECT_TRUE(waited) << "the run never waited for the lease's holder";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(out) == result_);
}

TEST_F(Corners, LongPathsAndLongNames) {
    // A path of 4,090 characters ending in "/out.ppm": the temporary file's hidden name, 8
    // characters longer, is named relative to its folder, so nothing is too long.
    std::string deep = dir_;
    while (4082 - deep.size() - 1 > 255) {
        deep += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << deep.size();
    }
    deep += "/" + std::string(4082 - deep.size() - 1, 'e');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    const std::string path = deep + "/out.ppm";
    ASSERT_EQ(path.size(), 4090u);
    // A name of 250 characters: its hidden temporary name is shortened.
    const std::string named = Path(std::string(246, 'n') + ".ppm");
    for (const std::string &out : {path, named}) {
        for (int run = 0; run < 2; ++run) {  // new, then replaced
            Outcome r = Ppmtool({input_, out, "grayscale"});
            EXPECT_EQ(r.status, 0) << out.size() << ": " << r.err;
            EXPECT_TRUE(ReadFile(out) == result_) << out.size();
        }
    }
    if (geteuid() == 0 && !kUnderAddressSanitizer) {
        // Without /proc the temporary file has a hidden name from the start.
        Outcome r = Ppmtool({input_, named, "grayscale"}, {.withoutProc = true});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(OtherFiles(dir_, {"in.ppm", std::string(200, 'd'), named.substr(dir_.size() + 1)}),
              std::vector<std::string>{});
}

TEST_F(Corners, StatusChangesOfTheInputDuringTheRunAreNoChangeOfItsData) {
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    WriteFile(Path("other.ppm"), "other\n");
    struct Change {
        const char *what;
        std::function<void()> make;
    };
    const Change changes[] = {
        {"chmod", [&] { chmod(input_.c_str(), 0600); }},
        {"a second link", [&] { link(input_.c_str(), Path("snap.ppm").c_str()); }},
        {"touch -a", [&] { Shell("touch -a '" + input_ + "'"); }},
        {"another file moved onto its name",
         [&] { rename(Path("other.ppm").c_str(), input_.c_str()); }},
    };
    for (const Change &c : changes) {
        for (const char *op : {"grayscale", "transpose"}) {
            Fixture("in.ppm", *image_);
            WriteFile(Path("other.ppm"), "other\n");
            std::remove(Path("snap.ppm").c_str());
            const std::string want = Ppmtool({input_, "-", op}).out;
            const bool maps = std::string(op) == "transpose";  // held in memory: mapped
            Outcome r = AtFirstRead({input_, "-", op}, c.make, {}, maps);
            EXPECT_EQ(r.status, 0) << c.what << ", " << op << ": " << r.err;
            EXPECT_TRUE(r.out == want) << c.what << ", " << op;
        }
    }
}

TEST_F(Corners, AnInputRewrittenDuringAnInPlaceRunFailsItAndKeepsTheOutput) {
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    const std::string out = Path("out.ppm");
    for (const char *op : {"grayscale", "transpose"}) {
        Fixture("in.ppm", *image_);
        // Its time set well back, so that the rewrite surely changes it.
        const struct timespec past[2] = {{1000000, 0}, {1000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, input_.c_str(), past, 0), 0);
        WriteFile(out, kOld);
        std::remove(Path("twin.ppm").c_str());
        ASSERT_EQ(link(out.c_str(), Path("twin.ppm").c_str()), 0);
        // Updated in place, the input is read, not mapped, even when held in memory.
        Outcome r = AtFirstRead({input_, out, op}, [&] {
            const int fd = open(input_.c_str(), O_WRONLY);
            if (fd >= 0 && pwrite(fd, "xyz", 3, 100) != 3) close(fd);
            if (fd >= 0) close(fd);
        });
        EXPECT_EQ(r.status, 1) << op;
        EXPECT_EQ(r.err, "Error: input file '" + input_ + "' changed while it was read\n") << op;
        EXPECT_EQ(ReadFile(Path("twin.ppm")), kOld) << op;
    }
}

TEST_F(Corners, AFileUpdatedInPlaceIsCheckedOnceMoreJustBeforeItIsOverwritten) {
    // The input is its own output, linked twice. Stopped where the run holds its signals to
    // overwrite it, after its read was checked: a rewrite made there fails the run, and the file
    // keeps the rewrite.
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    for (const char *op : {"grayscale", "transpose"}) {
        Fixture("in.ppm", *image_);
        const struct timespec past[2] = {{1000000, 0}, {1000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, input_.c_str(), past, 0), 0);
        std::remove(Path("twin.ppm").c_str());
        ASSERT_EQ(link(input_.c_str(), Path("twin.ppm").c_str()), 0);
        const std::string before = ReadFile(input_);
        // Which call holds them: the last rt_sigprocmask before the room is reserved.
        const std::string log = Path("calls");
        Outcome dry = Ppmtool({input_, input_, op},
                              {.strace = {"-o", log, "-e", "trace=rt_sigprocmask,fallocate"}});
        ASSERT_EQ(dry.status, 0) << op << ": " << dry.err;
        std::istringstream lines(ReadFile(log));
        int holds = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.find("fallocate(") != std::string::npos) break;
            holds += line.find("rt_sigprocmask(SIG_BLOCK") != std::string::npos;
        }
        ASSERT_GT(holds, 0) << op;
        Fixture("in.ppm", *image_);
        ASSERT_EQ(utimensat(AT_FDCWD, input_.c_str(), past, 0), 0);
        std::string rewritten = before;
        rewritten.replace(100, 3, "xyz");
        bool stopped = false;
        Outcome r = Stopped(
            {input_, input_, op}, {"rt_sigprocmask", "", holds},
            [&](pid_t) {
                const int fd = open(Path("twin.ppm").c_str(), O_WRONLY);
                if (fd >= 0 && pwrite(fd, "xyz", 3, 100) != 3) close(fd);
                if (fd >= 0) close(fd);
            },
            {}, &stopped);
        ASSERT_TRUE(stopped) << op;
        EXPECT_EQ(r.status, 1) << op << ": " << r.err;
        EXPECT_EQ(r.err, "Error: input file '" + input_ + "' changed while it was read\n") << op;
        EXPECT_TRUE(ReadFile(Path("twin.ppm")) == rewritten) << op;
    }
}

TEST_F(Corners, AnOutputChangedOrRemovedDuringTheRun) {
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    const std::string out = Path("out.ppm");
    // Its bits and owner changed meanwhile: the result takes them as they are at the end.
    WriteFile(out, kOld);
    ASSERT_EQ(chmod(out.c_str(), 0644), 0);
    bool stopped = false;
    Outcome r = Stopped(
        {input_, out, "grayscale"}, AtFirstRasterRead(input_),
        [&](pid_t) {
            chmod(out.c_str(), 0604);
            if (geteuid() == 0) chown(out.c_str(), kOtherUser, kOtherUser);
        },
        {}, &stopped);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(out) == result_);
    EXPECT_EQ(StatOf(out).st_mode & 07777, 0604u);
    if (geteuid() == 0) {
        EXPECT_EQ(StatOf(out).st_uid, kOtherUser);
        EXPECT_EQ(StatOf(out).st_gid, kOtherUser);
    }
    // Removed meanwhile: said so, and nothing is made in its place.
    r = Stopped({input_, out, "grayscale"}, AtFirstRasterRead(input_),
                [&](pid_t) { std::remove(out.c_str()); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: cannot write output file '" + out + "': it was removed during the run\n");
    EXPECT_FALSE(Exists(out));
    EXPECT_EQ(OtherFiles(dir_, {"in.ppm"}), std::vector<std::string>{});
}

TEST_F(Corners, AnOrdinaryUsersOutputChangedDuringTheRun) {
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    const std::string home = Path("home");
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(chown(home.c_str(), kUser, kUser), 0);
    const std::string out = home + "/out.ppm";
    auto mine = [&] {
        WriteFile(out, kOld);
        ASSERT_EQ(chown(out.c_str(), kUser, kUser), 0);
        ASSERT_EQ(chmod(out.c_str(), 0644), 0);
    };
    // Its own change of the bits is kept.
    mine();
    Outcome r = Stopped({input_, out, "grayscale"}, AtFirstRasterRead(input_),
                        [&](pid_t) { chmod(out.c_str(), 0600); }, {.user = kUser});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(out) == result_);
    EXPECT_EQ(StatOf(out).st_mode & 07777, 0600u);
    EXPECT_EQ(StatOf(out).st_uid, kUser);
    // Given to another user meanwhile, which the user cannot give a new file: the run fails and
    // the file is left as it is.
    mine();
    r = Stopped({input_, out, "grayscale"}, AtFirstRasterRead(input_),
                [&](pid_t) { chown(out.c_str(), kOtherUser, kOtherUser); }, {.user = kUser});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: cannot write output file '" + out + "': Operation not permitted\n");
    EXPECT_EQ(ReadFile(out), kOld);
    EXPECT_EQ(StatOf(out).st_uid, kOtherUser);
    EXPECT_EQ(OtherFiles(home, {"out.ppm"}), std::vector<std::string>{});
}

TEST_F(Corners, ATemporaryNameThatCannotBeRemovedIsNamed) {
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a directory append-only";
    const std::string d = Path("d");
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    const std::string out = d + "/out.ppm";
    WriteFile(out, kOld);
    if (Shell("chattr +a '" + d + "' 2>/dev/null") != 0) {
        GTEST_SKIP() << "this file system has no append-only directories";
    }
    ASSERT_EQ(Shell("chattr -a '" + d + "'"), 0);
    // The result gets a hidden name just before it is renamed over the old file; the directory
    // becomes append-only right then, and the rename and the removal are both refused.
    bool stopped = false;
    Outcome r = Stopped(
        {input_, out, "grayscale"}, {"linkat"}, [&](pid_t) { Shell("chattr +a '" + d + "'"); }, {},
        &stopped);
    ASSERT_TRUE(stopped);
    const std::vector<std::string> left = OtherFiles(d, {"out.ppm"});
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind(".out.ppm.", 0), 0u) << left[0];
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: cannot write output file '" + out +
                         "': Operation not permitted\nError: cannot remove temporary file '" + d +
                         "/" + left[0] + "': Operation not permitted\n");
    EXPECT_EQ(ReadFile(out), kOld);
}

TEST_F(Corners, ARewriteWithinTheSameSecondIsSeen) {
    // The data's time differs from the one at the start only in its nanoseconds.
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    const struct timespec start[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, input_.c_str(), start, 0), 0);
    bool stopped = false;
    Outcome r = Stopped(
        {input_, Path("out.ppm"), "grayscale"}, AtFirstRasterRead(input_),
        [&](pid_t) {
            const int fd = open(input_.c_str(), O_WRONLY);
            if (fd >= 0 && pwrite(fd, "xyz", 3, 100) == 3) {
                const struct timespec later[2] = {{1000000, 500000000}, {1000000, 500000000}};
                futimens(fd, later);
            }
            if (fd >= 0) close(fd);
        },
        {}, &stopped);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: input file '" + input_ + "' changed while it was read\n");
    EXPECT_FALSE(Exists(Path("out.ppm")));
}

TEST_F(Corners, AnOutputDirectlyUnderTheRootIsMadeThere) {
    // In a directory of its own as the root, working in a folder below it: "/out.ppm" is made in
    // the root, not in the working directory. (There, without /proc, its temporary file has a
    // name.)
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change the root directory";
    if (!PPMTOOL_LINKS_STATIC) GTEST_SKIP() << "needs a statically linked ppmtool to run alone";
    const std::string root = Path("root");
    const std::string bin = PPMTOOL_BIN;  // at the same path inside
    ASSERT_EQ(
        Shell("mkdir -p '" + root + "/sub' '" + root + bin.substr(0, bin.rfind('/')) + "' && cp '" +
              bin + "' '" + root + bin + "' && cp '" + input_ + "' '" + root + "/in.ppm'"),
        0);
    WriteFile(root + "/old.ppm", kOld);
    for (const char *name : {"/new.ppm", "/old.ppm"}) {
        Outcome r = Ppmtool({"/in.ppm", name, "grayscale"}, {.cwd = "/sub", .root = root});
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_TRUE(ReadFile(root + name) == result_) << name;
    }
    EXPECT_EQ(OtherFiles(root + "/sub", {}), std::vector<std::string>{});
    const std::string top = bin.substr(1, bin.find('/', 1) - 1);
    EXPECT_EQ(OtherFiles(root, {"sub", "in.ppm", "new.ppm", "old.ppm", top}),
              std::vector<std::string>{});
}

TEST_F(Corners, AReservationByZerosThatFailsHalfwayIsUndone) {
    // Without fallocate the growth of an in-place file is written as zeros, 64 KiB a write: the
    // second write fails, and the file gets back its size and every one of its old bytes.
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    const std::string in = Fixture("big.ppm", *RandomImage(300, 300, 58));
    const std::string out = Path("out.ppm");
    std::string old;
    for (int k = 0; k < 5000; ++k) old += static_cast<char>('a' + k % 26);
    WriteFile(out, old);
    ASSERT_EQ(link(out.c_str(), Path("twin.ppm").c_str()), 0);
    Outcome r = Ppmtool(
        {in, out, "grayscale"},
        {.strace = {"-e", "trace=fallocate,pwrite64", "-e", "inject=fallocate:error=EOPNOTSUPP",
                    "-e", "inject=pwrite64:error=ENOSPC:when=2"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: cannot write output file '" + out + "': No space left on device\n");
    EXPECT_EQ(StatOf(Path("twin.ppm")).st_size, static_cast<off_t>(old.size()));
    EXPECT_TRUE(ReadFile(Path("twin.ppm")) == old);
}

TEST_F(Corners, AReservationByZerosGrowsTheFileToTheResultBeforeTheOverwrite) {
    // Stopped right after the reservation, before the first byte is overwritten: the file holds
    // its old bytes, then zeros up to the result's size.
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    auto im = RandomImage(300, 300, 62);
    const std::string in = Fixture("big.ppm", *im);
    const std::string out = Path("out.ppm");
    std::string old;
    for (int k = 0; k < 5000; ++k) old += static_cast<char>('a' + k % 26);
    WriteFile(out, old);
    ASSERT_EQ(link(out.c_str(), Path("twin.ppm").c_str()), 0);
    std::string during;
    bool stopped = false;
    Outcome r = Stopped(
        {in, out, "grayscale"}, {"lseek", out, 1},
        [&](pid_t) { during = ReadFile(Path("twin.ppm")); },
        {.strace = {"-e", "trace=fallocate", "-e", "inject=fallocate:error=EOPNOTSUPP"}}, &stopped);
    ASSERT_TRUE(stopped);
    const std::string want = PpmBytes(*grayscale(im.get()));
    ASSERT_EQ(during.size(), want.size());
    EXPECT_TRUE(during.substr(0, old.size()) == old);
    EXPECT_TRUE(during.substr(old.size()) == std::string(want.size() - old.size(), '\0'));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(Path("twin.ppm")) == want);
}

TEST_F(Corners, AnInterruptedReadOfAFileIsReadAgain) {
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    auto im = RandomImage(RowsOfChunks(3, 300), 300, 59);  // more than three reads
    const std::string in = Fixture("big.ppm", *im);
    Outcome r = Ppmtool({in, "-", "grayscale"}, {.strace = {"-P", in, "-e", "trace=pread64", "-e",
                                                            "inject=pread64:error=EINTR:when=2"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == PpmBytes(*grayscale(im.get())));
}

#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
unsigned Flags(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY);
    int flags = 0;
    if (fd >= 0) ioctl(fd, FS_IOC_GETFLAGS, &flags);
    if (fd >= 0) close(fd);
    return static_cast<unsigned>(flags);
}

TEST_F(Corners, FileFlagsAreKeptByUpdatingInPlace) {
    const std::string out = Path("out.ppm");
    WriteFile(out, kOld);
    const ino_t inode = StatOf(out).st_ino;
    if (Shell("chattr +d '" + out + "' 2>/dev/null") != 0) {
        GTEST_SKIP() << "this file system has no file flags";
    }
    Outcome r = Ppmtool({input_, out, "grayscale"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(out) == result_);
    EXPECT_EQ(StatOf(out).st_ino, inode);
    EXPECT_NE(Flags(out) & FS_NODUMP_FL, 0u);
}
#endif

TEST_F(Corners, AFileBoundElsewhereIsUpdatedInPlace) {
    // Seen from the source side of a bind mount: a new inode would leave the view on the old one.
    // The mount table escapes a space, a tab and a backslash in a name.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to bind-mount a file";
    for (const std::string name : {"f.ppm", "a b\tc\\d.ppm"}) {
        SCOPED_TRACE(name);
        WriteFile(Path(name), kOld);
        WriteFile(Path("view.ppm"), "");
        if (mount(Path(name).c_str(), Path("view.ppm").c_str(), nullptr, MS_BIND, nullptr) != 0) {
            GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
        }
        Outcome r = Ppmtool({input_, Path(name), "grayscale"});
        const std::string view = ReadFile(Path("view.ppm"));
        umount(Path("view.ppm").c_str());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ReadFile(Path(name)) == result_);
        EXPECT_TRUE(view == result_);
    }
}

TEST_F(Corners, EveryEndingSignalCleansUpOrStaysIgnoredAndIsDroppedOnceTheResultIsIn) {
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    const bool named = geteuid() == 0 && !kUnderAddressSanitizer;  // a named temporary file
    const std::string out = Path("w/out.ppm");
    ASSERT_EQ(mkdir(Path("w").c_str(), 0755), 0);
    for (std::size_t k = 0; k < kEndingSignalCount; ++k) {
        const int sig = kEndingSignals[k];
        const std::string what = strsignal(sig);
        // Stopped in the middle of the run, with the temporary file there: the signal ends it by
        // itself, and nothing is left.
        RunOptions o{.withoutProc = named};
        auto signalAt = [&](const Stop &stop) {
            std::remove(out.c_str());
            bool stopped = false;
            Outcome got = Stopped(
                {input_, out, "grayscale"}, stop, [&](pid_t tool) { kill(tool, sig); }, o,
                &stopped);
            EXPECT_TRUE(stopped) << what << ": never stopped at " << stop.call;
            return got;
        };
        Outcome r = signalAt(AtFirstRasterRead(input_));
        EXPECT_EQ(r.status, 128 + sig) << what << ": " << r.err;
        EXPECT_EQ(OtherFiles(Path("w"), {}), std::vector<std::string>{}) << what;
        // Inherited ignored: it stays so, and the run ends well.
        o.ignored = {sig};
        r = signalAt(AtFirstRasterRead(input_));
        EXPECT_EQ(r.status, 0) << what << " ignored: " << r.err;
        EXPECT_TRUE(ReadFile(out) == result_) << what;
        // As the result goes in place (linked to its name, or renamed there where it has a name
        // of its own), with signals blocked: dropped once it is in, and the run ends well.
        o.ignored = {};
        r = signalAt({named ? "renameat2" : "linkat"});
        EXPECT_EQ(r.status, 0) << what << " at the end: " << r.err;
        EXPECT_TRUE(ReadFile(out) == result_) << what;
        std::remove(out.c_str());
    }
}

TEST_F(Corners, AFifoWithoutAReaderIsWaitedFor) {
    // As with ">": the run blocks in its open until a reader comes, which comes only then.
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
    std::string got;
    Outcome r = Ppmtool(
        {input_, Path("fifo"), "grayscale"}, {.whileRunning = [&](pid_t pid) {
            const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
            while (Running(pid) && ReadFile(wchan).find("wait_for_partner") == std::string::npos) {
                sched_yield();
            }
            const int reader = open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
            fcntl(reader, F_SETFL, 0);
            got = ReadAll(reader);
            close(reader);
        }});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(got == result_);
}

TEST_F(Corners, HelpToAFullDeviceFailsAndACropThatDoesNotFitStandardInputIsRefused) {
    if (access("/dev/full", W_OK) == 0) {
        const int full = open("/dev/full", O_WRONLY);
        Outcome r = Ppmtool({"--help"}, {.stdoutFd = full});
        close(full);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: cannot write standard output: No space left on device\n");
    }
    Outcome r =
        Ppmtool({"-", Path("out.ppm"), "crop", "0", "0", "71", "60"}, {.stdinPath = input_});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(
        r.err,
        "Error: crop rectangle left 0 top 0 right 71 bottom 60 does not fit the image of 70 "
        "columns and 60 rows (needs 0 <= left <= right <= 70 and 0 <= top <= bottom <= 60)\n");
    EXPECT_FALSE(Exists(Path("out.ppm")));
}

}  // namespace
