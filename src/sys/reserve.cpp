// reserve: room for an in-place overwrite (see reserve.h).
#include "sys/reserve.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "sys/sysio.h"

namespace {

// After a failed reservation: truncating to the old size frees what was added beyond it
// (nothing was written within it). Returns f, or EIO when the file did not get its old size
// back.
Fault Unreserve(int fd, off_t oldSize, const Fault &f) {
    struct stat st;
    if (Failed(TruncateFile(fd, static_cast<std::uint64_t>(oldSize))) || fstat(fd, &st) != 0 ||
        st.st_size != oldSize) {
        return CallFault(FaultKind::Write, EIO, "ftruncate");
    }
    return f;
}

// Zeros from the old size to the new: where the system cannot reserve space, the growth is
// allocated by writing it (the blocks within the old size of a sparse or copy-on-write file are
// not reserved that way).
Fault ExtendWithZeros(int fd, off_t from, off_t to) {
    static const char kZeros[1 << 16] = {};
    for (off_t at = from; at < to;) {
        const auto n = static_cast<std::size_t>(std::min<off_t>(to - at, sizeof kZeros));
        const Fault f = WriteFullAt(fd, kZeros, n, static_cast<std::uint64_t>(at));
        if (Failed(f)) return f;
        at += static_cast<off_t>(n);
    }
    return Fault{};
}

}  // namespace

Fault Reserve(int fd, off_t oldSize, std::uint64_t size) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        size > limit.rlim_cur) {
        return CallFault(FaultKind::Write, EFBIG, "fallocate");
    }
    // Within the old size nothing changes; beyond it the blocks are allocated, the size kept.
    const Fault allocated = AllocateFile(fd, size);
    if (!Failed(allocated)) return allocated;
    if (allocated.error != EOPNOTSUPP && allocated.error != ENOSYS) {
        return Unreserve(fd, oldSize, allocated);
    }
    const auto length = static_cast<off_t>(size);
    if (length <= oldSize) return Fault{};
    const Fault zeros = ExtendWithZeros(fd, oldSize, length);
    return Failed(zeros) ? Unreserve(fd, oldSize, zeros) : zeros;
}
