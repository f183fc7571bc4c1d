// signals: dispositions and holding (see signals.h).
#include "sys/signals.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

// The cleanup of the run, and whether SIGPIPE was inherited ignored: set once by
// PrepareSignals, read by the handlers.
void (*runCleanup)() = nullptr;
bool pipeIgnoredAtStart = false;

extern "C" void EndBySignal(int sig) {
    if (runCleanup) runCleanup();
    std::signal(sig, SIG_DFL);
    std::raise(sig);  // delivered when the handler returns, with the signal's default action
}

// The line a bus error prints, made before anything is mapped: the handler can only write what
// is ready. The action SIGBUS had before.
char busLine[4096];
std::size_t busLength = 0;
struct sigaction previousBus;

extern "C" void EndByBusError(int) {
    // The cleanup first: it may erase a line drawn on the terminal, which the message follows.
    if (runCleanup) runCleanup();
    if (write(STDERR_FILENO, busLine, busLength) < 0) {
        // Nothing more can be said: the exit status tells.
    }
    _exit(1);
}

}  // namespace

const int kEndingSignals[] = {
    SIGHUP,  SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU,
#ifdef SIGPOLL
    SIGPOLL,
#endif
};
const std::size_t kEndingSignalCount = sizeof kEndingSignals / sizeof kEndingSignals[0];

void PrepareSignals(void (*cleanup)()) {
    runCleanup = cleanup;
    struct sigaction old;
    pipeIgnoredAtStart = sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    for (int sig : kEndingSignals) {
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = EndBySignal;
        sigfillset(&action.sa_mask);  // one cleanup at a time
        sigaction(sig, &action, nullptr);
    }
}

void HoldSignals(HeldSignals *h) {
    if (h->held) return;
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &h->saved);
    h->held = true;
}

void ReleaseSignals(HeldSignals *h) {
    if (!h->held) return;
    sigprocmask(SIG_SETMASK, &h->saved, nullptr);
    h->held = false;
}

void EndRun() {
    // A pending signal that becomes ignored is dropped.
    for (int sig : kEndingSignals) std::signal(sig, SIG_IGN);
}

bool BrokenPipeEnds() {
    return !pipeIgnoredAtStart;
}

void EndByBrokenPipe() {
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigprocmask(SIG_UNBLOCK, &pipe, nullptr);
    std::raise(SIGPIPE);
    std::_Exit(128 + SIGPIPE);  // not reached: the signal ends the process
}

void CatchBusErrors(const char *line) {
    busLength = std::min(std::strlen(line), sizeof busLine);
    std::memcpy(busLine, line, busLength);
    struct sigaction action {};
    action.sa_handler = EndByBusError;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previousBus);
}

void ReleaseBusErrors() {
    sigaction(SIGBUS, &previousBus, nullptr);
}
