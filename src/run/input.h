// input: the input of a run. Opens it ("-": standard input), reads its header, and makes it a
// source of its raster: a regular file read at random with pread (mapped, or read into memory,
// where an operation holds it), anything else read forward (rows.h). Says whether a file changed
// while it was read, and leaves standard input just past the raster. Prints nothing: a failure
// is the input's Fault, said of the input.
#ifndef PPMTOOL_INPUT_H
#define PPMTOOL_INPUT_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "image/rows.h"
#include "run/header.h"
#include "sys/streams.h"

struct ColumnStrips;

struct Input {
    const char *path = nullptr;  // as the command line named it ("-": standard input)
    int fd = -1;
    bool opened = false;  // fd was opened by the run, not standard input
    struct stat st {};
    bool regular = false;         // read with pread from offset; else read forward
    std::uint64_t offset = 0;     // of the first raster byte, in a regular file
    bool mapAllowed = true;       // a hold may map the file; else it reads it into memory
    bool readAndChecked = false;  // held by reading it, and found unchanged then
    bool noImage = false;         // standard input held nothing but white space: a stream's end
    void *map = nullptr;
    std::size_t mapLength = 0;
    DescriptorBytes bytes;
    RowSource source;
    // Counts how far the raster has been read, where the run shows its progress; reached: the
    // raster bytes up to the furthest read of a regular file.
    Progress *progress = nullptr;
    std::uint64_t reached = 0;
    ColumnStrips *strips = nullptr;  // where the run reads it in column strips (strips.h)
    Fault fault;                     // why it could not be opened, read or finished
};

// Opens path and reads its header, as described above. False with in->fault: an Open fault;
// Closed (the process started without standard input); the header's fault (the reader's lines,
// then what is wrong with the input); or, where a read failed, a Read fault after the reader's
// lines for a stream that ended there. Standard input that holds nothing but white space to its
// end (a stream of images that has ended) is NoImage. streams says which standard streams are
// stand-ins. The input must not move once opened: its source points into it.
bool OpenInput(const char *path, const StandardStreams &streams, Input *in);

// Whether a regular input's data is as it was when the run opened it (its size and the time its
// data last changed); true for any other input.
bool InputUnchanged(const Input &in);

// The Changed fault of the input.
Fault InputChanged(const Input &in);

// Whether a regular file holds all of its raster, as far as its size tells before a byte of it
// is read; where it does not, in->fault says so (Short). True for anything read forward.
bool InputHoldsRaster(Input *in);

// Ends the reading: a forward input is read to the end of its raster (unless a read of it failed
// or it ended first; after a want of memory too), a regular standard input is left just past
// its raster (at its end, where it is shorter), and the mapping goes. When checked, a regular
// file must be as it was when it was opened (its size and the time its data last changed),
// unless it was held by reading it and checked then. A writer that sets the time back, or that
// writes through a shared mapping of the file, goes unseen.
// Returns whether the input was whole and unchanged; in->fault says why not (NoMemory, or the
// fault of the scratch file, where the input itself did not fail).
bool FinishInput(Input *in, bool checked);

#endif
