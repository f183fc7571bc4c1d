// header: the bytes of an input's header from its descriptor (see header.h).
#include "run/header.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "base/fault.h"
#include "sys/sysio.h"

namespace {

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
    AdvanceProgress(Bytes(s)->progress, got);
    if (!Failed(f)) return static_cast<long>(got);
    s->fault = f;
    return -1;
}

}  // namespace

void StartHeaderStream(DescriptorBytes *b, int fd, const struct stat &st) {
    b->fd = fd;
    if (S_ISREG(st.st_mode)) {
        b->way = DescriptorBytes::Way::Read;
    } else if (S_ISFIFO(st.st_mode) && pipe2(b->peekPipe, O_CLOEXEC) == 0) {
        b->way = DescriptorBytes::Way::Tee;
    } else if (S_ISSOCK(st.st_mode) && IsStreamSocket(fd)) {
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

bool EndHeader(DescriptorBytes *b, std::uint64_t start, std::uint64_t *offset) {
    ByteStream *s = &b->stream;
    switch (b->way) {
        case DescriptorBytes::Way::Read:
            *offset = start + b->before + s->pos;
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
