// scratch: a file of the run's own that stands in for memory, for an input too large to hold or a
// result that must wait for the input. It never has a name (O_TMPFILE, or made and unlinked at
// once with signals held), so that nothing is left however the run ends, SIGKILL included. It
// goes beside the output where the output is a file made new or replaced (that file system must
// hold the result anyway), else in TMPDIR, else /tmp, as sort and every Unix tool put theirs; a
// directory on a memory file system (tmpfs, ramfs) would save no memory and is passed over.
// Where the file system allows it the file bypasses the page cache (O_DIRECT), which would
// otherwise fill with it and cost as much memory as it saves: written in order through an
// aligned buffer, read in aligned pieces; the ranges of a gather are submitted at once and read
// several in flight (sysio.h), with the kernel's asynchronous I/O where the file is large.
// Prints nothing: a failure is the Fault of its Scratch, said of the scratch file.
#ifndef PPMTOOL_SCRATCH_H
#define PPMTOOL_SCRATCH_H

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/fault.h"
#include "image/rows.h"
#include "sys/progress.h"
#include "sys/sysio.h"

struct ScratchFile {
    int fd = -1;
    std::string dir;  // where it is, as messages name it
    Scratch space;    // its reads and writes
    // Bypassing the page cache: bytes written in order gather in staged (at offset stagedAt, a
    // multiple of the alignment) until an aligned run of them can go out, and whole blocks from
    // an aligned buffer go out as they are; a read goes through bounce. Once read, or written out
    // of order, the file is written through the page cache.
    bool direct = false;
    std::size_t directBytes = 0;  // of each of the two buffers
    std::unique_ptr<unsigned char, void (*)(void *)> staged{nullptr, nullptr};
    std::unique_ptr<unsigned char, void (*)(void *)> bounce{nullptr, nullptr};
    std::uint64_t stagedAt = 0;
    std::size_t stagedBytes = 0;
    std::uint64_t end = 0;  // the bytes written
    // A gather's runs: the bytes asked for (at, n), the run read (first, length, aligned where
    // the file is read directly) and its place in the buffer.
    struct Run {
        std::uint64_t at;
        std::size_t n;
        std::uint64_t first;
        std::size_t length;
        std::size_t place;
    };
    // The last gather's runs, their reads and buffer.
    std::vector<Run> runs;
    std::vector<Transfer> reads;
    std::unique_ptr<unsigned char, void (*)(void *)> gathered{nullptr, std::free};
    std::size_t gatheredBytes = 0;
    // The reads in flight. Nothing is in flight outside a gather; the end of the process gives
    // the system's context back, and closes the file.
    Transfers transfers;
    Progress *progress = nullptr;  // counts the bytes written and read, where the run shows it
};

// The directory for a run's scratch file: nearby (the output's directory, or empty where the
// output is no file made new or replaced) where it is not on a memory file system, else the
// first of TMPDIR (where set and not empty) and /tmp that is not. Empty where none is.
std::string ScratchDirectory(const std::string &nearby);

// Makes the scratch file in dir: no fault, or a Make fault (or a Remove fault, where the name it
// had to take for an instant could not be removed), said of the scratch file.
// Its bands take bandBytes (Scratch::bandBytes), and its buffers for direct I/O follow them.
Fault OpenScratch(const std::string &dir, std::uint64_t bandBytes, ScratchFile *s);

#endif
