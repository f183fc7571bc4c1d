// strips: a regular input read in column strips (see strips.h).
//
// Row r's bytes are [start, end) of the file. Its own reads cover [floor(start), floor(end)) in
// aligned blocks (the last row's up to ceil(end)): the block at floor(end), which holds the
// first bytes of row r + 1, is that row's, and the part of it before row r + 1 starts is kept
// for row r (its tail). Within a row the reads go on from where the last one ended (have), so
// no block is read twice: what a read brought past a strip's right edge is moved to the front of
// the slot for the next strip, just before the block the next read lands in.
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

// Reads in flight at once: small scattered reads reach a disk's speed only many at a time.
constexpr std::size_t kDepth = 256;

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
    const std::uint64_t last = static_cast<std::uint64_t>(in.source.rows) - 1;
    Row row;
    row.start = in.offset + r * bytes;
    row.end = row.start + bytes;
    row.ownEnd =
        r < last ? row.end / s.align * s.align : (row.end + s.align - 1) / s.align * s.align;
    return row;
}

// The fault of a strip whose reads failed with f: the file has changed where it is now shorter
// than its raster (a read came back short), else the read's own failure.
bool FailStrip(RowSource *src, ColumnStrips *s, const Fault &f) {
    Input *in = Of(src);
    struct stat now {};
    const std::uint64_t rasterEnd = RowAt(*in, *s, static_cast<std::uint64_t>(src->rows) - 1).end;
    if (fstat(s->fd, &now) == 0 && static_cast<std::uint64_t>(now.st_size) < rasterEnd) {
        return FailSource(src, KindFault(FaultKind::Changed));
    }
    return FailSource(src, RasterFault(src, f, s->delivered));
}

bool ReadStrip(RowSource *src, std::int32_t col, std::int32_t n, const Pixel *const **out) {
    Input *in = Of(src);
    ColumnStrips *s = in->strips;
    const std::uint64_t a = s->align;
    const auto rows = static_cast<std::uint64_t>(src->rows);
    const bool first = s->col < 0;
    const std::uint64_t step = 3 * static_cast<std::uint64_t>(col - (first ? 0 : s->col));
    const std::uint64_t rasterEnd = RowAt(*in, *s, rows - 1).end;
    s->count = 0;
    for (std::uint64_t r = 0; r < rows; ++r) {
        const Row row = RowAt(*in, *s, r);
        unsigned char *slot = s->slots.get() + r * s->slotBytes;
        const std::uint64_t from = row.start + 3 * static_cast<std::uint64_t>(col);
        const std::uint64_t to = from + 3 * static_cast<std::uint64_t>(n);
        std::uint64_t place = 0;  // where in the slot the read lands
        if (!first && s->have[r] >= from) {
            // What the last read brought past the last strip's edge goes just before the block
            // this read lands in.
            const std::uint64_t kept = s->have[r] - from;
            const auto *old = reinterpret_cast<const unsigned char *>(s->rows[r]) + step;
            std::memmove(slot + a - kept, old, static_cast<std::size_t>(kept));
            s->rows[r] = reinterpret_cast<const Pixel *>(slot + a - kept);
            place = a;
        } else {
            // The row's first strip: from the block that holds its first byte.
            s->have[r] = from / a * a;
            s->rows[r] = reinterpret_cast<const Pixel *>(slot + (from - s->have[r]));
        }
        const std::uint64_t until = std::min((to + a - 1) / a * a, row.ownEnd);
        if (until > s->have[r]) {
            const std::uint64_t length = until - s->have[r];
            const std::uint64_t need = std::min(until, rasterEnd) - s->have[r];
            s->reads[s->count++] = Transfer{s->fd, slot + place, static_cast<std::size_t>(length),
                                            s->have[r], static_cast<std::size_t>(need)};
            s->have[r] = until;
        }
    }
    s->transfers.asynchronous = s->direct;
    for (;;) {
        SubmitTransfers(&s->transfers, s->reads.get(), s->count);
        const Fault f = WaitTransfers(&s->transfers);
        if (!Failed(f)) break;
        // A file system that takes the flag but refuses the transfer: the same reads through
        // the page cache.
        if (!s->direct || f.error != EINVAL || Failed(SetDirect(s->fd, false))) {
            return FailStrip(src, s, f);
        }
        s->direct = false;
    }
    for (std::uint64_t r = 0; r < rows; ++r) {
        const Row row = RowAt(*in, *s, r);
        unsigned char *slot = s->slots.get() + r * s->slotBytes;
        if (first && r > 0 && a > 1) {
            // The first read of the row began at the block that holds the end of the row above.
            const std::uint64_t above = row.start - row.start / a * a;
            std::memcpy(s->tails.get() + (r - 1) * a, slot, static_cast<std::size_t>(above));
        }
        const std::uint64_t to = row.start + 3 * static_cast<std::uint64_t>(col + n);
        if (r + 1 < rows && to > row.ownEnd && s->have[r] < row.end) {
            // The strip reaches the row's last block: its bytes were kept when the row below
            // was first read.
            const std::uint64_t from = row.start + 3 * static_cast<std::uint64_t>(col);
            auto *at = reinterpret_cast<unsigned char *>(const_cast<Pixel *>(s->rows[r])) +
                       (row.ownEnd - from);
            std::memcpy(at, s->tails.get() + r * a, static_cast<std::size_t>(row.end - row.ownEnd));
            s->have[r] = row.end;
        }
    }
    s->col = col;
    const std::uint64_t bytes = 3 * static_cast<std::uint64_t>(n) * rows;
    s->delivered += bytes;
    AdvanceProgress(in->progress, bytes);
    *out = s->rows.get();
    return true;
}

}  // namespace

Fault StartStrips(Input *in, std::uint64_t width, std::uint64_t align, ColumnStrips *s) {
    const auto rows = static_cast<std::uint64_t>(in->source.rows);
    s->align = std::max<std::uint64_t>(align, 1);
    s->fd = in->fd;
    // Standard input's open file may be shared with other programs, whose reads the flags and
    // advice of this one would change: it is read through a descriptor of the run's own.
    const int direct = s->align > 1 ? O_DIRECT : 0;
    if (!in->opened && !Failed(ReopenFile(in->fd, O_RDONLY | O_CLOEXEC | direct, &s->fd))) {
        s->ownFd = true;
        s->direct = direct != 0;
    } else if (!in->opened) {
        s->fd = in->fd;
    } else if (direct) {
        s->direct = !Failed(SetDirect(s->fd, true));
    }
    if (!s->direct && (in->opened || s->ownFd)) AdviseRandom(s->fd);
    s->slotBytes = StripSlotBytes(width, s->align);
    const std::uint64_t unit = std::max<std::uint64_t>(s->align, 4096);
    const std::uint64_t total = (rows * s->slotBytes + unit - 1) / unit * unit;
    s->slots.reset(static_cast<unsigned char *>(
        std::aligned_alloc(static_cast<std::size_t>(unit), static_cast<std::size_t>(total))));
    if (s->align > 1) {
        s->tails.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(rows * s->align)]);
    }
    s->rows.reset(new (std::nothrow) const Pixel *[static_cast<std::size_t>(rows)]);
    s->have.reset(new (std::nothrow) std::uint64_t[static_cast<std::size_t>(rows)]);
    s->reads.reset(new (std::nothrow) Transfer[static_cast<std::size_t>(rows)]);
    if (!s->slots || (s->align > 1 && !s->tails) || !s->rows || !s->have || !s->reads) {
        return KindFault(FaultKind::NoMemory);
    }
    s->transfers.depth = kDepth;
    in->strips = s;
    in->source.strip = ReadStrip;
    in->source.stripCols = static_cast<std::int32_t>(width);
    return Fault{};
}

void EndStrips(ColumnStrips *s) {
    CloseTransfers(&s->transfers);
    if (s->ownFd) CloseFile(&s->fd);
    s->ownFd = false;
}
