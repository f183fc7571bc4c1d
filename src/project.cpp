// project: the ppmtool command-line driver.
//
// One run: check the command line, read the input image, run one operation, write the result,
// close the output. The operations are rows of one table (keyword, arguments, conversion,
// call). Only this file turns results into exit statuses: 0 success, 1 a failure at run time
// (reading, writing, memory), 2 a wrong command line or operation argument.
#include <sys/stat.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "img_processing.h"
#include "output.h"
#include "ppm_io.h"
#include "stream.h"

#ifndef PPMTOOL_VERSION
#define PPMTOOL_VERSION "0.0.0"
#endif

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The operation arguments after conversion; a row reads the ones it names.
struct Args {
    std::int32_t n[4];
    float f[2];
    const char *text[4];
};

enum class Conversion { None, Integer, Real };

struct Operation {
    const char *keyword;
    int argCount;
    Conversion conversion;
    const char *argNames;
    const char *summary;
    // Checks the converted arguments before any file is opened; prints one line and returns
    // false when they are invalid.
    bool (*valid)(const Args &a);
    // Checks the arguments against the size of the input image, the same way.
    bool (*fits)(std::int32_t rows, std::int32_t cols, const Args &a);
    // The operation on a whole image, and streamed from a raster in a file to the output.
    std::unique_ptr<Image> (*run)(const Image *im, const Args &a);
    bool (*stream)(const RasterSource &src, const Args &a, Output *out);
};

bool CheckCrop(std::int32_t rows, std::int32_t cols, const Args &a) {
    const std::int32_t left = a.n[0], top = a.n[1], right = a.n[2], bottom = a.n[3];
    if (0 <= left && left <= right && right <= cols && 0 <= top && top <= bottom &&
        bottom <= rows) {
        return true;
    }
    std::fprintf(stderr,
                 "Error: crop rectangle left %d top %d right %d bottom %d does not fit the image "
                 "of %d columns and %d rows (needs 0 <= left <= right <= %d and "
                 "0 <= top <= bottom <= %d)\n",
                 left, top, right, bottom, cols, rows, cols, rows);
    return false;
}

bool CheckFactor(const char *name, const char *text, float f) {
    if (f >= 0.0f && f <= 1.0f) return true;
    std::fprintf(stderr, "Error: seam %s '%s' (%g) is not a number from 0 to 1\n", name, text,
                 static_cast<double>(f));
    return false;
}

bool CheckSeam(const Args &a) {
    return CheckFactor("column factor", a.text[0], a.f[0]) &&
           CheckFactor("second factor", a.text[1], a.f[1]);
}

// The rows in the order they are matched; the first row whose keyword equals the argument is
// taken.
const Operation kOperations[] = {
    {"grayscale", 0, Conversion::None, "", "gray value of every pixel", nullptr, nullptr,
     [](const Image *im, const Args &) { return grayscale(im); },
     [](const RasterSource &src, const Args &, Output *out) { return StreamGrayscale(src, out); }},
    {"binarize", 1, Conversion::Integer, "THRESHOLD", "white where gray >= THRESHOLD, else black",
     nullptr, nullptr, [](const Image *im, const Args &a) { return binarize(im, a.n[0]); },
     [](const RasterSource &src, const Args &a, Output *out) {
         return StreamBinarize(src, a.n[0], out);
     }},
    {"crop", 4, Conversion::Integer, "LEFT TOP RIGHT BOTTOM",
     "keep columns LEFT..RIGHT-1 and rows TOP..BOTTOM-1", nullptr, CheckCrop,
     [](const Image *im, const Args &a) { return crop(im, a.n[0], a.n[1], a.n[2], a.n[3]); },
     [](const RasterSource &src, const Args &a, Output *out) {
         return StreamCrop(src, a.n[0], a.n[1], a.n[2], a.n[3], out);
     }},
    {"transpose", 0, Conversion::None, "", "swap rows and columns", nullptr, nullptr,
     [](const Image *im, const Args &) { return transpose(im); },
     [](const RasterSource &src, const Args &, Output *out) { return StreamTranspose(src, out); }},
    {"gradient", 0, Conversion::None, "", "gray edge map (black border)", nullptr, nullptr,
     [](const Image *im, const Args &) { return gradient(im); },
     [](const RasterSource &src, const Args &, Output *out) { return StreamGradient(src, out); }},
    {"seam", 2, Conversion::Real, "FACTOR FACTOR2",
     "FACTOR times as wide (0 to 1); FACTOR2 (0 to 1)\n"
     "                               fills columns that no sampled column reaches",
     CheckSeam, nullptr, [](const Image *im, const Args &a) { return seam(im, a.f[0], a.f[1]); },
     [](const RasterSource &src, const Args &a, Output *out) {
         return StreamSeam(src, a.f[0], a.f[1], out);
     }},
};

void PrintUsage(std::FILE *fp) {
    std::fputs(
        "Usage: ppmtool INPUT OUTPUT OPERATION [ARGS...]\n"
        "       ppmtool --help | -h | --version\n"
        "Reads a binary PPM image (P6, maximum value 255) from INPUT, applies OPERATION\n"
        "and writes the result as P6 to OUTPUT; \"-\" is standard input or output.\n"
        "\n"
        "Operations:\n",
        fp);
    for (const Operation &op : kOperations) {
        char head[64];
        std::snprintf(head, sizeof head, "%s %s", op.keyword, op.argNames);
        std::fprintf(fp, "  %-28s %s\n", head, op.summary);
    }
    std::fputs(
        "\n"
        "Exit status: 0 on success, 1 when reading, writing or memory fails,\n"
        "2 for a wrong command line or operation argument.\n",
        fp);
}

// Leading white space, an optional sign and the longest run of digits; anything after them is
// ignored, text without digits gives 0, and values beyond 32 bits saturate.
std::int32_t ToInteger(const char *text) {
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

// The standard lenient text-to-double conversion rounded to single precision; magnitudes
// beyond the float range become infinities rather than an undefined conversion.
float ToReal(const char *text) {
    const double value = std::strtod(text, nullptr);
    if (value > FLT_MAX) return std::numeric_limits<float>::infinity();
    if (value < -FLT_MAX) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

// The row whose keyword equals text, or null.
const Operation *FindOperation(const char *text) {
    for (const Operation &op : kOperations) {
        if (std::strcmp(text, op.keyword) == 0) return &op;
    }
    return nullptr;
}

struct CommandLine {
    const char *input;
    const char *output;
    const Operation *op;
    Args args;
};

// Prints one line naming what is wrong, and the usage, and returns false, for a command line
// that names no known operation or too few arguments; returns false after the one line of the
// operation's own check for invalid arguments.
bool ParseCommandLine(int argc, char **argv, CommandLine *cl) {
    if (argc < 4) {
        std::fputs("Error: missing arguments: need INPUT OUTPUT OPERATION\n", stderr);
        PrintUsage(stderr);
        return false;
    }
    cl->input = argv[1];
    cl->output = argv[2];
    cl->op = FindOperation(argv[3]);
    if (!cl->op) {
        std::fprintf(stderr, "Error: unknown operation '%s'\n", argv[3]);
        PrintUsage(stderr);
        return false;
    }
    const int given = argc - 4;
    if (given < cl->op->argCount) {
        std::fprintf(stderr, "Error: operation '%s' needs %d argument%s (%s), got %d\n",
                     cl->op->keyword, cl->op->argCount, cl->op->argCount == 1 ? "" : "s",
                     cl->op->argNames, given);
        PrintUsage(stderr);
        return false;
    }
    cl->args = Args{};
    for (int k = 0; k < cl->op->argCount; ++k) {
        const char *text = argv[4 + k];
        cl->args.text[k] = text;
        if (cl->op->conversion == Conversion::Integer) cl->args.n[k] = ToInteger(text);
        if (cl->op->conversion == Conversion::Real) cl->args.f[k] = ToReal(text);
    }
    return !cl->op->valid || cl->op->valid(cl->args);
}

// The input of a run, once its header is read.
struct Input {
    const char *path = nullptr;
    std::FILE *fp = nullptr;
    struct stat st {};
    bool named = false;  // a file named on the command line, not standard input
    std::int32_t rows = 0;
    std::int32_t cols = 0;
    long offset = 0;  // of the first raster byte
};

// After a failed read: the reader's own message is out; the system's reason, if it had one.
void ReportReadError(const Input &in) {
    if (!std::ferror(in.fp) || errno == 0) return;
    std::fprintf(stderr, "Error: cannot read %s: %s\n", Describe(in.path, true).c_str(),
                 std::strerror(errno));
}

// Opens the input and reads its header; false after the messages.
bool ReadHeader(const char *path, Input *in) {
    in->path = path;
    in->named = !IsStdio(path);
    in->fp = in->named ? std::fopen(path, "rb") : stdin;
    if (!in->fp) {
        std::fprintf(stderr, "Error: cannot open %s: %s\n", Describe(path, true).c_str(),
                     std::strerror(errno));
        return false;
    }
    fstat(fileno(in->fp), &in->st);
    errno = 0;
    if (ReadPPMHeader(in->fp, &in->rows, &in->cols) == 0) {
        in->offset = std::ftell(in->fp);
        return true;
    }
    ReportReadError(*in);
    return false;
}

// Whether the raster is all in the file already, so that reading it cannot fall short (short of
// the file changing while it is read).
bool RasterInFile(const Input &in) {
    if (!in.named || !S_ISREG(in.st.st_mode) || in.offset < 0) return false;
    const std::uint64_t raster =
        static_cast<std::uint64_t>(in.rows) * static_cast<std::uint64_t>(in.cols) * sizeof(Pixel);
    return static_cast<std::uint64_t>(in.st.st_size) >=
           static_cast<std::uint64_t>(in.offset) + raster;
}

// The one place where a run's path is chosen. A run streams only when every check that the
// whole-image run makes before it writes has passed, and only where its outcome is the same:
// the raster is all in a named regular file, and the output is neither updated in place nor the
// input itself (writing it while it is read would overwrite bytes before they are read). With
// the raster in the file, the size checks and the opening of the output are made now, before the
// raster is read; their messages are those the whole-image run would print after reading it.
enum class Path { Stream, WholeImage, Failed };

Path ChoosePath(const CommandLine &cl, const Input &in, Output *out, int *status) {
    if (!RasterInFile(in)) return Path::WholeImage;
    if (cl.op->fits && !cl.op->fits(in.rows, in.cols, cl.args)) {
        *status = kExitUsage;
        return Path::Failed;
    }
    if (!OpenOutput(cl.output, out)) {
        *status = kExitFailure;
        return Path::Failed;
    }
    const bool isInput = out->ino != 0 && out->dev == in.st.st_dev && out->ino == in.st.st_ino;
    if (out->kind == OutputKind::InPlace || isInput) return Path::WholeImage;
    return Path::Stream;
}

bool Stream(const CommandLine &cl, const Input &in, Output *out) {
    const RasterSource src{in.path, fileno(in.fp), static_cast<std::uint64_t>(in.offset),
                           in.rows, in.cols,       in.st};
    return cl.op->stream(src, cl.args, out);
}

// The whole-image run: reads the raster, runs the operation and writes the result, opening the
// output once the result exists unless ChoosePath already has. Returns the exit status.
int RunWholeImage(const CommandLine &cl, Input *in, Output *out) {
    const bool opened = out->path != nullptr;
    std::unique_ptr<Image> input = ReadPPMRaster(in->fp, in->rows, in->cols);
    if (!input) {
        ReportReadError(*in);
        AbandonOutput(out);
        return kExitFailure;
    }
    if (in->named && S_ISREG(in->st.st_mode) && !InputUnchanged(fileno(in->fp), in->st, in->path)) {
        AbandonOutput(out);
        return kExitFailure;
    }
    if (in->named) std::fclose(in->fp);
    in->fp = nullptr;
    if (!opened && cl.op->fits && !cl.op->fits(in->rows, in->cols, cl.args)) return kExitUsage;

    std::unique_ptr<Image> result = cl.op->run(input.get(), cl.args);
    if (!result) {
        std::fprintf(stderr, "Error: not enough memory for operation '%s'\n", cl.op->keyword);
        AbandonOutput(out);
        return kExitFailure;
    }
    input.reset();  // the input is no longer needed: a lower peak while writing

    if (!opened && !OpenOutput(cl.output, out)) return kExitFailure;
    std::FILE *fp = StartOutput(out, PPMFileSize(result->rows, result->cols));
    if (!fp) return kExitFailure;
    const bool written = WritePPM(fp, result.get()) >= 0;
    return FinishOutput(out, written) ? 0 : kExitFailure;
}

// Exit status after printing help or version text: a failed write is reported, not hidden.
int FinishStdout() {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    std::fprintf(stderr, "Error: cannot write standard output: %s\n", std::strerror(errno));
    return kExitFailure;
}

}  // namespace

int main(int argc, char **argv) {
    KeepStandardStreams();
    // --help, -h and --version answer whatever follows them, unless the command line is a run
    // (three words, the third a keyword): then the first word is the name of the input file.
    const bool isRun = argc >= 4 && FindOperation(argv[3]) != nullptr;
    if (!isRun && argc >= 2) {
        if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
            PrintUsage(stdout);
            return FinishStdout();
        }
        if (std::strcmp(argv[1], "--version") == 0) {
            std::puts("ppmtool " PPMTOOL_VERSION);
            return FinishStdout();
        }
    }

    CommandLine cl;
    if (!ParseCommandLine(argc, argv, &cl)) return kExitUsage;
    PrepareSignals();

    Input in;
    if (!ReadHeader(cl.input, &in)) return kExitFailure;
    Output out;
    int status = 0;
    switch (ChoosePath(cl, in, &out, &status)) {
        case Path::Failed:
            return status;
        case Path::Stream:
            return Stream(cl, in, &out) ? 0 : kExitFailure;
        case Path::WholeImage:
            break;
    }
    return RunWholeImage(cl, &in, &out);
}
