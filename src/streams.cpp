// streams: the standard streams (see streams.h).
#include "streams.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/kcmp.h>
#endif

#include <cstdio>
#include <cstring>
#include <initializer_list>

bool IsStdio(const char *path) {
    return std::strcmp(path, "-") == 0;
}

StandardStreams KeepStandardStreams() {
    StandardStreams streams;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        streams.closed[fd] = fcntl(fd, F_GETFD) < 0;
    }
    // open gives the lowest free number: a descriptor above 2 means 0 to 2 are all taken.
    int fd;
    while ((fd = open("/dev/null", O_RDONLY)) >= 0 && fd <= STDERR_FILENO) {
    }
    if (fd > STDERR_FILENO) close(fd);
    return streams;
}

bool OpenForWriting(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

int StandardStreamOf(const struct stat &st, const StandardStreams &streams) {
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat standard;
        if (!streams.closed[fd] && OpenForWriting(fd) && fstat(fd, &standard) == 0 &&
            standard.st_dev == st.st_dev && standard.st_ino == st.st_ino) {
            return fd;
        }
    }
    return -1;
}

bool SharesOffset(int a, int b) {
#if defined(__linux__) && defined(SYS_kcmp)
    const long same = syscall(SYS_kcmp, getpid(), getpid(), KCMP_FILE, a, b);
    // A negative result means the kernel gave no answer, so the offset probe below decides.
    if (same >= 0) return same == 0;
#endif
    const off_t at = lseek(a, 0, SEEK_CUR);
    // Equal offsets alone prove nothing, since two separate opens can both stand at 0; hence the
    // move by one.
    if (at < 0 || lseek(b, 0, SEEK_CUR) != at || lseek(a, at + 1, SEEK_SET) != at + 1) {
        return false;
    }
    const bool moved = lseek(b, 0, SEEK_CUR) == at + 1;
    lseek(a, at, SEEK_SET);
    return moved;
}

void GrowPipe(int fd) {
#ifdef F_SETPIPE_SZ
    // At most 1 MiB, and never past what the system lets a process ask for.
    int most = 1 << 20;
    if (std::FILE *fp = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
        int limit = 0;
        if (std::fscanf(fp, "%d", &limit) == 1 && limit > 0 && limit < most) most = limit;
        std::fclose(fp);
    }
    const int now = fcntl(fd, F_GETPIPE_SZ);
    if (now > 0 && now < most) fcntl(fd, F_SETPIPE_SZ, most);
#else
    (void)fd;
#endif
}
