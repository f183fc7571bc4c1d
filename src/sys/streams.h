// streams: the process's standard streams as a run finds them, and its pipes.
//
// A standard stream that the process started without (closed by `<&-` or `>&-`) gets a stand-in
// open for reading only in its place, so that no file of the run takes its number and is then
// taken for it: /dev/null for standard input, the read end of a pipe of its own for standard
// output and error, so that a name of it (/dev/stdout) is told from /dev/null itself. A stand-in
// is remembered, so that it is never taken for the stream either. Knows nothing of images.
#ifndef PPMTOOL_STREAMS_H
#define PPMTOOL_STREAMS_H

#include <sys/stat.h>

// Whether path is "-", which names standard input as an input and standard output as an output.
bool IsStdio(const char *path);

struct StandardStreams {
    bool closed[3] = {false, false, false};  // standard input, output, error at the start
    struct stat standIn[3] = {};             // what stands in for each, where one does
};

// Fills the standard streams the process started without; returns which they were.
StandardStreams KeepStandardStreams();

// The standard output or error (1 or 2) that is the file st describes and is open for writing,
// not a stand-in; -1 when there is none. A name of such a file is that stream.
int StandardStreamOf(const struct stat &st, const StandardStreams &streams);

// The standard output or error (1 or 2) whose stand-in is the file st describes: the stream the
// process started without, reached by one of its names (/dev/stdout, /proc/self/fd/1); -1 when
// none is.
int StandInOf(const struct stat &st, const StandardStreams &streams);

// Whether fd (a standard stream) is open for writing.
bool OpenForWriting(int fd);

// Grows the pipe open as fd to hold up to 1 MiB (never past /proc/sys/fs/pipe-max-size, never
// smaller than it is): the program at its other end then blocks less often, and a pipe of
// images runs nearly as fast as a pipe of cat. Where the system refuses, the pipe stays as it is.
void GrowPipe(int fd);

// Whether the descriptors a and b, of one regular file, share one open file and so one offset
// (as `0<>f 1>&0` makes them): asked of the kernel (kcmp), or, where it will not say, by moving
// a's offset and seeing b's move with it, then moving it back.
bool SharesOffset(int a, int b);

#endif
