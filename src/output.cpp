// output: opening, deciding, starting and finishing the output of a run (see output.h).
//
// OpenOutput gathers the facts of what the shell-like open reached, DecideKind names the kind,
// and each kind prepares, starts, finishes and is given up in a function of its own.
#include "output.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

bool Fail(Output *out, OutputFailure failure, int error) {
    out->failure = failure;
    out->error = error != 0 ? error : EIO;
    return false;
}

bool SameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The name under which the file open as fd can be found, checked to be that same file; empty
// where the system cannot tell.
std::string NameOf(int fd, const struct stat &st) {
    std::string name;
    char buffer[PATH_MAX];
#if defined(F_GETPATH)
    if (fcntl(fd, F_GETPATH, buffer) == 0) name = buffer;
#else
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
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

// Whether a new file made by this process can have the owner and group of st: a process that
// may change owners can, else only its own user and one of its groups.
bool OwnerGivable(const struct stat &st) {
    if (geteuid() == 0) return true;
    if (st.st_uid != geteuid()) return false;
    if (st.st_gid == getegid()) return true;
    const int n = getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(n, 0)));
    const int got = n > 0 ? getgroups(n, groups.data()) : 0;
    return std::find(groups.begin(), groups.begin() + std::max(got, 0), st.st_gid) !=
           groups.begin() + std::max(got, 0);
}

// The flags of a file or directory (chattr), 0 where the system has none.
unsigned FileFlags(int fd) {
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) return static_cast<unsigned>(flags);
#else
    (void)fd;
#endif
    return 0;
}

// Flags a plain write keeps and a file made anew would not have: nodump, noatime, synchronous
// updates, and the like.
bool Flagged(int fd) {
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
    constexpr unsigned kKept = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_DIRSYNC_FL |
                               FS_COMPR_FL | FS_NOCOW_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL |
                               FS_SECRM_FL | FS_UNRM_FL;
    return (FileFlags(fd) & kKept) != 0;
#else
    (void)fd;
    return false;
#endif
}

// Whether the directory at path lets no file be removed or renamed over (append-only or
// immutable).
bool KeepsFiles(const std::string &path) {
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    const unsigned flags = FileFlags(fd);
    close(fd);
    return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
#else
    (void)path;
    return false;
#endif
}

std::string DirectoryOf(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Whether the regular file st open as fd, reached by name, is mounted on its own or bound to
// another place, where no rename can replace what the mount shows. A bind mount made in a
// namespace this process cannot see goes unseen.
bool Mounted(int fd, const struct stat &st, const std::string &name) {
    struct stat parent;
    if (stat(DirectoryOf(name).c_str(), &parent) == 0 && parent.st_dev != st.st_dev) return true;
#if defined(STATX_MNT_ID)
    struct statx file, folder;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &file) != 0 ||
        statx(AT_FDCWD, DirectoryOf(name).c_str(), 0, STATX_MNT_ID, &folder) != 0 ||
        (file.stx_mask & folder.stx_mask & STATX_MNT_ID) == 0) {
        return false;
    }
    // A file bound from the same file system keeps its device: the mount says.
    if (file.stx_mnt_id != folder.stx_mnt_id) return true;
    // Bound elsewhere from here: a mount whose root is this file, within its file system. Lines
    // of mountinfo: ID, parent, major:minor, root, mount point, ...
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    std::string root, point;
    std::vector<std::string> others;  // roots of other mounts of the same device
    const std::string device = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    while (std::getline(info, line)) {
        std::istringstream fields(line);
        std::string id, up, dev, r, p;
        if (!(fields >> id >> up >> dev >> r >> p) || dev != device) continue;
        if (id == std::to_string(file.stx_mnt_id)) {
            root = r;
            point = p;
        } else {
            others.push_back(r);
        }
    }
    const std::string full = NameOf(fd, st);  // absolute, as mount points are
    if (point.empty() || full.compare(0, point.size(), point) != 0) return false;
    std::string inside = full.substr(point == "/" ? 0 : point.size());
    if (root != "/") inside = root + inside;
    return std::find(others.begin(), others.end(), inside) != others.end();
#else
    (void)fd;
    (void)name;
    return false;
#endif
}

// A temporary file for the output, in the directory of name. Where that directory lets no file
// be renamed or removed, a hidden name could never go: a new file is made without a name and
// linked to the output's at the end, or, where it cannot be, made under that name at once.
bool MakeTemporary(Output *out, const std::string &name, mode_t mode) {
    int dir = -1;
    int error = OpenDirectoryOf(name, &dir, &out->name);
    if (error == 0 && out->kind == OutputKind::New && !CanMakeUnnamed() &&
        KeepsFiles(DirectoryOf(name))) {
        error = CreateInPlace(dir, out->name, mode, &out->temp);
    } else if (error == 0) {
        error = CreateTemp(dir, out->name, mode, true, &out->temp);
    }
    if (error != 0) {
        if (out->temp.dir < 0 && dir >= 0) close(dir);
        DiscardTemp(&out->temp);
        return Fail(out, OutputFailure::Open, error);
    }
    return true;
}

// The preparation of each kind.
bool PrepareNew(Output *out, const std::string &name) {
    out->kind = OutputKind::New;
    return MakeTemporary(out, name, 0666);
}

bool PrepareReplace(Output *out, const struct stat &st, const std::string &name) {
    if (!MakeTemporary(out, name, 0600)) return false;
    // The owner first: changing it may clear the set-user-ID and set-group-ID bits. Where the
    // system refuses what the facts promised, the file is updated in place after all.
    struct stat temp;
    const bool owned = fstat(out->temp.fd, &temp) == 0 &&
                       ((temp.st_uid == st.st_uid && temp.st_gid == st.st_gid) ||
                        fchown(out->temp.fd, st.st_uid, st.st_gid) == 0);
    if (!owned || fchmod(out->temp.fd, st.st_mode & 07777) != 0) {
        DiscardTemp(&out->temp);
        out->kind = OutputKind::InPlace;
        out->oldSize = st.st_size;
        return true;
    }
    out->kind = OutputKind::Replace;
    return true;
}

// A regular file the open reached at name (its own name, "" where unknown).
bool PrepareRegular(Output *out, const struct stat &st, const std::string &name) {
    OutputFacts &f = out->facts;
    f.nameKnown = !name.empty();
    f.links = st.st_nlink;
    f.ownerGivable = OwnerGivable(st);
    if (f.nameKnown) {
        const std::string dir = DirectoryOf(name);
        f.dirTakesFiles = faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
        f.dirKeepsFiles = KeepsFiles(dir);
        f.mounted = Mounted(out->fd, st, name);
    }
    f.flagged = Flagged(out->fd);
    out->kind = DecideKind(f);
    out->oldSize = st.st_size;
    if (out->kind == OutputKind::Replace) return PrepareReplace(out, st, name);
    return true;
}

// After a failed reservation: truncating to the old size frees what was added beyond it
// (nothing was written within it). Returns error, or EIO when the file did not get its old size
// back.
int Unreserve(int fd, off_t oldSize, int error) {
    struct stat st;
    if (ftruncate(fd, oldSize) != 0 || fstat(fd, &st) != 0 || st.st_size != oldSize) return EIO;
    return error;
}

// Zeros from the old size to the new: where the system cannot reserve space, the growth is
// allocated by writing it (the blocks within the old size of a sparse or copy-on-write file are
// not reserved that way).
int ExtendWithZeros(int fd, off_t from, off_t to) {
    static const char kZeros[1 << 16] = {};
    for (off_t at = from; at < to;) {
        const auto n = static_cast<std::size_t>(std::min<off_t>(to - at, sizeof kZeros));
        const ssize_t written = pwrite(fd, kZeros, n, at);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return written < 0 ? errno : EIO;
        at += written;
    }
    return 0;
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
    if (length <= oldSize) return 0;
    const int zeros = ExtendWithZeros(fd, oldSize, length);
    return zeros == 0 ? 0 : Unreserve(fd, oldSize, zeros);
}

// The start of each kind: the descriptor the result is written to, or -1 after the failure.
int StartStdio(Output *out) {
    // A stream not open for writing (closed when the process started) cannot be written, as a
    // write to it would say.
    const int fd = OpenForWriting(out->fd) ? dup(out->fd) : -1;
    if (fd < 0) Fail(out, OutputFailure::Write, OpenForWriting(out->fd) ? errno : EBADF);
    return fd;
}

int StartDirect(Output *out) {
    if (out->fifoPending) {
        out->fd = open(out->path, O_WRONLY | O_NOCTTY | O_CLOEXEC);  // waits for a reader
        if (out->fd < 0) {
            Fail(out, OutputFailure::Open, errno);
            return -1;
        }
    }
    fcntl(out->fd, F_SETFL, fcntl(out->fd, F_GETFL) & ~O_NONBLOCK);
    const int fd = out->fd;
    out->fd = -1;
    return fd;
}

int StartTemporary(Output *out) {
    const int fd = out->temp.fd;
    out->temp.fd = -1;  // the stream owns it now
    return fd;
}

int StartInPlace(Output *out) {
    const int error = Reserve(out->fd, out->oldSize, out->size);
    if (error != 0) {
        Fail(out, OutputFailure::Write, error);
        return -1;
    }
    HoldSignals(&out->held);
    lseek(out->fd, 0, SEEK_SET);
    const int fd = out->fd;
    out->fd = -1;
    return fd;
}

// The finish of each kind, once the stream is flushed: 0 or errno, -1 for a replaced output.
int FinishTemporary(Output *out) {
    if (out->kind == OutputKind::New) return LinkTemp(&out->temp, out->name);
    // The file replaced is the one the open reached: where the name has come to name another
    // file meanwhile, the run fails rather than replace that one.
    struct stat now;
    if (fstatat(out->temp.dir, out->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        now.st_dev != out->dev || now.st_ino != out->ino) {
        return -1;
    }
    return ReplaceWithTemp(&out->temp, out->name);
}

}  // namespace

OutputKind DecideKind(const OutputFacts &f) {
    if (f.standard) return OutputKind::Stdio;
    if (!f.exists) return OutputKind::New;
    if (!f.regular) return OutputKind::Direct;
    const bool replaceable = f.links == 1 && f.nameKnown && f.ownerGivable && f.dirTakesFiles &&
                             !f.dirKeepsFiles && !f.mounted && !f.flagged;
    return replaceable ? OutputKind::Replace : OutputKind::InPlace;
}

bool OpenOutput(const char *path, const StandardStreams &streams, Output *out) {
    *out = Output{};
    out->path = path;
    struct stat st;
    if (IsStdio(path)) {
        out->kind = OutputKind::Stdio;
        out->facts.standard = true;
        out->fd = STDOUT_FILENO;
        if (fstat(out->fd, &st) == 0) {
            out->dev = st.st_dev;
            out->ino = st.st_ino;
        }
        return true;
    }
    if (path[0] == '\0') return Fail(out, OutputFailure::Open, ENOENT);
    struct stat link;
    if (lstat(path, &link) != 0) {
        if (errno == ENOENT) return PrepareNew(out, path);
        return Fail(out, OutputFailure::Open, errno);
    }
    const bool isLink = S_ISLNK(link.st_mode);
    const bool found = stat(path, &st) == 0;
    const bool dangling = isLink && !found && errno == ENOENT;
    // As ">" opens, without truncating: O_CREAT makes the kernel apply the rules it applies to
    // ">" (protected_regular, protected_fifos, protected_symlinks). Only a FIFO is opened without
    // blocking, so that one without a reader does not hang here; a regular file is opened as ">"
    // opens it, which breaks a lease on it. Through a dangling link it creates the target, which
    // the signal handlers would not know of: signals are held until it is gone again.
    HeldSignals held;
    if (dangling) HoldSignals(&held);
    const int nonblock = found && S_ISFIFO(st.st_mode) ? O_NONBLOCK : 0;
    out->fd = open(path, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC | nonblock, 0666);
    const int error = errno;
    if (out->fd < 0) {
        ReleaseSignals(&held);
        if (stat(path, &st) == 0) {
            // Standard output as a socket, a terminal of another user: the name is still that
            // stream, written through its descriptor.
            const int standard = StandardStreamOf(st, streams);
            if (standard >= 0) {
                out->kind = OutputKind::Stdio;
                out->facts.standard = true;
                out->fd = standard;
                out->dev = st.st_dev;
                out->ino = st.st_ino;
                return true;
            }
            if (error == ENXIO && S_ISFIFO(st.st_mode)) {
                out->kind = OutputKind::Direct;
                out->facts.exists = true;
                out->fifoPending = true;
                return true;
            }
        }
        return Fail(out, OutputFailure::Open, error);
    }
    if (fstat(out->fd, &st) != 0) {
        const int e = errno;
        ReleaseSignals(&held);
        AbandonOutput(out);
        return Fail(out, OutputFailure::Open, e);
    }
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    if (dangling) {
        // The target the open created goes again at once, and the result is made as a new file
        // under that name like any other; where the name cannot be had (no /proc), the file is
        // updated in place like an existing one, and a failed run leaves it, empty.
        const std::string created = NameOf(out->fd, st);
        if (!created.empty()) {
            unlink(created.c_str());
            ReleaseSignals(&held);
            close(out->fd);
            out->fd = -1;
            return PrepareNew(out, created);
        }
        ReleaseSignals(&held);
    }
    out->facts.exists = true;
    const int standard = StandardStreamOf(st, streams);
    if (standard >= 0) {
        close(out->fd);
        out->kind = OutputKind::Stdio;
        out->facts.standard = true;
        out->fd = standard;
        return true;
    }
    out->facts.regular = S_ISREG(st.st_mode);
    if (!out->facts.regular) {
        out->kind = DecideKind(out->facts);
        return true;
    }
    return PrepareRegular(out, st, dangling || isLink ? NameOf(out->fd, st) : std::string(path));
}

bool StartOutput(Output *out, std::uint64_t size) {
    out->size = size;
    int fd = -1;
    switch (out->kind) {
        case OutputKind::Stdio:
            fd = StartStdio(out);
            out->fd = -1;
            break;
        case OutputKind::Direct:
            fd = StartDirect(out);
            break;
        case OutputKind::New:
        case OutputKind::Replace:
            fd = StartTemporary(out);
            break;
        case OutputKind::InPlace:
            fd = StartInPlace(out);
            break;
    }
    if (fd >= 0) {
        out->fp = fdopen(fd, "wb");
        out->written = fd;
        if (!out->fp) {
            Fail(out, OutputFailure::Write, errno);
            close(fd);
        }
    }
    if (!out->fp) {
        AbandonOutput(out);
        return false;
    }
    std::setvbuf(out->fp, nullptr, _IONBF, 0);
    return true;
}

bool FinishOutput(Output *out, int writeError) {
    int error = writeError;
    if (error == 0 && (std::fflush(out->fp) != 0 || std::ferror(out->fp))) error = errno;
    // The result goes into place with catchable signals held; once it is there the run is over,
    // and a signal that came meanwhile does not report a written result as a failure.
    if (error == 0) HoldSignals(&out->held);
    if (error == 0 && out->kind == OutputKind::InPlace &&
        ftruncate(out->written, static_cast<off_t>(out->size)) != 0) {
        error = errno;
    }
    // The stream is closed before anything goes in place, so that a close that fails (as NFS
    // reports a failed write) puts nothing there. An unnamed temporary file is linked in through
    // a descriptor of its own, kept for that.
    const bool temporary = out->kind == OutputKind::New || out->kind == OutputKind::Replace;
    if (error == 0 && temporary && !out->temp.named && !out->temp.placed) {
        out->temp.fd = dup(out->written);
        if (out->temp.fd < 0) error = errno;
    }
    if (std::fclose(out->fp) != 0 && error == 0) error = errno;
    out->fp = nullptr;
    out->written = -1;
    if (error == 0 && temporary) error = FinishTemporary(out);
    if (error == -1) {
        Fail(out, OutputFailure::Replaced, 0);
    } else if (error != 0) {
        Fail(out, OutputFailure::Write, error);
    } else {
        EndRun();
    }
    AbandonOutput(out);
    return error == 0;
}

void AbandonOutput(Output *out) {
    if (out->fp) std::fclose(out->fp);
    out->fp = nullptr;
    out->written = -1;
    DiscardTemp(&out->temp);
    if (out->fd > STDERR_FILENO) close(out->fd);
    out->fd = -1;
    ReleaseSignals(&out->held);
}

void ReportOutput(const Output &out) {
    if (out.failure == OutputFailure::Replaced) {
        std::fprintf(stderr,
                     "Error: cannot write %s: it was replaced by another file during the run\n",
                     OutputName(out.path).c_str());
        return;
    }
    std::fprintf(stderr, "Error: cannot %s %s: %s\n",
                 out.failure == OutputFailure::Open ? "open" : "write",
                 OutputName(out.path).c_str(), std::strerror(out.error));
}

std::string OutputName(const char *path) {
    return IsStdio(path) ? "standard output" : "output file '" + std::string(path) + "'";
}
