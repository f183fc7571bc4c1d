// timed_run: runs one command and prints "SECONDS MAXRSS_KB STATUS" on standard output: the wall
// time from just before the command is spawned to just after it is waited for, the peak resident
// set that wait4 reports for it (on Linux the largest of the command and the descendants it
// waited for, so a `sh -c` pipeline reports its largest process), and its exit status (128 + the
// signal number if a signal ended it). The command's standard output goes to /dev/null; its
// standard input is this program's, or FILE with -i FILE (a redirection without a shell, whose
// start-up would be timed with it); its standard error is this program's, or with -t a
// pseudo-terminal of its own, whose output is read and dropped as it comes (a run on a terminal,
// as a user at one sees it).
//
// Why a program of its own rather than os.wait4 in bench/interleave.py: Linux charges a process,
// at exec, with the peak resident set of the memory it had before, and a child spawned by Python
// starts in Python's memory, so every command would report at least the runner's own size
// (about 14 MiB). The command spawned here starts in this program's memory, which is small,
// more so when it is linked statically.
//
// Usage: timed_run [-i FILE] [-t] PROGRAM [ARGS...]   (PROGRAM is looked up in PATH)
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

extern char **environ;

int main(int argc, char **argv) {
    const char *input = nullptr;
    if (argc >= 3 && std::strcmp(argv[1], "-i") == 0) {
        input = argv[2];
        argc -= 2;
        argv += 2;
    }
    int terminal = -1;  // the master side of the command's standard error, with -t
    if (argc >= 2 && std::strcmp(argv[1], "-t") == 0) {
        terminal = posix_openpt(O_RDWR | O_NOCTTY);
        if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
            std::perror("timed_run: a pseudo-terminal");
            return 2;
        }
        argc -= 1;
        argv += 1;
    }
    if (argc < 2) {
        std::fputs("Usage: timed_run [-i FILE] [-t] PROGRAM [ARGS...]\n", stderr);
        return 2;
    }
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0 ||
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) != 0 ||
        (input && posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0) != 0) ||
        (terminal >= 0 && (posix_spawn_file_actions_addopen(&actions, 2, ptsname(terminal),
                                                             O_RDWR | O_NOCTTY, 0) != 0 ||
                           posix_spawn_file_actions_addclose(&actions, terminal) != 0)))
        return 2;
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = 0;
    const int err = posix_spawnp(&pid, argv[1], &actions, nullptr, argv + 1, environ);
    if (err != 0) {
        std::fprintf(stderr, "timed_run: %s: %s\n", argv[1], std::strerror(err));
        return 127;
    }
    // What the command shows on its terminal is read as it comes, until it has closed it.
    if (terminal >= 0) {
        char drop[4096];
        for (;;) {
            pollfd ready{terminal, POLLIN, 0};
            if (poll(&ready, 1, -1) < 0 && errno == EINTR) continue;
            if (read(terminal, drop, sizeof drop) <= 0) break;
        }
        close(terminal);
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("timed_run: wait4");
            return 2;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                           static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("%.9f %ld %d\n", seconds, usage.ru_maxrss, code);
    return 0;
}
