// result: the result of a run as a sink over its output (see result.h).
#include "result.h"

#include <sys/stat.h>
#include <unistd.h>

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

// The result in the scratch file, copied to the output a mebibyte at a time; 0, or -1 with the
// writer's error (a failed write) or the scratch file's (a failed read).
int CopyFromScratch(Result *res, std::uint64_t size) {
    PPMWriter *w = &res->writer;
    constexpr std::size_t kCopy = std::size_t{1} << 20;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopy]);
    if (!buffer) {
        w->writeError = ENOMEM;
        return -1;
    }
    Scratch *s = &res->scratch->space;
    for (std::uint64_t at = 0; at < size;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kCopy, size - at));
        if (!s->read(s, at, buffer.get(), n)) return -1;
        if (std::fwrite(buffer.get(), 1, n, w->fp) != n) {
            w->writeError = errno != 0 ? errno : EIO;
            return -1;
        }
        at += n;
    }
    return 0;
}

void ReportScratch(const Scratch &s) {
    std::fprintf(stderr, "Error: %s\n", ScratchFailure(s).c_str());
}

}  // namespace

bool StartResult(Output *out, ResultWay way, ScratchFile *scratch, Result *res) {
    res->out = out;
    res->way = way;
    res->scratch = scratch;
    res->writer = PPMWriter{};
    res->writer.start = StartWriting;
    res->writer.state = res;
    res->writer.startLate = out->fifoPending;
    switch (way) {
        case ResultWay::Stream:
            res->sink = PPMSink(&res->writer);
            return true;
        case ResultWay::Memory:
            res->sink = ImageSink(&res->image);
            return true;
        case ResultWay::Scratch: {
            const int fd = dup(scratch->fd);
            res->spool = fd >= 0 ? fdopen(fd, "wb") : nullptr;
            if (!res->spool) {
                if (fd >= 0) close(fd);
                scratch->space.error = errno;
                scratch->space.failedCall = "write";
                return false;
            }
            res->spoolWriter = PPMWriter{};
            res->spoolWriter.fp = res->spool;
            res->sink = PPMSink(&res->spoolWriter);
            return true;
        }
    }
    return true;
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
        if (res->spool) std::fclose(res->spool);
        res->spool = nullptr;
        AbandonOutput(out);
        ReportLeftover(*out);
        return false;
    }
    int end = 0;
    if (res->way == ResultWay::Memory) {
        // The input is whole and unchanged: only now is the output touched.
        const Image &im = *res->image;
        RowSink file = PPMSink(w);
        w->startLate = true;
        file.begin(&file, im.rows, im.cols, 0);
        end = EndPPM(&file, im.data.get(), PixelCount(im.rows, im.cols));
    } else if (res->way == ResultWay::Scratch) {
        // Likewise, from the scratch file, where the whole file is made.
        PPMWriter *spooled = &res->spoolWriter;
        Scratch *s = &res->scratch->space;
        const bool made = !sink->failed && EndPPM(sink, nullptr, 0) == 0 &&
                          std::fflush(res->spool) == 0 && !std::ferror(res->spool);
        if (!made) {
            s->error = spooled->writeError != 0 ? spooled->writeError : errno != 0 ? errno : EIO;
            s->failedCall = "write";
        }
        std::fclose(res->spool);
        res->spool = nullptr;
        if (!made) {
            AbandonOutput(out);
            ReportScratch(*s);
            return false;
        }
        w->rows = spooled->rows;
        w->cols = spooled->cols;
        const std::uint64_t size = PPMFileSize(w->rows, w->cols);
        if (!StartOutput(out, size)) {
            ReportOutput(*out);
            return false;
        }
        w->fp = out->fp;
        w->started = true;
        end = CopyFromScratch(res, size);
        if (end != 0 && w->writeError == 0) {
            AbandonOutput(out);
            ReportScratch(*s);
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
