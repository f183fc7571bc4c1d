// stream: band-at-a-time runs of the operations (the contract is in stream.h).
//
// Every run has the same shape: start the output and write the header, then read a chunk or a
// band of source rows, compute the result rows from it with the row kernels, write them, and go
// on until the last row; then the trailer. A failed write stops the reading, so that the messages
// and the exit status are those of the whole-image run.
#include "stream.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "img_kernels.h"
#include "raster.h"

namespace {

// Where pixel (row, col) of the source starts in the file.
std::uint64_t At(const RasterSource &src, std::int64_t row, std::int64_t col) {
    return src.offset + static_cast<std::uint64_t>(row * src.cols + col) * sizeof(Pixel);
}

std::size_t Width(const RasterSource &src) {
    return static_cast<std::size_t>(src.cols);
}

constexpr const char *kChanged = "Error: input file '%s' changed while it was read\n";

void ChangedWhileRead(const char *path) {
    std::fprintf(stderr, kChanged, path);
}

void ReportNoMemory() {
    std::fputs("Error: not enough memory for the run\n", stderr);
}

// Reads bytes of the file from at on into buf; false after a message.
bool ReadAt(const RasterSource &src, void *buf, std::size_t bytes, std::uint64_t at) {
    auto *to = static_cast<char *>(buf);
    while (bytes > 0) {
        const ssize_t n = pread(src.fd, to, bytes, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::fprintf(stderr, "Error: cannot read input file '%s': %s\n", src.path,
                         std::strerror(errno));
            return false;
        }
        if (n == 0) {
            ChangedWhileRead(src.path);  // it ends before the size it had when the run began
            return false;
        }
        to += n;
        bytes -= static_cast<std::size_t>(n);
        at += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Rows of cols pixels that fit in one chunk: at least one.
std::int32_t BandRows(std::int32_t cols, std::int32_t rows) {
    const std::size_t perRow = static_cast<std::size_t>(cols) * sizeof(Pixel);
    const std::size_t fit = perRow == 0 ? kChunkBytes : kChunkBytes / perRow;
    return static_cast<std::int32_t>(
        std::clamp<std::size_t>(fit, 1, static_cast<std::size_t>(rows)));
}

// The output of a streamed run: the header, then pixels band after band, then the trailer.
struct Writer {
    Output *out;
    const RasterSource *src;
    std::FILE *fp = nullptr;
    bool failed = false;  // a write fell short: nothing more is read or written
    int error = 0;        // and why
};

bool Begin(Writer *w, std::int32_t rows, std::int32_t cols) {
    w->fp = StartOutput(w->out, PPMFileSize(rows, cols));
    if (!w->fp) return false;
    WritePPMHeader(w->fp, rows, cols);
    return true;
}

void Put(Writer *w, const Pixel *px, std::size_t n) {
    if (w->failed || WritePPMPixels(w->fp, px, n) == 0) return;
    w->failed = true;
    w->error = errno;
}

// Ends a run whose input failed: the output is left as OpenOutput found it.
bool Abandon(Writer *w) {
    AbandonOutput(w->out);
    return false;
}

// Ends the run once every band is out: the input must be as it was when the run began.
bool End(Writer *w) {
    if (!w->failed && !InputUnchanged(w->src->fd, w->src->before, w->src->path)) {
        return Abandon(w);
    }
    if (w->failed) {
        errno = w->error;
    } else {
        WritePPMTrailer(w->fp);
    }
    return FinishOutput(w->out, !w->failed);
}

// A buffer of count items (pixels, or gray bytes); null when out of memory.
template <typename T>
std::unique_ptr<T[]> Buffer(std::size_t count) {
    std::unique_ptr<T[]> data;
    if constexpr (std::is_same_v<T, Pixel>) {
        data = NewPixels(std::max<std::size_t>(count, 1));
    } else {
        data.reset(new (std::nothrow) T[std::max<std::size_t>(count, 1)]);
    }
    return data;
}

// Ends a run that has no memory for its buffers, with a line of its own, as the whole-image run
// reports running out of memory.
bool NoMemory(Writer *w) {
    ReportNoMemory();
    return Abandon(w);
}

bool Pointwise(const RasterSource &src, int level, Output *out) {
    Writer w{out, &src};
    const std::size_t total = static_cast<std::size_t>(src.rows) * Width(src);
    const std::size_t chunk = std::min(total, kChunkBytes / sizeof(Pixel));
    std::unique_ptr<Pixel[]> buf = Buffer<Pixel>(chunk);
    if (!buf) return NoMemory(&w);
    if (!Begin(&w, src.rows, src.cols)) return false;
    for (std::size_t done = 0; done < total && !w.failed; done += chunk) {
        const std::size_t n = std::min(chunk, total - done);
        if (!ReadAt(src, buf.get(), n * sizeof(Pixel), src.offset + done * sizeof(Pixel))) {
            return Abandon(&w);
        }
        GrayPixels(buf.get(), buf.get(), n, level);
        Put(&w, buf.get(), n);
    }
    return End(&w);
}

// The message line of a mapped file that shrinks, made before anything is mapped: the handler
// can only write what is ready.
char changedLine[PATH_MAX + 64];
std::size_t changedLength = 0;
struct sigaction previousBus;

extern "C" void EndOnShrunkInput(int) {
    if (write(STDERR_FILENO, changedLine, changedLength) < 0) {
        // Nothing more can be said: the exit status tells.
    }
    RemoveTemporaryName();
    _exit(1);
}

}  // namespace

bool InputUnchanged(int fd, const struct stat &before, const char *path) {
    struct stat now;
    if (fstat(fd, &now) == 0 && now.st_size == before.st_size &&
        now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
        now.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
        now.st_ctim.tv_sec == before.st_ctim.tv_sec &&
        now.st_ctim.tv_nsec == before.st_ctim.tv_nsec) {
        return true;
    }
    ChangedWhileRead(path);
    return false;
}

bool MapRaster(const RasterSource &src, MappedRaster *map) {
    *map = MappedRaster{};
    const int n = std::snprintf(changedLine, sizeof changedLine, kChanged, src.path);
    changedLength = std::min(static_cast<std::size_t>(std::max(n, 0)), sizeof changedLine - 1);
    struct sigaction action {};
    action.sa_handler = EndOnShrunkInput;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previousBus);

    map->length = static_cast<std::size_t>(At(src, src.rows, 0));
    int flags = MAP_PRIVATE;
#ifdef MAP_POPULATE
    flags |= MAP_POPULATE;  // the pages of the file mapped in one go, not one fault each
#endif
    map->base = mmap(nullptr, map->length, PROT_READ, flags, src.fd, 0);
    if (map->base == MAP_FAILED) {
        if (errno == ENOMEM) {
            ReportNoMemory();
        } else {
            std::fprintf(stderr, "Error: cannot read input file '%s': %s\n", src.path,
                         std::strerror(errno));
        }
        sigaction(SIGBUS, &previousBus, nullptr);
        *map = MappedRaster{};
        return false;
    }
    map->pixels =
        reinterpret_cast<const Pixel *>(static_cast<const char *>(map->base) + src.offset);
    return true;
}

void UnmapRaster(MappedRaster *map) {
    if (map->base) {
        munmap(map->base, map->length);
        sigaction(SIGBUS, &previousBus, nullptr);
    }
    *map = MappedRaster{};
}

bool StreamGrayscale(const RasterSource &src, Output *out) {
    return Pointwise(src, kNoThreshold, out);
}

bool StreamBinarize(const RasterSource &src, std::int32_t threshold, Output *out) {
    return Pointwise(src, BinarizeLevel(threshold), out);
}

bool StreamCrop(const RasterSource &src, std::int32_t left, std::int32_t top, std::int32_t right,
                std::int32_t bottom, Output *out) {
    Writer w{out, &src};
    const std::int32_t rows = bottom - top;
    const std::int32_t cols = right - left;
    if (rows == 0 || cols == 0) return Begin(&w, rows, cols) && End(&w);
    // Bands of whole rows of the rectangle, or pieces of a row longer than a chunk.
    const std::int32_t band = BandRows(cols, rows);
    const std::size_t width = static_cast<std::size_t>(cols);
    const std::size_t piece = std::min(width, kChunkBytes / sizeof(Pixel));
    std::unique_ptr<Pixel[]> buf = Buffer<Pixel>(static_cast<std::size_t>(band) * piece);
    if (!buf) return NoMemory(&w);
    if (!Begin(&w, rows, cols)) return false;
    // Rows above the rectangle are never read, nor anything below it. A band of whole rows
    // comes in one read, a band of parts of rows in one read a row; a row longer than a chunk
    // comes and goes in pieces.
    for (std::int32_t i = 0; i < rows && !w.failed; i += band) {
        const std::int32_t n = std::min(band, rows - i);
        bool read = true;
        if (piece < width) {
            for (std::size_t x = 0; x < width && read && !w.failed; x += piece) {
                const std::size_t m = std::min(piece, width - x);
                read = ReadAt(src, buf.get(), m * sizeof(Pixel),
                              At(src, top + i, left + static_cast<std::int64_t>(x)));
                if (read) Put(&w, buf.get(), m);
            }
        } else if (cols == src.cols) {
            read = ReadAt(src, buf.get(), static_cast<std::size_t>(n) * width * sizeof(Pixel),
                          At(src, top + i, 0));
        } else {
            for (std::int32_t k = 0; k < n && read; ++k) {
                read = ReadAt(src, buf.get() + static_cast<std::size_t>(k) * width,
                              width * sizeof(Pixel), At(src, top + i + k, left));
            }
        }
        if (!read) return Abandon(&w);
        if (piece == width) Put(&w, buf.get(), static_cast<std::size_t>(n) * width);
    }
    return End(&w);
}

bool StreamTranspose(const RasterSource &src, Output *out) {
    Writer w{out, &src};
    const std::int32_t rows = src.cols;  // of the result
    const std::int32_t cols = src.rows;
    // Bands of result rows; a result row longer than the buffer goes out in pieces.
    const std::size_t budget = kTransposeBandBytes / sizeof(Pixel);
    const std::size_t width = static_cast<std::size_t>(cols);
    constexpr auto kBand = static_cast<std::size_t>(TransposeTiles::Band);
    const std::int32_t band =
        static_cast<std::int32_t>(std::clamp<std::size_t>(budget / width, 1, kBand));
    const std::int32_t piece = static_cast<std::int32_t>(std::min(width, budget));
    std::unique_ptr<Pixel[]> buf =
        Buffer<Pixel>(static_cast<std::size_t>(band) * std::min(width, budget));
    if (!buf) return NoMemory(&w);
    MappedRaster map;
    if (!MapRaster(src, &map)) return Abandon(&w);
    if (!Begin(&w, rows, cols)) {
        UnmapRaster(&map);
        return false;
    }
    for (std::int32_t i = 0; i < rows && !w.failed; i += band) {
        const std::int32_t last = std::min(rows, i + band);
        for (std::int32_t j = 0; j < cols && !w.failed; j += piece) {
            const std::int32_t to = std::min(cols, j + piece);
            const std::size_t stride = static_cast<std::size_t>(to - j);
            TransposeBlock(map.pixels, src.cols, i, last, j, to, buf.get(), stride,
                           TransposeTiles::Band);
            Put(&w, buf.get(), static_cast<std::size_t>(last - i) * stride);
        }
    }
    UnmapRaster(&map);
    return End(&w);
}

bool StreamGradient(const RasterSource &src, Output *out) {
    Writer w{out, &src};
    const std::int32_t rows = src.rows;
    const std::size_t cols = Width(src);
    const std::int32_t band = BandRows(src.cols, rows);
    const std::size_t bandPixels = static_cast<std::size_t>(band) * cols;
    std::unique_ptr<Pixel[]> in = Buffer<Pixel>(bandPixels);
    std::unique_ptr<Pixel[]> result = Buffer<Pixel>(bandPixels);
    // The gray values of the last three source rows, and one row of edge values.
    std::unique_ptr<std::uint8_t[]> window = Buffer<std::uint8_t>(4 * cols);
    if (!in || !result || !window) return NoMemory(&w);
    std::uint8_t *gray[3] = {window.get(), window.get() + cols, window.get() + 2 * cols};
    std::uint8_t *edge = window.get() + 3 * cols;
    if (!Begin(&w, rows, src.cols)) return false;

    std::int32_t done = 0;  // result rows in the band so far
    auto slot = [&] { return result.get() + static_cast<std::size_t>(done) * cols; };
    auto filled = [&] {  // the row in slot() is made; a full band goes out
        if (++done < band) return;
        Put(&w, result.get(), bandPixels);
        done = 0;
    };
    // Result row 0 is black; row r - 1 follows from the gray rows r - 2, r - 1 and r once row r
    // is read; the last row is black.
    for (std::int32_t i = 0; i < rows && !w.failed; i += band) {
        const std::int32_t n = std::min(band, rows - i);
        if (!ReadAt(src, in.get(), static_cast<std::size_t>(n) * cols * sizeof(Pixel),
                    At(src, i, 0))) {
            return Abandon(&w);
        }
        for (std::int32_t k = 0; k < n; ++k) {
            const std::int32_t r = i + k;
            GrayRow(in.get() + static_cast<std::size_t>(k) * cols, gray[r % 3], cols);
            if (r == 0) {
                BlackRow(slot(), cols);
                filled();
            } else if (r >= 2) {
                GradientRow(gray[(r - 2) % 3], gray[(r - 1) % 3], gray[r % 3], edge, slot(), cols);
                filled();
            }
        }
    }
    if (rows >= 2) {
        BlackRow(slot(), cols);
        filled();
    }
    if (done > 0) Put(&w, result.get(), static_cast<std::size_t>(done) * cols);
    return End(&w);
}

bool StreamSeam(const RasterSource &src, float s, float s2, Output *out) {
    Writer w{out, &src};
    SeamPlan plan;
    if (!MakeSeamPlan(src.rows, src.cols, s, s2, &plan)) return NoMemory(&w);
    if (plan.width == 0) return Begin(&w, src.rows, 0) && End(&w);
    const std::size_t cols = Width(src);
    const std::size_t width = static_cast<std::size_t>(plan.width);
    const std::int32_t band = BandRows(src.cols, src.rows);
    std::unique_ptr<Pixel[]> in = Buffer<Pixel>(static_cast<std::size_t>(band) * cols);
    std::unique_ptr<Pixel[]> result = Buffer<Pixel>(static_cast<std::size_t>(band) * width);
    // An unfilled column holds a pixel of a later source row: those of a row are read with a
    // few small reads when its result row is made (a span of at most kSpan pixels each).
    constexpr std::size_t kSpan = 4096;
    const std::size_t unfilled = static_cast<std::size_t>(plan.unfilledCount);
    std::unique_ptr<Pixel[]> values = Buffer<Pixel>(unfilled);
    std::unique_ptr<Pixel[]> span = Buffer<Pixel>(unfilled > 0 ? kSpan : 0);
    if (!in || !result || !values || !span) return NoMemory(&w);
    if (!Begin(&w, src.rows, plan.width)) return false;

    auto gather = [&](std::int32_t row) {
        for (std::size_t n = 0; n < unfilled;) {
            const std::int32_t first = plan.unfilled[n];
            std::size_t m = n;
            while (m < unfilled && static_cast<std::size_t>(plan.unfilled[m] - first) < kSpan) ++m;
            const std::size_t length = static_cast<std::size_t>(plan.unfilled[m - 1] - first) + 1;
            if (!ReadAt(src, span.get(), length * sizeof(Pixel), At(src, row, first))) return false;
            for (; n < m; ++n) values[n] = span[static_cast<std::size_t>(plan.unfilled[n] - first)];
        }
        return true;
    };
    for (std::int32_t i = 0; i < src.rows && !w.failed; i += band) {
        const std::int32_t n = std::min(band, src.rows - i);
        if (!ReadAt(src, in.get(), static_cast<std::size_t>(n) * cols * sizeof(Pixel),
                    At(src, i, 0))) {
            return Abandon(&w);
        }
        for (std::int32_t k = 0; k < n; ++k) {
            Pixel *row = result.get() + static_cast<std::size_t>(k) * width;
            SeamRow(in.get() + static_cast<std::size_t>(k) * cols, plan, row);
            if (unfilled == 0) continue;
            const std::int32_t from = plan.fromRow[static_cast<std::size_t>(i + k)];
            if (from >= 0 && !gather(from)) return Abandon(&w);
            SeamFill(from >= 0 ? values.get() : nullptr, plan, row);
        }
        Put(&w, result.get(), static_cast<std::size_t>(n) * width);
    }
    return End(&w);
}
