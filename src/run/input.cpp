// input: the input of a run (see input.h).
//
// The header is read from the descriptor in blocks (DescriptorBytes). A regular file's raster
// then starts where the header ended and is read with pread; a pipe or a socket was only peeked
// at while its header was read, and only the header's bytes were taken from it, so that the
// raster is read with read() from there on. A forward input ends where its raster does: the
// trailing newline, and the next image, are left unread.
#include "run/input.h"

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

#include "base/fault.h"
#include "image/ppm_io.h"
#include "run/scratch.h"
#include "sys/signals.h"
#include "sys/sysio.h"

namespace {

Input *Of(RowSource *src) {
    return static_cast<Input *>(src->state);
}

std::uint64_t RasterBytes(const Input &in) {
    return PixelCount(in.source.rows, in.source.cols) * sizeof(Pixel);
}

// n pixels of a regular file from raster position at on; returns the whole pixels read.
std::size_t ReadAt(RowSource *src, std::uint64_t at, std::size_t n, Pixel *dst) {
    Input *in = Of(src);
    const std::size_t bytes = n * sizeof(Pixel);
    std::size_t got = 0;
    const Fault f = ReadFullAt(in->fd, dst, bytes, in->offset + at * sizeof(Pixel), &got);
    if (Failed(f)) {
        FailSource(src, RasterFault(src, f, at * sizeof(Pixel) + got));
    } else if (got < bytes) {
        // At the end: the file was found to hold the raster, so it has shrunk since.
        FailSource(src, KindFault(FaultKind::Changed));
    }
    return got / sizeof(Pixel);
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
    CatchBusErrors(FaultLines(InputChanged(*in)).c_str());
    in->mapLength = static_cast<std::size_t>(in->offset + RasterBytes(*in));
    // The pages of the file mapped in one go, not one fault each.
    void *base = nullptr;
    const Fault f = MapFile(in->fd, in->mapLength, true, &base);
    if (Failed(f)) {
        ReleaseBusErrors();
        return FailSource(&in->source, f.error == ENOMEM ? KindFault(FaultKind::NoMemory) : f);
    }
    in->map = base;
    in->source.pixels =
        reinterpret_cast<const Pixel *>(static_cast<const char *>(base) + in->offset);
    return true;
}

void Unmap(Input *in) {
    if (!in->map) return;
    UnmapFile(in->map, in->mapLength);
    ReleaseBusErrors();
    in->map = nullptr;
    in->source.pixels = nullptr;
}

// Whether a regular file read whole is as it was when it was opened: from then on, the run may
// write over it (it is not checked again at the end).
bool CheckFile(RowSource *src) {
    Input *in = Of(src);
    if (!Unchanged(*in)) return FailSource(src, KindFault(FaultKind::Changed));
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

// Takes exactly n bytes from the descriptor into to; a fault (EIO where they are not there)
// when it cannot.
Fault ReadExactly(int fd, unsigned char *to, std::size_t n) {
    std::size_t got = 0;
    const Fault f = ReadFull(fd, to, n, &got);
    if (Failed(f) || got == n) return f;
    return CallFault(FaultKind::Read, EIO, "read");  // bytes that were peeked at and are gone
}

// Drops n bytes of a pipe or socket that were peeked at (their copy is read already): large ones
// of a pipe are spliced to /dev/null, which copies nothing, the rest read into the block.
Fault DropPeeked(DescriptorBytes *b, std::size_t n) {
    constexpr std::size_t kSpliceLeast = std::size_t{64} << 10;
    if (b->way != DescriptorBytes::Way::Tee) return ReadExactly(b->fd, b->block, n);
    if (n >= kSpliceLeast && b->null < 0) {
        OpenFile(AT_FDCWD, "/dev/null", O_WRONLY | O_CLOEXEC, 0, &b->null);
    }
    std::size_t done = 0;
    while (n >= kSpliceLeast && b->null >= 0 && done < n) {
        std::size_t got = 0;
        const Fault f = SpliceSome(b->fd, b->null, n - done, &got);
        if (Failed(f) && (f.error == EINVAL || f.error == ENOSYS)) break;
        if (Failed(f)) return f;
        if (got == 0) return CallFault(FaultKind::Read, EIO, "splice");  // peeked and gone
        done += got;
    }
    return ReadExactly(b->fd, b->block, n - done);
}

// The block's new bytes: got of them, or the end (0), or a failed read.
bool Filled(ByteStream *s, const Fault &f, std::size_t got) {
    DescriptorBytes *b = Bytes(s);
    if (Failed(f)) s->fault = f;
    if (Failed(f) || got == 0) return false;
    s->data = b->block;
    s->pos = 0;
    s->end = got;
    return true;
}

bool FillByte(ByteStream *s) {
    DescriptorBytes *b = Bytes(s);
    b->way = DescriptorBytes::Way::Byte;
    s->fill = FillByte;
    std::size_t got = 0;
    const Fault f = ReadSome(b->fd, b->block, 1, &got);
    return Filled(s, f, got);
}

bool FillRead(ByteStream *s) {
    DescriptorBytes *b = Bytes(s);
    b->before += s->end;
    if (s->end > 0) GrowBlock(b);
    std::size_t got = 0;
    const Fault f = ReadSome(b->fd, b->block, b->size, &got);
    return Filled(s, f, got);
}

// The next block of a pipe or socket, peeked at: the block before, all taken by the reader, is
// taken from the descriptor first. Where the system cannot peek at this input, it is read a byte
// at a time from there on.
bool FillPeek(ByteStream *s) {
    DescriptorBytes *b = Bytes(s);
    if (s->end > 0) {
        const Fault dropped = DropPeeked(b, s->end);
        // Nothing of the block is left to give up: the header's end lies in what comes next.
        s->pos = s->end = 0;
        if (Failed(dropped)) return Filled(s, dropped, 0);
        GrowBlock(b);
    }
    std::size_t got = 0;
    Fault f = b->way == DescriptorBytes::Way::Tee ? TeeSome(b->fd, b->peekPipe[1], b->size, &got)
                                                  : PeekSome(b->fd, b->block, b->size, &got);
    if (Failed(f) && (f.error == EINVAL || f.error == ENOTSOCK || f.error == EOPNOTSUPP)) {
        return FillByte(s);
    }
    if (!Failed(f) && got > 0 && b->way == DescriptorBytes::Way::Tee) {
        f = ReadExactly(b->peekPipe[0], b->block, got);
    }
    return Filled(s, f, got);
}

bool IsStreamSocket(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

// Reads of the descriptor past the stream's buffer, for the raster of a forward input.
long ReadDescriptor(ByteStream *s, void *to, std::size_t n) {
    std::size_t got = 0;
    const Fault f = ReadSome(Bytes(s)->fd, to, n, &got);
    if (!Failed(f)) return static_cast<long>(got);
    s->fault = f;
    return -1;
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
            if (const Fault f = DropPeeked(b, s->pos); Failed(f)) {
                s->fault = f;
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
    for (int *fd : {&b->peekPipe[0], &b->peekPipe[1], &b->null}) CloseFile(fd);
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

// The input's fault for a header that failed, after the reader's own lines (reader): what is
// wrong with the input, in plain words, by the first thing that failed. Standard input that
// holds nothing but white space is the end of a stream of images, not a broken one.
Fault HeaderFaultOf(const Input &in, const PPMHeader &h, Fault reader) {
    FaultKind kind = FaultKind::NotPPM;
    switch (h.first) {
        case HeaderFault::BadTag:
            if (h.tagLength == 0 && IsStdio(in.path)) {
                kind = FaultKind::NoImage;
            } else if (h.tagLength == 0) {
                kind = h.empty ? FaultKind::Empty : FaultKind::OnlySpace;
            } else if (const RefusedKind *k = RefusedAs(h)) {
                kind = FaultKind::Refused;
                reader.word = k->kind;
                reader.advice = k->advice;
            }
            break;
        case HeaderFault::MissingNumber:
            kind = FaultKind::WordForNumber;
            break;
        case HeaderFault::CutShort:
            kind = FaultKind::EndsInHeader;
            break;
        case HeaderFault::MaxValue:
            kind =
                h.maxval > 255 && h.maxval <= 65535 ? FaultKind::SixteenBit : FaultKind::MaxValue;
            reader.value = h.maxval;
            break;
        case HeaderFault::Dimensions:
            kind = FaultKind::NoPixels;
            break;
        case HeaderFault::TooLarge:
            kind = FaultKind::TooManyPixels;
            break;
        case HeaderFault::None:
            break;
    }
    reader.kind = kind;
    return Concerning(reader, FileRole::Input, in.path);
}

// The input's fault, where it failed: its own, else its source's, said of the input.
void TakeSourceFault(Input *in) {
    if (Failed(in->fault) || !Failed(in->source.fault)) return;
    const Fault &f = in->source.fault;
    in->fault = f.file == FileRole::None && f.kind != FaultKind::NoMemory
                    ? Concerning(f, FileRole::Input, in->path)
                    : f;
}

}  // namespace

bool OpenInput(const char *path, const StandardStreams &streams, Input *in) {
    in->path = path;
    if (IsStdio(path) && streams.closed[STDIN_FILENO]) {
        in->fault = Concerning(KindFault(FaultKind::Closed), FileRole::Input, path);
        return false;
    }
    in->opened = !IsStdio(path);
    in->fd = STDIN_FILENO;
    if (in->opened) {
        const Fault f = OpenFile(AT_FDCWD, path, O_RDONLY | O_NOCTTY | O_CLOEXEC, 0, &in->fd);
        if (Failed(f)) {
            in->fault = Concerning(f, FileRole::Input, path);
            in->opened = false;
            return false;
        }
    }
    if (fstat(in->fd, &in->st) != 0) in->st = {};
    in->regular = S_ISREG(in->st.st_mode);
    if (S_ISFIFO(in->st.st_mode)) GrowPipe(in->fd);
    // A regular file is read from where its descriptor stands: standard input may be positioned.
    const off_t start = in->regular ? lseek(in->fd, 0, SEEK_CUR) : 0;
    StartHeaderStream(in);
    ByteStream *stream = &in->bytes.stream;
    PPMHeader header;
    const Fault reader = ReadPPMHeader(stream, &header);
    if (!Failed(reader) && !Failed(stream->fault)) {
        EndHeader(in, start > 0 ? static_cast<std::uint64_t>(start) : 0);
    }
    CloseHeaderStream(&in->bytes);
    if (Failed(stream->fault)) {
        // The reader's lines are those of a stream that ended where the read failed.
        Fault f = stream->fault;
        f.numbers = reader.numbers;
        f.format = reader.format;
        in->fault = Concerning(f, FileRole::Input, path);
        return false;
    }
    if (Failed(reader)) {
        in->fault = HeaderFaultOf(*in, header, reader);
        in->noImage = in->fault.kind == FaultKind::NoImage;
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
    FailSource(&in->source,
               RasterFault(&in->source, KindFault(FaultKind::Short), in->source.position));
    TakeSourceFault(in);
    return false;
}

bool InputUnchanged(const Input &in) {
    return !in.regular || Unchanged(in);
}

Fault InputChanged(const Input &in) {
    return Concerning(KindFault(FaultKind::Changed), FileRole::Input, in.path);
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
        FailSource(&in->source, KindFault(FaultKind::Changed));
    }
    TakeSourceFault(in);
    return !Failed(&in->source);
}

void CloseInput(Input *in) {
    if (in->opened) CloseFile(&in->fd);
    in->opened = false;
    in->fd = -1;
}
