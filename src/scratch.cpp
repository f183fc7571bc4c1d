// scratch: a file of the run's own in place of memory (see scratch.h).
#include "scratch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "signals.h"

namespace {

// The magic numbers of statfs for tmpfs and ramfs.
constexpr unsigned long kTmpfs = 0x01021994;
constexpr unsigned long kRamfs = 0x858458f6;

ScratchFile *Of(Scratch *s) {
    return static_cast<ScratchFile *>(s->state);
}

bool Write(Scratch *s, std::uint64_t at, const void *from, std::size_t n) {
    const auto *bytes = static_cast<const char *>(from);
    for (std::size_t done = 0; done < n;) {
        const ssize_t wrote =
            pwrite(Of(s)->fd, bytes + done, std::min<std::size_t>(n - done, SSIZE_MAX),
                   static_cast<off_t>(at + done));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            s->error = wrote < 0 ? errno : EIO;
            s->failedCall = "write";
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

bool Read(Scratch *s, std::uint64_t at, void *to, std::size_t n) {
    auto *bytes = static_cast<char *>(to);
    for (std::size_t done = 0; done < n;) {
        const ssize_t got =
            pread(Of(s)->fd, bytes + done, std::min<std::size_t>(n - done, SSIZE_MAX),
                  static_cast<off_t>(at + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            s->error = got < 0 ? errno : EIO;
            s->failedCall = "read";
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// Where O_TMPFILE is not there: a name made and removed at once, with every catchable signal held
// between, so that no handler runs while it has a name.
int MakeAndUnlink(const std::string &dir, int *fd) {
    std::uint64_t state =
        static_cast<std::uint64_t>(getpid()) ^ static_cast<std::uint64_t>(time(nullptr));
    for (int attempt = 0; attempt < 100; ++attempt) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        const std::string name = dir + "/.ppmtool-scratch." + std::to_string(state >> 20);
        HeldSignals held;
        HoldSignals(&held);
        *fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const int error = *fd < 0 ? errno : 0;
        if (*fd >= 0) unlink(name.c_str());
        ReleaseSignals(&held);
        if (error != EEXIST) return error;
    }
    return EEXIST;
}

}  // namespace

bool OnMemoryFileSystem(const std::string &dir) {
    struct statfs fs;
    if (statfs(dir.c_str(), &fs) != 0) return false;
    const auto type = static_cast<unsigned long>(fs.f_type);
    return type == kTmpfs || type == kRamfs;
}

std::string ScratchDirectory(const std::string &nearby) {
    if (!nearby.empty() && !OnMemoryFileSystem(nearby)) return nearby;
    const char *tmpdir = std::getenv("TMPDIR");
    if (tmpdir && *tmpdir && !OnMemoryFileSystem(tmpdir)) return tmpdir;
    if (!OnMemoryFileSystem("/tmp")) return "/tmp";
    return "";
}

int OpenScratch(const std::string &dir, ScratchFile *s) {
    s->dir = dir;
    s->space = Scratch{};
    s->space.write = Write;
    s->space.read = Read;
    s->space.state = s;
    s->space.where = s->dir.c_str();
#ifdef O_TMPFILE
    s->fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (s->fd >= 0) return 0;
    // Kernels and file systems without O_TMPFILE say so in these ways.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
#endif
    return MakeAndUnlink(dir, &s->fd);
}

void CloseScratch(ScratchFile *s) {
    if (s->fd >= 0) close(s->fd);
    s->fd = -1;
}

std::string ScratchFailure(const Scratch &s) {
    return std::string("cannot ") + s.failedCall + " scratch file in '" + s.where +
           "': " + std::strerror(s.error);
}
