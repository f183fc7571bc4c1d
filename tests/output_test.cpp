// End-to-end tests of the output: which files are replaced, which updated in place, which
// refused, and that a failed run leaves every one of them as it was, as root and as an ordinary
// user; standard streams by other names; signals; full disks and file-size limits.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ops/img_processing.h"
#include "test_images.h"
#include "tool_runner.h"

namespace {

const std::string kOld(10000, 'o');  // larger than the results, so a shrink shows

int KernelSetting(const char *name) {
    const std::string text = ReadFile(std::string("/proc/sys/fs/") + name);
    return text.empty() ? 0 : std::atoi(text.c_str());
}

class Output : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);  // reachable by the ordinary user's runs
        image_ = RandomImage(40, 40, 5);          // 4815 bytes as a file
        input_ = Fixture("in.ppm", *image_);
        result_ = PpmBytes(*grayscale(image_.get()));
        umask(022);
        WriteFile(Path("bad.ppm"), "P3\n1 1\n255\n1 2 3\n");
    }

    // Runs as root, or as the ordinary user when asRoot is false; the latter needs the suite to
    // run as root (which can become anyone) or as that ordinary user already.
    Outcome Run(const std::string &in, const std::string &out, bool asRoot, RunOptions o = {}) {
        if (!asRoot && geteuid() == 0) o.user = kUser;
        return Ppmtool({in, out, "grayscale"}, o);
    }

    std::unique_ptr<Image> image_;
    std::string input_;
    std::string result_;
};

// Everything a plain write keeps, and the bytes.
struct Snapshot {
    bool exists;
    std::string bytes;
    struct stat st;
};

Snapshot Take(const std::string &path) {
    Snapshot s{Exists(path), ReadFile(path), StatOf(path)};
    return s;
}

void ExpectKept(const Snapshot &before, const std::string &path, const std::string &what) {
    const Snapshot now = Take(path);
    ASSERT_EQ(now.exists, before.exists) << what;
    if (!now.exists) return;
    EXPECT_TRUE(now.bytes == before.bytes) << what << ": " << now.bytes.size() << " bytes now";
    EXPECT_EQ(now.st.st_ino, before.st.st_ino) << what;
    EXPECT_EQ(now.st.st_mode, before.st.st_mode) << what;
    EXPECT_EQ(now.st.st_uid, before.st.st_uid) << what;
    EXPECT_EQ(now.st.st_gid, before.st.st_gid) << what;
    EXPECT_EQ(now.st.st_nlink, before.st.st_nlink) << what;
    EXPECT_EQ(now.st.st_size, before.st.st_size) << what;
}

// An old output file for the ordinary user's runs: theirs when the suite can give it to them.
void WriteUserFile(const std::string &path) {
    WriteFile(path, kOld);
    if (geteuid() == 0) chown(path.c_str(), kUser, kUser);
}

// The kinds of output file, each made fresh in a folder of its own, and what a successful run
// must make of it.
struct Kind {
    const char *name;
    bool asRoot;     // run as the suite's own user, root when it runs as root (else the user)
    bool needsRoot;  // the suite must run as root to make it, or for the expected outcome
    std::function<void(const std::string &folder, const std::string &out)> make;
    enum { Replaced, UpdatedInPlace, Created, Refused } success;
};

const Kind kKinds[] = {
    {"new file", true, false, [](const std::string &, const std::string &) {}, Kind::Created},
    {"regular file", true, false,
     [](const std::string &, const std::string &out) {
         WriteFile(out, kOld);
         chmod(out.c_str(), 0640);
     },
     Kind::Replaced},
    {"hard-linked file", true, false,
     [](const std::string &folder, const std::string &out) {
         WriteFile(out, kOld);
         link(out.c_str(), (folder + "/twin.ppm").c_str());
     },
     Kind::UpdatedInPlace},
    {"file of another owner and group", true, true,
     [](const std::string &, const std::string &out) {
         WriteFile(out, kOld);
         chown(out.c_str(), kOtherUser, kOtherUser);
         chmod(out.c_str(), 0604);
     },
     Kind::Replaced},
    {"set-user-ID file of another owner", true, true,
     [](const std::string &, const std::string &out) {
         WriteFile(out, kOld);
         chown(out.c_str(), kOtherUser, kOtherUser);
         chmod(out.c_str(), 04755);
     },
     Kind::Replaced},
    {"file with the sticky bit", true, false,
     [](const std::string &, const std::string &out) {
         WriteFile(out, kOld);
         chmod(out.c_str(), 01644);
     },
     Kind::Replaced},
    {"write-protected file, for root", true, true,
     [](const std::string &, const std::string &out) {
         WriteFile(out, kOld);
         chmod(out.c_str(), 0444);
     },
     Kind::Replaced},
    {"symbolic link to a file", true, false,
     [](const std::string &folder, const std::string &out) {
         mkdir((folder + "/real").c_str(), 0755);
         WriteFile(folder + "/real/target.ppm", kOld);
         symlink("real/target.ppm", out.c_str());
     },
     Kind::Replaced},
    {"dangling symbolic link", true, false,
     [](const std::string &folder, const std::string &out) {
         mkdir((folder + "/real").c_str(), 0755);
         symlink("real/target.ppm", out.c_str());
     },
     Kind::Created},
    {"new file of the user", false, false, [](const std::string &, const std::string &) {},
     Kind::Created},
    {"file of the user", false, false,
     [](const std::string &, const std::string &out) { WriteUserFile(out); }, Kind::Replaced},
    {"write-protected file of the user", false, false,
     [](const std::string &, const std::string &out) {
         WriteUserFile(out);
         chmod(out.c_str(), 0444);
     },
     Kind::Refused},
    {"file of the user in a group the user is not in", false, true,
     [](const std::string &, const std::string &out) {
         WriteUserFile(out);
         chmod(out.c_str(), 0664);
         chown(out.c_str(), kUser, kOtherUser);
     },
     Kind::UpdatedInPlace},
    {"file of the user in a directory the user cannot write", false, false,
     [](const std::string &folder, const std::string &out) {
         WriteUserFile(out);
         chmod(folder.c_str(), 0555);
     },
     Kind::UpdatedInPlace},
    {"new file in a directory the user cannot write", false, false,
     [](const std::string &folder, const std::string &) { chmod(folder.c_str(), 0555); },
     Kind::Refused},
    {"another owner's world-writable file in a sticky directory", false, true,
     [](const std::string &folder, const std::string &out) {
         WriteFile(out, kOld);
         chown(out.c_str(), kOtherUser, kOtherUser);
         chmod(out.c_str(), 0666);
         chown(folder.c_str(), 0, 0);
         chmod(folder.c_str(), 01777);
     },
     // What ">" does there: protected_regular refuses it, without it the file is written.
     KernelSetting("protected_regular") == 0 ? Kind::UpdatedInPlace : Kind::Refused},
};

void PrintTo(const Kind &k, std::ostream *os) {
    *os << k.name;
}

class OutputFile : public Output, public testing::WithParamInterface<Kind> {
  protected:
    // A fresh folder with the kind made in it; the output's path.
    std::string Make(const Kind &k, const std::string &name) {
        const std::string folder = Path(name);
        EXPECT_EQ(mkdir(folder.c_str(), 0755), 0);
        if (!k.asRoot && geteuid() == 0) chown(folder.c_str(), kUser, kUser);
        const std::string out = folder + "/out.ppm";
        k.make(folder, out);
        return out;
    }
};

TEST_P(OutputFile, KeepsWhatAWriteKeepsAndIsUntouchedByAFailedRun) {
    const Kind &k = GetParam();
    if (geteuid() != 0 && k.needsRoot) GTEST_SKIP() << "needs root; the suite runs as a user";
    struct Failure {
        const char *what;
        std::string input;
        rlim_t limit;
    };
    const Failure failures[] = {
        {"input rejected", Path("bad.ppm"), RLIM_INFINITY},
        {"file-size limit below the result", input_, 4096},
    };
    int n = 0;
    for (const Failure &f : failures) {
        const std::string out = Make(k, "fail" + std::to_string(n++));
        const std::string folder = out.substr(0, out.rfind('/'));
        const Snapshot before = Take(out), target = Take(folder + "/real/target.ppm");
        const std::vector<std::string> names = OtherFiles(folder, {});
        Outcome r = Run(f.input, out, k.asRoot, {.fileSizeLimit = f.limit});
        EXPECT_EQ(r.status, 1) << k.name << ", " << f.what << ": " << r.err;
        ExpectKept(before, out, std::string(k.name) + ", " + f.what);
        ExpectKept(target, folder + "/real/target.ppm", std::string(k.name) + ", " + f.what);
        EXPECT_EQ(OtherFiles(folder, names), std::vector<std::string>{}) << k.name;
        if (k.success == Kind::Refused) {
            if (f.input == input_) {
                EXPECT_EQ(r.err,
                          "Error: cannot open output file '" + out + "': Permission denied\n");
            }
        } else if (f.limit != RLIM_INFINITY) {
            EXPECT_NE(r.err.find("Error: cannot write output file '" + out + "': File too large\n"),
                      std::string::npos)
                << k.name << ": " << r.err;
        }
    }

    const std::string out = Make(k, "ok");
    const std::string folder = out.substr(0, out.rfind('/'));
    // A symbolic link stays one; the file it names is the one replaced.
    const bool isLink = S_ISLNK(StatOf(out).st_mode);
    const std::string file = isLink ? folder + "/real/target.ppm" : out;
    const Snapshot before = Take(file);
    Outcome r = Run(input_, out, k.asRoot);
    if (k.success == Kind::Refused) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: cannot open output file '" + out + "': Permission denied\n");
        ExpectKept(before, out, k.name);
        return;
    }
    EXPECT_EQ(r.status, 0) << k.name << ": " << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(ReadFile(out) == result_) << k.name;
    EXPECT_TRUE(S_ISLNK(StatOf(out).st_mode) == isLink) << k.name;
    const struct stat now = StatOf(file);
    if (k.success == Kind::Created) {
        EXPECT_EQ(now.st_mode & 07777, 0644u) << "0666 minus the umask";
        EXPECT_EQ(now.st_uid, k.asRoot || geteuid() != 0 ? geteuid() : kUser);
    } else {
        EXPECT_EQ(now.st_ino == before.st.st_ino, k.success == Kind::UpdatedInPlace) << k.name;
        EXPECT_EQ(now.st_mode, before.st.st_mode) << k.name;
        EXPECT_EQ(now.st_uid, before.st.st_uid) << k.name;
        EXPECT_EQ(now.st_gid, before.st.st_gid) << k.name;
        EXPECT_EQ(now.st_nlink, before.st.st_nlink) << k.name;
    }
    if (Exists(folder + "/twin.ppm")) {
        EXPECT_TRUE(ReadFile(folder + "/twin.ppm") == result_);
    }
    EXPECT_EQ(OtherFiles(folder, {"out.ppm", "twin.ppm", "real"}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Kinds, OutputFile, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<Kind> &p) {
                             std::string name;
                             for (const char *c = p.param.name; *c; ++c) {
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             }
                             return name;
                         });

TEST_F(Output, StandardStreamsByOtherNamesAreWrittenLikeTheDash) {
    // The shell opens a.txt for appending; every name of that file goes through its descriptor.
    for (const char *name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "@"}) {
        const std::string text = Path("a.txt");
        WriteFile(text, "before\n");
        const std::string out = std::string(name) == "@" ? text : name;
        const std::string cmd = "('" PPMTOOL_BIN "' '" + input_ + "' '" + out +
                                "' grayscale; echo after) >> '" + text + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << name;
        EXPECT_TRUE(ReadFile(text) == "before\n" + result_ + "after\n") << name;
    }
    const std::string errors = Path("e.txt");
    WriteFile(errors, "before\n");
    const std::string cmd =
        "'" PPMTOOL_BIN "' '" + input_ + "' /dev/stderr grayscale 2>> '" + errors + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_TRUE(ReadFile(errors) == "before\n" + result_);
}

TEST_F(Output, StandardStreamsThatCannotBeOpenedAgainAreStillThemselves) {
    // A socket as standard output (as under a service manager): its name cannot be opened, but
    // it is standard output, written like "-".
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::string got;
    std::thread reader([&] {
        char buffer[65536];
        for (ssize_t n; (n = read(pair[1], buffer, sizeof buffer)) > 0;) {
            got.append(buffer, static_cast<std::size_t>(n));
        }
    });
    Outcome r = Ppmtool({input_, "/dev/stdout", "grayscale"}, {.stdoutFd = pair[0]});
    close(pair[0]);
    reader.join();
    close(pair[1]);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(got == result_);
}

TEST_F(Output, ClosedStandardStreamsDoNotCaptureFiles) {
    // With standard output or error closed, a file opened by the run must not be taken for it.
    const std::string path = Fixture("img.ppm", *image_);
    for (const char *closed : {">&-", "2>&-"}) {
        WriteFile(path, PpmBytes(*image_));
        const std::string cmd =
            "'" PPMTOOL_BIN "' '" + path + "' '" + path + "' grayscale " + closed;
        EXPECT_EQ(std::system(cmd.c_str()), 0) << closed;
        EXPECT_TRUE(ReadFile(path) == result_) << closed;
    }
    // And standard output itself, closed, cannot be written.
    const std::string cmd =
        "'" PPMTOOL_BIN "' '" + input_ + "' - grayscale >&- 2>'" + Path("err") + "'";
    EXPECT_NE(std::system(cmd.c_str()), 0);
    EXPECT_EQ(ReadFile(Path("err")), "Error: cannot write standard output: Bad file descriptor\n");
}

TEST_F(Output, BindMountedFileIsUpdatedInPlace) {
    // No rename can replace a file mounted on its own: it takes the result in place.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to bind-mount a file";
    WriteFile(Path("source.ppm"), kOld);
    WriteFile(Path("mounted.ppm"), "");
    if (mount(Path("source.ppm").c_str(), Path("mounted.ppm").c_str(), nullptr, MS_BIND, nullptr) !=
        0) {
        GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
    }
    Outcome r = Ppmtool({input_, Path("mounted.ppm"), "grayscale"});
    umount(Path("mounted.ppm").c_str());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(Path("source.ppm")) == result_);
}

TEST_F(Output, NamedTemporaryFilesWhereNoneCanBeUnnamed) {
    // Without /proc an unnamed file cannot be linked in: the temporary file has a name, which a
    // failed run removes, and which gets the permission bits of the file it becomes.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace without /proc";
    if (kUnderAddressSanitizer) {
        GTEST_SKIP() << "the sanitizer's leak check at exit needs /proc (its options come from "
                        "there too)";
    }
    ASSERT_EQ(mkdir(Path("w").c_str(), 0755), 0);
    const std::string fresh = Path("w/new.ppm"), old = Path("w/old.ppm");
    WriteFile(old, kOld);
    ASSERT_EQ(chmod(old.c_str(), 0640), 0);
    Outcome r = Ppmtool({input_, fresh, "grayscale"}, {.fileSizeLimit = 4096, .withoutProc = true});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(OtherFiles(Path("w"), {"old.ppm"}), std::vector<std::string>{});
    for (const std::string &out : {fresh, old}) {
        r = Ppmtool({input_, out, "grayscale"}, {.withoutProc = true});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ReadFile(out) == result_);
    }
    EXPECT_EQ(StatOf(fresh).st_mode & 07777, 0644u) << "0666 minus the umask";
    EXPECT_EQ(StatOf(old).st_mode & 07777, 0640u);
    EXPECT_EQ(OtherFiles(Path("w"), {"old.ppm", "new.ppm"}), std::vector<std::string>{});
}

TEST_F(Output, AFifoWithASlowReaderIsWaitedFor) {
    // The result is larger than a pipe holds, grown to 1 MiB as it is: the run must wait for the
    // reader, not fail.
    auto big = RandomImage(800, 800, 10);
    const std::string in = Fixture("big.ppm", *big);
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
    const int reader = open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::string got;
    Outcome r =
        Ppmtool({in, Path("fifo"), "grayscale"}, {.whileRunning = [&](pid_t pid) {
                    // Nothing is read until the run waits on the full pipe.
                    const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
                    while (Running(pid) && ReadFile(wchan).find("pipe_w") == std::string::npos) {
                        sched_yield();
                    }
                    fcntl(reader, F_SETFL, 0);
                    got = ReadAll(reader);
                }});
    close(reader);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(got == PpmBytes(*grayscale(big.get())));
}

TEST_F(Output, AnOutputUpdatedInPlaceIsWrittenOnlyOnceTheInputIsRead) {
    // Hard-linked, the output is updated in place, from a result made of the whole input: once
    // its first bytes are new, the input is no longer needed, and may go.
    auto big = RandomImage(2000, 4000, 11);
    const std::string in = Fixture("big.ppm", *big);
    const std::string out = Path("out.ppm");
    WriteFile(out, std::string(PPMFileSize(2000, 4000) + 1000, 'o'));
    ASSERT_EQ(link(out.c_str(), Path("twin.ppm").c_str()), 0);
    auto begun = [&] {
        char head[2] = {'o', 'o'};
        const int fd = open(Path("twin.ppm").c_str(), O_RDONLY);
        const bool got = fd >= 0 && read(fd, head, 2) == 2;
        if (fd >= 0) close(fd);
        return got && head[0] == 'P' && head[1] == '6';
    };
    Outcome r = Ppmtool(
        {in, out, "grayscale"}, {.whileRunning = [&](pid_t pid) {
            siginfo_t info{};
            while (!begun() &&
                   waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == 0) {
            }
            truncate(in.c_str(), 100);
        }});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(ReadFile(Path("twin.ppm")) == PpmBytes(*grayscale(big.get())));
}

TEST_F(Output, SignalsInheritedAsIgnoredStayIgnored) {
    // The run waits for its input on a FIFO while the signals arrive. Feeding a run that has
    // ended is a write error here, not the end of the test.
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
    const std::string image = ReadFile(input_);
    auto signalThenFeed = [&](pid_t pid) {
        const int fd = open(Path("fifo").c_str(), O_WRONLY);  // once the run opens it
        for (int sig : {SIGHUP, SIGINT, SIGTERM}) kill(pid, sig);
        [[maybe_unused]] const ssize_t n = write(fd, image.data(), image.size());
        close(fd);
    };
    Outcome r = Ppmtool({Path("fifo"), Path("out.ppm"), "grayscale"},
                        {.ignored = {SIGHUP, SIGINT, SIGTERM}, .whileRunning = signalThenFeed});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(Path("out.ppm")) == result_);

    // Not ignored, the first of them ends the run, and nothing is written.
    r = Ppmtool({Path("fifo"), Path("new.ppm"), "grayscale"}, {.whileRunning = signalThenFeed});
    EXPECT_TRUE(r.status == 128 + SIGHUP || r.status == 128 + SIGINT || r.status == 128 + SIGTERM)
        << r.status;
    EXPECT_FALSE(Exists(Path("new.ppm")));
    std::signal(SIGPIPE, SIG_DFL);
}

TEST_F(Output, SignalsInTheMiddleOfAWriteLeaveNothingBehind) {
    // Stopped at its third write of a 24 MB result, the temporary file half written: a SIGKILL
    // leaves nothing (the file has no name), a SIGTERM removes the one it has without /proc.
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    auto big = RandomImage(2000, 4000, 6);
    const std::string in = Fixture("big.ppm", *big);
    struct Case {
        const char *what;
        int sig;
        bool withoutProc;  // the named temporary file, removed by the handler
    };
    const Case cases[] = {{"SIGKILL, unnamed temporary file", SIGKILL, false},
                          {"SIGTERM, named temporary file", SIGTERM, true}};
    for (const Case &c : cases) {
        if (c.withoutProc && (geteuid() != 0 || kUnderAddressSanitizer)) {
            GTEST_SKIP() << "needs root and no sanitizer for a mount namespace without /proc; the "
                            "SIGKILL case ran";
        }
        ASSERT_EQ(mkdir(Path("w").c_str(), 0755), 0);
        const std::string out = Path("w/out.ppm");
        bool stopped = false;
        bool named = false;
        Outcome r = Stopped(
            {in, out, "transpose"}, {"write", "", 3},
            [&](pid_t tool) {
                named = !OtherFiles(Path("w"), {}).empty();
                kill(tool, c.sig);
            },
            {.withoutProc = c.withoutProc}, &stopped);
        ASSERT_TRUE(stopped) << c.what;
        EXPECT_EQ(named, c.withoutProc) << c.what;
        EXPECT_EQ(r.status, 128 + c.sig) << c.what << ": " << r.err;
        EXPECT_FALSE(Exists(out)) << c.what;
        EXPECT_EQ(OtherFiles(Path("w"), {}), std::vector<std::string>{}) << c.what;
        std::system(("rm -rf '" + Path("w") + "'").c_str());
    }
}

TEST_F(Output, ASignalOnceTheResultGoesInPlaceDoesNotFailTheRun) {
    // Updated in place: stopped as the second write to the output returns. Replaced: stopped as the
    // rename returns. Either way the run has its result, and a SIGTERM then (held while the
    // result goes in place, dropped once it is there) must not make it say otherwise.
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    auto big = RandomImage(2000, 4000, 7);
    const std::string in = Fixture("big.ppm", *big);
    const std::string want = PpmBytes(*transpose(big.get()));
    for (bool linked : {true, false}) {
        const std::string out = Path(linked ? "linked.ppm" : "replaced.ppm");
        WriteFile(out, kOld);
        if (linked) {
            ASSERT_EQ(link(out.c_str(), Path("twin.ppm").c_str()), 0);
        }
        bool stopped = false;
        Outcome r = Stopped(
            {in, out, "transpose"},
            linked ? Stop{"write", out, 2} : Stop{"rename,renameat,renameat2"},
            [&](pid_t tool) { kill(tool, SIGTERM); }, {}, &stopped);
        EXPECT_TRUE(stopped);
        EXPECT_EQ(r.status, 0) << (linked ? "in place" : "replaced") << ": " << r.err;
        EXPECT_TRUE(ReadFile(out) == want) << (linked ? "in place" : "replaced");
    }
}

TEST_F(Output, FailedWritesNameTheirReason) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full on this machine";
    // Small and large alike: the header's write fails, and the run stops there with the reason.
    for (std::int32_t size : {2, 300}) {
        const std::string in = Fixture("in.ppm", *RandomImage(size, size));
        for (const char *op : {"grayscale", "transpose"}) {
            Outcome r = Ppmtool({in, "/dev/full", op});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err,
                      "Error: cannot write output file '/dev/full': No space left on device\n");
        }
    }
    // An empty raster: the header's write fails all the same.
    const std::string in = Fixture("in.ppm", *RandomImage(3, 4));
    Outcome r = Ppmtool({in, "/dev/full", "crop", "1", "0", "1", "3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: cannot write output file '/dev/full': No space left on device\n");
}

TEST_F(Output, InputReplacedOrUpdatedAfterItWasRead) {
    const std::string path = Fixture("img.ppm", *image_);
    Outcome r = Ppmtool({path, path, "transpose"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(path) == PpmBytes(*transpose(image_.get())));
    // Hard-linked: the same inode is rewritten, shorter than before.
    ASSERT_EQ(link(path.c_str(), Path("twin.ppm").c_str()), 0);
    r = Ppmtool({path, path, "seam", "0.5", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto want = PpmBytes(*seam(transpose(image_.get()).get(), 0.5f, 1.0f));
    EXPECT_TRUE(ReadFile(Path("twin.ppm")) == want);
    EXPECT_EQ(StatOf(path).st_ino, StatOf(Path("twin.ppm")).st_ino);
}

TEST_F(Output, SymbolicLinksAreFollowedWhereTheKernelFollowsThem) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own a link as another user";
    // A link of another user in a sticky world-writable directory, to a file only root may
    // write: fs.protected_symlinks forbids following it, and then ">" is refused too.
    ASSERT_EQ(mkdir(Path("sticky").c_str(), 01777), 0);
    ASSERT_EQ(chmod(Path("sticky").c_str(), 01777), 0);
    const std::string target = Path("secret.ppm");
    WriteFile(target, kOld);
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    const std::string link = Path("sticky/link.ppm");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), kOtherUser, kOtherUser), 0);
    const Snapshot before = Take(target);
    Outcome r = Ppmtool({input_, link, "grayscale"});
    if (KernelSetting("protected_symlinks") == 0) {
        std::printf(
            "fs.protected_symlinks is 0 here: only the case where the link is followed "
            "can be checked\n");
    }
    if (KernelSetting("protected_symlinks") != 0) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: cannot open output file '" + link + "': Permission denied\n");
        ExpectKept(before, target, "protected link");
    } else {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ReadFile(target) == result_);
        EXPECT_EQ(StatOf(target).st_mode & 07777, 0600u);
        EXPECT_TRUE(S_ISLNK(StatOf(link).st_mode));
    }
}

TEST_F(Output, DevicesAndPipesStayWhatTheyAre) {
    // Nodes of the test's own folder, never the machine's /dev/null, which a faulty run as root
    // would replace by a regular file.
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
    const int reader = open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    Outcome r = Ppmtool({input_, Path("fifo"), "grayscale"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string got(result_.size() + 1, '\0');
    const ssize_t n = read(reader, got.data(), got.size());
    close(reader);
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_TRUE(got == result_);
    EXPECT_TRUE(S_ISFIFO(StatOf(Path("fifo")).st_mode));

    // A FIFO that has no reader yet is waited for, as ">" waits.
    std::string late;
    r = Ppmtool({input_, Path("fifo"), "grayscale"}, {.whileRunning = [&](pid_t) {
                    const int fd = open(Path("fifo").c_str(), O_RDONLY);
                    char buffer[65536];
                    for (ssize_t k; (k = read(fd, buffer, sizeof buffer)) > 0;)
                        late.append(buffer, static_cast<std::size_t>(k));
                    close(fd);
                }});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(late == result_);

    if (mknod(Path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        GTEST_SKIP() << "cannot make a device node here (" << std::strerror(errno)
                     << "); the FIFO cases ran";
    }
    r = Ppmtool({input_, Path("null"), "gradient"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(S_ISCHR(StatOf(Path("null")).st_mode));
    EXPECT_EQ(StatOf(Path("null")).st_rdev, makedev(1, 3));
    EXPECT_EQ(OtherFiles(dir_, {"in.ppm", "bad.ppm", "fifo", "null"}), std::vector<std::string>{});
}

// A full disk: a small file system of its own where the machine allows mounting one.
class FullDisk : public Output {
  protected:
    void SetUp() override {
        Output::SetUp();
        mount_ = Path("small");
        ASSERT_EQ(mkdir(mount_.c_str(), 0755), 0);
        if (geteuid() != 0 || mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=256k") != 0) {
            mount_.clear();
            GTEST_SKIP() << "cannot mount a small file system here; /dev/full covers the writes";
        }
    }
    void TearDown() override {
        if (!mount_.empty()) umount(mount_.c_str());
        Output::TearDown();
    }
    // Fills the file system up to free bytes left.
    void Fill(std::size_t free) {
        struct statvfs fs;
        ASSERT_EQ(statvfs(mount_.c_str(), &fs), 0);
        const std::size_t now = fs.f_bavail * fs.f_frsize;
        ASSERT_GT(now, free);
        WriteFile(mount_ + "/filler", std::string(now - free, 'f'));
    }
    std::string mount_;
};

TEST_F(FullDisk, NoRoomForTheResultLeavesEveryKindOfFileAsItWas) {
    auto im = RandomImage(100, 341, 12);  // 100 KiB
    const std::string path = mount_ + "/img.ppm";
    WriteFile(path, PpmBytes(*im));
    const std::string small = mount_ + "/small.ppm", twin = mount_ + "/twin.ppm";
    WriteFile(small, "tiny");
    ASSERT_EQ(link(small.c_str(), twin.c_str()), 0);
    Fill(40 * 1024);
    struct Case {
        const char *what;
        std::string out;
        std::string err;
    };
    const std::string reason = "': No space left on device\n";
    const Case cases[] = {
        // Replaced: the second copy does not fit.
        {"the input itself", path,
         "Error:Uh oh. Pixel data failed to write properly!\nError: cannot write output file '" +
             path + reason},
        // Updated in place: the space cannot be reserved.
        {"a hard-linked file", small, "Error: cannot write output file '" + small + reason},
        {"a new file", mount_ + "/new.ppm",
         "Error:Uh oh. Pixel data failed to write properly!\nError: cannot write output file '" +
             mount_ + "/new.ppm" + reason},
    };
    for (const Case &c : cases) {
        const Snapshot before = Take(c.out), beforeTwin = Take(twin);
        Outcome r = Ppmtool({path, c.out, "transpose"});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        ExpectKept(before, c.out, c.what);
        ExpectKept(beforeTwin, twin, c.what);
        EXPECT_EQ(OtherFiles(mount_, {"img.ppm", "small.ppm", "twin.ppm", "filler"}),
                  std::vector<std::string>{})
            << c.what;
    }
}

TEST_F(FullDisk, InPlaceUpdateNeedsNoSecondCopy) {
    // A hard-linked 100 KiB file on a disk with less than that free takes a result of its size.
    auto im = RandomImage(100, 341, 13);
    const std::string path = mount_ + "/img.ppm", twin = mount_ + "/twin.ppm";
    WriteFile(path, PpmBytes(*im));
    ASSERT_EQ(link(path.c_str(), twin.c_str()), 0);
    Fill(40 * 1024);
    Outcome r = Ppmtool({path, path, "grayscale"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(twin) == PpmBytes(*grayscale(im.get())));
}

}  // namespace
