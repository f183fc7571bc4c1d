// output: where the result of a run goes, and how it gets there without losing what was there.
//
// The output is opened as the shell's ">" would open it, but without truncating: the kernel
// alone decides permissions, sticky directories and symbolic links, and a run is refused exactly
// where ">" would be refused. No output file is created, truncated or written until the caller
// has the whole result or, streaming, knows it can produce it; standard output and devices are
// written as the result comes. The kinds of output and what each guarantees:
//
// clang-format off
// | output                 | written                | on success      | after a failure  |
// |------------------------|------------------------|-----------------|------------------|
// | "-", or any name of    | through its descriptor | the result      | what was written |
// | the file open as       | like "-" (appended     | there           | before it stays  |
// | standard output or     | where it was opened    |                 |                  |
// | error                  | for appending)         |                 |                  |
// | a name that names      | a temporary file in    | a new file,     | nothing created  |
// | nothing yet (or a      | its directory, renamed | 0666 minus the  |                  |
// | dangling link's target)| into place             | umask           |                  |
// | a regular file with    | a temporary file in    | the same name,  | unchanged        |
// | one link whose owner   | its directory, given   | bits, owner and |                  |
// | and group the run can  | its bits, owner and    | group; a new    |                  |
// | give a new file, in a  | group, renamed over it | inode           |                  |
// | directory that takes   |                        |                 |                  |
// | one                    |                        |                 |                  |
// | any other regular file | in place, once the     | the same inode, | unchanged, unless|
// | (several links, another| result exists and its  | links, owner,   | an I/O error, a  |
// | owner or group, a      | space is reserved;     | group and bits  | SIGKILL, crash or|
// | directory refusing a   | catchable signals held |                 | power cut hits   |
// | new file, a file       | during the overwrite   |                 | the overwrite    |
// | mounted on its own)    |                        |                 |                  |
// | a device or a FIFO     | directly               | the result      | what was written |
// |                        |                        | there           | stays            |
// clang-format on
//
// A symbolic link is followed only where the kernel's own open follows it, and the file that
// open reached is the one replaced or updated. Where the system allows it (Linux O_TMPFILE) the
// temporary file has no name while it is written; it is linked in under a hidden name beside the
// output (".NAME.XXXXXX") only to be renamed over it. Elsewhere that name exists while the result
// is written, and is removed when the run fails or is ended by SIGINT, SIGTERM or SIGHUP.
// Replacing needs free space for a second copy of the result. Access control lists and
// extended attributes of a replaced file are not carried over. Nothing is synced to disk.
//
// Nothing here prints: a function that fails records why in the Output and returns false (or
// null), and ReportOutput prints the one line, "Error: cannot open output file 'x': <reason>" or
// "Error: cannot write output file 'x': <reason>" ("standard output" for "-"), when the caller
// decides it is the run's failure (a run from a pipe first reads its input to the end).
#ifndef PPMTOOL_OUTPUT_H
#define PPMTOOL_OUTPUT_H

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

// Whether path is "-", standard input or output.
bool IsStdio(const char *path);

// How messages name a file of the run: "input file 'x'", "output file 'x'", "standard input" or
// "standard output".
std::string Describe(const char *path, bool input);

// Gives standard input, output and error that the process started without a descriptor of
// their own (/dev/null, read-only), so that no file of the run takes their numbers and is then
// taken for a standard stream; writing to a stream that was closed still fails (EBADF).
void KeepStandardStreams();

// Sets the signal dispositions of a run: SIGPIPE and SIGXFSZ ignored, so that a closed pipe or
// an exceeded file-size limit is an ordinary write error; SIGINT, SIGTERM and SIGHUP remove a
// named temporary file before they end the process, unless the process inherited them ignored,
// in which case they stay ignored.
void PrepareSignals();

// Removes the named temporary file of the run, if there is one. Async-signal-safe: for handlers
// that end the process.
void RemoveTemporaryName();

enum class OutputKind {
    Stdio,    // standard output or error ("-" or another name of it)
    Direct,   // a device or a FIFO
    New,      // a temporary file that becomes a new file
    Replace,  // a temporary file renamed over an existing one
    InPlace,  // the existing file, overwritten once the result is complete
};

enum class OutputFailure {
    None,
    Open,      // "cannot open"
    Write,     // "cannot write"
    Replaced,  // "cannot write ...: it was replaced by another file during the run"
};

// An opened output. Plain state; the functions below keep it.
struct Output {
    const char *path = nullptr;
    OutputKind kind = OutputKind::Direct;
    int fd = -1;      // the existing file as the shell-like open reached it (or the stdio one)
    int tempFd = -1;  // the temporary file (New, Replace)
    bool tempNamed = false;    // whether the temporary file has a name (tempName) yet
    bool fifoPending = false;  // a FIFO without a reader yet: opened, blocking, when written
    bool created = false;  // the open created it through a dangling link, and its name is unknown
    dev_t dev = 0;         // the existing file's identity (Stdio, Direct, Replace, InPlace)
    ino_t ino = 0;
    off_t oldSize = 0;       // InPlace: the size before the run
    std::string target;      // New, Replace: the name the temporary file is renamed to
    std::string tempName;    // the temporary file's name, once it has one
    std::uint64_t size = 0;  // of the result, once StartOutput has it
    std::FILE *fp = nullptr;
    bool signalsBlocked = false;  // during an in-place overwrite, and while the result goes in
    bool runOver = false;         // the result is in place
    sigset_t savedMask{};         // the signal mask to restore afterwards
    OutputFailure failure = OutputFailure::None;  // why a function below failed
    int error = 0;                                // and the system's reason
};

// Opens path as the output of a run and decides its kind. Creates no file (the temporary file of
// New and Replace has no name where the system allows it) and changes none. False (an Open
// failure) when the shell's ">" would be refused too, or when the directory of a new file
// refuses it.
bool OpenOutput(const char *path, Output *out);

// The stream to write a result of size bytes to, unbuffered, so that every write reaches the
// file at once and fails where it happens. For InPlace, first reserves the space in the file
// (the file left as it was when that fails) and blocks catchable signals until FinishOutput.
// Null when it fails (an Open failure for a FIFO, else a Write failure), the output abandoned.
std::FILE *StartOutput(Output *out, std::uint64_t size);

// Ends the write: flushes and closes the stream and moves a temporary file into place; after a
// failed write (writeError, the errno of the failed write, not 0) or any failure here, removes
// the temporary file and records why. Returns whether the result is in place. Catchable signals are held from the moment the result
// starts going into place, and let through on failure; on success SIGINT, SIGTERM and SIGHUP are
// ignored from then on, those that came meanwhile included: the run is over, and no signal in
// its last moments may report a written result as a failure.
bool FinishOutput(Output *out, int writeError);

// Prints the one line of a failed output (see above).
void ReportOutput(const Output &out);

// Gives up an output that was opened but will not be written: closes what OpenOutput opened and
// leaves every file as it was.
void AbandonOutput(Output *out);

#endif
