// Fuzz target for the reader: any bytes go through ReadPPM from a memory stream; when an image
// comes back it is written and read again, and must come back equal.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ppm_io.h"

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
    std::FILE *err = stderr;
    stderr = Quiet();
    std::unique_ptr<Image> im = ReadPPM(fp);
    stderr = err;
    std::fclose(fp);
    return im;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::unique_ptr<Image> im = ReadQuietly(data, size);
    if (!im) return 0;
    if (im->rows < 1 || im->cols < 1) std::abort();

    char *buffer = nullptr;
    std::size_t length = 0;
    std::FILE *out = open_memstream(&buffer, &length);
    if (!out || WritePPM(out, im.get()) != im->rows * im->cols || std::fclose(out) != 0) {
        std::abort();
    }
    std::unique_ptr<Image> again =
        ReadQuietly(reinterpret_cast<const std::uint8_t *>(buffer), length);
    const std::size_t bytes =
        static_cast<std::size_t>(im->rows) * static_cast<std::size_t>(im->cols) * 3;
    if (!again || again->rows != im->rows || again->cols != im->cols ||
        std::memcmp(again->data.get(), im->data.get(), bytes) != 0) {
        std::abort();
    }
    std::free(buffer);
    return 0;
}
