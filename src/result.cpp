// result: the result of a run as a sink over its output (see result.h).
#include "result.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "signals.h"
#include "streams.h"

namespace {

Result *Of(PPMWriter *w) {
    return static_cast<Result *>(w->state);
}

// The writer's start: the output's, with the result's size; a pipe to the next program is grown
// like the input's, so that the reader blocks less often.
bool StartWriting(PPMWriter *w) {
    Result *res = Of(w);
    if (!StartOutput(res->out, PPMFileSize(w->rows, w->cols))) return false;
    w->fp = res->out->fp;
    struct stat st;
    if (fstat(fileno(w->fp), &st) == 0 && S_ISFIFO(st.st_mode)) GrowPipe(fileno(w->fp));
    return true;
}

Result *OfSink(RowSink *sink) {
    return static_cast<Result *>(sink->state);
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
        !s->write(s, res->spooled * sizeof(Pixel), sink->buffer, sink->filled * sizeof(Pixel))) {
        return false;
    }
    res->spooled += sink->filled;
    sink->filled = 0;
    return true;
}

void ReportScratch(const Scratch &s) {
    std::fprintf(stderr, "Error: %s\n", ScratchFailure(s).c_str());
}

// The result made in the scratch file, copied to the output through the P6 sink a chunk at a
// time: 0, -1 after the writer failed (its own record says why), or -2 after the scratch file
// did.
int CopyFromScratch(Result *res) {
    Scratch *s = &res->scratch->space;
    RowSink file = PPMSink(&res->writer);
    const std::uint64_t total = PixelCount(res->rows, res->cols);
    const auto band = static_cast<std::size_t>(std::min<std::uint64_t>(total, kChunkPixels));
    if (!file.begin(&file, res->rows, res->cols, band)) return -1;
    for (std::uint64_t at = 0; at < total;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(band, total - at));
        Pixel *room = SinkSpace(&file, n);
        if (!room) return -1;
        if (!s->read(s, at * sizeof(Pixel), room, n * sizeof(Pixel))) return -2;
        SinkPut(&file, n);
        at += n;
    }
    return EndPPM(&file, nullptr, 0);
}

}  // namespace

void StartResult(Output *out, ResultWay way, ScratchFile *scratch, Result *res) {
    res->out = out;
    res->way = way;
    res->scratch = scratch;
    res->writer = PPMWriter{};
    res->writer.start = StartWriting;
    res->writer.state = res;
    res->writer.startLate = out->fifoPending || way != ResultWay::Stream;
    switch (way) {
        case ResultWay::Stream:
            res->sink = PPMSink(&res->writer);
            return;
        case ResultWay::Memory:
            res->sink = ImageSink(&res->image);
            return;
        case ResultWay::Scratch:
            res->sink = RowSink{};
            res->sink.begin = BeginSpool;
            res->sink.flush = FlushSpool;
            res->sink.state = res;
            return;
    }
}

bool ResultMetBrokenPipe(Result *res) {
    if (res->writer.writeError == EPIPE && BrokenPipeEnds()) {
        AbandonOutput(res->out);
        res->brokenPipe = true;
    }
    return res->brokenPipe;
}

bool FinishResult(Result *res, bool ok) {
    RowSink *sink = &res->sink;
    Output *out = res->out;
    PPMWriter *w = &res->writer;
    if (!ok) {
        // Standard output, a pipe or a device get the rows made so far, as from any filter.
        const bool stream = out->kind == OutputKind::Stdio || out->kind == OutputKind::Direct;
        if (stream && res->way == ResultWay::Stream && w->started && !sink->failed &&
            sink->filled > 0) {
            sink->flush(sink);
        }
        AbandonOutput(out);
        ReportLeftover(*out);
        return false;
    }
    int end = 0;
    if (res->way == ResultWay::Memory) {
        // The input is whole and unchanged: only now is the output touched.
        const Image &im = *res->image;
        RowSink file = PPMSink(w);
        file.begin(&file, im.rows, im.cols, 0);
        end = EndPPM(&file, im.data.get(), PixelCount(im.rows, im.cols));
    } else if (res->way == ResultWay::Scratch) {
        // Likewise, from the scratch file, once the last band is there.
        if (sink->failed || !FlushSpool(sink) || (end = CopyFromScratch(res)) == -2) {
            AbandonOutput(out);
            ReportScratch(res->scratch->space);
            return false;
        }
    } else if (!sink->failed) {
        end = EndPPM(sink, nullptr, 0);
    }
    if (w->startFailed) {  // it could not be started: already given up
        ReportOutput(*out);
        return false;
    }
    if (end != 0 && ResultMetBrokenPipe(res)) return false;  // ends the run quietly
    if (w->writeError != 0) {
        errno = w->writeError;
        ReportPixelWriteFailure();
    }
    if (!FinishOutput(out, w->writeError)) {
        ReportOutput(*out);
        return false;
    }
    return true;
}
