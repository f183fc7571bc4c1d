// streams: the standard streams (see streams.h).
#include "sys/streams.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/kcmp.h>
#endif

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "sys/sysfile.h"
#include "sys/sysio.h"

// Tells the standard streams apart from the files a run opens by comparing what fstat says of
// them, not their names. KeepStandardStreams has to run before anything else opens a file, because
// it relies on closed numbers still being free; its record is then what StandInOf and
// StandardStreamOf read, and a stream marked closed can match in the first only. SharesOffset and
// GrowPipe stand apart and work on descriptors alone.
bool IsStdio(const char *path) {
    return std::strcmp(path, "-") == 0;
}

StandardStreams KeepStandardStreams() {
    StandardStreams streams;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        streams.closed[fd] = fcntl(fd, F_GETFD) < 0;
    }
    // New descriptors take the lowest free numbers: filled in order, each closed stream gets the
    // first of them.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (!streams.closed[fd]) continue;
        int ends[2] = {-1, -1};
        // With 1 and 2 both closed, pipe gives 1 and 2; closing the write end frees 2 again for
        // the next round.
        if (fd == STDIN_FILENO || pipe(ends) != 0) {
            OpenFile(AT_FDCWD, "/dev/null", O_RDONLY, 0, &ends[0]);
        }
        CloseFile(&ends[1]);
        if (ends[0] == fd && fstat(fd, &streams.standIn[fd]) != 0) streams.standIn[fd] = {};
    }
    return streams;
}

int StandInOf(const struct stat &st, const StandardStreams &streams) {
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        // Where pipe failed, /dev/null stands in and is not a FIFO, so it matches nothing here:
        // another name of /dev/null must not pass for the stream.
        if (streams.closed[fd] && S_ISFIFO(streams.standIn[fd].st_mode) &&
            SameFile(streams.standIn[fd], st)) {
            return fd;
        }
    }
    return -1;
}

bool OpenForWriting(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

int StandardStreamOf(const struct stat &st, const StandardStreams &streams) {
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat standard;
        if (!streams.closed[fd] && OpenForWriting(fd) && fstat(fd, &standard) == 0 &&
            SameFile(standard, st)) {
            return fd;
        }
    }
    return -1;
}

bool SharesOffset(int a, int b) {
#if defined(__linux__) && defined(SYS_kcmp)
    const long same = syscall(SYS_kcmp, getpid(), getpid(), KCMP_FILE, a, b);
    // A positive answer means two different open files; a negative one means the kernel would not
    // say, and the offsets decide.
    if (same >= 0) return same == 0;
#endif
    const off_t at = lseek(a, 0, SEEK_CUR);
    if (at < 0 || lseek(b, 0, SEEK_CUR) != at || lseek(a, at + 1, SEEK_SET) != at + 1) {
        return false;
    }
    // From offset 10, a goes to 11: b then reads 11 if the offset is shared and 10 if not. Either
    // way a goes back to 10.
    const bool moved = lseek(b, 0, SEEK_CUR) == at + 1;
    lseek(a, at, SEEK_SET);
    return moved;
}

void GrowPipe(int fd) {
#ifdef F_SETPIPE_SZ
    // At most 1 MiB, and never past what the system lets a process ask for.
    int most = 1 << 20;
    const std::string text = ReadSystemFile("/proc/sys/fs/pipe-max-size");
    std::size_t at = 0;
    std::uint64_t limit = 0;
    if (ParseCount(NextWord(text, &at), &limit) && limit > 0 &&
        limit < static_cast<std::uint64_t>(most)) {
        most = static_cast<int>(limit);
    }
    const int now = fcntl(fd, F_GETPIPE_SZ);
    // A descriptor that is no pipe gives a negative size here and is left alone.
    if (now > 0 && now < most) fcntl(fd, F_SETPIPE_SZ, most);
#else
    (void)fd;
#endif
}
