// Running the built ppmtool from the end-to-end tests: a fixture with a folder of its own, and a
// runner that can start the tool as another user, with limits, with signals ignored, or without
// /proc, and act on it while it runs.
#ifndef PPMTOOL_TOOL_RUNNER_H
#define PPMTOOL_TOOL_RUNNER_H

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "test_images.h"

extern char **environ;

// Compilers say so in different ways: g++ defines the macro, clang answers __has_feature.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

// Users without a name on the machine, for runs as an ordinary user and for files owned by
// someone else (only a run of the suite as root can make them).
constexpr uid_t kUser = 60001;
constexpr uid_t kOtherUser = 60002;

inline std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline struct stat StatOf(const std::string &path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st;
}

// Names in dir other than those listed.
inline std::vector<std::string> OtherFiles(const std::string &dir,
                                           const std::vector<std::string> &known) {
    std::vector<std::string> others;
    const std::string cmd = "ls -A '" + dir + "'";
    std::FILE *p = popen(cmd.c_str(), "r");
    char line[512];
    while (p && std::fgets(line, sizeof line, p)) {
        std::string name(line);
        name.pop_back();
        bool listed = false;
        for (const std::string &k : known) listed = listed || k == name;
        if (!listed) others.push_back(name);
    }
    if (p) pclose(p);
    return others;
}

struct Outcome {
    int status;  // the exit status, or 128 + the signal that ended the run
    std::string out;
    std::string err;
    long maxRssKb;  // peak resident memory of the run
};

struct RunOptions {
    std::string stdinPath = "/dev/null";
    int stdinFd = -1;   // standard input, in place of stdinPath, when not -1 (closed after)
    int stdoutFd = -1;  // standard output; captured into Outcome::out when -1
    uid_t user = 0;     // when not 0: run as this user and group, without groups
    rlim_t fileSizeLimit = RLIM_INFINITY;
    rlim_t addressSpaceLimit = RLIM_INFINITY;
    rlim_t dataLimit = RLIM_INFINITY;   // RLIMIT_DATA
    std::vector<int> ignored = {};      // signals the run inherits as ignored
    bool withoutProc = false;           // in a mount namespace of its own with an empty /proc
    bool tmpInMemory = false;           // ... with /tmp a memory file system, and no TMPDIR
    std::string cwd = {};               // the working directory, when not empty
    std::string root = {};              // the root directory (chroot), when not empty
    std::vector<std::string> env = {};  // NAME=VALUE, set for the run; NAME= alone unsets it
    std::string cgroup = {};            // a control group's directory to run in, when not empty
    bool errTerminal = false;  // standard error a pseudo-terminal (raw), what it shows in err
    // strace options (e.g. {"-e", "inject=pread64:error=EIO"}): the run goes under strace, and
    // whileRunning gets strace's process id (Stopped finds the run's in strace's log).
    std::vector<std::string> strace = {};
    std::function<void(pid_t)> whileRunning = {};  // called once the run has started
};

inline bool HaveStrace() {
    return access("/usr/bin/strace", X_OK) == 0;
}

// The memory controller of the process's control group, v2 or v1, as a directory a group can be
// made in, and the name of its limit's file; empty where there is none to use.
inline std::string MemoryGroup(std::string *limitFile) {
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        const std::size_t first = line.find(':'), second = line.find(':', first + 1);
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (("," + controllers + ",").find(",memory,") != std::string::npos &&
            access(("/sys/fs/cgroup/memory" + path).c_str(), W_OK) == 0) {
            *limitFile = "memory.limit_in_bytes";
            return "/sys/fs/cgroup/memory" + path;
        }
        if (line.rfind("0::", 0) == 0 && access(("/sys/fs/cgroup" + path).c_str(), W_OK) == 0 &&
            ReadFile("/sys/fs/cgroup" + path + "/cgroup.controllers").find("memory") !=
                std::string::npos) {
            *limitFile = "memory.max";
            return "/sys/fs/cgroup" + path;
        }
    }
    return "";
}

// Whether the child pid has not ended yet (a zombie has: it is not reaped here).
inline bool Running(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

// Where a run is stopped: as the when-th call named call returns (counting only those on the
// file at path, where path is given), by strace sending it SIGSTOP there.
struct Stop {
    std::string call;
    std::string path = {};
    int when = 1;
};

class ToolTest : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ppmtool-cli-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        char io[] = "/tmp/ppmtool-io-XXXXXX";
        ASSERT_NE(mkdtemp(io), nullptr);
        io_ = io;
    }
    void TearDown() override {
        for (pid_t pid : feeders_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        const std::string cmd =
            "chmod -R u+w '" + dir_ + "' 2>/dev/null; rm -rf '" + dir_ + "' '" + io_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    std::string Path(const std::string &name) const { return dir_ + "/" + name; }

    // Runs ppmtool with args and the options; standard error is always captured.
    Outcome Ppmtool(const std::vector<std::string> &args, const RunOptions &o = RunOptions()) {
        Outcome r{-1, "", "", 0};
        const std::string outPath = io_ + "/stdout", errPath = io_ + "/stderr";
        const int in = o.stdinFd >= 0 ? o.stdinFd : open(o.stdinPath.c_str(), O_RDONLY);
        const int out = o.stdoutFd >= 0 ? o.stdoutFd
                                        : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // A terminal's output is read from its master side once the run has ended: a few lines
        // fit its buffer.
        int master = -1;
        std::string terminal;
        if (o.errTerminal) {
            master = posix_openpt(O_RDWR | O_NOCTTY);
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return r;
            terminal = ptsname(master);
        }
        const int err = o.errTerminal ? open(terminal.c_str(), O_RDWR | O_NOCTTY)
                                      : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o.errTerminal && err >= 0) {
            struct termios raw;
            tcgetattr(err, &raw);
            cfmakeraw(&raw);
            tcsetattr(err, TCSANOW, &raw);
        }
        if (in < 0 || out < 0 || err < 0) return r;
        std::vector<std::string> copies;
        // Under strace without /proc, only the run goes without it: strace names the files
        // of its descriptors (its -P) through /proc.
        const bool procHiddenUnderStrace = o.withoutProc && !o.strace.empty();
        if (!o.strace.empty()) {
            copies = {"strace", "-f", "-o", "/dev/null"};
            copies.insert(copies.end(), o.strace.begin(), o.strace.end());
            if (procHiddenUnderStrace) {
                copies.insert(copies.end(),
                              {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh",
                               "-c", "mount -t tmpfs tmpfs /proc && exec \"$0\" \"$@\""});
            }
            copies.push_back(PPMTOOL_BIN);
        }
        copies.insert(copies.end(), args.begin(), args.end());
        std::string bin = o.strace.empty() ? PPMTOOL_BIN : "/usr/bin/strace";
        std::vector<char *> argv{o.strace.empty() ? bin.data() : copies[0].data()};
        for (std::size_t k = o.strace.empty() ? 0 : 1; k < copies.size(); ++k) {
            argv.push_back(copies[k].data());
        }
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            for (int fd : {in, out, err}) {
                if (fd > STDERR_FILENO) close(fd);
            }
            // Whatever the test itself does with them.
            for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) std::signal(sig, SIG_DFL);
            if (master >= 0) close(master);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int sig : o.ignored) std::signal(sig, SIG_IGN);
            if (o.fileSizeLimit != RLIM_INFINITY) {
                const struct rlimit limit = {o.fileSizeLimit, o.fileSizeLimit};
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
            }
            if (o.addressSpaceLimit != RLIM_INFINITY) {
                const struct rlimit limit = {o.addressSpaceLimit, o.addressSpaceLimit};
                if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
            }
            if (o.dataLimit != RLIM_INFINITY) {
                const struct rlimit limit = {o.dataLimit, o.dataLimit};
                if (setrlimit(RLIMIT_DATA, &limit) != 0) _exit(125);
            }
            if (o.withoutProc && !procHiddenUnderStrace &&
                (unshare(CLONE_NEWNS) != 0 ||
                 mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0)) {
                _exit(125);
            }
            // The binary is opened before /tmp is covered: the build may lie under it.
            const int binFd =
                o.tmpInMemory && o.strace.empty() ? open(bin.c_str(), O_PATH | O_CLOEXEC) : -1;
            if (o.tmpInMemory &&
                (unshare(CLONE_NEWNS) != 0 ||
                 mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) != 0 || unsetenv("TMPDIR") != 0)) {
                _exit(125);
            }
            if (o.user != 0 && (setgroups(0, nullptr) != 0 || setresgid(o.user, o.user, o.user) ||
                                setresuid(o.user, o.user, o.user) != 0)) {
                _exit(125);
            }
            for (const std::string &e : o.env) {
                const std::size_t eq = e.find('=');
                const std::string name = e.substr(0, eq), value = e.substr(eq + 1);
                if (value.empty() ? unsetenv(name.c_str())
                                  : setenv(name.c_str(), value.c_str(), 1)) {
                    _exit(125);
                }
            }
            if (!o.cgroup.empty()) {
                const std::string procs = o.cgroup + "/cgroup.procs";
                const int fd = open(procs.c_str(), O_WRONLY);
                const std::string self = std::to_string(getpid());
                if (fd < 0 ||
                    write(fd, self.data(), self.size()) != static_cast<ssize_t>(self.size())) {
                    _exit(125);
                }
                close(fd);
            }
            if (!o.root.empty() && (chroot(o.root.c_str()) != 0 || chdir("/") != 0)) _exit(125);
            if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(125);
            if (!o.strace.empty()) {
                // The leak checker of a sanitizer build cannot run under ptrace.
                const char *asan = std::getenv("ASAN_OPTIONS");
                setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(),
                       1);
            }
            if (binFd >= 0) {
                fexecve(binFd, argv.data(), environ);
            } else {
                execve(bin.c_str(), argv.data(), environ);
            }
            _exit(127);
        }
        close(in);
        if (o.stdoutFd < 0) close(out);
        close(err);
        if (pid < 0) return r;
        if (o.whileRunning) o.whileRunning(pid);
        int wstatus = 0;
        struct rusage usage {};
        wait4(pid, &wstatus, 0, &usage);
#ifdef __APPLE__
        r.maxRssKb = usage.ru_maxrss / 1024;  // bytes there, kilobytes on Linux and the BSDs
#else
        r.maxRssKb = usage.ru_maxrss;
#endif
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        r.out = ReadFile(outPath);
        r.err = ReadFile(errPath);
        if (master >= 0) {
            // What the terminal shows, its writer gone: read until it says so.
            r.err.clear();
            fcntl(master, F_SETFL, O_NONBLOCK);
            char buf[4096];
            for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
                r.err.append(buf, static_cast<std::size_t>(n));
            close(master);
        }
        return r;
    }

    // Runs ppmtool with args, stopped at stop: once strace's log says the run is stopped there,
    // act gets its process id, and then the run goes on (SIGCONT). *stopped (when given) says
    // whether it was; a run that never makes that call runs through. Strace options already in
    // o (faults to inject) are kept.
    Outcome Stopped(const std::vector<std::string> &args, const Stop &stop,
                    const std::function<void(pid_t)> &act, RunOptions o = {},
                    bool *stopped = nullptr) {
        const std::string log = io_ + "/strace.log";
        WriteFile(log, "");
        if (o.user != 0) {
            // strace runs as the user too, and writes its log itself.
            chmod(io_.c_str(), 0711);
            chown(log.c_str(), o.user, o.user);
        }
        // The caller's own strace options (injected faults) come first; the calls it traces are
        // traced with the stop's (strace takes only its last trace option).
        bool traced = false;
        for (std::string &option : o.strace) {
            if (option.rfind("trace=", 0) == 0) {
                option += "," + stop.call;
                traced = true;
            }
        }
        o.strace.insert(o.strace.end(), {"-o", log});
        if (!stop.path.empty()) o.strace.insert(o.strace.end(), {"-P", stop.path});
        if (!traced) o.strace.insert(o.strace.end(), {"-e", "trace=" + stop.call});
        o.strace.insert(
            o.strace.end(),
            {"-e", "inject=" + stop.call + ":signal=SIGSTOP:when=" + std::to_string(stop.when)});
        bool was = false;
        o.whileRunning = [&](pid_t tracer) {
            const std::string mark = " --- stopped by SIGSTOP ---";
            for (;;) {
                const std::string text = ReadFile(log);
                const std::size_t at = text.find(mark);
                if (at != std::string::npos) {
                    const std::size_t line = text.rfind('\n', at);
                    const pid_t tool = static_cast<pid_t>(
                        std::atol(text.c_str() + (line == std::string::npos ? 0 : line + 1)));
                    was = true;
                    act(tool);
                    kill(tool, SIGCONT);
                    return;
                }
                if (!Running(tracer)) return;
                const struct timespec poll = {0, 1000000};
                nanosleep(&poll, nullptr);
            }
        };
        Outcome r = Ppmtool(args, o);
        if (stopped) *stopped = was;
        return r;
    }

    // A pipe that a child fills with the first limit bytes of bytes, in pieces of odd sizes, and
    // then closes: its read end, for RunOptions::stdinFd.
    int Feed(const std::string &bytes, std::size_t limit = std::string::npos) {
        int fds[2];
        if (pipe(fds) != 0) return -1;
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            std::signal(SIGPIPE, SIG_DFL);
            _exit(WriteInPieces(fds[1], bytes, limit) ? 0 : 1);
        }
        close(fds[1]);
        feeders_.push_back(pid);
        return fds[0];
    }

    // A pipe that holds all of bytes (at most a mebibyte) with its write end closed: its read end,
    // for RunOptions::stdinFd. Every read of it finds what it asks for there, however the run
    // is scheduled. -1 where the system will not make a pipe that large.
    int Filled(const std::string &bytes) {
        int fds[2];
        if (pipe(fds) != 0) return -1;
        const auto size = static_cast<int>(std::max<std::size_t>(bytes.size(), 4096));
        if (fcntl(fds[1], F_SETPIPE_SZ, size) < size ||
            write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            close(fds[0]);
            close(fds[1]);
            return -1;
        }
        close(fds[1]);
        return fds[0];
    }

    // Writes im as a P6 file and returns its path.
    std::string Fixture(const std::string &name, const Image &im) {
        WriteFile(Path(name), PpmBytes(im));
        return Path(name);
    }

    std::string dir_;
    std::string io_;  // where standard output and error of the runs are captured
    std::vector<pid_t> feeders_;
};

#endif
