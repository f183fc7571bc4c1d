// rows: the result of a run as a sink, written to its output a band at a time or held in memory
// until the input is known whole (see rows.h).
#include <algorithm>
#include <cerrno>

#include "rows.h"

namespace {

Result *Of(RowSink *sink) {
    return static_cast<Result *>(sink->state);
}

// Starts the output and writes the header, where that is not done yet; false once it failed.
bool Started(Result *res) {
    if (res->fp) return true;
    if (res->sink.failed) return false;
    if (!StartOutput(res->out, PPMFileSize(res->rows, res->cols))) {
        res->sink.failed = true;
        return false;
    }
    res->fp = res->out->fp;
    // A pipe to the next program is grown like the input's: the reader blocks less often.
    struct stat st;
    if (fstat(fileno(res->fp), &st) == 0 && S_ISFIFO(st.st_mode)) GrowPipe(fileno(res->fp));
    WritePPMHeader(res->fp, res->rows, res->cols);
    return true;
}

bool BeginOutput(RowSink *sink, std::int32_t rows, std::int32_t cols, std::size_t most) {
    Result *res = Of(sink);
    const std::uint64_t total = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols);
    const std::size_t capacity = total > 0 ? std::max<std::size_t>(most, 1) : 0;
    // The buffer first: an output updated in place is reserved and its signals held from the
    // moment it starts.
    if (capacity > 0) {
        res->band = NewPixels(capacity);
        if (!res->band) {
            sink->noMemory = true;
            sink->failed = true;
            return false;
        }
    }
    res->rows = rows;
    res->cols = cols;
    sink->buffer = res->band.get();
    sink->capacity = capacity;
    sink->filled = 0;
    // A FIFO without a reader yet is opened, waiting for one, only when the first rows go out:
    // a run whose input ends before that fails as if it had read it first.
    return res->out->fifoPending || Started(res);
}

// After a failed write: a reader that went away (EPIPE on a pipe or socket) ends the run by
// SIGPIPE, quietly, as it ends a filter, unless SIGPIPE was inherited ignored.
void WriteFailed(Result *res) {
    res->writeError = errno != 0 ? errno : EIO;
    if (res->writeError == EPIPE && BrokenPipeEnds()) {
        AbandonOutput(res->out);
        EndByBrokenPipe();
    }
}

bool FlushOutput(RowSink *sink) {
    Result *res = Of(sink);
    if (!Started(res)) return false;
    if (WritePPMPixels(res->fp, sink->buffer, sink->filled) != 0) {
        WriteFailed(res);
        return false;
    }
    return true;
}

}  // namespace

void StartResult(Output *out, bool held, Result *res) {
    res->out = out;
    res->held = held;
    if (held) {
        res->sink = ImageSink(&res->image);
        return;
    }
    res->sink = RowSink{};
    res->sink.begin = BeginOutput;
    res->sink.flush = FlushOutput;
    res->sink.state = res;
}

bool FinishResult(Result *res, bool ok) {
    RowSink *sink = &res->sink;
    Output *out = res->out;
    if (!ok) {
        // Standard output, a pipe or a device get the rows made so far, as from any filter.
        const bool stream = out->kind == OutputKind::Stdio || out->kind == OutputKind::Direct;
        if (stream && !res->held && res->fp && !sink->failed && sink->filled > 0) {
            WritePPMPixels(res->fp, sink->buffer, sink->filled);
        }
        AbandonOutput(out);
        ReportLeftover(*out);
        return false;
    }
    const Pixel *pending = sink->buffer;
    std::size_t count = sink->filled;
    if (res->held && !sink->failed) {
        // The input is whole and unchanged: only now is the output touched.
        const Image &im = *res->image;
        res->rows = im.rows;
        res->cols = im.cols;
        pending = im.data.get();
        count = static_cast<std::size_t>(im.rows) * static_cast<std::size_t>(im.cols);
    }
    Started(res);
    if (!res->fp) {  // it could not be started: already given up
        ReportOutput(*out);
        return false;
    }
    if (!sink->failed && WritePPMEnd(res->fp, pending, count) != 0) WriteFailed(res);
    if (res->writeError != 0) ReportPixelWriteFailure();
    if (!FinishOutput(out, res->writeError)) {
        ReportOutput(*out);
        return false;
    }
    return true;
}
