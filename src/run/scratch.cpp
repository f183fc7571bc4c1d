// scratch: a file of the run's own in place of memory (see scratch.h).
#include "run/scratch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sys/signals.h"

namespace {

ScratchFile *Of(Scratch *s) {
    return static_cast<ScratchFile *>(s->state);
}

// Direct I/O moves whole blocks of this many bytes (the largest logical block size of the disks
// the tool was measured on: docs/performance.md) from addresses that are multiples of it,
// through buffers of at most kDirect bytes: less where the run's bands are small (little
// memory).
constexpr std::size_t kAlign = kScratchAlign;
constexpr std::size_t kDirect = std::size_t{4} << 20;
constexpr std::size_t kLeastDirect = std::size_t{256} << 10;

// Records the first failure of the file, f (a Read or Write fault of a call, or NoMemory);
// returns false.
bool Fail(Scratch *s, const Fault &f) {
    if (!Failed(s->fault)) {
        s->fault = f.kind == FaultKind::NoMemory ? f : Concerning(f, FileRole::Scratch, Of(s)->dir);
    }
    return false;
}

// A read that found the file shorter than what was written to it.
Fault EndedEarly() {
    return CallFault(FaultKind::Read, EIO, "pread64");
}

Fault ReadExactlyAt(int fd, void *to, std::size_t n, std::uint64_t at) {
    std::size_t got = 0;
    const Fault f = ReadFullAt(fd, to, n, at, &got);
    return Failed(f) || got == n ? f : EndedEarly();
}

// Writes what is staged: the whole blocks of it, or, with all, every byte, the last block filled
// up with zeros (past the bytes written). What is left stays staged, moved to the front.
Fault WriteStaged(ScratchFile *f, bool all) {
    std::size_t n = all ? static_cast<std::size_t>(ScratchAligned(f->stagedBytes))
                        : f->stagedBytes / kAlign * kAlign;
    if (n == 0) return Fault{};
    if (n > f->stagedBytes) std::memset(f->staged.get() + f->stagedBytes, 0, n - f->stagedBytes);
    const Fault wrote = WriteFullAt(f->fd, f->staged.get(), n, f->stagedAt);
    if (Failed(wrote)) return wrote;
    const std::size_t left = f->stagedBytes > n ? f->stagedBytes - n : 0;
    std::memmove(f->staged.get(), f->staged.get() + n, left);
    f->stagedAt += n;
    f->stagedBytes = left;
    return Fault{};
}

// From direct I/O to the page cache, for a write out of order, or where the file system takes the
// flag but refuses the transfer (EINVAL): what is staged goes out through the page cache.
Fault LeaveDirect(ScratchFile *f) {
    if (!f->direct) return Fault{};
    f->direct = false;
    const int flags = fcntl(f->fd, F_GETFL);
    if (flags < 0 || fcntl(f->fd, F_SETFL, flags & ~O_DIRECT) != 0) {
        return CallFault(FaultKind::Write, errno, "fcntl");
    }
    const Fault wrote = WriteFullAt(f->fd, f->staged.get(), f->stagedBytes, f->stagedAt);
    f->stagedBytes = 0;
    return wrote;
}

// Whether a direct transfer that failed with f is to be made again through the page cache: it
// failed for the flag's sake, and the file has left direct I/O.
bool Refused(ScratchFile *f, const Fault &failed) {
    return failed.error == EINVAL && !Failed(LeaveDirect(f));
}

bool Write(Scratch *s, std::uint64_t at, const void *from, std::size_t n) {
    ScratchFile *f = Of(s);
    AdvanceProgress(f->progress, n);
    if (f->direct && at != f->stagedAt + f->stagedBytes) {
        // A write further on, at a multiple of the alignment past the last staged block: that
        // block goes out filled up, and what lies between stays a hole. Else it is out of order.
        if (at % kAlign == 0 && at >= ScratchAligned(f->stagedAt + f->stagedBytes)) {
            const Fault wrote = WriteStaged(f, true);
            if (Failed(wrote) && !Refused(f, wrote)) return Fail(s, wrote);
            if (f->direct) f->stagedAt = at;
        } else if (const Fault left = LeaveDirect(f); Failed(left)) {
            return Fail(s, left);
        }
    }
    f->end = std::max(f->end, at + n);
    const auto *bytes = static_cast<const unsigned char *>(from);
    for (std::size_t done = 0; done < n;) {
        if (!f->direct) {
            const Fault wrote = WriteFullAt(f->fd, bytes + done, n - done, at + done);
            return !Failed(wrote) || Fail(s, wrote);
        }
        // Whole blocks from an aligned buffer go out as they are, where nothing is staged.
        if (f->stagedBytes == 0 && n - done >= kAlign &&
            reinterpret_cast<std::uintptr_t>(bytes + done) % kAlign == 0) {
            const std::size_t m = (n - done) / kAlign * kAlign;
            const Fault wrote = WriteFullAt(f->fd, bytes + done, m, f->stagedAt);
            if (Failed(wrote)) {
                if (!Refused(f, wrote)) return Fail(s, wrote);
                continue;
            }
            f->stagedAt += m;
            done += m;
            continue;
        }
        const std::size_t m = std::min(n - done, f->directBytes - f->stagedBytes);
        std::memcpy(f->staged.get() + f->stagedBytes, bytes + done, m);
        f->stagedBytes += m;
        done += m;
        if (f->stagedBytes == f->directBytes) {
            const Fault wrote = WriteStaged(f, false);
            if (Failed(wrote) && !Refused(f, wrote)) return Fail(s, wrote);
        }
    }
    return true;
}

// What is still staged goes out before a read, its last block filled up: from then on a write
// at the end is out of order.
bool FlushForRead(Scratch *s) {
    ScratchFile *f = Of(s);
    if (!f->direct || f->stagedBytes == 0) return true;
    const Fault wrote = WriteStaged(f, true);
    return !Failed(wrote) || Refused(f, wrote) || Fail(s, wrote);
}

bool Read(Scratch *s, std::uint64_t at, void *to, std::size_t n) {
    ScratchFile *f = Of(s);
    AdvanceProgress(f->progress, n);
    if (at + n > f->end) return Fail(s, EndedEarly());
    if (!FlushForRead(s)) return false;
    if (!f->direct) {
        const Fault read = ReadExactlyAt(f->fd, to, n, at);
        return !Failed(read) || Fail(s, read);
    }
    // Aligned pieces around the bytes asked for, through the bounce buffer.
    auto *bytes = static_cast<unsigned char *>(to);
    for (std::size_t done = 0; done < n;) {
        const std::uint64_t from = at + done;
        const std::uint64_t first = from / kAlign * kAlign;
        const std::size_t skip = static_cast<std::size_t>(from - first);
        const std::size_t m = std::min(n - done, f->directBytes - skip);
        const auto length = static_cast<std::size_t>(ScratchAligned(skip + m));
        // A piece at the end of the file may come back short of its aligned length.
        std::size_t got = 0;
        const Fault read = ReadFullAt(f->fd, f->bounce.get(), length, first, &got);
        if (Failed(read)) {
            if (!Refused(f, read)) return Fail(s, read);
            const Fault again = ReadExactlyAt(f->fd, bytes + done, n - done, from);
            return !Failed(again) || Fail(s, again);
        }
        if (got < skip + m) return Fail(s, EndedEarly());
        std::memcpy(bytes + done, f->bounce.get() + skip, m);
        done += m;
    }
    return true;
}

// Reads of the file through the system's asynchronous I/O are set up only for a file of at
// least this many bytes: taking them down at the end of the process costs some time, which
// reads in flight earn back only on large files (docs/performance.md).
#ifndef PPMTOOL_AIO_LEAST_BYTES
#define PPMTOOL_AIO_LEAST_BYTES (std::uint64_t{128} << 20)
#endif

// Reads the gather's runs, several in flight: the aligned runs where the file is read directly,
// else the bytes asked for through the page cache.
Fault ReadRuns(ScratchFile *f) {
    f->reads.resize(f->runs.size());
    for (std::size_t i = 0; i < f->runs.size(); ++i) {
        const ScratchFile::Run &r = f->runs[i];
        unsigned char *place = f->gathered.get() + r.place;
        f->reads[i] = f->direct ? Transfer{f->fd, place, r.length, r.first,
                                           static_cast<std::size_t>(r.at - r.first) + r.n}
                                : Transfer{f->fd, place + (r.at - r.first), r.n, r.at, 0};
    }
    f->transfers.asynchronous =
        f->transfers.asynchronous || (f->direct && f->end >= PPMTOOL_AIO_LEAST_BYTES);
    SubmitTransfers(&f->transfers, f->reads.data(), f->reads.size());
    return WaitTransfers(&f->transfers);
}

bool Gather(Scratch *s, const std::uint64_t *at, const std::size_t *n, std::size_t count,
            const unsigned char **views) {
    ScratchFile *f = Of(s);
    for (std::size_t i = 0; i < count; ++i) {
        if (at[i] + n[i] > f->end) return Fail(s, EndedEarly());
    }
    if (!FlushForRead(s)) return false;
    for (bool direct = f->direct;; direct = f->direct) {
        // Each range's run, aligned where the file is read directly, one after another in the
        // buffer.
        const std::uint64_t align = direct ? kAlign : 1;
        f->runs.resize(count);
        std::size_t total = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t first = at[i] / align * align;
            const std::uint64_t last = (at[i] + n[i] + align - 1) / align * align;
            f->runs[i] = {at[i], n[i], first, static_cast<std::size_t>(last - first), total};
            total += f->runs[i].length;
        }
        if (total > f->gatheredBytes) {
            // The old buffer goes first: the two are never held at once.
            f->gathered.reset();
            const std::size_t bytes = static_cast<std::size_t>(ScratchAligned(total));
            f->gathered.reset(static_cast<unsigned char *>(std::aligned_alloc(kAlign, bytes)));
            f->gatheredBytes = f->gathered ? bytes : 0;
            if (!f->gathered) return Fail(s, KindFault(FaultKind::NoMemory));
        }
        const Fault read = ReadRuns(f);
        if (!Failed(read)) break;
        // Refused for the flag's sake: read again through the page cache.
        if (!direct || !Refused(f, read)) return Fail(s, read);
    }
    for (std::size_t i = 0; i < count; ++i) {
        views[i] = f->gathered.get() + f->runs[i].place + (at[i] - f->runs[i].first);
        AdvanceProgress(f->progress, n[i]);
    }
    return true;
}

// Makes the file bypass the page cache where its file system allows it, with the two aligned
// buffers that takes; it stays in the page cache where either cannot be had.
void TryDirect(ScratchFile *f) {
    f->staged = {static_cast<unsigned char *>(std::aligned_alloc(kAlign, f->directBytes)),
                 std::free};
    f->bounce = {static_cast<unsigned char *>(std::aligned_alloc(kAlign, f->directBytes)),
                 std::free};
    const int flags = fcntl(f->fd, F_GETFL);
    f->direct =
        f->staged && f->bounce && flags >= 0 && fcntl(f->fd, F_SETFL, flags | O_DIRECT) == 0;
    if (!f->direct) {
        f->staged.reset();
        f->bounce.reset();
    }
}

// Where there are no unnamed files: a name made and removed at once, with every catchable
// signal held between, so that no handler runs while it has a name. A name that cannot be
// removed is the failure: the file, still empty, stays under it.
Fault MakeAndRemove(const std::string &dir, int *fd) {
    std::string left;
    Fault f = MakeUnique(dir + "/.ppmtool-scratch.", [&](const std::string &name) {
        HeldSignals held;
        HoldSignals(&held);
        Fault made =
            OpenFile(AT_FDCWD, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600, fd);
        if (!Failed(made)) {
            made = RemoveName(AT_FDCWD, name.c_str());
            if (Failed(made)) left = name;
        }
        ReleaseSignals(&held);
        return made;
    });
    if (!left.empty()) {
        CloseFile(fd);  // the run ends: the file stays, empty, under its name
        return Concerning(f, FileRole::Scratch, left);
    }
    if (Failed(f)) f.kind = FaultKind::Make;
    return Concerning(f, FileRole::Scratch, dir);
}

}  // namespace

std::string ScratchDirectory(const std::string &nearby) {
    if (!nearby.empty() && !InMemoryAt(nearby)) return nearby;
    const char *tmpdir = std::getenv("TMPDIR");
    if (tmpdir && *tmpdir && !InMemoryAt(tmpdir)) return tmpdir;
    if (!InMemoryAt("/tmp")) return "/tmp";
    return "";
}

Fault OpenScratch(const std::string &dir, std::uint64_t bandBytes, ScratchFile *s) {
    s->dir = dir;
    s->space = Scratch{};
    s->space.write = Write;
    s->space.read = Read;
    s->space.gather = Gather;
    s->space.state = s;
    s->space.bandBytes = bandBytes;
    s->directBytes = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(bandBytes / 4 / kAlign * kAlign, kLeastDirect, kDirect));
    bool unsupported = false;
    Fault f = OpenUnnamed(AT_FDCWD, dir.c_str(), O_RDWR | O_CLOEXEC, 0600, &s->fd, &unsupported);
    if (unsupported) {
        f = MakeAndRemove(dir, &s->fd);
    } else if (Failed(f)) {
        f.kind = FaultKind::Make;
        f = Concerning(f, FileRole::Scratch, dir);
    }
    if (!Failed(f)) TryDirect(s);
    return f;
}
