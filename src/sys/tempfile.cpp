// tempfile: the temporary file of an output (see tempfile.h).
#include "sys/tempfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>

#include "sys/fileinfo.h"
#include "sys/signals.h"
#include "sys/sysio.h"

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

// Gives the file a fresh hidden name beside base with make(name), which returns its Fault: with
// every catchable signal held, so that no handler runs between the name's making and its
// registration.
Fault Name(TempFile *t, const std::string &base,
           const std::function<Fault(const std::string &)> &make) {
    // ".base." and six letters; a base of more than 200 bytes would leave the name beyond what a
    // file system takes, and is left out.
    const std::string prefix = "." + (base.size() > 200 ? std::string("ppmtool") : base) + ".";
    return MakeUnique(prefix, [&](const std::string &name) {
        HeldSignals held;
        HoldSignals(&held);
        const Fault made = make(name);
        if (!Failed(made)) {
            Register(t->dir, name);
            t->named = true;
            t->name = name;
        }
        ReleaseSignals(&held);
        return made;
    });
}

std::string ProcName(int fd) {
    char from[64];
    std::snprintf(from, sizeof from, "/proc/self/fd/%d", fd);
    return from;
}

// The hidden name of t could not be removed: f, said of that name.
Fault Left(const TempFile &t, Fault f) {
    f.name = t.name;
    return f;
}

}  // namespace

Fault OpenDirectoryOf(const std::string &path, int *dir, std::string *base) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = DirectoryOf(path);
    *base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base->empty()) return CallFault(FaultKind::Open, EISDIR, "openat");
#ifdef O_PATH
    return OpenFile(AT_FDCWD, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, dir);
#else
    return OpenFile(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, dir);
#endif
}

bool CanMakeUnnamed() {
#ifdef O_TMPFILE
    // An unnamed file can later be linked in through /proc only.
    return access("/proc/self/fd", X_OK) == 0;
#else
    return false;
#endif
}

Fault CreateTemp(int dir, const std::string &base, mode_t mode, bool unnamed, TempFile *t) {
    t->dir = dir;
    if (unnamed && CanMakeUnnamed()) {
        bool unsupported = false;
        const Fault f = OpenUnnamed(dir, ".", O_WRONLY | O_CLOEXEC, mode, &t->fd, &unsupported);
        if (!unsupported) return f;
    }
    // Created with its bits at once, the umask applied by the kernel: no change of mode
    // afterwards, which some file systems (vfat) refuse.
    return Name(t, base, [&](const std::string &name) {
        return OpenFile(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode, &t->fd);
    });
}

Fault CreateInPlace(int dir, const std::string &name, mode_t mode, TempFile *t) {
    t->dir = dir;
    const Fault f =
        OpenFile(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode, &t->fd);
    if (!Failed(f)) t->placed = true;
    return f;
}

Fault LinkTemp(TempFile *t, const std::string &name) {
    if (t->placed) return Fault{};
    if (!t->named) {
        // Straight to its name: no hidden name at all, and nothing that is there is replaced.
        return LinkFile(AT_FDCWD, ProcName(t->fd).c_str(), t->dir, name.c_str(), true);
    }
    const Fault renamed = RenameFile(t->dir, t->name.c_str(), name.c_str(), true);
    if (!Failed(renamed)) {
        Forget(t);
        return renamed;
    }
    if (renamed.error != EINVAL && renamed.error != ENOSYS) return renamed;
    // Where a rename cannot refuse to replace: a second link, then the hidden name goes.
    const Fault linked = LinkFile(t->dir, t->name.c_str(), t->dir, name.c_str(), false);
    if (Failed(linked)) return linked;
    const Fault removed = RemoveName(t->dir, t->name.c_str());
    if (Failed(removed)) return Left(*t, removed);
    Forget(t);
    return Fault{};
}

Fault ReplaceWithTemp(TempFile *t, const std::string &name) {
    if (!t->named) {
        // A rename needs a name: a hidden one, only for the instant before the rename.
        const std::string from = ProcName(t->fd);
        const Fault f = Name(t, name, [&](const std::string &hidden) {
            return LinkFile(AT_FDCWD, from.c_str(), t->dir, hidden.c_str(), true);
        });
        if (Failed(f)) return f;
    }
    const Fault renamed = RenameFile(t->dir, t->name.c_str(), name.c_str(), false);
    if (!Failed(renamed)) Forget(t);
    return renamed;
}

Fault DiscardTemp(TempFile *t) {
    CloseFile(&t->fd);
    t->placed = false;
    Fault f;
    if (t->named) {
        const Fault removed = RemoveName(t->dir, t->name.c_str());
        if (Failed(removed) && removed.error != ENOENT) f = Left(*t, removed);
    }
    Forget(t);
    CloseFile(&t->dir);
    return f;
}

void RemoveTemporaryName() {
    // In a signal handler: the call alone, whose outcome nothing could be done with.
    if (pendingNamed) {
        unlinkat(pendingDir, pendingName, 0);
        pendingNamed = 0;
    }
}
