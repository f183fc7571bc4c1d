// result: the result of a run as a sink over its output (see result.h).
#include "run/result.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sys/signals.h"
#include "sys/streams.h"

namespace {

Result *Of(PPMWriter *w) {
    return static_cast<Result *>(w->state);
}

Result *OfSink(RowSink *sink) {
    return static_cast<Result *>(sink->state);
}

// The writer's start: the output's, with the result's size; a pipe to the next program is grown
// like the input's, so that the reader blocks less often.
bool StartWriting(PPMWriter *w) {
    Result *res = Of(w);
    if (!StartOutput(res->out, PPMFileSize(w->rows, w->cols))) {
        w->fault = res->out->fault;
        return false;
    }
    struct stat st;
    if (fstat(res->out->written, &st) == 0 && S_ISFIFO(st.st_mode)) GrowPipe(res->out->written);
    return true;
}

// The writer's bytes go to the output.
bool PutToOutput(PPMWriter *w, const void *from, std::size_t n) {
    Result *res = Of(w);
    if (WriteOutput(res->out, from, n)) return true;
    w->fault = res->out->fault;
    return false;
}

// The sink of a result made in memory: the raster itself is its buffer, had at once, or grown
// fourfold at a time from the band as the rows come (each step's pages mapped just before it is
// filled), so that an input that ends early has cost no more than what came.
bool GrowHeld(Result *res, std::size_t least) {
    const std::size_t total = static_cast<std::size_t>(PixelCount(res->rows, res->cols));
    const std::size_t grown =
        res->grows ? std::min(total, std::max(least, 4 * res->heldCapacity)) : total;
    if (grown <= res->heldCapacity) return true;
    if (!GrowPixels(&res->held, grown)) return false;
    // Had at once, it is filled once and written once: huge pages, as for a result in memory.
    PrepareToFill(res->held.get() + res->heldCapacity, grown - res->heldCapacity, !res->grows);
    res->heldCapacity = grown;
    return true;
}

void PointAtHeld(RowSink *sink) {
    Result *res = OfSink(sink);
    sink->buffer = res->held.get() + res->made;
    sink->capacity = res->heldCapacity - static_cast<std::size_t>(res->made);
    sink->filled = 0;
}

bool BeginHeld(RowSink *sink, std::int32_t rows, std::int32_t cols, std::size_t most) {
    Result *res = OfSink(sink);
    res->rows = rows;
    res->cols = cols;
    res->made = 0;
    if (PixelCount(rows, cols) > 0 && !GrowHeld(res, std::max<std::size_t>(most, kChunkPixels))) {
        return SinkWithoutMemory(sink);
    }
    PointAtHeld(sink);
    return true;
}

bool FlushHeld(RowSink *sink) {
    Result *res = OfSink(sink);
    res->made += sink->filled;
    // Room for at least a band more.
    if (!GrowHeld(res,
                  static_cast<std::size_t>(res->made) + std::max(sink->capacity, kChunkPixels))) {
        return SinkWithoutMemory(sink);
    }
    PointAtHeld(sink);
    return true;
}

// The sink of a result made in the scratch file: its raster, a band at a time, in order.
bool BeginSpool(RowSink *sink, std::int32_t rows, std::int32_t cols, std::size_t most) {
    Result *res = OfSink(sink);
    res->rows = rows;
    res->cols = cols;
    const std::size_t capacity = PixelCount(rows, cols) > 0 ? std::max<std::size_t>(most, 1) : 0;
    if (capacity > 0) {
        res->band = NewPixels(capacity);
        if (!res->band) return SinkWithoutMemory(sink);
    }
    sink->buffer = res->band.get();
    sink->capacity = capacity;
    sink->filled = 0;
    return true;
}

bool FlushSpool(RowSink *sink) {
    Result *res = OfSink(sink);
    Scratch *s = &res->scratch->space;
    if (sink->filled > 0 &&
        !s->write(s, res->made * sizeof(Pixel), sink->buffer, sink->filled * sizeof(Pixel))) {
        return FailSink(sink, s->fault);
    }
    res->made += sink->filled;
    sink->filled = 0;
    return true;
}

// The result made in the scratch file, copied to the output through the P6 sink a chunk at a
// time: the failure, the writer's or the scratch file's.
Fault CopyFromScratch(Result *res) {
    Scratch *s = &res->scratch->space;
    RowSink file = PPMSink(&res->writer);
    const std::uint64_t total = PixelCount(res->rows, res->cols);
    const auto band = static_cast<std::size_t>(std::min<std::uint64_t>(total, kChunkPixels));
    if (!file.begin(&file, res->rows, res->cols, band)) return file.fault;
    for (std::uint64_t at = 0; at < total;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(band, total - at));
        Pixel *room = SinkSpace(&file, n);
        if (!room) return file.fault;
        if (!s->read(s, at * sizeof(Pixel), room, n * sizeof(Pixel))) return s->fault;
        SinkPut(&file, n);
        at += n;
    }
    return EndPPM(&file, nullptr, 0) ? Fault{} : file.fault;
}

// The output's fault after a failed write of placed pixels, with the writer's line before it.
Fault PlacedFault(const Output &out) {
    Fault f = out.fault;
    f.format = FormatLine::PixelWrite;
    return f;
}

// The sink of a placed result fails with the output's fault.
bool FailPlaced(Result *res, RowSink *sink) {
    res->writer.fault = PlacedFault(*res->out);
    return FailSink(sink, res->writer.fault);
}

// The place of a sink streamed to a file made new or replaced: each run written where it goes in
// the file, after the header (which the sink's begin wrote); runs that follow each other go in
// one write.
bool PlaceInOutput(RowSink *sink, std::uint64_t at, std::size_t n, std::size_t count,
                   std::uint64_t step) {
    Result *res = Of(static_cast<PPMWriter *>(sink->state));
    Output *out = res->out;
    if (sink->failed) return false;
    if (!res->placed) {
        res->placed = true;
        res->headerBytes = out->bytes;
        // The file's blocks allocated at once: out of order, each write would otherwise make
        // its own delayed allocation, which costs more than the write (a tenth of the run).
        // Where the file system cannot, the writes allocate them; where the space is not
        // there, the run fails now.
        if (!AllocateOutput(out)) return FailPlaced(res, sink);
        res->pages.state = out;
        res->pages.write = [](void *o, std::uint64_t offset, const void *from, std::size_t bytes) {
            return WriteOutputAt(static_cast<Output *>(o), offset, from, bytes);
        };
    }
    const std::size_t together = n == step ? count : 1;
    for (std::size_t q = 0; q < count; q += together) {
        const std::size_t runs = std::min(together, count - q);
        const std::uint64_t offset = res->headerBytes + (at + q * step) * sizeof(Pixel);
        if (!WritePages(&res->pages, offset, sink->buffer + q * n, runs * n * sizeof(Pixel))) {
            return FailPlaced(res, sink);
        }
    }
    res->made += count * n;
    sink->filled = 0;
    return true;
}

// The end of a placed result: every pixel placed, then the trailer after the raster.
Fault EndPlaced(Result *res) {
    Output *out = res->out;
    const std::uint64_t total = PixelCount(res->writer.rows, res->writer.cols);
    if (res->made != total || res->sink.filled != 0) {
        Fault f = CallFault(FaultKind::Write, EIO, "pwrite64");
        f.format = FormatLine::PixelWrite;
        return Concerning(f, FileRole::Output, out->named);
    }
    if (!FlushPages(&res->pages)) return PlacedFault(*out);
    const char trailer = '\n';
    if (!WriteOutputAt(out, res->headerBytes + total * sizeof(Pixel), &trailer, 1)) {
        return out->fault;
    }
    return Fault{};
}

}  // namespace

void StartResult(Output *out, ResultWay way, bool grows, ScratchFile *scratch, Result *res) {
    res->out = out;
    res->way = way;
    res->grows = grows;
    res->scratch = scratch;
    res->writer = PPMWriter{};
    res->writer.put = PutToOutput;
    res->writer.start = StartWriting;
    res->writer.state = res;
    res->writer.startLate = out->fifoPending || way != ResultWay::Stream;
    res->sink = RowSink{};
    res->sink.state = res;
    switch (way) {
        case ResultWay::Stream:
            res->sink = PPMSink(&res->writer);
            if (out->kind == OutputKind::New || out->kind == OutputKind::Replace) {
                res->sink.place = PlaceInOutput;
            }
            return;
        case ResultWay::Memory:
            res->sink.begin = BeginHeld;
            res->sink.flush = FlushHeld;
            return;
        case ResultWay::Scratch:
            res->sink.begin = BeginSpool;
            res->sink.flush = FlushSpool;
            return;
    }
}

bool ResultMetBrokenPipe(Result *res) {
    if (res->writer.fault.error == EPIPE && BrokenPipeEnds()) {
        AbandonOutput(res->out);
        res->brokenPipe = true;
    }
    return res->brokenPipe;
}

void AbandonResult(Result *res) {
    RowSink *sink = &res->sink;
    Output *out = res->out;
    // Standard output, a pipe or a device get the rows made so far, as from any filter.
    const bool stream = out->kind == OutputKind::Stdio || out->kind == OutputKind::Direct;
    if (stream && res->way == ResultWay::Stream && res->writer.started && !sink->failed &&
        sink->filled > 0) {
        sink->flush(sink);
    }
    AbandonOutput(out);
}

Fault FinishResult(Result *res) {
    RowSink *sink = &res->sink;
    Output *out = res->out;
    Fault f = sink->fault;
    if (!Failed(f) && res->way == ResultWay::Memory) {
        // The input is whole and unchanged: only now is the output touched.
        res->made += sink->filled;
        sink->filled = 0;
        RowSink file = PPMSink(&res->writer);
        file.begin(&file, res->rows, res->cols, 0);
        if (!EndPPM(&file, res->held.get(), static_cast<std::size_t>(res->made))) f = file.fault;
    } else if (!Failed(f) && res->way == ResultWay::Scratch) {
        // Likewise, from the scratch file, once the last band is there.
        f = FlushSpool(sink) ? CopyFromScratch(res) : sink->fault;
    } else if (!Failed(f) && res->placed) {
        f = EndPlaced(res);
    } else if (!Failed(f) && !EndPPM(sink, nullptr, 0)) {
        f = sink->fault;
    }
    if (Failed(f)) {
        if (ResultMetBrokenPipe(res)) return Fault{};  // ends the run quietly
        AbandonOutput(out);
        return f;
    }
    return FinishOutput(out) ? Fault{} : out->fault;
}
