// progress: one line on a terminal that says how far a long run has got, as `dd status=progress`
// does: the share of the run's transfers made, their speed and the time left, from about a
// second into the run, rewritten in place as bytes move and erased before the run ends or says
// anything. No timer, thread or signal: the clock is read every few MiB of transfers. Knows
// nothing of images: its owners say how many bytes the run moves and as they move them.
#ifndef PPMTOOL_PROGRESS_H
#define PPMTOOL_PROGRESS_H

#include <cstdint>
#include <ctime>

struct Progress {
    bool shown = false;          // the run may draw it
    std::uint64_t total = 0;     // the bytes the run's transfers move in all, as far as known
    std::uint64_t done = 0;      // moved so far
    std::uint64_t nextLook = 0;  // done at which the clock is read next
    struct timespec start {};
    std::int64_t drawnAt = -1;  // nanoseconds into the run of the last drawing, -1 for none
};

// Starts the progress of a run, shown where shown is true (standard error is a terminal and
// the run's input and output are both named files: in a pipeline two runs would share one
// line, and a pipe's progress is for a tool such as pv).
void StartProgress(Progress *p, bool shown);

// The run's transfers move n more bytes in all than said so far.
void ExpectProgress(Progress *p, std::uint64_t n);

// Looks at the clock and draws the line where it is time to.
void LookAtProgress(Progress *p);

// n bytes moved. Inline: transfers call it once each; null p counts nothing.
inline void AdvanceProgress(Progress *p, std::uint64_t n) {
    if (!p) return;
    p->done += n;
    if (p->done >= p->nextLook) LookAtProgress(p);
}

// Erases the line, where one is drawn, and draws no more: before the run ends or prints a
// message.
void EndProgress(Progress *p);

// Erases the line, where one is drawn. Async-signal-safe: for signal handlers.
void EraseProgressLine();

#endif
