// input: the input of a run (see input.h).
//
// The header is read from the descriptor in blocks (DescriptorBytes). A regular file's raster
// then starts where the header ended and is read with pread; a pipe or a socket was only peeked
// at while its header was read, and only the header's bytes were taken from it, so that the
// raster is read with read() from there on. A forward input ends where its raster does: the
// trailing newline, and the next image, are left unread.
#include "input.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "ppm_io.h"
#include "scratch.h"
#include "signals.h"

namespace {

Input *Of(RowSource *src) {
    return static_cast<Input *>(src->state);
}

std::uint64_t RasterBytes(const Input &in) {
    return PixelCount(in.source.rows, in.source.cols) * sizeof(Pixel);
}

std::int32_t Pixels(const Input &in) {
    return in.source.rows * in.source.cols;  // at most INT32_MAX: the header's reader checked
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
        if (got < 0) {
            src->failedReadAt = static_cast<std::int64_t>(at * sizeof(Pixel) + done);
            FailSource(src, SourceFault::ReadError, errno);
            break;
        }
        // At the end: the file was found to hold the raster, so it has shrunk since.
        if (got == 0) {
            FailSource(src, SourceFault::Changed);
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return done / sizeof(Pixel);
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

// Maps the file read-only. While it is mapped, a file that shrinks under it ends the process at
// the first pixel read beyond its end, with the changed line and status 1, after the run's
// cleanup (a named temporary output removed).
bool Map(Input *in) {
    const std::string line = "Error: " + in->name + " changed while it was read\n";
    CatchBusErrors(line.c_str());
    in->mapLength = static_cast<std::size_t>(in->offset + RasterBytes(*in));
    int flags = MAP_PRIVATE;
#ifdef MAP_POPULATE
    flags |= MAP_POPULATE;  // the pages of the file mapped in one go, not one fault each
#endif
    void *base = mmap(nullptr, in->mapLength, PROT_READ, flags, in->fd, 0);
    if (base == MAP_FAILED) {
        ReleaseBusErrors();
        return FailSource(&in->source,
                          errno == ENOMEM ? SourceFault::NoMemory : SourceFault::ReadError, errno);
    }
    in->map = base;
    in->source.pixels =
        reinterpret_cast<const Pixel *>(static_cast<const char *>(base) + in->offset);
    return true;
}

void Unmap(Input *in) {
    if (!in->map) return;
    munmap(in->map, in->mapLength);
    ReleaseBusErrors();
    in->map = nullptr;
    in->source.pixels = nullptr;
}

// Whether a regular file read whole is as it was when it was opened: from then on, the run may
// write over it (it is not checked again at the end).
bool CheckFile(RowSource *src) {
    Input *in = Of(src);
    if (!Unchanged(*in)) return FailSource(src, SourceFault::Changed);
    in->readAndChecked = true;
    return true;
}

// The whole raster of a regular file in memory: mapped, or, where it must not be (its output is
// written over it, or it is too large for the memory the run may use), read and checked
// unchanged.
bool HoldFile(RowSource *src) {
    Input *in = Of(src);
    if (in->mapAllowed) return Map(in);
    return HoldByReading(src) && CheckFile(src);
}

constexpr std::size_t kLargestBlock = std::size_t{1} << 20;

DescriptorBytes *Bytes(ByteStream *s) {
    return static_cast<DescriptorBytes *>(s->state);
}

// A block four times as large, where memory allows, once the header runs past one: a pipe to
// peek through is grown with it (where it cannot be, a peek gives less).
void GrowBlock(DescriptorBytes *b) {
    if (b->size >= kLargestBlock) return;
    const std::size_t size = std::min(4 * b->size, kLargestBlock);
    std::unique_ptr<unsigned char[]> grown(new (std::nothrow) unsigned char[size]);
    if (!grown) return;
    b->grown = std::move(grown);
    b->block = b->grown.get();
    b->size = size;
    if (b->way == DescriptorBytes::Way::Tee)
        fcntl(b->peekPipe[1], F_SETPIPE_SZ, static_cast<int>(size));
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

// Drops n bytes of a pipe or socket that were peeked at (their copy is read already): large ones
// of a pipe are spliced to /dev/null, which copies nothing, the rest read into the block.
bool DropPeeked(DescriptorBytes *b, std::size_t n) {
    constexpr std::size_t kSpliceLeast = std::size_t{64} << 10;
    if (b->way != DescriptorBytes::Way::Tee) return ReadExactly(b->fd, b->block, n);
    if (n >= kSpliceLeast && b->null < 0) b->null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::size_t done = 0;
    while (n >= kSpliceLeast && b->null >= 0 && done < n) {
        const ssize_t got = splice(b->fd, nullptr, b->null, nullptr, n - done, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) errno = EIO;  // bytes that were peeked at and are gone
        if (got < 0 && (errno == EINVAL || errno == ENOSYS)) break;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return ReadExactly(b->fd, b->block, n - done);
}

bool Filled(ByteStream *s, ssize_t got) {
    DescriptorBytes *b = Bytes(s);
    if (got < 0) s->error = errno;
    if (got <= 0) return false;
    s->data = b->block;
    s->pos = 0;
    s->end = static_cast<std::size_t>(got);
    return true;
}

bool FillByte(ByteStream *s) {
    DescriptorBytes *b = Bytes(s);
    b->way = DescriptorBytes::Way::Byte;
    s->fill = FillByte;
    return Filled(s, ReadSome(b->fd, b->block, 1));
}

bool FillRead(ByteStream *s) {
    DescriptorBytes *b = Bytes(s);
    b->before += s->end;
    if (s->end > 0) GrowBlock(b);
    return Filled(s, ReadSome(b->fd, b->block, b->size));
}

// The next block of a pipe or socket, peeked at: the block before, all taken by the reader, is
// taken from the descriptor first. Where the system cannot peek at this input, it is read a byte
// at a time from there on.
bool FillPeek(ByteStream *s) {
    DescriptorBytes *b = Bytes(s);
    if (s->end > 0) {
        if (!DropPeeked(b, s->end)) return Filled(s, -1);
        s->end = 0;
        GrowBlock(b);
    }
    ssize_t got;
    do {
        got = b->way == DescriptorBytes::Way::Tee ? tee(b->fd, b->peekPipe[1], b->size, 0)
                                                  : recv(b->fd, b->block, b->size, MSG_PEEK);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EINVAL || errno == ENOTSOCK || errno == EOPNOTSUPP)) {
        return FillByte(s);
    }
    if (got > 0 && b->way == DescriptorBytes::Way::Tee &&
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

// Reads of the descriptor past the stream's buffer, for the raster of a forward input.
long ReadDescriptor(ByteStream *s, void *to, std::size_t n) {
    const ssize_t got = ReadSome(Bytes(s)->fd, to, std::min<std::size_t>(n, SSIZE_MAX));
    if (got < 0) s->error = errno;
    return static_cast<long>(got);
}

// The header's stream over the input's descriptor, by the way its kind allows.
void StartHeaderStream(Input *in) {
    DescriptorBytes *b = &in->bytes;
    b->fd = in->fd;
    if (in->regular) {
        b->way = DescriptorBytes::Way::Read;
    } else if (S_ISFIFO(in->st.st_mode) && pipe2(b->peekPipe, O_CLOEXEC) == 0) {
        b->way = DescriptorBytes::Way::Tee;
    } else if (S_ISSOCK(in->st.st_mode) && IsStreamSocket(in->fd)) {
        b->way = DescriptorBytes::Way::Recv;
    }
    ByteStream &s = b->stream;
    s = ByteStream{};
    s.fill = b->way == DescriptorBytes::Way::Read   ? FillRead
             : b->way == DescriptorBytes::Way::Byte ? FillByte
                                                    : FillPeek;
    s.read = ReadDescriptor;
    s.state = b;
}

// Once the header is read: where the raster starts. A regular file's raster starts after the
// header's bytes (from start, the descriptor's offset when the header's reading began); a peeked
// input gives up the header's bytes of its last block and nothing more; an input read a byte at
// a time keeps the byte the reader looked at last in the stream's buffer, for the raster. False
// (the stream's error set) where the descriptor fails.
bool EndHeader(Input *in, std::uint64_t start) {
    DescriptorBytes *b = &in->bytes;
    ByteStream *s = &b->stream;
    switch (b->way) {
        case DescriptorBytes::Way::Read:
            in->offset = start + b->before + s->pos;
            return true;
        case DescriptorBytes::Way::Tee:
        case DescriptorBytes::Way::Recv:
            if (!DropPeeked(b, s->pos)) {
                s->error = errno;
                return false;
            }
            s->pos = s->end = 0;
            return true;
        case DescriptorBytes::Way::Byte:
            return true;
    }
    return true;
}

void CloseHeaderStream(DescriptorBytes *b) {
    for (int *fd : {&b->peekPipe[0], &b->peekPipe[1], &b->null}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

// What a refused input is, from its first word: the kinds that are often given by mistake, each
// with the command that converts it. A netpbm tag is the whole word; the signatures of other
// formats stand at the very start of the file.
struct RefusedKind {
    const char *start;  // the word is this, or begins with it
    std::size_t length;
    bool wholeWord;
    const char *kind;  // "is KIND, not a binary PPM (P6): netpbm's ADVICE"
    const char *advice;
    bool binary = false;  // a short signature: binary bytes must follow it in the word
};

constexpr RefusedKind kRefusedKinds[] = {
    {"P1", 2, true, "a plain PBM image (P1)", "ppmtoppm converts it"},
    {"P4", 2, true, "a PBM image (P4)", "ppmtoppm converts it"},
    {"P2", 2, true, "a plain PGM image (P2)", "ppmtoppm converts it"},
    {"P5", 2, true, "a PGM image (P5)", "ppmtoppm converts it"},
    {"P3", 2, true, "a plain PPM image (P3, text)", "ppmtoppm writes the binary form"},
    {"P7", 2, true, "a PAM image (P7)", "pamtopnm converts it"},
    {"\x89PNG", 4, false, "a PNG image", "pngtopnm converts it"},
    {"\xFF\xD8\xFF", 3, false, "a JPEG image", "jpegtopnm converts it"},
    {"GIF87a", 6, false, "a GIF image", "giftopnm or ImageMagick's convert converts it"},
    {"GIF89a", 6, false, "a GIF image", "giftopnm or ImageMagick's convert converts it"},
    {"II*\0", 4, false, "a TIFF image", "tifftopnm or ImageMagick's convert converts it"},
    {"MM\0*", 4, false, "a TIFF image", "tifftopnm or ImageMagick's convert converts it"},
    {"BM", 2, false, "a BMP image", "bmptopnm or ImageMagick's convert converts it", true},
};

// Whether some byte of the word after its first n is not printable text (a BMP's size and
// reserved zeros follow its "BM"; a text that begins "BMW" is no BMP).
bool BinaryAfter(const PPMHeader &h, std::size_t n) {
    for (auto k = n; k < static_cast<std::size_t>(h.tagLength); ++k) {
        const auto c = static_cast<unsigned char>(h.tag[k]);
        if (c < 0x21 || c > 0x7e) return true;
    }
    return false;
}

// The kind a first word that is not P6 shows, or null for none of them.
const RefusedKind *RefusedAs(const PPMHeader &h) {
    const auto length = static_cast<std::size_t>(h.tagLength);
    for (const RefusedKind &k : kRefusedKinds) {
        if (k.wholeWord ? length != k.length : (!h.tagAtStart || length < k.length)) continue;
        if (std::memcmp(h.tag, k.start, k.length) != 0) continue;
        if (!k.binary || BinaryAfter(h, k.length)) return &k;
    }
    return nullptr;
}

// The run's one line after the reader's own for a header that failed: what is wrong with the
// input, in plain words, by the first thing that failed. Standard input that holds nothing but
// white space is the end of a stream of images, not a broken one: in->noImage says so.
void ReportHeader(Input *in, const PPMHeader &h) {
    const char *name = in->name.c_str();
    switch (h.fault) {
        case HeaderFault::BadTag:
            if (h.tagLength == 0 && IsStdio(in->path)) {
                in->noImage = true;
                std::fprintf(stderr, "Error: standard input holds no image\n");
            } else if (h.tagLength == 0) {
                std::fprintf(stderr, "Error: %s %s\n", name,
                             h.empty ? "is empty" : "holds only white space, no image");
            } else if (const RefusedKind *k = RefusedAs(h)) {
                std::fprintf(stderr, "Error: %s is %s, not a binary PPM (P6): netpbm's %s\n", name,
                             k->kind, k->advice);
            } else {
                std::fprintf(stderr, "Error: %s is not a binary PPM (P6) image\n", name);
            }
            return;
        case HeaderFault::MissingNumber:
            std::fprintf(stderr,
                         "Error: %s is not a binary PPM (P6) image: its header has a word where a "
                         "number must be\n",
                         name);
            return;
        case HeaderFault::CutShort:
            std::fprintf(stderr, "Error: %s ends within its header\n", name);
            return;
        case HeaderFault::MaxValue:
            if (h.maxval > 255 && h.maxval <= 65535) {
                std::fprintf(stderr,
                             "Error: %s is a 16-bit PPM image (maximum value %d), not an 8-bit "
                             "one: netpbm's pamdepth 255 converts it\n",
                             name, h.maxval);
            } else {
                std::fprintf(stderr,
                             "Error: %s has the maximum value %d, not 255: only 8-bit binary PPM "
                             "is read (netpbm's pamdepth 255 converts)\n",
                             name, h.maxval);
            }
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
    ReportShortRaster(Pixels(in), got);
    std::fprintf(stderr, "Error: %s ends after %d of its %d pixels\n", in.name.c_str(), got,
                 Pixels(in));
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
    StartHeaderStream(in);
    ByteStream *stream = &in->bytes.stream;
    PPMHeader header;
    const int read = ReadPPMHeader(stream, &header);
    if (read == 0 && stream->error == 0) {
        EndHeader(in, start > 0 ? static_cast<std::uint64_t>(start) : 0);
    }
    CloseHeaderStream(&in->bytes);
    if (stream->error != 0) {
        // The reader's lines are those of a stream that ended where the read failed.
        std::fprintf(stderr, "Error: cannot read %s: %s\n", in->name.c_str(),
                     std::strerror(stream->error));
        return false;
    }
    if (read != 0) {
        ReportHeader(in, header);
        return false;
    }
    if (in->regular) {
        RowSource &src = in->source;
        src.rows = header.rows;
        src.cols = header.cols;
        src.state = in;
        src.read = ReadAt;
        src.hold = HoldFile;
        src.check = CheckFile;
        src.chunk = kChunkPixels;
    } else {
        in->source = ForwardSource(stream, header.rows, header.cols);
    }
    return true;
}

bool InputHoldsRaster(Input *in) {
    if (!in->regular) return true;
    const auto size = static_cast<std::uint64_t>(in->st.st_size);
    if (size >= in->offset + RasterBytes(*in)) return true;
    // As if the raster had been read to the end of the file: the bytes that are there came.
    in->source.position = size > in->offset ? size - in->offset : 0;
    return FailSource(&in->source, SourceFault::Short);
}

bool InputUnchanged(const Input &in) {
    return !in.regular || Unchanged(in);
}

bool FinishInput(Input *in, bool checked) {
    if (!in->regular) ReadThrough(&in->source);
    // Standard input is left just past the raster, where reading it in order would leave it:
    // at the file's end, where the file is shorter.
    if (in->regular && IsStdio(in->path)) {
        const std::uint64_t end =
            std::min(in->offset + RasterBytes(*in), static_cast<std::uint64_t>(in->st.st_size));
        lseek(in->fd, static_cast<off_t>(end), SEEK_SET);
    }
    Unmap(in);
    if (checked && in->regular && !in->readAndChecked && !Failed(&in->source) && !Unchanged(*in)) {
        FailSource(&in->source, SourceFault::Changed);
    }
    return !Failed(&in->source);
}

void ReportInput(const Input &in) {
    const RowSource &src = in.source;
    switch (src.fault) {
        case SourceFault::None:
        case SourceFault::NoMemory:
            return;
        case SourceFault::Short:
            ReportShort(in, static_cast<std::int32_t>(src.position / sizeof(Pixel)));
            return;
        case SourceFault::ReadError:
            // A failed read: the raster fell short where it failed, as the reader would say;
            // then the reason. (A mapping that could not be made read nothing.)
            if (src.failedReadAt >= 0) {
                ReportShortRaster(
                    Pixels(in), static_cast<std::int32_t>(
                                    static_cast<std::uint64_t>(src.failedReadAt) / sizeof(Pixel)));
            }
            std::fprintf(stderr, "Error: cannot read %s: %s\n", in.name.c_str(),
                         std::strerror(src.error));
            return;
        case SourceFault::Changed:
            std::fprintf(stderr, "Error: %s changed while it was read\n", in.name.c_str());
            return;
        case SourceFault::ScratchError:
            if (src.scratch)
                std::fprintf(stderr, "Error: %s\n", ScratchFailure(*src.scratch).c_str());
            return;
    }
}

void CloseInput(Input *in) {
    if (in->opened) close(in->fd);
    in->opened = false;
    in->fd = -1;
}
