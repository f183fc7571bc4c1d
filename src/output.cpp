// output: opening, replacing and updating the output of a run (the contract is in output.h).
//
// The decisions are the kernel's: the output is opened as ">" would open it, without O_TRUNC,
// and the kinds follow from what that open reached. Temporary files live in the directory of
// the file they replace, so that the final rename stays within one file system.
#include "output.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>

namespace {

// The name of the temporary file while it has one, for the signal handlers: the buffer is filled
// before the flag is raised, and the handlers read nothing else.
char pendingName[PATH_MAX];
volatile std::sig_atomic_t pendingNamed = 0;

// The temporary file has no name (any more): a handler has nothing to remove.
void ForgetPendingName() {
    pendingNamed = 0;
}

void SetPendingName(const std::string &name) {
    pendingNamed = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(pendingName, name.c_str(), name.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    pendingNamed = 1;
}

extern "C" void EndBySignal(int sig) {
    RemoveTemporaryName();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Every catchable signal blocked while a name is made and recorded, so that no handler can run
// between the two.
struct SignalsHeld {
    sigset_t saved;
    SignalsHeld() {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &saved);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &saved, nullptr); }
};

// Records why the output failed, for ReportOutput.
void Failed(Output *out, OutputFailure failure, int error) {
    out->failure = failure;
    out->error = error != 0 ? error : EIO;
}

void OpenFailed(Output *out, int error) {
    Failed(out, OutputFailure::Open, error);
}

bool SameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The directory part of a name ("." when it has none) and the last component.
void SplitName(const std::string &name, std::string *dir, std::string *base) {
    const std::size_t slash = name.rfind('/');
    if (slash == std::string::npos) {
        dir->assign(1, '.');
        *base = name;
    } else {
        *dir = name.substr(0, slash == 0 ? 1 : slash);
        *base = name.substr(slash + 1);
    }
}

// A hidden name beside base in dir: "dir/.base." and six characters from suffix (a template for
// mkstemp when suffix is empty).
std::string HiddenName(const std::string &dir, const std::string &base, std::uint64_t suffix,
                       bool forTemplate) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Long names would make the hidden one exceed the file system's limit.
    std::string name = dir + "/." + (base.size() > 200 ? std::string("ppmtool") : base) + ".";
    for (int k = 0; k < 6; ++k, suffix /= 62) {
        name += forTemplate ? 'X' : kLetters[suffix % 62];
    }
    return name;
}

// The name under which the file open as fd can be found, checked to be that same file; empty
// where the system cannot tell.
std::string NameOf(int fd, const struct stat &st) {
    std::string name;
#if defined(F_GETPATH)
    char buffer[PATH_MAX];
    if (fcntl(fd, F_GETPATH, buffer) == 0) name = buffer;
#else
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buffer[PATH_MAX];
    const ssize_t n = readlink(link, buffer, sizeof buffer - 1);
    if (n > 0) name.assign(buffer, static_cast<std::size_t>(n));
#endif
    struct stat there;
    if (name.empty() || name[0] != '/' || lstat(name.c_str(), &there) != 0 ||
        !S_ISREG(there.st_mode) || !SameFile(there, st)) {
        return "";
    }
    return name;
}

mode_t CurrentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Creates the temporary file in dir with the permission bits mode (for an unnamed file the umask
// applies as it does to any new file; a named one is given mode & ~umask). Returns 0 or the
// errno of the failure.
int MakeTemporary(const std::string &dir, const std::string &base, mode_t mode, Output *out) {
#ifdef O_TMPFILE
    // An unnamed file can later be linked in through /proc only.
    if (access("/proc/self/fd", X_OK) == 0) {
        const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (fd >= 0) {
            out->tempFd = fd;
            out->tempNamed = false;
            return 0;
        }
        // Kernels and file systems without O_TMPFILE say so in these ways.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    }
#endif
    std::string name = HiddenName(dir, base, 0, true);
    if (name.size() >= sizeof pendingName) return ENAMETOOLONG;
    SignalsHeld held;
    const int fd = mkstemp(name.data());
    if (fd < 0) return errno;
    SetPendingName(name);
    out->tempFd = fd;
    out->tempNamed = true;
    out->tempName = name;
    if (fchmod(fd, mode & ~CurrentUmask()) != 0) return errno;
    return 0;
}

// Holds every catchable signal until AbandonOutput lets them through again.
void HoldSignals(Output *out) {
    if (out->signalsBlocked) return;
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &out->savedMask);
    out->signalsBlocked = true;
}

void DropTemporary(Output *out) {
    if (out->tempFd >= 0) close(out->tempFd);
    out->tempFd = -1;
    if (out->tempNamed) unlink(out->tempName.c_str());
    out->tempNamed = false;
    ForgetPendingName();
}

// Gives the unnamed temporary file a hidden name beside the target. Returns 0 or errno.
int LinkTemporary(Output *out) {
    std::string dir, base;
    SplitName(out->target, &dir, &base);
    char from[64];
    std::snprintf(from, sizeof from, "/proc/self/fd/%d", out->tempFd);
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t seed = static_cast<std::uint64_t>(now.tv_nsec) ^
                         (static_cast<std::uint64_t>(getpid()) << 32) ^
                         static_cast<std::uint64_t>(now.tv_sec);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // splitmix64: a different, well-mixed suffix for every attempt.
        seed += 0x9e3779b97f4a7c15u;
        std::uint64_t suffix = seed;
        suffix = (suffix ^ (suffix >> 30)) * 0xbf58476d1ce4e5b9u;
        suffix = (suffix ^ (suffix >> 27)) * 0x94d049bb133111ebu;
        suffix ^= suffix >> 31;
        const std::string name = HiddenName(dir, base, suffix, false);
        if (name.size() >= sizeof pendingName) return ENAMETOOLONG;
        SignalsHeld held;
        if (linkat(AT_FDCWD, from, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            SetPendingName(name);
            out->tempName = name;
            out->tempNamed = true;
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

// Whether the file open as fd is mounted on its own (a bind-mounted file), where no rename can
// replace it.
bool MountedOnItsOwn(int fd, const struct stat &st, const std::string &dir) {
    struct stat parent;
    if (stat(dir.c_str(), &parent) == 0 && parent.st_dev != st.st_dev) return true;
#if defined(STATX_MNT_ID)
    // A file bound from the same file system keeps its device: the mount says.
    struct statx file, folder;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &file) == 0 &&
        statx(AT_FDCWD, dir.c_str(), 0, STATX_MNT_ID, &folder) == 0 &&
        (file.stx_mask & folder.stx_mask & STATX_MNT_ID) != 0) {
        return file.stx_mnt_id != folder.stx_mnt_id;
    }
#else
    (void)fd;
#endif
    return false;
}

// An existing regular file: replaced when a new file can stand in for it in every respect a
// plain write keeps, updated in place otherwise.
void ClassifyRegular(const struct stat &st, bool isLink, Output *out) {
    out->kind = OutputKind::InPlace;
    out->oldSize = st.st_size;
    if (out->created || st.st_nlink != 1) return;
    out->target = isLink ? NameOf(out->fd, st) : std::string(out->path);
    if (out->target.empty()) return;
    std::string dir, base;
    SplitName(out->target, &dir, &base);
    if (MountedOnItsOwn(out->fd, st, dir)) return;
    if (MakeTemporary(dir, base, 0600, out) != 0) {
        DropTemporary(out);
        return;
    }
    struct stat temp;
    const bool ownerKept =
        fstat(out->tempFd, &temp) == 0 && ((temp.st_uid == st.st_uid && temp.st_gid == st.st_gid) ||
                                           fchown(out->tempFd, st.st_uid, st.st_gid) == 0);
    // After the owner: changing it may clear the set-user-ID and set-group-ID bits.
    if (!ownerKept || fchmod(out->tempFd, st.st_mode & 07777) != 0) {
        DropTemporary(out);
        return;
    }
    out->kind = OutputKind::Replace;
}

// A path that names nothing yet: the temporary file is made now, in the directory that will
// hold the new file, so that a directory refusing it refuses the run before anything is written.
bool OpenNew(const std::string &target, Output *out) {
    std::string dir, base;
    SplitName(target, &dir, &base);
    if (base.empty()) {
        OpenFailed(out, EISDIR);
        return false;
    }
    const int error = MakeTemporary(dir, base, 0666, out);
    if (error != 0) {
        DropTemporary(out);
        OpenFailed(out, error);
        return false;
    }
    out->kind = OutputKind::New;
    out->target = target;
    return true;
}

// After a failed reservation: truncating to the old size frees what was reserved beyond it
// (nothing was written, so the old bytes are as they were). Returns error, or EIO when the file
// did not get its old size back.
int Unreserve(int fd, off_t oldSize, int error) {
    struct stat st;
    if (ftruncate(fd, oldSize) != 0 || fstat(fd, &st) != 0 || st.st_size != oldSize) return EIO;
    return error;
}

// Reserves the space of the result in the file being updated. Returns 0 or errno; on failure the
// file keeps its old size and bytes.
int Reserve(int fd, off_t oldSize, std::uint64_t size) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        size > limit.rlim_cur) {
        return EFBIG;
    }
    const auto length = static_cast<off_t>(size);
#ifdef FALLOC_FL_KEEP_SIZE
    // Within the old size nothing changes; beyond it the blocks are allocated, the size kept.
    const int error = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length) == 0 ? 0 : errno;
    if (error == 0) return 0;
    if (error != EOPNOTSUPP && error != ENOSYS) return Unreserve(fd, oldSize, error);
#endif
#if defined(__APPLE__)
    // No way to reserve space there: the overwrite goes ahead without it.
    (void)oldSize;
    (void)length;
    return 0;
#else
    // Where that is missing: the size grows to the result's, filled with zeros.
    const int fallback = posix_fallocate(fd, 0, length);
    return fallback == 0 ? 0 : Unreserve(fd, oldSize, fallback);
#endif
}

void WriteFailed(Output *out, int error) {
    Failed(out, OutputFailure::Write, error);
}

// The standard stream (1 or 2) that is the file st describes, or -1.
int StandardStreamOf(const struct stat &st) {
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat standard;
        if (fstat(fd, &standard) == 0 && SameFile(standard, st)) return fd;
    }
    return -1;
}

// A dangling symbolic link that the kernel's open followed to create its target (named name):
// the empty file goes again at once, and the result is made as a new file under that name, like
// any other, so that nothing stays there unless the result is complete. False after a message
// when the directory takes no temporary file.
bool ThroughDanglingLink(const std::string &name, Output *out) {
    unlink(name.c_str());
    ForgetPendingName();
    close(out->fd);
    out->fd = -1;
    out->created = false;
    return OpenNew(name, out);
}

}  // namespace

bool IsStdio(const char *path) {
    return std::strcmp(path, "-") == 0;
}

std::string Describe(const char *path, bool input) {
    if (IsStdio(path)) return input ? "standard input" : "standard output";
    return std::string(input ? "input" : "output") + " file '" + path + "'";
}

void KeepStandardStreams() {
    // open gives the lowest free number: a descriptor above 2 means 0 to 2 are all taken.
    int fd;
    while ((fd = open("/dev/null", O_RDONLY)) >= 0 && fd <= STDERR_FILENO) {
    }
    if (fd > STDERR_FILENO) close(fd);
}

void PrepareSignals() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = EndBySignal;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
}

void RemoveTemporaryName() {
    if (pendingNamed) {
        unlink(pendingName);
        pendingNamed = 0;
    }
}

bool OpenOutput(const char *path, Output *out) {
    *out = Output{};
    out->path = path;
    struct stat st;
    if (IsStdio(path)) {
        out->kind = OutputKind::Stdio;
        out->fd = STDOUT_FILENO;
        if (fstat(out->fd, &st) == 0) {
            out->dev = st.st_dev;
            out->ino = st.st_ino;
        }
        return true;
    }
    if (path[0] == '\0') {
        OpenFailed(out, ENOENT);
        return false;
    }
    struct stat link;
    if (lstat(path, &link) != 0) {
        if (errno == ENOENT) return OpenNew(path, out);
        OpenFailed(out, errno);
        return false;
    }
    const bool isLink = S_ISLNK(link.st_mode);
    const bool dangling = isLink && stat(path, &st) != 0 && errno == ENOENT;
    // As ">" opens, without truncating: O_CREAT makes the kernel apply the rules it applies to
    // ">" (protected_regular, protected_fifos, protected_symlinks), O_NONBLOCK keeps a FIFO
    // without a reader from hanging here. Through a dangling link it creates the target, which
    // the signal handlers remove until it is dealt with.
    std::string created;
    {
        SignalsHeld held;
        out->fd = open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
        if (out->fd >= 0 && dangling && fstat(out->fd, &st) == 0) {
            out->created = true;
            created = NameOf(out->fd, st);
            if (!created.empty()) SetPendingName(created);
        }
    }
    if (out->fd < 0) {
        const int error = errno;
        if (stat(path, &st) == 0) {
            // Standard output as a socket, a terminal of another user: the name is still that
            // stream, written through its descriptor.
            const int standard = StandardStreamOf(st);
            if (standard >= 0) {
                out->kind = OutputKind::Stdio;
                out->fd = standard;
                out->dev = st.st_dev;
                out->ino = st.st_ino;
                return true;
            }
            if (error == ENXIO && S_ISFIFO(st.st_mode)) {
                out->kind = OutputKind::Direct;
                out->fifoPending = true;
                return true;
            }
        }
        OpenFailed(out, error);
        return false;
    }
    if (fstat(out->fd, &st) != 0) {
        OpenFailed(out, errno);
        if (!created.empty()) unlink(created.c_str());
        AbandonOutput(out);
        return false;
    }
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    // Where the created file's name cannot be had (no /proc), it is updated in place like an
    // existing file: a run that fails then leaves it, empty.
    if (!created.empty()) return ThroughDanglingLink(created, out);
    const int standard = StandardStreamOf(st);
    if (standard >= 0) {
        close(out->fd);
        out->kind = OutputKind::Stdio;
        out->fd = standard;
        return true;
    }
    if (S_ISREG(st.st_mode)) {
        ClassifyRegular(st, isLink, out);
    } else {
        out->kind = OutputKind::Direct;
    }
    return true;
}

std::FILE *StartOutput(Output *out, std::uint64_t size) {
    out->size = size;
    int fd = -1;
    switch (out->kind) {
        case OutputKind::Stdio: {
            // A stream that is not open for writing (closed when the process started) cannot
            // be written, as a write to it would say.
            const int flags = fcntl(out->fd, F_GETFL);
            if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
                errno = EBADF;
            } else {
                fd = dup(out->fd);
            }
            out->fd = -1;
            break;
        }
        case OutputKind::Direct:
            if (out->fifoPending) {
                out->fd = open(out->path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
                if (out->fd < 0) {
                    OpenFailed(out, errno);
                    return nullptr;
                }
            }
            fcntl(out->fd, F_SETFL, fcntl(out->fd, F_GETFL) & ~O_NONBLOCK);
            fd = out->fd;
            out->fd = -1;
            break;
        case OutputKind::New:
        case OutputKind::Replace:
            fd = out->tempFd;
            break;
        case OutputKind::InPlace: {
            const int error = Reserve(out->fd, out->oldSize, size);
            if (error != 0) {
                WriteFailed(out, error);
                AbandonOutput(out);
                return nullptr;
            }
            HoldSignals(out);
            lseek(out->fd, 0, SEEK_SET);
            fd = out->fd;
            out->fd = -1;
            break;
        }
    }
    out->fp = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!out->fp) {
        WriteFailed(out, errno);
        if (fd >= 0 && fd != out->tempFd) close(fd);
        AbandonOutput(out);
        return nullptr;
    }
    std::setvbuf(out->fp, nullptr, _IONBF, 0);
    return out->fp;
}

bool FinishOutput(Output *out, int writeError) {
    int error = writeError;
    bool ok = writeError == 0;
    auto fail = [&](int e) {
        if (ok) error = e;
        ok = false;
    };
    if (std::fflush(out->fp) != 0 || std::ferror(out->fp)) fail(errno);
    // The result goes into place with catchable signals held; once it is there the run is over,
    // and a signal that came meanwhile does not report a written result as a failure.
    if (ok) HoldSignals(out);
    const bool temporary = out->kind == OutputKind::New || out->kind == OutputKind::Replace;
    if (ok && out->kind == OutputKind::InPlace &&
        ftruncate(fileno(out->fp), static_cast<off_t>(out->size)) != 0) {
        fail(errno);
    }
    if (ok && temporary && !out->tempNamed) {
        const int e = LinkTemporary(out);
        if (e != 0) fail(e);
    }
    if (std::fclose(out->fp) != 0) fail(errno);
    out->fp = nullptr;
    out->tempFd = -1;  // closed with the stream
    // The file replaced is the one the open reached: where the name has come to name another
    // file meanwhile, the run fails rather than replace that one.
    struct stat now;
    const bool moved =
        out->kind == OutputKind::Replace &&
        (lstat(out->target.c_str(), &now) != 0 || now.st_dev != out->dev || now.st_ino != out->ino);
    if (ok && moved) {
        ok = false;
        Failed(out, OutputFailure::Replaced, 0);
        error = -1;
    }
    if (ok && temporary && std::rename(out->tempName.c_str(), out->target.c_str()) != 0) {
        fail(errno);
    }
    if (ok) {
        out->tempNamed = false;  // renamed: the name is the output's now
        out->runOver = true;
    } else if (error >= 0) {
        WriteFailed(out, error);
    }
    AbandonOutput(out);
    return ok;
}

void ReportOutput(const Output &out) {
    if (out.failure == OutputFailure::Replaced) {
        std::fprintf(stderr,
                     "Error: cannot write %s: it was replaced by another file during the run\n",
                     Describe(out.path, false).c_str());
        return;
    }
    std::fprintf(stderr, "Error: cannot %s %s: %s\n",
                 out.failure == OutputFailure::Open ? "open" : "write",
                 Describe(out.path, false).c_str(), std::strerror(out.error));
}

void AbandonOutput(Output *out) {
    if (out->fp) std::fclose(out->fp);
    out->fp = nullptr;
    DropTemporary(out);
    if (out->fd >= 0 && out->fd != STDOUT_FILENO && out->fd != STDERR_FILENO) close(out->fd);
    out->fd = -1;
    // Once the result is in place the run is over: the signals that end a run are ignored from
    // then on, which also drops those that came meanwhile (a pending signal goes when it is
    // ignored), so that none reports a written result as a failure.
    if (out->runOver) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, SIG_IGN);
    }
    if (out->signalsBlocked) sigprocmask(SIG_SETMASK, &out->savedMask, nullptr);
    out->signalsBlocked = false;
}
