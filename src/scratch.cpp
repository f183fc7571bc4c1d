// scratch: a file of the run's own in place of memory (see scratch.h).
#include "scratch.h"

#include <fcntl.h>
#include <linux/aio_abi.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "signals.h"

namespace {

// The magic numbers of statfs for tmpfs and ramfs.
constexpr unsigned long kTmpfs = 0x01021994;
constexpr unsigned long kRamfs = 0x858458f6;

ScratchFile *Of(Scratch *s) {
    return static_cast<ScratchFile *>(s->state);
}

// Direct I/O moves whole blocks of this many bytes from addresses that are multiples of it
// (the largest logical block size of the devices here), through buffers of kDirect bytes.
constexpr std::size_t kAlign = kScratchAlign;
constexpr std::size_t kDirect = std::size_t{4} << 20;

bool Failed(Scratch *s, const char *call, int error) {
    s->error = error != 0 ? error : EIO;
    s->failedCall = call;
    return false;
}

bool PwriteAll(int fd, const void *from, std::size_t n, std::uint64_t at) {
    const auto *bytes = static_cast<const char *>(from);
    for (std::size_t done = 0; done < n;) {
        const ssize_t wrote = pwrite(fd, bytes + done, std::min<std::size_t>(n - done, SSIZE_MAX),
                                     static_cast<off_t>(at + done));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            if (wrote == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

bool PreadAll(int fd, void *to, std::size_t n, std::uint64_t at) {
    auto *bytes = static_cast<char *>(to);
    for (std::size_t done = 0; done < n;) {
        const ssize_t got = pread(fd, bytes + done, std::min<std::size_t>(n - done, SSIZE_MAX),
                                  static_cast<off_t>(at + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// Writes what is staged: the whole blocks of it, or, with all, every byte, the last block filled
// up with zeros (past the bytes written). What is left stays staged, moved to the front.
bool WriteStaged(ScratchFile *f, bool all) {
    std::size_t n = all ? static_cast<std::size_t>(ScratchAligned(f->stagedBytes))
                        : f->stagedBytes / kAlign * kAlign;
    if (n == 0) return true;
    if (n > f->stagedBytes) std::memset(f->staged.get() + f->stagedBytes, 0, n - f->stagedBytes);
    if (!PwriteAll(f->fd, f->staged.get(), n, f->stagedAt)) return false;
    const std::size_t left = f->stagedBytes > n ? f->stagedBytes - n : 0;
    std::memmove(f->staged.get(), f->staged.get() + n, left);
    f->stagedAt += n;
    f->stagedBytes = left;
    return true;
}

// From direct I/O to the page cache, for a write out of order, or where the file system takes the
// flag but refuses the transfer (EINVAL): what is staged goes out through the page cache.
bool LeaveDirect(ScratchFile *f) {
    if (!f->direct) return true;
    f->direct = false;
    const int flags = fcntl(f->fd, F_GETFL);
    if (flags < 0 || fcntl(f->fd, F_SETFL, flags & ~O_DIRECT) != 0) return false;
    const bool wrote = PwriteAll(f->fd, f->staged.get(), f->stagedBytes, f->stagedAt);
    f->stagedBytes = 0;
    return wrote;
}

// A direct transfer that failed: it is tried again through the page cache where it failed for
// the flag's sake.
bool Refused(ScratchFile *f) {
    return errno == EINVAL && LeaveDirect(f);
}

bool Write(Scratch *s, std::uint64_t at, const void *from, std::size_t n) {
    ScratchFile *f = Of(s);
    if (f->direct && at != f->stagedAt + f->stagedBytes) {
        // A write further on, at a multiple of the alignment past the last staged block: that
        // block goes out filled up, and what lies between stays a hole. Else it is out of order.
        if (at % kAlign == 0 && at >= ScratchAligned(f->stagedAt + f->stagedBytes)) {
            if (!WriteStaged(f, true) && !Refused(f)) return Failed(s, "write", errno);
            if (f->direct) f->stagedAt = at;
        } else if (!LeaveDirect(f)) {
            return Failed(s, "write", errno);
        }
    }
    f->end = std::max(f->end, at + n);
    const auto *bytes = static_cast<const unsigned char *>(from);
    for (std::size_t done = 0; done < n;) {
        if (!f->direct) {
            return PwriteAll(f->fd, bytes + done, n - done, at + done) || Failed(s, "write", errno);
        }
        // Whole blocks from an aligned buffer go out as they are, where nothing is staged.
        if (f->stagedBytes == 0 && n - done >= kAlign &&
            reinterpret_cast<std::uintptr_t>(bytes + done) % kAlign == 0) {
            const std::size_t m = (n - done) / kAlign * kAlign;
            if (!PwriteAll(f->fd, bytes + done, m, f->stagedAt)) {
                if (!Refused(f)) return Failed(s, "write", errno);
                continue;
            }
            f->stagedAt += m;
            done += m;
            continue;
        }
        const std::size_t m = std::min(n - done, kDirect - f->stagedBytes);
        std::memcpy(f->staged.get() + f->stagedBytes, bytes + done, m);
        f->stagedBytes += m;
        done += m;
        if (f->stagedBytes == kDirect && !WriteStaged(f, false) && !Refused(f)) {
            return Failed(s, "write", errno);
        }
    }
    return true;
}

// What is still staged goes out before a read, its last block filled up: from then on a write
// at the end is out of order.
bool FlushForRead(Scratch *s) {
    ScratchFile *f = Of(s);
    return !f->direct || f->stagedBytes == 0 || WriteStaged(f, true) || Refused(f) ||
           Failed(s, "write", errno);
}

bool Read(Scratch *s, std::uint64_t at, void *to, std::size_t n) {
    ScratchFile *f = Of(s);
    if (at + n > f->end) return Failed(s, "read", EIO);
    if (!FlushForRead(s)) return false;
    if (!f->direct) return PreadAll(f->fd, to, n, at) || Failed(s, "read", errno);
    // Aligned pieces around the bytes asked for, through the bounce buffer.
    auto *bytes = static_cast<unsigned char *>(to);
    for (std::size_t done = 0; done < n;) {
        const std::uint64_t from = at + done;
        const std::uint64_t first = from / kAlign * kAlign;
        const std::size_t skip = static_cast<std::size_t>(from - first);
        const std::size_t m = std::min(n - done, kDirect - skip);
        const auto length = static_cast<std::size_t>(ScratchAligned(skip + m));
        if (!PreadAll(f->fd, f->bounce.get(), length, first)) {
            if (!Refused(f)) return Failed(s, "read", errno);
            return PreadAll(f->fd, bytes + done, n - done, from) || Failed(s, "read", errno);
        }
        std::memcpy(bytes + done, f->bounce.get() + skip, m);
        done += m;
    }
    return true;
}

// A gather keeps up to this many reads in flight: a device serves a few at once faster than
// one after another, and more only queue.
constexpr std::size_t kInFlight = 8;

// Asynchronous I/O is set up only for a file of at least this many bytes: the end of a process
// that has set it up waits for the kernel to take it down, some 50 ms here, which reads in flight
// earn back only from about 128 MiB on (0.4 s a GiB).
#ifndef PPMTOOL_AIO_LEAST_BYTES
#define PPMTOOL_AIO_LEAST_BYTES (std::uint64_t{128} << 20)
#endif

// The kernel's asynchronous I/O, set up at the first gather: false where the system has none
// (the runs are then read one after another).
bool HaveAio(ScratchFile *f) {
    if (!f->aioTried) {
        f->aioTried = true;
        aio_context_t context = 0;
        if (syscall(SYS_io_setup, static_cast<unsigned>(kInFlight), &context) == 0) {
            f->aio = context;
        }
    }
    return f->aio != 0;
}

// Reads run i of the gather by itself: the aligned run directly, or the bytes asked for through
// the page cache.
bool ReadRun(ScratchFile *f, std::size_t i) {
    const ScratchFile::Run &r = f->runs[i];
    unsigned char *place = f->gathered.get() + r.place;
    if (f->direct) {
        if (PreadAll(f->fd, place, r.length, r.first)) return true;
        if (!Refused(f)) return false;
    }
    return PreadAll(f->fd, place + (r.at - r.first), r.n, r.at);
}

// Reads the gather's runs, up to kInFlight at once where the file is read directly and the system
// has asynchronous I/O; a run that cannot be submitted, or comes back short or failed, is read
// again by itself. False with errno set where a read fails.
bool ReadRuns(ScratchFile *f) {
    const std::size_t count = f->runs.size();
    std::size_t next = 0, inFlight = 0;
    std::vector<std::size_t> again;
    bool submitting = f->direct && f->end >= PPMTOOL_AIO_LEAST_BYTES && HaveAio(f);
    while ((submitting && next < count) || inFlight > 0) {
        while (submitting && next < count && inFlight < kInFlight) {
            const ScratchFile::Run &r = f->runs[next];
            iocb block{};
            block.aio_data = next;
            block.aio_fildes = static_cast<std::uint32_t>(f->fd);
            block.aio_lio_opcode = IOCB_CMD_PREAD;
            block.aio_buf = reinterpret_cast<std::uintptr_t>(f->gathered.get() + r.place);
            block.aio_nbytes = r.length;
            block.aio_offset = static_cast<std::int64_t>(r.first);
            iocb *list = &block;
            if (syscall(SYS_io_submit, f->aio, 1L, &list) != 1) {
                // Not taken: what is in flight is waited for, the rest read one at a time.
                submitting = false;
                break;
            }
            ++next;
            ++inFlight;
        }
        if (inFlight == 0) break;
        io_event events[kInFlight];
        const long got =
            syscall(SYS_io_getevents, f->aio, 1L, static_cast<long>(kInFlight), events, nullptr);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Destroying the context waits for the reads in flight; every run submitted is read
            // again.
            syscall(SYS_io_destroy, f->aio);
            f->aio = 0;
            again.clear();
            for (std::size_t i = 0; i < next; ++i) again.push_back(i);
            break;
        }
        for (long e = 0; e < got; ++e) {
            const auto i = static_cast<std::size_t>(events[e].data);
            if (events[e].res != static_cast<std::int64_t>(f->runs[i].length)) again.push_back(i);
            --inFlight;
        }
    }
    for (const std::size_t i : again) {
        if (!ReadRun(f, i)) return false;
    }
    for (; next < count; ++next) {
        if (!ReadRun(f, next)) return false;
    }
    return true;
}

bool Gather(Scratch *s, const std::uint64_t *at, const std::size_t *n, std::size_t count,
            const unsigned char **views) {
    ScratchFile *f = Of(s);
    for (std::size_t i = 0; i < count; ++i) {
        if (at[i] + n[i] > f->end) return Failed(s, "read", EIO);
    }
    if (!FlushForRead(s)) return false;
    // Each range's run, aligned where the file is read directly, one after another in the buffer.
    const std::uint64_t align = f->direct ? kAlign : 1;
    f->runs.resize(count);
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t first = at[i] / align * align;
        const std::uint64_t last = (at[i] + n[i] + align - 1) / align * align;
        f->runs[i] = {at[i], n[i], first, static_cast<std::size_t>(last - first), total};
        total += f->runs[i].length;
    }
    if (total > f->gatheredBytes) {
        const std::size_t bytes = static_cast<std::size_t>(ScratchAligned(total));
        f->gathered.reset(static_cast<unsigned char *>(std::aligned_alloc(kAlign, bytes)));
        f->gatheredBytes = f->gathered ? bytes : 0;
        if (!f->gathered) return Failed(s, "read", ENOMEM);
    }
    if (!ReadRuns(f)) return Failed(s, "read", errno);
    for (std::size_t i = 0; i < count; ++i) {
        views[i] = f->gathered.get() + f->runs[i].place + (at[i] - f->runs[i].first);
    }
    return true;
}

// Makes the file bypass the page cache where its file system allows it, with the two aligned
// buffers that takes; it stays in the page cache where either cannot be had.
void TryDirect(ScratchFile *f) {
    f->staged = {static_cast<unsigned char *>(std::aligned_alloc(kAlign, kDirect)), std::free};
    f->bounce = {static_cast<unsigned char *>(std::aligned_alloc(kAlign, kDirect)), std::free};
    const int flags = fcntl(f->fd, F_GETFL);
    f->direct =
        f->staged && f->bounce && flags >= 0 && fcntl(f->fd, F_SETFL, flags | O_DIRECT) == 0;
    if (!f->direct) {
        f->staged.reset();
        f->bounce.reset();
    }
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
    s->space.gather = Gather;
    s->space.state = s;
    s->space.where = s->dir.c_str();
    int error = EOPNOTSUPP;
#ifdef O_TMPFILE
    s->fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    error = s->fd >= 0 ? 0 : errno;
#endif
    // Kernels and file systems without O_TMPFILE say so in these ways.
    if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL)
        error = MakeAndUnlink(dir, &s->fd);
    if (error == 0) TryDirect(s);
    return error;
}

void CloseScratch(ScratchFile *s) {
    if (s->aio != 0) syscall(SYS_io_destroy, s->aio);
    s->aio = 0;
    if (s->fd >= 0) close(s->fd);
    s->fd = -1;
}

std::string ScratchFailure(const Scratch &s) {
    return std::string("cannot ") + s.failedCall + " scratch file in '" + s.where +
           "': " + std::strerror(s.error);
}
