// Fuzz target for the input of a run. Any bytes go, as a program's standard input, through the
// program's own input path: the input opened as a regular file and as a pipe, its header read,
// its raster read by each operation's driver (arguments drawn from the bytes' last bytes) into a
// sink that checks its bounds, the input finished and reported. The same bytes go through
// ReadPPM from a memory stream; when an image comes back it is written and read again, and must
// come back equal. A header may declare far more pixels than the bytes hold: the input's memory
// grows with the bytes that come, so every declared size goes through every driver.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "image/ppm_io.h"
#include "ops/operations.h"
#include "run/input.h"

namespace {

std::FILE *Quiet() {
    static std::FILE *sink = std::fopen("/dev/null", "w");
    return sink;
}

std::unique_ptr<Image> ReadQuietly(const std::uint8_t *data, std::size_t size) {
    // fmemopen needs a non-empty buffer; an empty input is a one-byte buffer already read.
    static const std::uint8_t kOne = 0;
    std::FILE *fp = size > 0 ? fmemopen(const_cast<std::uint8_t *>(data), size, "rb")
                             : fmemopen(const_cast<std::uint8_t *>(&kOne), 1, "rb");
    if (!fp) std::abort();
    if (size == 0) std::fgetc(fp);
    std::unique_ptr<Image> im = ReadPPM(fp);
    std::fclose(fp);
    return im;
}

// A sink that keeps the band it is given and checks that the driver never asks beyond it, and
// that the pixels it gives add up to the size it began with.
struct Checker {
    RowSink sink;
    std::unique_ptr<Pixel[]> band;
    std::uint64_t expected = 0;
    std::uint64_t seen = 0;
    bool begun = false;
};

bool BeginChecked(RowSink *sink, std::int32_t rows, std::int32_t cols, std::size_t most) {
    auto *c = static_cast<Checker *>(sink->state);
    if (c->begun || rows < 0 || cols < 0) std::abort();
    c->begun = true;
    c->expected = PixelCount(rows, cols);
    sink->capacity = most > 0 ? most : 1;
    c->band.reset(new Pixel[sink->capacity]);
    sink->buffer = c->band.get();
    sink->filled = 0;
    return true;
}

bool FlushChecked(RowSink *sink) {
    auto *c = static_cast<Checker *>(sink->state);
    if (sink->filled > sink->capacity) std::abort();
    c->seen += sink->filled;
    return true;
}

// Arguments from the bytes' last bytes, among texts around the operations' special cases;
// arguments that the operation refuses, or that do not fit the image, are not run.
char *const *ArgumentsFrom(const std::uint8_t *data, std::size_t size, std::int32_t rows,
                           std::int32_t cols, std::string (*texts)[kMostArguments]) {
    const std::string pool[] = {"0",
                                "1",
                                "2",
                                "3",
                                "-1",
                                "128",
                                "0.5",
                                "0.7",
                                "1e-6",
                                "0.03030303",
                                std::to_string(cols),
                                std::to_string(rows),
                                std::to_string(cols / 2),
                                std::to_string(rows / 2)};
    static char *pointers[kMostArguments];
    for (std::size_t k = 0; k < static_cast<std::size_t>(kMostArguments); ++k) {
        const std::uint8_t pick = size > k ? data[size - 1 - k] : 0;
        (*texts)[k] = pool[pick % (sizeof pool / sizeof pool[0])];
        pointers[k] = (*texts)[k].data();
    }
    return pointers;
}

// The bytes as standard input: a regular file (a memory file), or a pipe holding them whole.
bool AsStandardInput(const std::uint8_t *data, std::size_t size, bool pipe) {
    int fd = -1;
    if (pipe) {
        int fds[2];
        if (::pipe(fds) != 0) return false;
        // Bytes that a pipe cannot hold whole are not given as one.
        fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(size + 4096));
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        const bool whole = write(fds[1], data, size) == static_cast<ssize_t>(size);
        close(fds[1]);
        if (!whole) {
            close(fds[0]);
            return false;
        }
        fd = fds[0];
    } else {
        fd = memfd_create("input", MFD_CLOEXEC);
        if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size) ||
            lseek(fd, 0, SEEK_SET) != 0) {
            if (fd >= 0) close(fd);
            return false;
        }
    }
    const bool placed = dup2(fd, STDIN_FILENO) == STDIN_FILENO;
    close(fd);
    return placed;
}

// Every operation's driver on the input, read as the program reads it.
void RunEveryOperation(const std::uint8_t *data, std::size_t size, bool pipe) {
    for (std::size_t k = 0; k < kOperationCount; ++k) {
        const Operation &op = kOperations[k];
        if (!AsStandardInput(data, size, pipe)) return;
        Input in;
        if (!OpenInput("-", StandardStreams{}, &in)) return;  // the same header for every one
        const std::int32_t rows = in.source.rows, cols = in.source.cols;
        std::string texts[kMostArguments];
        const Args a = ConvertArguments(op, ArgumentsFrom(data, size, rows, cols, &texts));
        const bool runs = InputHoldsRaster(&in) && (!op.valid || op.valid(a)) &&
                          (!op.fits || op.fits(rows, cols, a));
        if (runs) {
            Checker c;
            c.sink.begin = BeginChecked;
            c.sink.flush = FlushChecked;
            c.sink.state = &c;
            const bool ran = op.run(&in.source, &c.sink, a);
            FlushChecked(&c.sink);
            // A driver that ran made every pixel of the result it began, and only those.
            if (ran && (!c.begun || c.seen != c.expected)) std::abort();
            if (c.seen > c.expected) std::abort();
        }
        if (!FinishInput(&in, true)) PrintFault(in.fault);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::FILE *err = stderr;
    stderr = Quiet();
    RunEveryOperation(data, size, false);
    RunEveryOperation(data, size, true);
    std::unique_ptr<Image> im = ReadQuietly(data, size);
    stderr = err;
    if (!im) return 0;
    if (im->rows < 1 || im->cols < 1) std::abort();

    char *buffer = nullptr;
    std::size_t length = 0;
    std::FILE *out = open_memstream(&buffer, &length);
    if (!out || WritePPM(out, im.get()) != im->rows * im->cols || std::fclose(out) != 0) {
        std::abort();
    }
    stderr = Quiet();
    std::unique_ptr<Image> again =
        ReadQuietly(reinterpret_cast<const std::uint8_t *>(buffer), length);
    stderr = err;
    const std::size_t bytes =
        static_cast<std::size_t>(im->rows) * static_cast<std::size_t>(im->cols) * 3;
    if (!again || again->rows != im->rows || again->cols != im->cols ||
        std::memcmp(again->data.get(), im->data.get(), bytes) != 0) {
        std::abort();
    }
    std::free(buffer);
    return 0;
}
