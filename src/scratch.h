// scratch: a file of the run's own that stands in for memory, for an input too large to hold or a
// result that must wait for the input. It never has a name (O_TMPFILE, or made and unlinked at
// once with signals held), so that nothing is left however the run ends, SIGKILL included. It
// goes beside the output where the output is a file made new or replaced (that file system must
// hold the result anyway), else in TMPDIR, else /tmp, as sort and every Unix tool put theirs; a
// directory on a memory file system (tmpfs, ramfs) would save no memory and is passed over.
// Prints nothing.
#ifndef PPMTOOL_SCRATCH_H
#define PPMTOOL_SCRATCH_H

#include <string>

#include "rows.h"

struct ScratchFile {
    int fd = -1;
    std::string dir;  // where it is, as messages name it
    Scratch space;    // its reads and writes
};

// The directory for a run's scratch file: nearby (the output's directory, or empty where the
// output is no file made new or replaced) where it is not on a memory file system, else the
// first of TMPDIR (where set and not empty) and /tmp that is not. Empty where none is.
std::string ScratchDirectory(const std::string &nearby);

// Whether dir is on a file system held in memory (tmpfs, ramfs).
bool OnMemoryFileSystem(const std::string &dir);

// Makes the scratch file in dir. 0, or the errno of the failure.
int OpenScratch(const std::string &dir, ScratchFile *s);

void CloseScratch(ScratchFile *s);

// The words of a scratch file's failure, for the run's line: "cannot write scratch file in
// 'dir': <reason>" (or read).
std::string ScratchFailure(const Scratch &s);

#endif
