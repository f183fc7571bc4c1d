// progress: the line of a long run on a terminal (see progress.h).
#include "sys/progress.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "sys/sysio.h"

namespace {

// The clock is read every kLookBytes of transfers; the line is drawn from kFirstNs into the run
// on, at most every kRedrawNs.
constexpr std::uint64_t kLookBytes = std::uint64_t{4} << 20;
constexpr std::int64_t kFirstNs = 1000000000;
constexpr std::int64_t kRedrawNs = 250000000;

// The characters of the line on the terminal now, for the signal handlers too.
volatile std::sig_atomic_t drawnWidth = 0;

std::int64_t Since(const struct timespec &start) {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000000000 + (now.tv_nsec - start.tv_nsec);
}

// A count of bytes as the line says it: "812 MB", "12.9 GB" (powers of ten).
std::string Bytes(double b) {
    char text[32];
    if (b >= 1e9) {
        std::snprintf(text, sizeof text, "%.1f GB", b / 1e9);
    } else {
        std::snprintf(text, sizeof text, "%.0f MB", b / 1e6);
    }
    return text;
}

// A time as the line says it: "4 s", "3 min 05 s", "1 h 02 min".
std::string Duration(double seconds) {
    const auto s = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (s < 60) {
        std::snprintf(text, sizeof text, "%lld s", s);
    } else if (s < 3600) {
        std::snprintf(text, sizeof text, "%lld min %02lld s", s / 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld h %02lld min", s / 3600, s / 60 % 60);
    }
    return text;
}

// Writes text at the start of the line, over what was drawn before.
void Draw(const std::string &text) {
    std::string line = "\r" + text;
    const auto width = static_cast<std::size_t>(drawnWidth);
    if (text.size() < width) line += std::string(width - text.size(), ' ');
    WriteFull(STDERR_FILENO, line.data(), line.size());
    drawnWidth = static_cast<std::sig_atomic_t>(text.size());
}

// The bytes that blank the line drawn now at buf: "\r", as many spaces as it is wide, "\r";
// their count, 0 where nothing is drawn. Safe in a signal handler.
constexpr std::size_t kBlankBytes = 256;
std::size_t BlankLine(char (&buf)[kBlankBytes]) {
    const int width = drawnWidth;
    if (width <= 0) return 0;
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(width), kBlankBytes - 2);
    buf[0] = '\r';
    std::memset(buf + 1, ' ', n);
    buf[n + 1] = '\r';
    return n + 2;
}

}  // namespace

void StartProgress(Progress *p, bool shown) {
    *p = Progress{};
    p->shown = shown;
    p->nextLook = shown ? kLookBytes : UINT64_MAX;
    clock_gettime(CLOCK_MONOTONIC, &p->start);
}

void ExpectProgress(Progress *p, std::uint64_t n) {
    if (p) p->total += n;
}

void LookAtProgress(Progress *p) {
    p->nextLook = p->done + kLookBytes;
    const std::int64_t now = Since(p->start);
    if (now < kFirstNs || (p->drawnAt >= 0 && now - p->drawnAt < kRedrawNs)) return;
    if (p->total == 0 || p->done >= p->total) return;
    p->drawnAt = now;
    const double seconds = static_cast<double>(now) / 1e9;
    const double rate = static_cast<double>(p->done) / seconds;
    const auto percent =
        static_cast<int>(static_cast<double>(p->done) * 100.0 / static_cast<double>(p->total));
    const double left = static_cast<double>(p->total - p->done) / rate;
    char text[160];
    std::snprintf(text, sizeof text, "ppmtool: %d%% of the run's %s moved, %s/s, %s left", percent,
                  Bytes(static_cast<double>(p->total)).c_str(), Bytes(rate).c_str(),
                  Duration(left).c_str());
    Draw(text);
}

void EndProgress(Progress *p) {
    if (!p->shown) return;
    p->shown = false;
    p->nextLook = UINT64_MAX;
    char blank[kBlankBytes];
    const std::size_t n = BlankLine(blank);
    if (n > 0) WriteFull(STDERR_FILENO, blank, n);
    drawnWidth = 0;
}

void EraseProgressLine() {
    char blank[kBlankBytes];
    const std::size_t n = BlankLine(blank);
    if (n > 0 && write(STDERR_FILENO, blank, n) < 0) {
        // Nothing more can be done in a handler.
    }
    drawnWidth = 0;
}
