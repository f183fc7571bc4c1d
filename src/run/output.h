// output: where the result of a run goes, and how it gets there without losing what was there.
//
// The output is opened as the shell's ">" would open it, but without truncating: the kernel
// alone decides permissions, sticky directories and symbolic links, and a run is refused exactly
// where ">" would be refused. What the open reached decides the kind of output (DecideKind), and
// each kind has its own start and finish. No output file is created, truncated or written until
// the caller has the whole result or, streaming, knows it can produce it; standard output and
// devices are written as the result comes. The kinds and what each guarantees:
//
// clang-format off
// | output                 | written                | on success      | after a failure  |
// |------------------------|------------------------|-----------------|------------------|
// | "-", or any name of    | through its descriptor | the result      | what was written |
// | the file open for      | like "-" (appended     | there           | before it stays  |
// | writing as standard    | where it was opened    |                 |                  |
// | output or error        | for appending)         |                 |                  |
// | a name that names      | a temporary file in    | a new file,     | nothing created  |
// | nothing yet (or a      | its directory, linked  | 0666 minus the  |                  |
// | dangling link's target)| to the name at the end | umask           |                  |
// | a regular file with    | a temporary file in    | the same name,  | unchanged        |
// | one link whose owner   | its directory, given   | bits, owner and |                  |
// | and group the run can  | its bits, owner and    | group; a new    |                  |
// | give a new file, in a  | group, renamed over it | inode           |                  |
// | directory that takes   |                        |                 |                  |
// | one and lets files go  |                        |                 |                  |
// | any other regular file | in place, once the     | the same inode, | unchanged, unless|
// | (several links, another| result exists and its  | links, owner,   | an I/O error, a  |
// | owner or group, a      | space is reserved;     | group, bits and | SIGKILL, crash or|
// | directory refusing a   | catchable signals held | flags           | power cut hits   |
// | new file or a removal, | during the overwrite   |                 | the overwrite    |
// | a file mounted or bound|                        |                 |                  |
// | elsewhere, file flags) |                        |                 |                  |
// | a device or a FIFO     | directly               | the result      | what was written |
// |                        |                        | there           | stays            |
// clang-format on
//
// A symbolic link is followed only where the kernel's own open follows it, and the file that
// open reached is the one replaced or updated. Nothing here prints: a function that fails
// records its Fault in the Output (said of the output, or of a temporary file that could not be
// removed) and returns false, for the run to print.
#ifndef PPMTOOL_OUTPUT_H
#define PPMTOOL_OUTPUT_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/fault.h"
#include "sys/progress.h"
#include "sys/signals.h"
#include "sys/streams.h"
#include "sys/tempfile.h"

enum class OutputKind {
    Stdio,    // standard output or error ("-" or another name of it)
    Direct,   // a device or a FIFO
    New,      // a temporary file linked to a name that names nothing yet
    Replace,  // a temporary file renamed over an existing one
    InPlace,  // the existing file, overwritten once the result is complete
};

// What the run found at an output's name, before anything is written.
struct OutputFacts {
    bool standard = false;  // a standard output or error open for writing (not a stand-in)
    bool exists = false;    // the name reaches a file
    bool regular = false;
    bool nameKnown = false;      // that file's own name (a link's target) is known
    nlink_t links = 0;           // its hard links
    bool ownerGivable = false;   // a new file can have its owner and group
    bool dirTakesFiles = false;  // its directory lets the run add a file there
    bool dirKeepsFiles = false;  // its directory lets no file be removed or renamed over
    bool mounted = false;        // it is mounted on its own, or bound to another place
    bool flagged = false;        // it has file flags a new file would lack (nodump, noatime...)
};

// The kind of an output with those facts; no side effects.
OutputKind DecideKind(const OutputFacts &f);

// An opened output. Plain state; the functions below keep it.
struct Output {
    const char *path = nullptr;
    std::string named;  // how its faults name it: path, or "-" for standard output
    OutputKind kind = OutputKind::Direct;
    OutputFacts facts;
    int fd = -1;                   // the file the open reached, or the standard stream (Stdio)
    int standard = -1;             // Stdio: which standard stream it is
    bool fifoPending = false;      // Direct: a FIFO without a reader yet, opened when started
    std::string name;              // New, Replace: the output's name in the temporary's directory
    std::string folder;            // that directory, as messages name it
    TempFile temp;                 // New, Replace
    struct stat reached {};        // the file reached (its device and inode tell it), where known
    off_t oldSize = 0;             // InPlace: its size before the run
    std::uint64_t size = 0;        // of the result, once started
    int written = -1;              // the descriptor the result is written to, once started
    std::uint64_t bytes = 0;       // written to it so far
    Progress *progress = nullptr;  // counts the writes, where the run shows its progress
    HeldSignals blocked;  // InPlace during the overwrite; every kind while it goes in place
    Fault fault;          // the first failure, said of the output
    // A temporary file's name that could not be removed, said of that file; with
    // resultInPlace where the result is in place all the same.
    Fault leftover;
    // InPlace: the file was overwritten in part when the run failed.
    bool partly = false;
    // InPlace: whether what the run read from this file is still there, asked with signals held
    // just before the result's room is reserved and the file overwritten: the input's fault
    // where it is not (the file is then left as it was). Unset: nothing to ask.
    Fault (*stillRead)(const void *) = nullptr;
    const void *stillReadOf = nullptr;
};

// Opens path as the output of a run, decides its kind and makes its temporary file, so that
// what can fail about names fails before the work. Creates no file under a name and changes
// none. False (an Open fault) when ">" would be refused too, or when the directory of a new
// file refuses it. streams says which standard streams are stand-ins.
bool OpenOutput(const char *path, const StandardStreams &streams, Output *out);

// Starts the write of a result of size bytes: sets out->written. A FIFO without a reader is
// waited for; a file updated in place first gets the result's space (the file as it was where
// that fails) and holds catchable signals until the end. False (the output given up) when it
// fails.
bool StartOutput(Output *out, std::uint64_t size);

// Writes n bytes of the result: every byte, or false with the fault recorded (an output
// updated in place is then partly overwritten, where bytes went out before).
bool WriteOutput(Output *out, const void *from, std::size_t n);

// Writes n bytes of the result at offset at of a file made new or replaced (its temporary file),
// for a result made out of order: every byte, or false with the fault recorded.
bool WriteOutputAt(Output *out, std::uint64_t at, const void *from, std::size_t n);

// Allocates the blocks of the whole result in a file made new or replaced, ahead of writes out
// of order. False, with the fault recorded, where the space is not there; a file system that
// cannot allocate ahead is no failure.
bool AllocateOutput(Output *out);

// Ends the write: closes the descriptor (standard output too, so that an error its close
// reports is the run's) and puts a temporary file in place, with catchable signals held; once
// the result is in place the run is over (EndRun). A file that is replaced must still be the
// one the open reached (else a Replaced or Removed fault), and the result takes its owner, group
// and permission bits as they are then. After any failure the temporary file goes and the
// fault is recorded. Returns whether the result is in place (a leftover may still be recorded).
bool FinishOutput(Output *out);

// Records the temporary file's name that could not be removed (the Remove fault of tempfile)
// as the leftover, said of that file with its folder, where none is recorded yet.
void RecordLeftover(Output *out, const Fault &removed);

// Gives up an output that is not finished: closes what was opened, removes the temporary file,
// lets signals through, and leaves every file as it was. A temporary name that cannot be removed
// is recorded (leftover).
void AbandonOutput(Output *out);

#endif
