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
#include "run/refused.h"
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
    // A read further on counts the bytes it passed over too (a crop reads only its rows).
    const std::uint64_t end = at * sizeof(Pixel) + got;
    if (end > in->reached) {
        AdvanceProgress(in->progress, end - in->reached);
        in->reached = end;
    }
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
    StartHeaderStream(&in->bytes, in->fd, in->st);
    ByteStream *stream = &in->bytes.stream;
    PPMHeader header;
    const Fault reader = ReadPPMHeader(stream, &header);
    if (!Failed(reader) && !Failed(stream->fault)) {
        EndHeader(&in->bytes, start > 0 ? static_cast<std::uint64_t>(start) : 0, &in->offset);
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
        src.chunk = ChunkFor(PixelCount(header.rows, header.cols));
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
