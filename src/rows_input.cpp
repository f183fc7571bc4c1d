// rows: the input of a run as a source, a regular file read with pread or anything else read
// forward (see rows.h).
//
// The header is read through the standard library's stream. A regular file's raster then starts
// at the stream's position; a pipe's stream is unbuffered from the start, so that it holds at
// most the one byte the header's reader pushed back, and the raster is read with read() after
// that byte. A pipe ends where its raster does: the trailing newline is left unread.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>

#include "rows.h"
#include "streams.h"
#include "tempfile.h"

namespace {

Input *Of(RowSource *src) {
    return static_cast<Input *>(src->state);
}

std::uint64_t RasterBytes(const Input &in) {
    return static_cast<std::uint64_t>(in.source.rows) * static_cast<std::uint64_t>(in.source.cols) *
           sizeof(Pixel);
}

std::int32_t PixelCount(const Input &in) {
    return in.source.rows * in.source.cols;  // at most INT32_MAX: the header's reader checked
}

bool Fail(Input *in, Input::Fault fault, int error) {
    in->fault = fault;
    in->error = error;
    in->source.failed = true;
    in->source.noMemory = fault == Input::Fault::NoMemory;
    return false;
}

// n pixels of a regular file from raster position at on; returns the whole pixels read.
std::size_t ReadAt(RowSource *src, std::uint64_t at, std::size_t n, Pixel *dst) {
    Input *in = Of(src);
    auto *to = reinterpret_cast<char *>(dst);
    const std::size_t bytes = n * sizeof(Pixel);
    const auto from = static_cast<off_t>(in->offset + at * sizeof(Pixel));
    std::size_t done = 0;
    while (done < bytes) {
        const ssize_t got = pread(in->fd, to + done, std::min<std::size_t>(bytes - done, SSIZE_MAX),
                                  from + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // At the end: the file was found to hold the raster, so it has shrunk since.
            if (got < 0) in->failedReadAt = static_cast<std::int64_t>(at * sizeof(Pixel) + done);
            Fail(in, got < 0 ? Input::Fault::ReadError : Input::Fault::Changed,
                 got < 0 ? errno : 0);
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return done / sizeof(Pixel);
}

// The next bytes of a forward input; returns how many came: all, or fewer at its end or after an
// error. Short reads and EINTR are normal on a pipe.
std::size_t Take(Input *in, char *to, std::size_t bytes) {
    std::size_t done = 0;
    if (bytes > 0 && in->position == 0) {
        // The first raster byte may be the one the header's reader pushed back.
        const int c = std::getc(in->fp);
        if (c == EOF) {
            if (std::ferror(in->fp)) {
                in->failedReadAt = 0;
                Fail(in, Input::Fault::ReadError, errno);
            } else {
                Fail(in, Input::Fault::Short, 0);
            }
            return 0;
        }
        to[done++] = static_cast<char>(c);
        in->position = 1;
    }
    while (done < bytes) {
        const ssize_t got = read(in->fd, to + done, std::min<std::size_t>(bytes - done, SSIZE_MAX));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got < 0) in->failedReadAt = static_cast<std::int64_t>(in->position);
            Fail(in, got < 0 ? Input::Fault::ReadError : Input::Fault::Short, got < 0 ? errno : 0);
            break;
        }
        done += static_cast<std::size_t>(got);
        in->position += static_cast<std::uint64_t>(got);
    }
    return done;
}

// Reads and drops a forward input's bytes up to raster byte to; false at its end or after an
// error.
bool SkipTo(Input *in, std::uint64_t to) {
    if (in->position >= to) return true;
    if (!in->skip) {
        in->skip.reset(new (std::nothrow) char[kChunkBytes]);
        if (!in->skip) return Fail(in, Input::Fault::NoMemory, 0);
    }
    while (in->position < to) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, to - in->position));
        if (Take(in, in->skip.get(), n) != n) return false;
    }
    return true;
}

std::size_t ReadForward(RowSource *src, std::uint64_t at, std::size_t n, Pixel *dst) {
    Input *in = Of(src);
    if (!SkipTo(in, at * sizeof(Pixel))) return 0;
    // A pixel cut by the end counts as not read; its bytes are still taken.
    return Take(in, reinterpret_cast<char *>(dst), n * sizeof(Pixel)) / sizeof(Pixel);
}

// The time the file's data last changed, to the nanosecond where the system keeps it.
struct timespec ModifiedAt(const struct stat &st) {
#if defined(__APPLE__)
    return st.st_mtimespec;
#else
    return st.st_mtim;
#endif
}

// Whether the file's data is as it was when the run opened it, judged as rsync judges it: by its
// size and the time its data last changed. A change of its status alone (its mode, its links,
// its access time, its name) is no change of what is read.
bool Unchanged(const Input &in) {
    struct stat now;
    if (fstat(in.fd, &now) != 0 || now.st_size != in.st.st_size) return false;
    const struct timespec then = ModifiedAt(in.st);
    const struct timespec since = ModifiedAt(now);
    return since.tv_sec == then.tv_sec && since.tv_nsec == then.tv_nsec;
}

// The line a mapped file that shrinks prints, made before anything is mapped: the handler can
// only write what is ready.
char changedLine[PATH_MAX + 64];
std::size_t changedLength = 0;
struct sigaction previousBus;

extern "C" void EndOnShrunkInput(int) {
    if (write(STDERR_FILENO, changedLine, changedLength) < 0) {
        // Nothing more can be said: the exit status tells.
    }
    RemoveTemporaryName();
    _exit(1);
}

// Maps the file read-only. While it is mapped, a file that shrinks under it ends the process at
// the first pixel read beyond its end, with the changed line and status 1, a named temporary
// output removed.
bool Map(Input *in) {
    const int n = std::snprintf(changedLine, sizeof changedLine,
                                "Error: %s changed while it was read\n", in->name.c_str());
    changedLength = std::min(static_cast<std::size_t>(std::max(n, 0)), sizeof changedLine - 1);
    struct sigaction action {};
    action.sa_handler = EndOnShrunkInput;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previousBus);
    in->mapLength = static_cast<std::size_t>(in->offset + RasterBytes(*in));
    int flags = MAP_PRIVATE;
#ifdef MAP_POPULATE
    flags |= MAP_POPULATE;  // the pages of the file mapped in one go, not one fault each
#endif
    void *base = mmap(nullptr, in->mapLength, PROT_READ, flags, in->fd, 0);
    if (base == MAP_FAILED) {
        sigaction(SIGBUS, &previousBus, nullptr);
        return Fail(in, errno == ENOMEM ? Input::Fault::NoMemory : Input::Fault::ReadError, errno);
    }
    in->map = base;
    in->source.pixels =
        reinterpret_cast<const Pixel *>(static_cast<const char *>(base) + in->offset);
    return true;
}

void Unmap(Input *in) {
    if (!in->map) return;
    munmap(in->map, in->mapLength);
    sigaction(SIGBUS, &previousBus, nullptr);
    in->map = nullptr;
    in->source.pixels = nullptr;
}

// The whole raster in memory: a regular file mapped, or, where it must not be (its output is
// written over it), read and checked unchanged; a forward input read.
bool Hold(RowSource *src) {
    Input *in = Of(src);
    if (in->regular && in->mapAllowed) return Map(in);
    const auto count = static_cast<std::size_t>(PixelCount(*in));
    // Filled once and passed over once: ordinary pages (see AdviseBuffer).
    in->copy = NewPixels(count, true, false);
    if (!in->copy) return Fail(in, Input::Fault::NoMemory, 0);
    if (src->read(src, 0, count, in->copy.get()) != count) return false;
    if (in->regular && !Unchanged(*in)) return Fail(in, Input::Fault::Changed, 0);
    in->held = true;
    src->pixels = in->copy.get();
    return true;
}

// The run's one line after the reader's own for a header that failed: what is wrong with the
// input, in plain words, by the first thing that failed, or the system's reason where the
// stream failed.
void ReportHeader(const Input &in, HeaderFault fault, int maxval, int error) {
    const char *name = in.name.c_str();
    if (error != 0) {
        std::fprintf(stderr, "Error: cannot read %s: %s\n", name, std::strerror(error));
        return;
    }
    switch (fault) {
        case HeaderFault::BadTag:
        case HeaderFault::MissingNumber:
            std::fprintf(stderr,
                         "Error: %s is not a binary PPM (P6) image; netpbm's ppmtoppm converts "
                         "PBM and PGM, image converters PNG and JPEG\n",
                         name);
            return;
        case HeaderFault::CutShort:
            std::fprintf(stderr, "Error: %s ends within its header\n", name);
            return;
        case HeaderFault::MaxValue:
            std::fprintf(stderr,
                         "Error: %s has the maximum value %d, not 255: only 8-bit binary PPM is "
                         "read (netpbm's pamdepth 255 converts)\n",
                         name, maxval);
            return;
        case HeaderFault::Dimensions:
            std::fprintf(stderr, "Error: %s has no pixels: its width or height is below 1\n", name);
            return;
        case HeaderFault::TooLarge:
            std::fprintf(stderr, "Error: %s has more than 2147483647 pixels\n", name);
            return;
        case HeaderFault::None:
            return;
    }
}

// The reader's line for a raster that ended after got pixels, and the run's.
void ReportShort(const Input &in, std::int32_t got) {
    ReportShortRaster(PixelCount(in), got);
    std::fprintf(stderr, "Error: %s ends after %d of its %d pixels\n", in.name.c_str(), got,
                 PixelCount(in));
}

}  // namespace

bool OpenInput(const char *path, const StandardStreams &streams, Input *in) {
    in->path = path;
    in->name = IsStdio(path) ? "standard input" : "input file '" + std::string(path) + "'";
    if (IsStdio(path) && streams.closed[STDIN_FILENO]) {
        std::fputs("Error: cannot read standard input: it is closed\n", stderr);
        return false;
    }
    in->fp = IsStdio(path) ? stdin : std::fopen(path, "rb");
    if (!in->fp) {
        std::fprintf(stderr, "Error: cannot open %s: %s\n", in->name.c_str(), std::strerror(errno));
        return false;
    }
    in->fd = fileno(in->fp);
    if (fstat(in->fd, &in->st) != 0) in->st = {};
    in->regular = S_ISREG(in->st.st_mode);
    // Unbuffered before the first read, so that the stream holds no raster bytes beyond the one
    // the header's reader may push back.
    if (!in->regular) std::setvbuf(in->fp, nullptr, _IONBF, 0);
    if (S_ISFIFO(in->st.st_mode)) GrowPipe(in->fd);
    errno = 0;
    std::int32_t rows = 0;
    std::int32_t cols = 0;
    HeaderFault fault = HeaderFault::None;
    int maxval = -1;
    if (ReadPPMHeader(in->fp, &rows, &cols, &fault, &maxval) != 0) {
        ReportHeader(*in, fault, maxval, std::ferror(in->fp) ? errno : 0);
        return false;
    }
    RowSource &src = in->source;
    src.rows = rows;
    src.cols = cols;
    src.state = in;
    src.hold = Hold;
    src.chunk = kChunkPixels;
    if (in->regular) {
        const long offset = std::ftell(in->fp);
        in->offset = offset > 0 ? static_cast<std::uint64_t>(offset) : 0;
        src.read = ReadAt;
    } else {
        src.read = ReadForward;
        src.forwardOnly = true;
    }
    return true;
}

bool InputShort(Input *in) {
    if (!in->regular) return false;
    const auto size = static_cast<std::uint64_t>(in->st.st_size);
    if (size >= in->offset + RasterBytes(*in)) return false;
    const std::uint64_t there = size > in->offset ? (size - in->offset) / sizeof(Pixel) : 0;
    ReportShort(*in, static_cast<std::int32_t>(there));
    if (IsStdio(in->path)) fseeko(in->fp, 0, SEEK_END);
    return true;
}

bool FinishInput(Input *in, bool checked) {
    if (!in->regular && in->fault == Input::Fault::None) SkipTo(in, RasterBytes(*in));
    // Standard input is left where reading the raster with the stream would leave it: the
    // stream's own position is moved, which the stream gives its descriptor.
    if (in->regular && IsStdio(in->path)) {
        fseeko(in->fp, static_cast<off_t>(in->offset + RasterBytes(*in)), SEEK_SET);
    }
    Unmap(in);
    if (checked && in->regular && !in->held && in->fault == Input::Fault::None && !Unchanged(*in)) {
        Fail(in, Input::Fault::Changed, 0);
    }
    return in->fault == Input::Fault::None;
}

void ReportInput(const Input &in) {
    switch (in.fault) {
        case Input::Fault::None:
        case Input::Fault::NoMemory:
            return;
        case Input::Fault::Short:
            ReportShort(in, static_cast<std::int32_t>(in.position / sizeof(Pixel)));
            return;
        case Input::Fault::ReadError:
            // A failed read: the raster fell short where it failed, as the reader would say;
            // then the reason. (A mapping that could not be made read nothing.)
            if (in.failedReadAt >= 0) {
                ReportShortRaster(PixelCount(in),
                                  static_cast<std::int32_t>(
                                      static_cast<std::uint64_t>(in.failedReadAt) / sizeof(Pixel)));
            }
            std::fprintf(stderr, "Error: cannot read %s: %s\n", in.name.c_str(),
                         std::strerror(in.error));
            return;
        case Input::Fault::Changed:
            std::fprintf(stderr, "Error: %s changed while it was read\n", in.name.c_str());
            return;
    }
}

const char *InputName(const Input &in) {
    return in.name.c_str();
}
