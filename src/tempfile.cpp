// tempfile: the temporary file of an output (see tempfile.h).
#include "tempfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "fileinfo.h"
#include "signals.h"

namespace {

// The temporary file's directory and name while it has one, for the signal handlers: the name
// is filled in before the flag is raised, and the handlers read nothing else.
int pendingDir = -1;
char pendingName[NAME_MAX + 1];
volatile std::sig_atomic_t pendingNamed = 0;

void Register(int dir, const std::string &name) {
    pendingNamed = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    pendingDir = dir;
    std::memcpy(pendingName, name.c_str(), name.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    pendingNamed = 1;
}

void Forget(TempFile *t) {
    pendingNamed = 0;
    t->named = false;
    t->name.clear();
}

// splitmix64 from the time and the process: a different, well-mixed value at every call.
std::uint64_t Random(std::uint64_t *state) {
    *state += 0x9e3779b97f4a7c15u;
    std::uint64_t z = *state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

std::uint64_t Seed() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(getpid()) << 32) ^
           static_cast<std::uint64_t>(now.tv_sec);
}

// ".base." and six letters; a base of more than 200 bytes would leave the name beyond what a
// file system takes, and is left out.
std::string HiddenName(const std::string &base, std::uint64_t suffix) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name = "." + (base.size() > 200 ? std::string("ppmtool") : base) + ".";
    for (int k = 0; k < 6; ++k, suffix /= 62) name += kLetters[suffix % 62];
    return name;
}

// Gives the file a fresh hidden name beside base with make(name), which returns 0 or errno:
// with every catchable signal held, so that no handler runs between the name's making and its
// registration.
template <typename Make>
int Name(TempFile *t, const std::string &base, Make make) {
    std::uint64_t state = Seed();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = HiddenName(base, Random(&state));
        HeldSignals held;
        HoldSignals(&held);
        const int error = make(name);
        if (error == 0) {
            Register(t->dir, name);
            t->named = true;
            t->name = name;
        }
        ReleaseSignals(&held);
        if (error != EEXIST) return error;
    }
    return EEXIST;
}

std::string ProcName(int fd) {
    char from[64];
    std::snprintf(from, sizeof from, "/proc/self/fd/%d", fd);
    return from;
}

}  // namespace

int OpenDirectoryOf(const std::string &path, int *dir, std::string *base) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = DirectoryOf(path);
    *base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base->empty()) return EISDIR;
#ifdef O_PATH
    *dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
    *dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
    return *dir < 0 ? errno : 0;
}

bool CanMakeUnnamed() {
#ifdef O_TMPFILE
    // An unnamed file can later be linked in through /proc only.
    return access("/proc/self/fd", X_OK) == 0;
#else
    return false;
#endif
}

int CreateTemp(int dir, const std::string &base, mode_t mode, bool unnamed, TempFile *t) {
    t->dir = dir;
#ifdef O_TMPFILE
    if (unnamed && CanMakeUnnamed()) {
        t->fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (t->fd >= 0) return 0;
        // Kernels and file systems without O_TMPFILE say so in these ways.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    }
#else
    (void)unnamed;
#endif
    // Created with its bits at once, the umask applied by the kernel: no change of mode
    // afterwards, which some file systems (vfat) refuse.
    return Name(t, base, [&](const std::string &name) {
        t->fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        return t->fd >= 0 ? 0 : errno;
    });
}

int CreateInPlace(int dir, const std::string &name, mode_t mode, TempFile *t) {
    t->dir = dir;
    t->fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (t->fd < 0) return errno;
    t->placed = true;
    return 0;
}

int LinkTemp(TempFile *t, const std::string &name) {
    if (t->placed) return 0;
    if (!t->named) {
        // Straight to its name: no hidden name at all, and nothing that is there is replaced.
        const int linked =
            linkat(AT_FDCWD, ProcName(t->fd).c_str(), t->dir, name.c_str(), AT_SYMLINK_FOLLOW);
        return linked == 0 ? 0 : errno;
    }
#ifdef RENAME_NOREPLACE
    if (renameat2(t->dir, t->name.c_str(), t->dir, name.c_str(), RENAME_NOREPLACE) == 0) {
        Forget(t);
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
    // Where a rename cannot refuse to replace: a second link, then the hidden name goes.
    if (linkat(t->dir, t->name.c_str(), t->dir, name.c_str(), 0) != 0) return errno;
    unlinkat(t->dir, t->name.c_str(), 0);
    Forget(t);
    return 0;
}

int ReplaceWithTemp(TempFile *t, const std::string &name) {
    if (!t->named) {
        // A rename needs a name: a hidden one, only for the instant before the rename.
        const std::string from = ProcName(t->fd);
        const int error = Name(t, name, [&](const std::string &hidden) {
            return linkat(AT_FDCWD, from.c_str(), t->dir, hidden.c_str(), AT_SYMLINK_FOLLOW) == 0
                       ? 0
                       : errno;
        });
        if (error != 0) return error;
    }
    if (renameat(t->dir, t->name.c_str(), t->dir, name.c_str()) != 0) return errno;
    Forget(t);
    return 0;
}

int DiscardTemp(TempFile *t, std::string *left) {
    if (t->fd >= 0) close(t->fd);
    t->fd = -1;
    t->placed = false;
    int error = 0;
    if (t->named && unlinkat(t->dir, t->name.c_str(), 0) != 0 && errno != ENOENT) {
        error = errno;
        if (left) *left = t->name;
    }
    Forget(t);
    if (t->dir >= 0) close(t->dir);
    t->dir = -1;
    return error;
}

void RemoveTemporaryName() {
    if (pendingNamed) {
        unlinkat(pendingDir, pendingName, 0);
        pendingNamed = 0;
    }
}
