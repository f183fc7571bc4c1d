// rows: the input of a run as a source, a regular file read with pread or anything else read
// forward (see rows.h).
//
// The header is read from the descriptor in blocks. A regular file's raster then starts where
// the header ended; a pipe or a socket is only peeked at while its header is read, and only the
// header's bytes are taken from it, so that the raster is read with read() from there on. Any
// other forward input is read a byte at a time for its header. A forward input ends where its
// raster does: the trailing newline, and the next image, are left unread.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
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
    // First the raster bytes the header's reader took.
    std::size_t done = std::min(bytes, in->pendingCount);
    if (done > 0) {
        std::memcpy(to, in->pending, done);
        in->pendingCount -= done;
        std::memmove(in->pending, in->pending + done, in->pendingCount);
        in->position += done;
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
// error. Needs no memory of its own, so that a run that ran out of it still reads its input
// through.
bool SkipTo(Input *in, std::uint64_t to) {
    char skip[1 << 16];
    while (in->position < to) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof skip, to - in->position));
        if (Take(in, skip, n) != n) return false;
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

// The header's bytes from the input's descriptor, in blocks: the first of 4 KiB, which holds
// nearly every header, then each four times the one before, up to 1 MiB, for a long comment.
constexpr std::size_t kFirstBlock = std::size_t{1} << 12;
constexpr std::size_t kLargestBlock = std::size_t{1} << 20;

struct HeaderBytes {
    int fd = -1;
    // How the blocks come: read from a regular file (the bytes past the header are read again
    // with pread); peeked at in a pipe (tee into peekPipe) or a stream socket (recv with
    // MSG_PEEK), each block taken from the descriptor only once the reader has taken all of it;
    // or read a byte at a time where the input can be neither read again nor peeked at.
    enum class Way { Read, Tee, Recv, Byte } way = Way::Byte;
    int peekPipe[2] = {-1, -1};
    std::uint64_t before = 0;  // Read: the bytes of the header before the block
    unsigned char first[kFirstBlock];
    std::unique_ptr<unsigned char[]> grown;
    unsigned char *block = first;
    std::size_t size = kFirstBlock;  // of block
};

// A block four times as large, where memory allows, once the header runs past one: a pipe to
// peek through is grown with it (where it cannot be, a peek gives less).
void GrowBlock(HeaderBytes *b) {
    if (b->size >= kLargestBlock) return;
    const std::size_t size = std::min(4 * b->size, kLargestBlock);
    std::unique_ptr<unsigned char[]> grown(new (std::nothrow) unsigned char[size]);
    if (!grown) return;
    b->grown = std::move(grown);
    b->block = b->grown.get();
    b->size = size;
    if (b->way == HeaderBytes::Way::Tee)
        fcntl(b->peekPipe[1], F_SETPIPE_SZ, static_cast<int>(size));
}

HeaderBytes *Bytes(ByteStream *s) {
    return static_cast<HeaderBytes *>(s->state);
}

// A read of at most n bytes into to, again when interrupted; the count, or -1 with errno.
ssize_t ReadSome(int fd, void *to, std::size_t n) {
    ssize_t got;
    do {
        got = read(fd, to, n);
    } while (got < 0 && errno == EINTR);
    return got;
}

// Takes exactly n bytes from the descriptor into to; false (errno set, EIO where they are not
// there) when it cannot.
bool ReadExactly(int fd, unsigned char *to, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
        const ssize_t got = ReadSome(fd, to + done, n - done);
        if (got <= 0) {
            if (got == 0) errno = EIO;  // bytes that were peeked at and are gone
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool Filled(ByteStream *s, ssize_t got) {
    HeaderBytes *b = Bytes(s);
    if (got < 0) s->error = errno;
    if (got <= 0) return false;
    s->data = b->block;
    s->pos = 0;
    s->end = static_cast<std::size_t>(got);
    return true;
}

bool FillByte(ByteStream *s) {
    HeaderBytes *b = Bytes(s);
    b->way = HeaderBytes::Way::Byte;
    s->fill = FillByte;
    return Filled(s, ReadSome(b->fd, b->block, 1));
}

bool FillRead(ByteStream *s) {
    HeaderBytes *b = Bytes(s);
    b->before += s->end;
    if (s->end > 0) GrowBlock(b);
    return Filled(s, ReadSome(b->fd, b->block, b->size));
}

// The next block of a pipe or socket, peeked at: the block before, all taken by the reader, is
// taken from the descriptor first. Where the system cannot peek at this input, it is read a byte
// at a time from there on.
bool FillPeek(ByteStream *s) {
    HeaderBytes *b = Bytes(s);
    if (s->end > 0) {
        if (!ReadExactly(b->fd, b->block, s->end)) return Filled(s, -1);
        s->end = 0;
        GrowBlock(b);
    }
    ssize_t got;
    do {
        got = b->way == HeaderBytes::Way::Tee ? tee(b->fd, b->peekPipe[1], b->size, 0)
                                              : recv(b->fd, b->block, b->size, MSG_PEEK);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EINVAL || errno == ENOTSOCK || errno == EOPNOTSUPP)) {
        return FillByte(s);
    }
    if (got > 0 && b->way == HeaderBytes::Way::Tee &&
        !ReadExactly(b->peekPipe[0], b->block, static_cast<std::size_t>(got))) {
        got = -1;
    }
    return Filled(s, got);
}

bool IsStreamSocket(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

// A byte stream over the input's descriptor, by the way its kind allows.
ByteStream HeaderStream(const Input &in, HeaderBytes *b) {
    b->fd = in.fd;
    if (in.regular) {
        b->way = HeaderBytes::Way::Read;
    } else if (S_ISFIFO(in.st.st_mode) && pipe2(b->peekPipe, O_CLOEXEC) == 0) {
        b->way = HeaderBytes::Way::Tee;
    } else if (S_ISSOCK(in.st.st_mode) && IsStreamSocket(in.fd)) {
        b->way = HeaderBytes::Way::Recv;
    }
    ByteStream s;
    s.fill = b->way == HeaderBytes::Way::Read   ? FillRead
             : b->way == HeaderBytes::Way::Byte ? FillByte
                                                : FillPeek;
    s.state = b;
    return s;
}

// Once the header is read: where the raster starts. A regular file's raster starts after the
// header's bytes (from start, the descriptor's offset when the header's reading began); a peeked
// input gives up the header's bytes of its last block and nothing more; an input read a byte at
// a time leaves the byte the reader looked at last for the raster. False (s->error set) where the
// descriptor fails.
bool EndHeader(ByteStream *s, std::uint64_t start, Input *in) {
    HeaderBytes *b = Bytes(s);
    switch (b->way) {
        case HeaderBytes::Way::Read:
            in->offset = start + b->before + s->pos;
            return true;
        case HeaderBytes::Way::Tee:
        case HeaderBytes::Way::Recv:
            if (!ReadExactly(b->fd, b->block, s->pos)) {
                s->error = errno;
                return false;
            }
            return true;
        case HeaderBytes::Way::Byte:
            in->pendingCount = s->end - s->pos;
            std::memcpy(in->pending, s->data + s->pos, in->pendingCount);
            return true;
    }
    return true;
}

void CloseHeaderStream(HeaderBytes *b) {
    for (int &fd : b->peekPipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

// The run's one line after the reader's own for a header that failed: what is wrong with the
// input, in plain words, by the first thing that failed.
void ReportHeader(const Input &in, HeaderFault fault, int maxval) {
    const char *name = in.name.c_str();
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
    in->opened = !IsStdio(path);
    in->fd = in->opened ? open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC) : STDIN_FILENO;
    if (in->fd < 0) {
        std::fprintf(stderr, "Error: cannot open %s: %s\n", in->name.c_str(), std::strerror(errno));
        in->opened = false;
        return false;
    }
    if (fstat(in->fd, &in->st) != 0) in->st = {};
    in->regular = S_ISREG(in->st.st_mode);
    if (S_ISFIFO(in->st.st_mode)) GrowPipe(in->fd);
    // A regular file is read from where its descriptor stands: standard input may be positioned.
    const off_t start = in->regular ? lseek(in->fd, 0, SEEK_CUR) : 0;
    HeaderBytes bytes;
    ByteStream stream = HeaderStream(*in, &bytes);
    PPMHeader header;
    const int read = ReadPPMHeader(&stream, &header);
    if (read == 0 && stream.error == 0) {
        EndHeader(&stream, start > 0 ? static_cast<std::uint64_t>(start) : 0, in);
    }
    CloseHeaderStream(&bytes);
    if (stream.error != 0) {
        // The reader's lines are those of a stream that ended where the read failed.
        std::fprintf(stderr, "Error: cannot read %s: %s\n", in->name.c_str(),
                     std::strerror(stream.error));
        return false;
    }
    if (read != 0) {
        ReportHeader(*in, header.fault, header.maxval);
        return false;
    }
    RowSource &src = in->source;
    src.rows = header.rows;
    src.cols = header.cols;
    src.state = in;
    src.hold = Hold;
    src.chunk = kChunkPixels;
    if (in->regular) {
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
    if (IsStdio(in->path)) lseek(in->fd, 0, SEEK_END);
    return true;
}

bool FinishInput(Input *in, bool checked) {
    // A forward input is read through to the end of its raster, so that the next reader of it
    // starts at the next image, unless a read failed or it ended first.
    const bool readable = in->fault == Input::Fault::None || in->fault == Input::Fault::NoMemory;
    if (!in->regular && readable) SkipTo(in, RasterBytes(*in));
    // Standard input is left just past the raster, where reading it in order would leave it.
    if (in->regular && IsStdio(in->path)) {
        lseek(in->fd, static_cast<off_t>(in->offset + RasterBytes(*in)), SEEK_SET);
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

void CloseInput(Input *in) {
    if (in->opened) close(in->fd);
    in->opened = false;
    in->fd = -1;
}
