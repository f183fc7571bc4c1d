// strips: a regular input read in blocks of column strips (see strips.h).
//
// Row r's bytes are [start, end) of the file. Its own reads cover [floor(start), floor(end)) in
// aligned blocks (the last row's up to ceil(end)): the block at floor(end), which holds the
// first bytes of row r + 1, is that row's, and the part of it before row r + 1 starts is kept
// for row r (its tail). Within a row each read goes on from where the last one ended (have), so
// no block is read twice: what a read brought past a strip's right edge is kept for the row's
// next strip, and goes in its slot just before the block the next read lands in.
#include "run/strips.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "image/rows.h"
#include "run/plan.h"
#include "sys/progress.h"

namespace {

// Reads in flight at once: small scattered reads reach a disk's speed only many at a time, and
// more than its queue takes would make a submission wait.
constexpr std::size_t kDepth = 128;

Input *Of(RowSource *src) {
    return static_cast<Input *>(src->state);
}

struct Row {
    std::uint64_t start;  // of the row, in the file
    std::uint64_t end;
    std::uint64_t ownEnd;  // where its own reads end
};

Row RowAt(const Input &in, const ColumnStrips &s, std::uint64_t r) {
    const std::uint64_t bytes = 3 * static_cast<std::uint64_t>(in.source.cols);
    const auto last = static_cast<std::uint64_t>(in.source.rows) - 1;
    const std::uint64_t a = s.align;
    Row row;
    row.start = in.offset + r * bytes;
    row.end = row.start + bytes;
    row.ownEnd = r < last ? row.end / a * a : (row.end + a - 1) / a * a;
    return row;
}

// Block b: its strip's columns and its rows.
struct Block {
    std::int32_t strip;
    std::int32_t col;
    std::int32_t n;
    std::int32_t row;
    std::int32_t m;
};

Block BlockAt(const RowSource &src, const ColumnStrips &s, std::int32_t b) {
    Block k;
    k.strip = b / s.blocks;
    const std::int32_t g = b % s.blocks;
    k.col = StripAt(src.cols, src.stripCols, k.strip);
    k.n = StripAt(src.cols, src.stripCols, k.strip + 1) - k.col;
    k.row = StripAt(src.rows, src.stripRows, g);
    k.m = StripAt(src.rows, src.stripRows, g + 1) - k.row;
    return k;
}

// Lays out block b's rows in its buffer and lists its reads: each row's kept bytes first, then
// the aligned blocks from where its reads ended up to its strip's right edge (or its own end).
void Prepare(RowSource *src, ColumnStrips *s, std::int32_t b) {
    Input *in = Of(src);
    const Block k = BlockAt(*src, *s, b);
    const std::uint64_t a = s->align;
    const std::uint64_t rasterEnd = RowAt(*in, *s, static_cast<std::uint64_t>(src->rows) - 1).end;
    unsigned char *slots = s->slots[b % 2].get();
    const Pixel **rows = s->rows[b % 2].get();
    s->count = 0;
    for (std::int32_t q = 0; q < k.m; ++q) {
        const auto r = static_cast<std::uint64_t>(k.row + q);
        const Row row = RowAt(*in, *s, r);
        unsigned char *slot = slots + static_cast<std::uint64_t>(q) * s->slotBytes;
        const std::uint64_t from = row.start + 3 * static_cast<std::uint64_t>(k.col);
        const std::uint64_t to = from + 3 * static_cast<std::uint64_t>(k.n);
        std::uint64_t place = 0;  // where in the slot the read lands
        if (k.strip > 0 && s->have[r] >= from) {
            const std::uint64_t kept = s->have[r] - from;
            if (kept > 0) {
                std::memcpy(slot + a - kept, s->kept.get() + r * a, static_cast<std::size_t>(kept));
            }
            rows[q] = reinterpret_cast<const Pixel *>(slot + a - kept);
            place = a;
        } else {
            // The row's first strip: from the block that holds its first byte.
            s->have[r] = from / a * a;
            rows[q] = reinterpret_cast<const Pixel *>(slot + (from - s->have[r]));
        }
        const std::uint64_t until = std::min((to + a - 1) / a * a, row.ownEnd);
        if (until > s->have[r]) {
            const std::uint64_t need = std::min(until, rasterEnd) - s->have[r];
            s->reads[s->count++] =
                Transfer{s->fd, slot + place, static_cast<std::size_t>(until - s->have[r]),
                         s->have[r], static_cast<std::size_t>(need)};
            s->asks += until - s->have[r];
            s->have[r] = until;
        }
    }
    s->transfers.asynchronous = s->direct;
    SubmitTransfers(&s->transfers, s->reads.get(), s->count);
}

// Block b's rows once its reads are in: the block above a row's first byte, read with it in its
// first strip, kept for the row above; a row's last block, where the strip reaches it, from what
// was kept; the bytes past the strip's edge kept for the next strip.
void Complete(RowSource *src, ColumnStrips *s, std::int32_t b) {
    const std::uint64_t a = s->align;
    if (a == 1) return;  // the exact bytes were read: nothing kept
    Input *in = Of(src);
    const Block k = BlockAt(*src, *s, b);
    const auto last = static_cast<std::uint64_t>(src->rows) - 1;
    unsigned char *slots = s->slots[b % 2].get();
    const Pixel **rows = s->rows[b % 2].get();
    for (std::int32_t q = 0; q < k.m; ++q) {
        const auto r = static_cast<std::uint64_t>(k.row + q);
        const Row row = RowAt(*in, *s, r);
        const std::uint64_t from = row.start + 3 * static_cast<std::uint64_t>(k.col);
        const std::uint64_t to = from + 3 * static_cast<std::uint64_t>(k.n);
        auto *bytes = reinterpret_cast<unsigned char *>(const_cast<Pixel *>(rows[q]));
        if (k.strip == 0 && r > 0) {
            const std::uint64_t above = row.start - row.start / a * a;
            std::memcpy(s->tails.get() + (r - 1) * a,
                        slots + static_cast<std::uint64_t>(q) * s->slotBytes,
                        static_cast<std::size_t>(above));
        }
        if (r < last && to > row.ownEnd && s->have[r] < row.end) {
            std::memcpy(bytes + (row.ownEnd - from), s->tails.get() + r * a,
                        static_cast<std::size_t>(row.end - row.ownEnd));
            s->have[r] = row.end;
        }
        if (k.strip + 1 < s->strips && s->have[r] > to) {
            std::memcpy(s->kept.get() + r * a, bytes + (to - from),
                        static_cast<std::size_t>(s->have[r] - to));
        }
    }
}

// The fault of a block whose reads failed with f: the file has changed where it is now shorter
// than its raster (a read came back short), else the read's own failure.
bool FailBlock(RowSource *src, ColumnStrips *s, const Fault &f) {
    Input *in = Of(src);
    struct stat now {};
    const std::uint64_t rasterEnd = RowAt(*in, *s, static_cast<std::uint64_t>(src->rows) - 1).end;
    if (fstat(s->fd, &now) == 0 && static_cast<std::uint64_t>(now.st_size) < rasterEnd) {
        return FailSource(src, KindFault(FaultKind::Changed));
    }
    return FailSource(src, RasterFault(src, f, s->delivered));
}

bool ReadBlock(RowSource *src, std::int32_t col, std::int32_t n, std::int32_t row, std::int32_t m,
               const Pixel *const **out) {
    Input *in = Of(src);
    ColumnStrips *s = in->strips;
    const std::int32_t b = s->asked;
    const Block k = BlockAt(*src, *s, b);
    if (k.col != col || k.n != n || k.row != row || k.m != m) {
        return FailSource(src, CallFault(FaultKind::Read, EINVAL, "pread64"));
    }
    if (b == 0) Prepare(src, s, 0);
    for (;;) {
        const Fault f = WaitTransfers(&s->transfers);
        if (!Failed(f)) break;
        // A file system that takes the flag but refuses the transfer: the same reads through
        // the page cache.
        if (!s->direct || f.error != EINVAL || Failed(SetDirect(s->fd, false))) {
            return FailBlock(src, s, f);
        }
        s->direct = false;
        SubmitTransfers(&s->transfers, s->reads.get(), s->count);
    }
    Complete(src, s, b);
    ++s->asked;
    // The next block is read while this one is worked on.
    if (s->asked < s->strips * s->blocks) Prepare(src, s, s->asked);
    const std::uint64_t bytes = 3 * static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(m);
    s->delivered += bytes;
    AdvanceProgress(in->progress, bytes);
    *out = s->rows[b % 2].get();
    return true;
}

void Tend(RowSource *src) {
    TendTransfers(&Of(src)->strips->transfers);
}

}  // namespace

Fault StartStrips(Input *in, std::uint64_t width, std::uint64_t blockRows, std::uint64_t align,
                  bool direct, ColumnStrips *s) {
    RowSource &src = in->source;
    const auto rows = static_cast<std::uint64_t>(src.rows);
    s->align = std::max<std::uint64_t>(align, 1);
    s->fd = in->fd;
    // Standard input's open file may be shared with other programs, whose reads the flags and
    // advice of this one would change: it is read through a descriptor of the run's own.
    const int flag = direct ? O_DIRECT : 0;
    if (!in->opened && !Failed(ReopenFile(in->fd, O_RDONLY | O_CLOEXEC | flag, &s->fd))) {
        s->ownFd = true;
        s->direct = direct;
    } else if (!in->opened) {
        s->fd = in->fd;
    } else if (direct) {
        s->direct = !Failed(SetDirect(s->fd, true));
    }
    if (!s->direct && (in->opened || s->ownFd)) AdviseRandom(s->fd);
    src.stripCols = static_cast<std::int32_t>(width);
    src.stripRows = static_cast<std::int32_t>(std::min(blockRows, rows));
    s->strips = StripCount(src.cols, src.stripCols);
    s->blocks = StripCount(src.rows, src.stripRows);
    s->slotBytes = StripSlotBytes(width, s->align);
    const std::uint64_t height = static_cast<std::uint64_t>(src.stripRows);
    const std::uint64_t unit = std::max<std::uint64_t>(s->align, 4096);
    const std::uint64_t total = (height * s->slotBytes + unit - 1) / unit * unit;
    for (int k = 0; k < 2; ++k) {
        s->slots[k].reset(static_cast<unsigned char *>(
            std::aligned_alloc(static_cast<std::size_t>(unit), static_cast<std::size_t>(total))));
        s->rows[k].reset(new (std::nothrow) const Pixel *[static_cast<std::size_t>(height)]);
        if (!s->slots[k] || !s->rows[k]) return KindFault(FaultKind::NoMemory);
        AdviseHugePages(s->slots[k].get(), static_cast<std::size_t>(total));
    }
    if (s->align > 1) {
        s->kept.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(rows * s->align)]);
        s->tails.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(rows * s->align)]);
        if (!s->kept || !s->tails) return KindFault(FaultKind::NoMemory);
    }
    s->have.reset(new (std::nothrow) std::uint64_t[static_cast<std::size_t>(rows)]);
    s->reads.reset(new (std::nothrow) Transfer[static_cast<std::size_t>(height)]);
    if (!s->have || !s->reads) return KindFault(FaultKind::NoMemory);
    s->transfers.depth = kDepth;
    in->strips = s;
    src.strip = ReadBlock;
    src.tend = Tend;
    return Fault{};
}

void EndStrips(ColumnStrips *s) {
    // What is in flight is waited for before its buffers can go.
    if (s->asked > 0 && s->asked < s->strips * s->blocks) WaitTransfers(&s->transfers);
    CloseTransfers(&s->transfers);
    if (s->ownFd) CloseFile(&s->fd);
    s->ownFd = false;
}
