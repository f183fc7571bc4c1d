// Microbenchmarks of each operation and of the reader and writer, on photo-like images made in
// memory: small 256x256, medium 4000x3000, large 12000x8000. Reports input bytes per second and
// megapixels per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "image/ppm_io.h"
#include "ops/img_processing.h"
#include "photo_like.h"

namespace {

// Makes the image of a size on first use and keeps it until the program ends, so benchmarks of one
// size share it. Callers fetch it before their timed loop, which keeps its making out of the
// figures. The reference stays good as other sizes are added, since the map holds only a pointer
// to each image.
const Image &Cached(std::int32_t rows, std::int32_t cols) {
    static std::map<std::pair<int, int>, std::unique_ptr<Image>> images;
    auto &slot = images[{rows, cols}];
    if (!slot) slot = PhotoLike(rows, cols);
    return *slot;
}

// Call it after the loop, when state.iterations() holds the final count. A 256x256 image counts
// 65536 pixels, so 196608 bytes, per iteration.
void Report(benchmark::State &state, const Image &im) {
    // The cast comes before the product, so it is formed as a double and not in 32 bits.
    const double pixels = static_cast<double>(im.rows) * im.cols;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(pixels) * 3);
    state.counters["Mpx/s"] = benchmark::Counter(
        pixels * 1e-6 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// range(0) is the width and range(1) the height, while Cached takes rows first, hence the swapped
// order. Each result is freed at the end of its iteration, so the time includes releasing it.
template <typename Op>
void RunOp(benchmark::State &state, Op op) {
    const Image &im = Cached(static_cast<std::int32_t>(state.range(1)),
                             static_cast<std::int32_t>(state.range(0)));
    for (auto _ : state) {
        std::unique_ptr<Image> out = op(&im);
        benchmark::DoNotOptimize(out.get());
    }
    Report(state, im);
}

void BM_Grayscale(benchmark::State &s) {
    RunOp(s, [](const Image *im) { return grayscale(im); });
}
void BM_Binarize(benchmark::State &s) {
    RunOp(s, [](const Image *im) { return binarize(im, 128); });
}
void BM_CropCenterQuarter(benchmark::State &s) {
    RunOp(s, [](const Image *im) {
        // The division comes first and rounds down: 4000x3000 gives 1000, 750, 3000, 2250.
        return crop(im, im->cols / 4, im->rows / 4, im->cols / 4 * 3, im->rows / 4 * 3);
    });
}
void BM_Transpose(benchmark::State &s) {
    RunOp(s, [](const Image *im) { return transpose(im); });
}
void BM_Gradient(benchmark::State &s) {
    RunOp(s, [](const Image *im) { return gradient(im); });
}
void BM_Seam(benchmark::State &s) {
    RunOp(s, [](const Image *im) { return seam(im, 0.5f, 0.5f); });
}
void BM_CopyImg(benchmark::State &s) {
    RunOp(s, [](const Image *im) { return copyImg(im); });
}

void BM_ReadPPM(benchmark::State &state) {
    const Image &im = Cached(static_cast<std::int32_t>(state.range(1)),
                             static_cast<std::int32_t>(state.range(0)));
    char *buffer = nullptr;
    std::size_t size = 0;
    std::FILE *mem = open_memstream(&buffer, &size);
    WritePPM(mem, &im);
    // Closing completes buffer and size, so it must come before the loop uses them.
    std::fclose(mem);
    for (auto _ : state) {
        // A new stream each time starts at the first byte again; its opening and closing are timed
        // too.
        std::FILE *fp = fmemopen(buffer, size, "rb");
        std::unique_ptr<Image> out = ReadPPM(fp);
        benchmark::DoNotOptimize(out.get());
        std::fclose(fp);
    }
    std::free(buffer);
    Report(state, im);
}

void BM_WritePPM(benchmark::State &state) {
    const Image &im = Cached(static_cast<std::int32_t>(state.range(1)),
                             static_cast<std::int32_t>(state.range(0)));
    // Into a memory stream large enough for the file: the cost of the writer and one copy.
    const std::size_t size =
        static_cast<std::size_t>(im.rows) * static_cast<std::size_t>(im.cols) * 3 + 64;
    std::unique_ptr<char[]> buffer(new char[size]());  // touched once, outside the timing
    for (auto _ : state) {
        std::FILE *fp = fmemopen(buffer.get(), size, "wb");
        benchmark::DoNotOptimize(WritePPM(fp, &im));
        // The close pushes out what stdio still holds, so it belongs to the timed work.
        std::fclose(fp);
    }
    Report(state, im);
}

// Each pair is width, then height, the order in which the benchmarks read range(0) and range(1).
void Sizes(benchmark::internal::Benchmark *b) {
    b->Args({256, 256})->Args({4000, 3000})->Args({12000, 8000})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Grayscale)->Apply(Sizes);
BENCHMARK(BM_Binarize)->Apply(Sizes);
BENCHMARK(BM_CropCenterQuarter)->Apply(Sizes);
BENCHMARK(BM_Transpose)->Apply(Sizes);
BENCHMARK(BM_Gradient)->Apply(Sizes);
BENCHMARK(BM_Seam)->Apply(Sizes);
BENCHMARK(BM_CopyImg)->Apply(Sizes);
BENCHMARK(BM_ReadPPM)->Apply(Sizes);
BENCHMARK(BM_WritePPM)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
