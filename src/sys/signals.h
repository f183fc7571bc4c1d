// signals: what signals do to a run, and the one way to hold them.
//
// A run ignores SIGXFSZ (an exceeded file-size limit is then a write error) and, while it works,
// SIGPIPE (a closed pipe is then a write error the run decides about: see BrokenPipe). The
// signals that end a process and that a user, a shell or the system send to stop it
// (kEndingSignals) first run the cleanup the run gives, then end the process as they would have;
// a signal the process inherited as ignored stays ignored. While a file is mapped, SIGBUS (the
// file shrank under the mapping) prints a line, runs the same cleanup and ends the run with
// status 1. SIGSEGV and the real-time signals are left as they are. Knows nothing of files: the
// cleanup and the line are the caller's.
#ifndef PPMTOOL_SIGNALS_H
#define PPMTOOL_SIGNALS_H

#include <signal.h>

#include <cstddef>

// SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU and,
// where the system has it, SIGPOLL.
extern const int kEndingSignals[];
extern const std::size_t kEndingSignalCount;

// Sets the dispositions of a run. cleanup runs in the handler of an ending signal, before the
// signal ends the process: it must be async-signal-safe.
void PrepareSignals(void (*cleanup)());

// Every catchable signal blocked, and the mask to go back to. Holding signals that are held
// already changes nothing; releasing them restores the mask of the first hold.
struct HeldSignals {
    sigset_t saved;
    bool held = false;
};
void HoldSignals(HeldSignals *h);
void ReleaseSignals(HeldSignals *h);

// While a file is mapped: a SIGBUS, which a pixel read beyond the end of a file that shrank
// under the mapping raises, writes line (copied here, at most 4 KiB) to standard error, runs the
// cleanup and ends the process with status 1. ReleaseBusErrors gives SIGBUS its action back.
void CatchBusErrors(const char *line);
void ReleaseBusErrors();

// The run is over (its result is in place): every ending signal is ignored from now on, which
// also drops those that came while they were held, so that none reports a written result as a
// failure.
void EndRun();

// For a write that met a closed pipe or socket (EPIPE): whether the run ends by SIGPIPE, as a
// filter killed by it ends (the shell sees status 141, and `set -o pipefail` reports it), which
// it does unless SIGPIPE was inherited ignored; then the run reports the failed write and ends
// with status 1, as `cat` does. EndByBrokenPipe restores SIGPIPE's default action and raises it;
// the caller cleans up first.
bool BrokenPipeEnds();
[[noreturn]] void EndByBrokenPipe();

#endif
