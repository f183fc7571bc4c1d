// result: the result of a run as a sink over its output (see result.h).
#include "result.h"

#include <sys/stat.h>

#include <cerrno>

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

}  // namespace

void StartResult(Output *out, bool inMemory, Result *res) {
    res->out = out;
    res->inMemory = inMemory;
    res->writer = PPMWriter{};
    res->writer.start = StartWriting;
    res->writer.state = res;
    res->writer.startLate = out->fifoPending;
    res->sink = inMemory ? ImageSink(&res->image) : PPMSink(&res->writer);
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
        if (stream && !res->inMemory && w->started && !sink->failed && sink->filled > 0) {
            sink->flush(sink);
        }
        AbandonOutput(out);
        ReportLeftover(*out);
        return false;
    }
    int end = 0;
    if (res->inMemory) {
        // The input is whole and unchanged: only now is the output touched.
        const Image &im = *res->image;
        RowSink file = PPMSink(w);
        w->startLate = true;
        file.begin(&file, im.rows, im.cols, 0);
        end = EndPPM(&file, im.data.get(), PixelCount(im.rows, im.cols));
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
