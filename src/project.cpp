// project: the ppmtool command-line driver.
//
// One run: check the command line, read the input image, run one operation, write the result,
// close the output. The operations are rows of one table (keyword, arguments, conversion,
// call). Only this file turns results into exit statuses: 0 success, 1 a failure at run time
// (reading, writing, memory), 2 a wrong command line or operation argument.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "img_processing.h"
#include "output.h"
#include "ppm_io.h"
#include "rows.h"
#include "signals.h"
#include "streams.h"
#include "tempfile.h"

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
    // Whether the arguments fit the input image, and the line that says they do not.
    bool (*fits)(std::int32_t rows, std::int32_t cols, const Args &a);
    void (*misfit)(std::int32_t rows, std::int32_t cols, const Args &a);
    // The operation's driver from a source of input rows to a sink of result rows.
    bool (*run)(RowSource *src, RowSink *sink, const Args &a);
    // Whether the driver holds its whole input from a source of cols columns (read forward, or
    // not), as transpose always does.
    bool (*holdsInput)(const Args &a, std::int32_t cols, bool forward);
};

bool Never(const Args &, std::int32_t, bool) {
    return false;
}

bool CropArgumentsFit(std::int32_t rows, std::int32_t cols, const Args &a) {
    return CropFits(rows, cols, a.n[0], a.n[1], a.n[2], a.n[3]);
}

void ReportCropMisfit(std::int32_t rows, std::int32_t cols, const Args &a) {
    std::fprintf(stderr,
                 "Error: crop rectangle left %d top %d right %d bottom %d does not fit the image "
                 "of %d columns and %d rows (needs 0 <= left <= right <= %d and "
                 "0 <= top <= bottom <= %d)\n",
                 a.n[0], a.n[1], a.n[2], a.n[3], cols, rows, cols, rows);
}

bool CheckFactor(const char *name, const char *text, float f) {
    if (IsSeamFactor(f)) return true;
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
    {"grayscale", 0, Conversion::None, "", "gray value of every pixel", nullptr, nullptr, nullptr,
     [](RowSource *src, RowSink *sink, const Args &) { return GrayscaleRows(src, sink); }, Never},
    {"binarize", 1, Conversion::Integer, "THRESHOLD", "white where gray >= THRESHOLD, else black",
     nullptr, nullptr, nullptr,
     [](RowSource *src, RowSink *sink, const Args &a) { return BinarizeRows(src, a.n[0], sink); },
     Never},
    {"crop", 4, Conversion::Integer, "LEFT TOP RIGHT BOTTOM",
     "keep columns LEFT..RIGHT-1 and rows TOP..BOTTOM-1", nullptr, CropArgumentsFit,
     ReportCropMisfit,
     [](RowSource *src, RowSink *sink, const Args &a) {
         return CropRows(src, a.n[0], a.n[1], a.n[2], a.n[3], sink);
     },
     Never},
    {"transpose", 0, Conversion::None, "", "swap rows and columns", nullptr, nullptr, nullptr,
     [](RowSource *src, RowSink *sink, const Args &) { return TransposeRows(src, sink); },
     [](const Args &, std::int32_t, bool) { return true; }},
    {"gradient", 0, Conversion::None, "", "gray edge map (black border)", nullptr, nullptr, nullptr,
     [](RowSource *src, RowSink *sink, const Args &) { return GradientRows(src, sink); }, Never},
    {"seam", 2, Conversion::Real, "FACTOR FACTOR2",
     "FACTOR times as wide (0 to 1); FACTOR2 (0 to 1)\n"
     "                               fills columns that no sampled column reaches",
     CheckSeam, nullptr, nullptr,
     [](RowSource *src, RowSink *sink, const Args &a) {
         return SeamRows(src, a.f[0], a.f[1], sink);
     },
     [](const Args &a, std::int32_t cols, bool forward) {
         return forward && SeamLeavesUnfilled(cols, a.f[0]);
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

// The edit distance of a and b: the fewest insertions, deletions and substitutions of single
// bytes that turn one into the other.
std::size_t Distance(const std::string &a, const std::string &b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The keyword closest to text within an edit distance of 2 (the first of the table on a tie),
// or null.
const Operation *Closest(const char *text) {
    const Operation *best = nullptr;
    std::size_t nearest = 3;
    for (const Operation &op : kOperations) {
        const std::size_t d = Distance(text, op.keyword);
        if (d < nearest) {
            nearest = d;
            best = &op;
        }
    }
    return best;
}

// A wrong command line: its one line, and where to find the usage, as the GNU and BSD tools
// answer it.
void CommandLineFault(const char *line) {
    std::fprintf(stderr, "Error: %s\nTry 'ppmtool --help' for more information.\n", line);
}

// Returns false after the lines of a wrong command line: one naming what is wrong (too few
// arguments, an unknown operation with the keyword it is closest to, too few operation
// arguments), then the pointer to --help; or after the one line of the operation's own check
// of invalid arguments.
bool ParseCommandLine(int argc, char **argv, CommandLine *cl) {
    if (argc < 4) {
        CommandLineFault("missing arguments: need INPUT OUTPUT OPERATION");
        return false;
    }
    cl->input = argv[1];
    cl->output = argv[2];
    cl->op = FindOperation(argv[3]);
    if (!cl->op) {
        const Operation *near = Closest(argv[3]);
        std::string line = "unknown operation '" + std::string(argv[3]) + "'";
        if (near) line += "; did you mean '" + std::string(near->keyword) + "'?";
        CommandLineFault(line.c_str());
        return false;
    }
    const int given = argc - 4;
    if (given < cl->op->argCount) {
        char line[256];
        std::snprintf(line, sizeof line, "operation '%s' needs %d argument%s (%s), got %d",
                      cl->op->keyword, cl->op->argCount, cl->op->argCount == 1 ? "" : "s",
                      cl->op->argNames, given);
        CommandLineFault(line);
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

// Whether the output is a standard stream open on the input file (`1<>in.ppm`).
bool StreamOnInput(const Output &out, const Input &in) {
    return out.kind == OutputKind::Stdio && in.regular && out.ino != 0 && out.dev == in.st.st_dev &&
           out.ino == in.st.st_ino;
}

// Whether the run writes over its input while it reads it: an output updated in place, or a
// standard stream open on the input file. An output that is the input but is replaced through a
// temporary file never touches the file being read.
bool Overwrites(const Output &out, const Input &in) {
    return out.kind == OutputKind::InPlace || StreamOnInput(out, in);
}

// Whether the output is written through the very open file the input is read from
// (`0<>in.ppm 1>&0`): one offset, which finishing the input moves past its raster. The result
// then goes out in one piece once the input is finished, from there, as a program that reads
// its input and then writes would write it.
bool SharesInputOffset(const Output &out, const Input &in) {
    return StreamOnInput(out, in) && IsStdio(in.path) && SharesOffset(in.fd, out.fd);
}

// The status of a run that fails before its driver: a short input first (a forward input is
// read to the end of its raster to know), then the failure at hand.
int FailBeforeRun(Input *in, int status, const std::function<void()> &report) {
    if (!FinishInput(in, false)) {
        ReportInput(*in);
        return kExitFailure;
    }
    report();
    return status;
}

// Ends a run once its driver returned: the input read to the end of its raster and checked,
// then the result put in place. A short or failed input wins over a failed output, as it would
// had the input been read first; a want of memory is said once.
int Conclude(const CommandLine &cl, Input *in, Result *res, bool ran) {
    const bool whole = FinishInput(in, !res->sink.failed);
    const bool outputFailed = res->sink.failed && !res->sink.noMemory;
    if (!whole && in->fault != Input::Fault::NoMemory) {
        ReportInput(*in);
    } else if (!whole || (!ran && !outputFailed)) {
        std::fprintf(stderr, "Error: not enough memory for operation '%s'\n", cl.op->keyword);
    } else {
        return FinishResult(res, true) ? 0 : kExitFailure;
    }
    FinishResult(res, false);
    return kExitFailure;
}

// Exit status after printing help or version text: a failed write is reported, not hidden.
int FinishStdout() {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    std::fprintf(stderr, "Error: cannot write standard output: %s\n", std::strerror(errno));
    return kExitFailure;
}

}  // namespace

int main(int argc, char **argv) {
    const StandardStreams streams = KeepStandardStreams();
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
    PrepareSignals(RemoveTemporaryName);

    Input in;
    if (!OpenInput(cl.input, streams, &in)) return kExitFailure;
    if (InputShort(&in)) return kExitFailure;
    const std::int32_t rows = in.source.rows, cols = in.source.cols;
    if (cl.op->fits && !cl.op->fits(rows, cols, cl.args)) {
        return FailBeforeRun(&in, kExitUsage, [&] { cl.op->misfit(rows, cols, cl.args); });
    }
    Output out;
    if (!OpenOutput(cl.output, streams, &out)) {
        return FailBeforeRun(&in, kExitFailure, [&] { ReportOutput(out); });
    }
    // An output written over in place, or that is the input, is written only once the whole
    // input is read and found unchanged: the result is held in memory, or, for an operation that
    // holds its input anyway, the input is (read, never mapped, since a mapping shows later
    // writes).
    const bool overwrites = Overwrites(out, in);
    in.mapAllowed = !overwrites;
    const bool held = SharesInputOffset(out, in) ||
                      (overwrites && !cl.op->holdsInput(cl.args, cols, !in.regular));
    Result res;
    StartResult(&out, held, &res);
    const bool ran = cl.op->run(&in.source, &res.sink, cl.args);
    return Conclude(cl, &in, &res, ran);
}
