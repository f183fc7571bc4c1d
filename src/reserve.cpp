// reserve: room for an in-place overwrite (see reserve.h).
#include "reserve.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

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

}  // namespace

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
