// sysio: the I/O layer (see sysio.h).
#include "sys/sysio.h"

#include <fcntl.h>
#include <linux/aio_abi.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <string>

namespace {

// Wraps system calls so that each failure comes back as a Fault carrying its kind, the errno and
// the name of the call. Calls that a signal may interrupt go through Again, and those that must
// move a whole block go through Whole, which adds up short transfers. The batch reads keep their
// state in a Transfers: SubmitTransfers starts a batch, TendTransfers may be called to keep it
// full, and WaitTransfers has to finish it before the buffers are used. Where asynchronous I/O is
// missing or fails, the same batch is completed with plain reads.
Fault Ok() {
    return Fault{};
}

// Reads errno, so it has to come straight after the failed call, before another call can change
// it.
Fault Of(FaultKind kind, const char *call) {
    return CallFault(kind, errno, call);
}

// One transfer of a call that moves at most n bytes: made again while a signal interrupts it;
// the count, or -1 with errno.
template <typename Call>
ssize_t Again(Call call) {
    ssize_t r;
    do {
        r = call();
    } while (r < 0 && errno == EINTR);
    return r;
}

// The calls return a signed count, so a request is kept within what that count can express.
std::size_t Most(std::size_t n) {
    return std::min<std::size_t>(n, SSIZE_MAX);
}

// Transfers n bytes by step(done, left) -> count, until all are moved or step ends (0) or
// fails; *done is how many moved.
template <typename Step>
Fault Whole(FaultKind kind, const char *call, std::size_t n, std::size_t *done, Step step) {
    *done = 0;
    // Ten bytes of which the first step moves 4 leave a second step of 6 from offset 4. With n at
    // 0 no call is made.
    while (*done < n) {
        const ssize_t r = Again([&] { return step(*done, Most(n - *done)); });
        if (r < 0) return Of(kind, call);
        // Ending early is no failure here: the caller compares *done with n and decides.
        if (r == 0) break;
        *done += static_cast<std::size_t>(r);
    }
    return Ok();
}

// splitmix64: a different, well-mixed value at every call.
std::uint64_t Mix(std::uint64_t *state) {
    *state += 0x9e3779b97f4a7c15u;
    std::uint64_t z = *state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

std::uint64_t Seed() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    // The process ID goes into the upper half, so that processes starting at the same moment still
    // begin from different states.
    return static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(getpid()) << 32) ^
           static_cast<std::uint64_t>(now.tv_sec);
}

// The kernel's asynchronous I/O, set up at the first submission that asks for it.
bool HaveContext(Transfers *t) {
    if (!t->asynchronous) return false;
    // Setting up is tried once: after a failure context stays 0, and later batches go straight to
    // plain reads.
    if (!t->tried) {
        t->tried = true;
        aio_context_t context = 0;
        if (syscall(SYS_io_setup, static_cast<unsigned>(t->depth), &context) == 0) {
            t->context = context;
        }
    }
    return t->context != 0;
}

// The bytes a read needs to be complete.
std::size_t Needed(const Transfer &r) {
    // A need of 0 asks for all n bytes; a larger need than n is cut to n, since no read could meet
    // it.
    return r.need == 0 ? r.n : std::min(r.need, r.n);
}

// Puts reads in flight until the depth is reached or the batch is all submitted, up to 64 in
// one call; a read the system will not take stops the submitting: it and the rest are read one
// after another.
void SubmitMore(Transfers *t) {
    if (t->refused || !HaveContext(t)) return;
    constexpr std::size_t kBatch = 64;
    iocb blocks[kBatch];
    iocb *pointers[kBatch];
    while (t->next < t->count && t->inFlight < t->depth) {
        // With 200 reads waiting and a depth of 100, the first call offers 64 and the second 36;
        // then the depth is reached.
        const std::size_t n = std::min({kBatch, t->count - t->next, t->depth - t->inFlight});
        for (std::size_t k = 0; k < n; ++k) {
            const Transfer &r = t->list[t->next + k];
            blocks[k] = iocb{};
            // The index in the list travels with the read and comes back in its event, which is
            // how Reap knows which read has ended.
            blocks[k].aio_data = t->next + k;
            blocks[k].aio_fildes = static_cast<std::uint32_t>(r.fd);
            blocks[k].aio_lio_opcode = IOCB_CMD_PREAD;
            // The kernel writes into this buffer after the call returns, so it must stay in place
            // until the read has come back.
            blocks[k].aio_buf = reinterpret_cast<std::uintptr_t>(r.to);
            blocks[k].aio_nbytes = r.n;
            blocks[k].aio_offset = static_cast<std::int64_t>(r.at);
            pointers[k] = &blocks[k];
        }
        const long taken = syscall(SYS_io_submit, t->context, static_cast<long>(n), pointers);
        if (taken <= 0) {
            t->refused = true;
            return;
        }
        t->next += static_cast<std::size_t>(taken);
        t->inFlight += static_cast<std::size_t>(taken);
        // If 10 of 64 are taken, next moves on by 10 and the other 54 are left for WaitTransfers.
        if (static_cast<std::size_t>(taken) < n) {
            t->refused = true;
            return;
        }
    }
}

Fault ReadOne(const Transfer &r) {
    std::size_t got = 0;
    Fault f = ReadFullAt(r.fd, r.to, r.n, r.at, &got);
    // ReadFullAt reports the end of the file as success, so a read that got less than it needs is
    // made a failure here.
    if (!Failed(f) && got < Needed(r)) f = CallFault(FaultKind::Read, EIO, "pread64");
    return f;
}

}  // namespace

// On failure *fd is -1, which CloseFile ignores, so a caller may close it either way.
Fault OpenFile(int dir, const char *path, int flags, mode_t mode, int *fd) {
    *fd = static_cast<int>(Again([&] { return openat(dir, path, flags, mode); }));
    return *fd >= 0 ? Ok() : Of(FaultKind::Open, "openat");
}

Fault OpenUnnamed(int dir, const char *path, int flags, mode_t mode, int *fd, bool *unsupported) {
    *unsupported = false;
    *fd = -1;
#ifdef O_TMPFILE
    Fault f = OpenFile(dir, path, flags | O_TMPFILE, mode, fd);
    // Kernels and file systems without unnamed files say so in these ways.
    if (Failed(f) && (f.error == EOPNOTSUPP || f.error == EISDIR || f.error == EINVAL)) {
        *unsupported = true;
        // This returns success with *fd at -1: the caller has to look at *unsupported before it
        // uses the descriptor.
        return Ok();
    }
    return f;
#else
    (void)dir;
    (void)path;
    (void)flags;
    (void)mode;
    *unsupported = true;
    return Ok();
#endif
}

Fault CloseFile(int *fd) {
    // CloseFile leaves -1 behind, so closing the same variable twice does nothing the second time.
    if (*fd < 0) return Ok();
    const int r = close(*fd);
    *fd = -1;
    // An interrupted close has still closed the descriptor (Linux): it is not made again.
    return r == 0 || errno == EINTR ? Ok() : Of(FaultKind::Write, "close");
}

// The copy shares its offset and status flags with fd, but is closed by itself and is not passed
// on to a program the process executes.
Fault CopyDescriptor(int fd, int *copy) {
    *copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return *copy >= 0 ? Ok() : Of(FaultKind::Write, "fcntl");
}

Fault ReadSome(int fd, void *to, std::size_t n, std::size_t *got) {
    // One read only: fewer bytes than asked for are normal on a pipe or terminal. *got is 0 both
    // at the end and after a failure, and the Fault tells which.
    const ssize_t r = Again([&] { return read(fd, to, Most(n)); });
    *got = r > 0 ? static_cast<std::size_t>(r) : 0;
    return r >= 0 ? Ok() : Of(FaultKind::Read, "read");
}

Fault ReadFull(int fd, void *to, std::size_t n, std::size_t *got) {
    auto *bytes = static_cast<char *>(to);
    return Whole(FaultKind::Read, "read", n, got,
                 [&](std::size_t done, std::size_t m) { return read(fd, bytes + done, m); });
}

Fault ReadFullAt(int fd, void *to, std::size_t n, std::uint64_t at, std::size_t *got) {
    auto *bytes = static_cast<char *>(to);
    return Whole(FaultKind::Read, "pread64", n, got, [&](std::size_t done, std::size_t m) {
        // The position is given with each call, so the descriptor's own offset neither matters nor
        // moves.
        return pread(fd, bytes + done, m, static_cast<off_t>(at + done));
    });
}

Fault WriteFull(int fd, const void *from, std::size_t n, std::size_t *done) {
    const auto *bytes = static_cast<const char *>(from);
    std::size_t moved = 0;
    Fault f = Whole(FaultKind::Write, "write", n, &moved,
                    [&](std::size_t d, std::size_t m) { return write(fd, bytes + d, m); });
    // A write that moves nothing ends Whole without a failure; bytes left over then become EIO, so
    // success means that all n were written.
    if (!Failed(f) && moved < n) f = CallFault(FaultKind::Write, EIO, "write");
    if (done) *done = moved;
    return f;
}

Fault WriteFullAt(int fd, const void *from, std::size_t n, std::uint64_t at) {
    const auto *bytes = static_cast<const char *>(from);
    std::size_t done = 0;
    Fault f = Whole(FaultKind::Write, "pwrite64", n, &done, [&](std::size_t d, std::size_t m) {
        // Ten bytes at 100 of which 4 are written first go on at 104.
        return pwrite(fd, bytes + d, m, static_cast<off_t>(at + d));
    });
    if (!Failed(f) && done < n) f = CallFault(FaultKind::Write, EIO, "pwrite64");
    return f;
}

Fault TeeSome(int from, int to, std::size_t n, std::size_t *got) {
    // tee duplicates what is in one pipe into another without consuming it: the same bytes are
    // still there to be read from the first.
    const ssize_t r = Again([&] { return tee(from, to, n, 0); });
    *got = r > 0 ? static_cast<std::size_t>(r) : 0;
    return r >= 0 ? Ok() : Of(FaultKind::Read, "tee");
}

Fault PeekSome(int fd, void *to, std::size_t n, std::size_t *got) {
    // Peeked bytes stay in the socket's queue and the next read gets them again. On a descriptor
    // that is no socket the call fails.
    const ssize_t r = Again([&] { return recv(fd, to, n, MSG_PEEK); });
    *got = r > 0 ? static_cast<std::size_t>(r) : 0;
    return r >= 0 ? Ok() : Of(FaultKind::Read, "recvfrom");
}

Fault SpliceSome(int from, int to, std::size_t n, std::size_t *got) {
    // Null offsets make splice use and move the descriptors' own; one of the two has to be a pipe.
    const ssize_t r = Again([&] { return splice(from, nullptr, to, nullptr, n, 0); });
    *got = r > 0 ? static_cast<std::size_t>(r) : 0;
    return r >= 0 ? Ok() : Of(FaultKind::Read, "splice");
}

Fault RemoveName(int dir, const char *name) {
    return Again([&] { return unlinkat(dir, name, 0); }) == 0 ? Ok()
                                                              : Of(FaultKind::Remove, "unlinkat");
}

Fault RenameFile(int dir, const char *from, const char *to, bool noReplace) {
#ifdef RENAME_NOREPLACE
    // An existing target makes this fail with EEXIST, the error on which MakeUnique goes on to
    // another name.
    if (noReplace) {
        return Again([&] { return renameat2(dir, from, dir, to, RENAME_NOREPLACE); }) == 0
                   ? Ok()
                   : Of(FaultKind::Write, "renameat2");
    }
#else
    // Without the flag the request is refused: a plain rename would replace an existing target.
    if (noReplace) return CallFault(FaultKind::Write, EINVAL, "renameat2");
#endif
    return Again([&] { return renameat(dir, from, dir, to); }) == 0
               ? Ok()
               : Of(FaultKind::Write, "renameat");
}

Fault LinkFile(int fromDir, const char *from, int toDir, const char *to, bool follow) {
    // Following matters where from is a link under /proc/self/fd: the file it leads to gets the
    // name, not the link itself.
    const int flags = follow ? AT_SYMLINK_FOLLOW : 0;
    return Again([&] { return linkat(fromDir, from, toDir, to, flags); }) == 0
               ? Ok()
               : Of(FaultKind::Write, "linkat");
}

Fault TruncateFile(int fd, std::uint64_t size) {
    // A file made longer this way reads as zeros in the added part, without blocks being allocated
    // for it.
    const auto r = Again([&] { return ftruncate(fd, static_cast<off_t>(size)); });
    return r == 0 ? Ok() : Of(FaultKind::Write, "ftruncate");
}

Fault AllocateFile(int fd, std::uint64_t size) {
#ifdef FALLOC_FL_KEEP_SIZE
    const auto r =
        Again([&] { return fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)); });
    return r == 0 ? Ok() : Of(FaultKind::Write, "fallocate");
#else
    (void)fd;
    (void)size;
    // Reserve takes this error as the sign to write zeros instead.
    return CallFault(FaultKind::Write, EOPNOTSUPP, "fallocate");
#endif
}

Fault OwnFile(int fd, uid_t uid, gid_t gid) {
    // A change of owner may clear the set-user-ID and set-group-ID bits, so a mode that has them
    // is to be set after it.
    return Again([&] { return fchown(fd, uid, gid); }) == 0 ? Ok() : Of(FaultKind::Write, "fchown");
}

Fault ModeFile(int fd, mode_t mode) {
    // Unlike the mode given to OpenFile, this one is not narrowed by the umask.
    return Again([&] { return fchmod(fd, mode); }) == 0 ? Ok() : Of(FaultKind::Write, "fchmod");
}

Fault MapFile(int fd, std::size_t length, bool populate, void **base) {
    int flags = MAP_PRIVATE;
#ifdef MAP_POPULATE
    // The pages are then read in during the call instead of one fault at a time at first use.
    if (populate) flags |= MAP_POPULATE;
#else
    (void)populate;
#endif
    *base = mmap(nullptr, length, PROT_READ, flags, fd, 0);
    // A failed mmap does not return null; *base is made null below, so that UnmapFile can be
    // called on it all the same.
    if (*base != MAP_FAILED) return Ok();
    *base = nullptr;
    return Of(FaultKind::Read, "mmap");
}

void UnmapFile(void *base, std::size_t length) {
    if (base) munmap(base, length);
}

Fault ReopenFile(int fd, int flags, int *copy) {
    // Opening through /proc gives a new open file with its own offset and flags, which
    // CopyDescriptor does not.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const Fault f = OpenFile(AT_FDCWD, path.c_str(), flags, 0, copy);
    if (Failed(f)) return f;
    struct stat a {
    }, b{};
    // Both descriptors have to describe one file; otherwise the new one is closed and *copy is -1
    // again.
    if (fstat(fd, &a) != 0 || fstat(*copy, &b) != 0 || !SameFile(a, b)) {
        CloseFile(copy);
        return CallFault(FaultKind::Open, ENOENT, "openat");
    }
    return Ok();
}

Fault SetDirect(int fd, bool on) {
    // The flags belong to the open file, so the change also reaches every descriptor that shares
    // it, such as one from CopyDescriptor.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return Of(FaultKind::Open, "fcntl");
    const int want = on ? flags | O_DIRECT : flags & ~O_DIRECT;
    return want == flags || fcntl(fd, F_SETFL, want) == 0 ? Ok() : Of(FaultKind::Open, "fcntl");
}

namespace {

// Whether statfs's record is of tmpfs or ramfs (their magic numbers).
bool OfMemory(const struct statfs &fs) {
    constexpr unsigned long kTmpfs = 0x01021994;
    constexpr unsigned long kRamfs = 0x858458f6;
    // The type of f_type differs between platforms, and the ramfs number has its 32nd bit set:
    // compared as unsigned, it cannot turn negative and miss.
    const auto type = static_cast<unsigned long>(fs.f_type);
    return type == kTmpfs || type == kRamfs;
}

}  // namespace

bool InMemory(int fd) {
    struct statfs fs {};
    return fstatfs(fd, &fs) == 0 && OfMemory(fs);
}

bool InMemoryAt(const std::string &path) {
    struct statfs fs {};
    return statfs(path.c_str(), &fs) == 0 && OfMemory(fs);
}

std::uint64_t DirectAlignment(int fd) {
    // 0 tells the caller that direct I/O is not to be used on this file.
    if (InMemory(fd)) return 0;
#if defined(STATX_DIOALIGN)
    struct statx sx {};
    // The mask says whether the file system filled in the alignments; where it did not, the 4096
    // below is assumed.
    if (statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 && (sx.stx_mask & STATX_DIOALIGN)) {
        if (sx.stx_dio_offset_align == 0) return 0;
        // One number serves for both offsets and buffers: with 512 for offsets and 4 for memory it
        // is 512.
        return std::max<std::uint64_t>(sx.stx_dio_offset_align, sx.stx_dio_mem_align);
    }
#endif
    return 4096;
}

void AdviseHugePages(void *base, std::size_t length) {
#ifdef MADV_HUGEPAGE
    // Whole huge pages inside the range only.
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    // The start is rounded up and the end down: 6 MiB from address 3 MiB gives 4 to 8 MiB. A range
    // that holds no whole huge page gives last <= first and no call.
    const auto first = (reinterpret_cast<std::uintptr_t>(base) + kHuge - 1) / kHuge * kHuge;
    const auto last = (reinterpret_cast<std::uintptr_t>(base) + length) / kHuge * kHuge;
    if (last > first) madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
#else
    (void)base;
    (void)length;
#endif
}

void AdviseRandom(int fd) {
    // A length of 0 means up to the end of the file. A failure is ignored, since only speed
    // depends on the advice.
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
}

Fault MakeUnique(const std::string &prefix, const std::function<Fault(const std::string &)> &make) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uint64_t state = Seed();
    Fault f;
    // Only EEXIST leads to another try, so make has to fail that way on a taken name and not
    // replace it. After 100 taken names the last EEXIST is returned.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        // Six digits in base 62, lowest first: a value of 63 gives 1, 1 and then zeros, "bbaaaa".
        for (std::uint64_t k = 0, letters = Mix(&state); k < 6; ++k, letters /= 62) {
            name += kLetters[letters % 62];
        }
        f = make(name);
        if (!Failed(f) || f.error != EEXIST) return f;
    }
    return f;
}

void SubmitTransfers(Transfers *t, Transfer *list, std::size_t count) {
    // The list is kept by pointer, so it and its buffers must outlive the batch. The batch before
    // has to be finished, because the count in flight is reset here; the context carries over.
    t->list = list;
    t->count = count;
    t->next = 0;
    t->inFlight = 0;
    t->refused = false;
    t->again.clear();
    SubmitMore(t);
}

namespace {

// Takes the reads that came back (waiting for one at least, with wait), and puts more in
// flight. A failure of the context takes it down: every read submitted is then read again.
void Reap(Transfers *t, bool wait) {
    io_event events[64];
    const long most = static_cast<long>(std::min<std::size_t>(t->depth, 64));
    // A zero timeout makes the call return at once with what is ready; waiting passes null
    // instead, for no time limit.
    struct timespec now {};
    const long got = Again([&] {
        return syscall(SYS_io_getevents, t->context, wait ? 1L : 0L, most, events,
                       wait ? nullptr : &now);
    });
    if (got < 0) {
        // Taking the context down waits for what is in flight; every read submitted is read
        // again by itself.
        syscall(SYS_io_destroy, t->context);
        t->context = 0;
        t->asynchronous = false;
        t->inFlight = 0;
        t->again.clear();
        // Everything below next was submitted, finished reads included, and goes on the list;
        // those from next on are read by WaitTransfers anyway, so none is left out.
        for (std::size_t i = 0; i < t->next; ++i) t->again.push_back(i);
        return;
    }
    for (long e = 0; e < got; ++e) {
        const auto i = static_cast<std::size_t>(events[e].data);
        // res is the byte count, or a negative error number: with 4096 needed, both 1000 and -5
        // send the read to be made again, where a lasting error shows itself. The comparison has
        // to be signed for that.
        if (events[e].res < static_cast<std::int64_t>(Needed(t->list[i]))) t->again.push_back(i);
        --t->inFlight;
    }
    SubmitMore(t);
}

}  // namespace

void TendTransfers(Transfers *t) {
    // Does not block, so it can be called between pieces of other work to refill the queue.
    if (t->inFlight > 0) Reap(t, false);
}

Fault WaitTransfers(Transfers *t) {
    while (t->inFlight > 0) Reap(t, true);
    // Nothing is in flight from here on, so even an early return leaves no buffer that the kernel
    // may still write to.
    for (const std::size_t i : t->again) {
        const Fault f = ReadOne(t->list[i]);
        if (Failed(f)) return f;
    }
    t->again.clear();
    // These were never submitted, because there is no context or the system refused them. When all
    // were taken, next equals count and nothing is left to read.
    for (; t->next < t->count; ++t->next) {
        const Fault f = ReadOne(t->list[t->next]);
        if (Failed(f)) return f;
    }
    return Ok();
}

void CloseTransfers(Transfers *t) {
    // Destroying the context waits for reads still in flight. tried stays set, so a batch
    // submitted afterwards is done with plain reads.
    if (t->context != 0) syscall(SYS_io_destroy, t->context);
    t->context = 0;
}
