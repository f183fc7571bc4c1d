// sysio: the one layer through which a run opens, reads, writes, moves and removes its files.
//
// Every call here is made again where a signal interrupted it (EINTR), every transfer is
// carried on to its end where the system moved less than asked, and every failure comes back
// as a Fault (fault.h) with the errno and the call's name; the caller says which file it
// concerns. Unique names are made here, and so are unnamed files, where the system has them.
// Reads can be submitted in numbers and then waited for (the kernel's asynchronous I/O where
// it is there, else one after another), so that callers say what to transfer, not how. Knows no
// pixels and prints nothing.
#ifndef PPMTOOL_SYSIO_H
#define PPMTOOL_SYSIO_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/fault.h"

// Whether a and b describe the same file (device and inode).
inline bool SameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens path (relative to the directory dir: AT_FDCWD for the working directory) with flags and
// mode; *fd is the descriptor, or -1 with an Open fault.
Fault OpenFile(int dir, const char *path, int flags, mode_t mode, int *fd);

// Opens an unnamed file in the directory path, or in dir where path is ".", with flags (without
// O_TMPFILE) and mode. Where the kernel or the file system has no unnamed files, *unsupported is
// set and nothing failed: the caller makes a named one instead.
Fault OpenUnnamed(int dir, const char *path, int flags, mode_t mode, int *fd, bool *unsupported);

// Closes *fd, where it is open, and sets it to -1. A Write fault where the close reports a
// failed write (as NFS does).
Fault CloseFile(int *fd);

// A second descriptor of fd.
Fault CopyDescriptor(int fd, int *copy);

// One read of at most n bytes: *got is how many came, 0 at the end.
Fault ReadSome(int fd, void *to, std::size_t n, std::size_t *got);

// Reads until n bytes came or the file ended: *got is how many came.
Fault ReadFull(int fd, void *to, std::size_t n, std::size_t *got);

// The same from offset at, with pread.
Fault ReadFullAt(int fd, void *to, std::size_t n, std::uint64_t at, std::size_t *got);

// Writes all n bytes (a write that takes none is EIO); *done (where given) is how many went out,
// all or those before the failure.
Fault WriteFull(int fd, const void *from, std::size_t n, std::size_t *done = nullptr);

// The same at offset at, with pwrite.
Fault WriteFullAt(int fd, const void *from, std::size_t n, std::uint64_t at);

// One tee of at most n bytes from the pipe from into the pipe to, without taking them from
// from: *got is how many, 0 at the end.
Fault TeeSome(int from, int to, std::size_t n, std::size_t *got);

// One look at up to n bytes of a stream socket, without taking them (recv with MSG_PEEK).
Fault PeekSome(int fd, void *to, std::size_t n, std::size_t *got);

// One splice of at most n bytes from the pipe from to to: *got is how many, 0 at the end.
Fault SpliceSome(int from, int to, std::size_t n, std::size_t *got);

// Removes the name name in the directory dir (AT_FDCWD: the working directory).
Fault RemoveName(int dir, const char *name);

// Renames from to to, both in the directory dir; with noReplace, fails with EEXIST where to is
// taken (EINVAL where the file system cannot refuse to replace).
Fault RenameFile(int dir, const char *from, const char *to, bool noReplace);

// Links the file from (in fromDir; with follow, a link such as /proc/self/fd/N is followed) as
// to in toDir.
Fault LinkFile(int fromDir, const char *from, int toDir, const char *to, bool follow);

// Sets the size of the file open as fd.
Fault TruncateFile(int fd, std::uint64_t size);

// Allocates the blocks of the first size bytes of the file open as fd, keeping its size.
Fault AllocateFile(int fd, std::uint64_t size);

// Gives the file open as fd the owner and group, or the permission bits.
Fault OwnFile(int fd, uid_t uid, gid_t gid);
Fault ModeFile(int fd, mode_t mode);

// Maps length bytes of the file open as fd, read-only and private; with populate, all its
// pages at once.
Fault MapFile(int fd, std::size_t length, bool populate, void **base);
void UnmapFile(void *base, std::size_t length);

// A second descriptor of the file open as fd, opened anew (its own offset and flags) with
// flags; the same file (device and inode), or an Open fault.
Fault ReopenFile(int fd, int flags, int *copy);

// Makes reads and writes of fd go past the page cache (O_DIRECT), or through it again.
Fault SetDirect(int fd, bool on);

// The alignment in bytes that reads of fd past the page cache need (offsets, lengths and buffer
// addresses), as the file system reports it (statx), 4096 where it reports none; 0 where the
// file system cannot read so, or holds its files in memory (InMemory).
std::uint64_t DirectAlignment(int fd);

// Whether the file open as fd, or the one at path, is on a file system held in memory (tmpfs,
// ramfs).
bool InMemory(int fd);
bool InMemoryAt(const std::string &path);

// Asks for huge pages for the memory at base (length bytes), where the system has them.
void AdviseHugePages(void *base, std::size_t length);

// Tells the system that fd is read at random (no read ahead).
void AdviseRandom(int fd);

// Makes something under a fresh name: prefix and six letters, given to make, which returns its
// Fault; a name that is taken (EEXIST) is tried again with another, up to 100 times.
Fault MakeUnique(const std::string &prefix, const std::function<Fault(const std::string &)> &make);

// Reads to submit and wait for: n bytes at offset at of fd into to. A read is complete once at
// least need of them came (0: all n), as where an aligned read runs past the end of a file.
struct Transfer {
    int fd = -1;
    void *to = nullptr;
    std::size_t n = 0;
    std::uint64_t at = 0;
    std::size_t need = 0;
};

// Reads in flight, up to depth at once (submitted to the system in batches), with the kernel's
// asynchronous I/O where the owner asks for it and the system has it; one after another
// otherwise. The system's context is made
// at the first submission and lasts until CloseTransfers (or the end of the process).
struct Transfers {
    bool asynchronous = false;  // the owner's choice: whether to set up the system's context
    std::size_t depth = 8;
    bool tried = false;
    unsigned long context = 0;
    // The batch of the last submission.
    Transfer *list = nullptr;
    std::size_t count = 0;
    std::size_t next = 0;            // the first not yet submitted
    std::size_t inFlight = 0;        // submitted, not yet come back
    bool refused = false;            // the system would not take one: the rest go one after another
    std::vector<std::size_t> again;  // came back short or failed: read once more, one by one
};

// Submits the count reads of list (which must stay until WaitTransfers returns): as many as
// the depth allows go in flight at once.
void SubmitTransfers(Transfers *t, Transfer *list, std::size_t count);

// Waits for every read of the last submission: each complete, or the first Fault (a read that
// ends short of what it needs is EIO). A read that comes back short or failed, or that the
// system would not take, is read again by itself.
Fault WaitTransfers(Transfers *t);

// Takes the reads of the last submission that came back, without waiting, and puts more in
// flight: for a caller that works while they are read.
void TendTransfers(Transfers *t);

// Gives the system's context back; nothing may be in flight.
void CloseTransfers(Transfers *t);

#endif
