// End-to-end tests of the corners of the run's files: closed standard streams, file systems
// that cannot reserve space, append-only directories, leases, long paths, inputs whose status
// changes while they are read, file flags, bind mounts, every signal that ends a run, FIFOs. Runs
// are held at a chosen system call by strace (a delay on its exit) to act on them there, never
// timed.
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
#include <string>
#include <vector>

#include "img_processing.h"
#include "signals.h"
#include "test_images.h"
#include "tool_runner.h"

namespace {

const std::string kOld(10000, 'o');

// strace options that hold the run for 0.4 s as it enters its first system call name
// ("pread64") on the file at path (so that those of a dynamic loader do not count). Held on
// entry: a tracer stops the call on entry and on exit alike, and a hold on exit would look the
// same as the brief stop on entry that comes before it.
std::vector<std::string> HoldAtFirst(const char *name, const std::string &path) {
    return {"-P", path,
            "-e", std::string("trace=") + name,
            "-e", std::string("inject=") + name + ":delay_enter=400000:when=1"};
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

    // Runs ppmtool held as it first reads the input's raster (the output is open by then): its
    // first pread64 of it, or, with maps, its mapping (transpose from a file it may map).
    // Calls act there, and lets it go on. A run starved of the processor may be let go before act
    // is done: it is then run again, prepare making the files anew first.
    Outcome HeldAtFirstRead(const std::vector<std::string> &args, const std::function<void()> &act,
                            RunOptions o = {}, const std::function<void()> &prepare = {},
                            bool maps = false) {
        o.strace = HoldAtFirst(maps ? "mmap" : "pread64", args[0]);
        for (int attempt = 0; attempt < 10; ++attempt) {
            if (prepare) prepare();
            bool held = false;
            o.whileRunning = [&](pid_t tracer) {
                const pid_t tool = TracedTool(tracer);
                std::string where;
                if (tool > 0 && StoppedIn(tool, maps ? SYS_mmap : SYS_pread64, args[0], &where)) {
                    act();
                    held = StillStopped(tool, where);
                }
            };
            Outcome r = Ppmtool(args, o);
            if (held) return r;
        }
        ADD_FAILURE() << "the run was never held long enough to act on it";
        return Outcome{-1, "", "", 0};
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
    Outcome r = HeldAtFirstRead(
        {input_, fresh, "grayscale"}, [&] { WriteFile(fresh, other); }, {},
        [&] { std::remove(fresh.c_str()); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: cannot write output file '" + fresh + "': File exists\n");
    EXPECT_TRUE(ReadFile(fresh) == other);
    // An existing output that another file replaces meanwhile: that file stays.
    const std::string old = Path("old.ppm");
    WriteFile(old, kOld);
    r = HeldAtFirstRead(
        {input_, old, "grayscale"},
        [&] {
            WriteFile(Path("other.ppm"), other);
            rename(Path("other.ppm").c_str(), old.c_str());
        },
        {}, [&] { WriteFile(old, kOld); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: cannot write output file '" + old +
                         "': it was replaced by another file during the run\n");
    EXPECT_TRUE(ReadFile(old) == other);
    EXPECT_EQ(OtherFiles(dir_, {"in.ppm", "new.ppm", "old.ppm"}), std::vector<std::string>{});
}

TEST_F(Corners, AReadLeaseOnTheOutputIsBrokenAsARedirectionBreaksIt) {
    // A file server's read lease: ">" waits for its holder to let go, and so does the run.
    const std::string out = Path("out.ppm");
    WriteFile(out, kOld);
    std::signal(SIGIO, SIG_IGN);  // how the holder is told
    const int held = open(out.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    if (fcntl(held, F_SETLEASE, F_RDLCK) != 0) {
        close(held);
        GTEST_SKIP() << "no leases here: " << std::strerror(errno);
    }
    Outcome r = Ppmtool(
        {input_, out, "grayscale"}, {.whileRunning = [&](pid_t pid) {
            const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
            while (Running(pid) && ReadFile(wchan).find("break_lease") == std::string::npos) {
                sched_yield();
            }
            fcntl(held, F_SETLEASE, F_UNLCK);
        }});
    close(held);
    std::signal(SIGIO, SIG_DFL);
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
            const std::string want = Ppmtool({input_, "-", op}).out;
            const bool maps = std::string(op) == "transpose";  // held in memory: mapped
            Outcome r = HeldAtFirstRead(
                {input_, "-", op}, c.make, {},
                [&] {
                    Fixture("in.ppm", *image_);
                    WriteFile(Path("other.ppm"), "other\n");
                    std::remove(Path("snap.ppm").c_str());
                },
                maps);
            EXPECT_EQ(r.status, 0) << c.what << ", " << op << ": " << r.err;
            EXPECT_TRUE(r.out == want) << c.what << ", " << op;
        }
    }
}

TEST_F(Corners, AnInputRewrittenDuringAnInPlaceRunFailsItAndKeepsTheOutput) {
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    const std::string out = Path("out.ppm");
    const auto prepare = [&] {
        Fixture("in.ppm", *image_);
        // Its time set well back, so that the rewrite surely changes it.
        const struct timespec past[2] = {{1000000, 0}, {1000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, input_.c_str(), past, 0), 0);
        WriteFile(out, kOld);
        std::remove(Path("twin.ppm").c_str());
        ASSERT_EQ(link(out.c_str(), Path("twin.ppm").c_str()), 0);
    };
    for (const char *op : {"grayscale", "transpose"}) {
        // Updated in place, the input is read, not mapped, even when held in memory.
        Outcome r = HeldAtFirstRead(
            {input_, out, op},
            [&] {
                const int fd = open(input_.c_str(), O_WRONLY);
                if (fd >= 0 && pwrite(fd, "xyz", 3, 100) != 3) close(fd);
                if (fd >= 0) close(fd);
            },
            {}, prepare);
        EXPECT_EQ(r.status, 1) << op;
        EXPECT_EQ(r.err, "Error: input file '" + input_ + "' changed while it was read\n") << op;
        EXPECT_EQ(ReadFile(Path("twin.ppm")), kOld) << op;
    }
}

// The first read of the input's raster: the output is open, its temporary file made, and the
// run is working.
Stop AtFirstRasterRead(const std::string &input) {
    return {"pread64", input, 1};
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
    if (geteuid() != 0) GTEST_SKIP() << "needs root to bind-mount a file";
    WriteFile(Path("f.ppm"), kOld);
    WriteFile(Path("view.ppm"), "");
    if (mount(Path("f.ppm").c_str(), Path("view.ppm").c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
    }
    Outcome r = Ppmtool({input_, Path("f.ppm"), "grayscale"});
    const std::string view = ReadFile(Path("view.ppm"));
    umount(Path("view.ppm").c_str());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(Path("f.ppm")) == result_);
    EXPECT_TRUE(view == result_);
}

TEST_F(Corners, EveryEndingSignalCleansUpOrStaysIgnoredAndIsDroppedOnceTheResultIsIn) {
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    const bool named = geteuid() == 0 && !kUnderAddressSanitizer;  // a named temporary file
    const std::string out = Path("w/out.ppm");
    ASSERT_EQ(mkdir(Path("w").c_str(), 0755), 0);
    for (std::size_t k = 0; k < kEndingSignalCount; ++k) {
        const int sig = kEndingSignals[k];
        const std::string what = strsignal(sig);
        // Held in the middle of the run, with the temporary file there: the signal ends it by
        // itself, and nothing is left.
        RunOptions o{.withoutProc = named};
        auto killHeld = [&](int nr, const std::string &path) {
            // Tried until the signal comes while the run is held (see HeldAtFirstRead).
            for (int attempt = 0; attempt < 10; ++attempt) {
                std::remove(out.c_str());
                bool held = false;
                o.whileRunning = [&](pid_t tracer) {
                    const pid_t tool = TracedTool(tracer);
                    std::string where;
                    if (tool > 0 && StoppedIn(tool, nr, path, &where)) {
                        kill(tool, sig);
                        held = StillStopped(tool, where);
                    }
                };
                Outcome got = Ppmtool({input_, out, "grayscale"}, o);
                if (held) return got;
            }
            ADD_FAILURE() << what << ": never held long enough to signal it";
            return Outcome{-1, "", "", 0};
        };
        o.strace = HoldAtFirst("pread64", input_);
        Outcome r = killHeld(SYS_pread64, input_);
        EXPECT_EQ(r.status, 128 + sig) << what << ": " << r.err;
        EXPECT_EQ(OtherFiles(Path("w"), {}), std::vector<std::string>{}) << what;
        // Inherited ignored: it stays so, and the run ends well.
        o.ignored = {sig};
        r = killHeld(SYS_pread64, input_);
        EXPECT_EQ(r.status, 0) << what << " ignored: " << r.err;
        EXPECT_TRUE(ReadFile(out) == result_) << what;
        // Once the result is in place, as the run ends: dropped.
        o.ignored = {};
        o.strace = {"-e", "trace=exit_group", "-e", "inject=exit_group:delay_enter=400000"};
        r = killHeld(SYS_exit_group, "");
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
