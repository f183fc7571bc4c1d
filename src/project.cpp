// project: the ppmtool command-line driver.
//
// One run: check the command line, read the input image, run one operation, write the result,
// close the output. The operations are rows of one table (keyword, arguments, conversion,
// call). Only this file turns results into exit statuses: 0 success, 1 a failure at run time
// (reading, writing, memory), 2 a wrong command line or operation argument.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "img_processing.h"
#include "ppm_io.h"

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
    // Checks the arguments against the input; prints one line and returns false when invalid.
    bool (*check)(const Image *im, const Args &a);
    std::unique_ptr<Image> (*run)(const Image *im, const Args &a);
};

bool CheckCrop(const Image *im, const Args &a) {
    const std::int32_t left = a.n[0], top = a.n[1], right = a.n[2], bottom = a.n[3];
    if (0 <= left && left <= right && right <= im->cols && 0 <= top && top <= bottom &&
        bottom <= im->rows) {
        return true;
    }
    std::fprintf(stderr,
                 "Error: crop rectangle left %d top %d right %d bottom %d does not fit the image "
                 "of %d columns and %d rows (needs 0 <= left <= right <= %d and "
                 "0 <= top <= bottom <= %d)\n",
                 left, top, right, bottom, im->cols, im->rows, im->cols, im->rows);
    return false;
}

bool CheckFactor(const char *name, const char *text, float f) {
    if (f >= 0.0f && f <= 1.0f) return true;
    std::fprintf(stderr, "Error: seam %s '%s' (%g) is not a number from 0 to 1\n", name, text,
                 static_cast<double>(f));
    return false;
}

bool CheckSeam(const Image *, const Args &a) {
    return CheckFactor("column factor", a.text[0], a.f[0]) &&
           CheckFactor("second factor", a.text[1], a.f[1]);
}

// The rows in the order they are matched; the first row whose keyword equals the argument is
// taken.
const Operation kOperations[] = {
    {"grayscale", 0, Conversion::None, "", "gray value of every pixel", nullptr,
     [](const Image *im, const Args &) { return grayscale(im); }},
    {"binarize", 1, Conversion::Integer, "THRESHOLD", "white where gray >= THRESHOLD, else black",
     nullptr, [](const Image *im, const Args &a) { return binarize(im, a.n[0]); }},
    {"crop", 4, Conversion::Integer, "LEFT TOP RIGHT BOTTOM",
     "keep columns LEFT..RIGHT-1 and rows TOP..BOTTOM-1", CheckCrop,
     [](const Image *im, const Args &a) { return crop(im, a.n[0], a.n[1], a.n[2], a.n[3]); }},
    {"transpose", 0, Conversion::None, "", "swap rows and columns", nullptr,
     [](const Image *im, const Args &) { return transpose(im); }},
    {"gradient", 0, Conversion::None, "", "gray edge map (black border)", nullptr,
     [](const Image *im, const Args &) { return gradient(im); }},
    {"seam", 2, Conversion::Real, "FACTOR FACTOR2",
     "FACTOR times as wide (0 to 1); FACTOR2 (0 to 1)\n"
     "                               fills columns that no sampled column reaches",
     CheckSeam, [](const Image *im, const Args &a) { return seam(im, a.f[0], a.f[1]); }},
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

// Prints one line naming what is wrong and the usage, and returns false, for a command line
// that names no known operation or too few arguments.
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
    return true;
}

bool IsStdio(const char *path) {
    return std::strcmp(path, "-") == 0;
}

// How messages name the input or the output: the file with its path, or the standard stream.
std::string Describe(const char *path, bool input) {
    if (IsStdio(path)) return input ? "standard input" : "standard output";
    return std::string(input ? "input" : "output") + " file '" + path + "'";
}

// Reads the input image from path ("-": standard input). Null after a message.
std::unique_ptr<Image> ReadInput(const char *path) {
    std::FILE *fp = IsStdio(path) ? stdin : std::fopen(path, "rb");
    if (!fp) {
        std::fprintf(stderr, "Error: cannot open %s: %s\n", Describe(path, true).c_str(),
                     std::strerror(errno));
        return nullptr;
    }
    std::unique_ptr<Image> im = ReadPPM(fp);
    const int readError = std::ferror(fp) ? errno : 0;
    if (fp != stdin) std::fclose(fp);
    if (!im && readError != 0) {
        std::fprintf(stderr, "Error: cannot read %s: %s\n", Describe(path, true).c_str(),
                     std::strerror(readError));
    }
    return im;
}

// The temporary file of a run, removed again if a signal ends the run before it is renamed.
// This is the driver's only static state: a signal handler can reach nothing else.
char pendingTemp[4096];

extern "C" void RemoveTempAndDie(int sig) {
    if (pendingTemp[0] != '\0') unlink(pendingTemp);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Where the result is written. A regular file (or a path that names nothing yet) gets a new
// temporary file in the same directory, renamed over the final path only once everything was
// written, flushed and closed: a failed run leaves the old file as it was, even when it is the
// input. A symbolic link keeps pointing to the file it names, which is the one replaced.
// Everything else is written in place: "-" (standard output), devices, pipes, a file with
// several hard links (replacing it would split them), a directory that takes no new file.
struct Output {
    std::FILE *fp = nullptr;
    std::string temp;   // empty when writing in place
    std::string final;  // what the temporary file is renamed to
};

bool Replaceable(const char *path, std::string *final, mode_t *mode) {
    if (path[0] == '\0') return false;
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno != ENOENT) return false;
        const mode_t mask = umask(0);
        umask(mask);
        *final = path;
        *mode = 0666 & ~mask;
        return true;
    }
    if (S_ISLNK(st.st_mode)) {
        char *resolved = realpath(path, nullptr);
        if (!resolved) return false;  // a dangling link: the plain open creates its target
        *final = resolved;
        std::free(resolved);
        if (stat(final->c_str(), &st) != 0) return false;
    } else {
        *final = path;
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return false;
    *mode = st.st_mode & 07777;
    return true;
}

enum class Temporary { Opened, Unavailable, Failed };

// Creates the temporary file beside out->final with the permission bits mode. Unavailable
// when the directory takes no new file (the caller writes in place); Failed, after a message,
// when the disk or quota is full, where writing in place would most likely lose the old file.
Temporary OpenTemporary(const char *path, mode_t mode, Output *out) {
    const std::size_t slash = out->final.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : out->final.substr(0, slash);
    std::string base = slash == std::string::npos ? out->final : out->final.substr(slash + 1);
    if (base.size() > 200) base = "ppmtool";
    const std::string pattern = dir + "/." + base + ".XXXXXX";
    if (pattern.size() >= sizeof pendingTemp) return Temporary::Unavailable;
    std::memcpy(pendingTemp, pattern.c_str(), pattern.size() + 1);
    const int fd = mkstemp(pendingTemp);
    if (fd < 0) {
        const int error = errno;
        pendingTemp[0] = '\0';
        if (error != ENOSPC && error != EDQUOT) return Temporary::Unavailable;
        std::fprintf(stderr, "Error: cannot create a temporary file beside '%s': %s\n", path,
                     std::strerror(error));
        return Temporary::Failed;
    }
    fchmod(fd, mode);
    out->fp = fdopen(fd, "wb");
    if (!out->fp) {
        close(fd);
        unlink(pendingTemp);
        pendingTemp[0] = '\0';
        return Temporary::Unavailable;
    }
    out->temp = pendingTemp;
    return Temporary::Opened;
}

// Opens the output of a run; false after a message when it cannot be opened.
bool OpenOutput(const char *path, Output *out) {
    if (IsStdio(path)) {
        out->fp = stdout;
        return true;
    }
    mode_t mode = 0;
    if (Replaceable(path, &out->final, &mode)) {
        const Temporary t = OpenTemporary(path, mode, out);
        if (t == Temporary::Opened) return true;
        if (t == Temporary::Failed) return false;
    }
    out->fp = std::fopen(path, "wb");
    if (!out->fp) {
        std::fprintf(stderr, "Error: cannot open output file '%s': %s\n", path,
                     std::strerror(errno));
        return false;
    }
    return true;
}

// Writes im to the opened output, flushes and closes it and, for a temporary file, renames it
// over the final path. False after a message when any step fails; a temporary file is then
// removed and the old output is untouched.
bool WriteOutput(const char *path, Output *out, const Image *im) {
    const std::string name = Describe(path, false);
    const bool written = WritePPM(out->fp, im) >= 0;
    bool ok = written;
    int error = 0;
    if (std::fflush(out->fp) != 0 || std::ferror(out->fp)) {
        error = errno;
        ok = false;
    }
    if (std::fclose(out->fp) != 0 && error == 0) {
        error = errno;
        ok = false;
    }
    if (ok && !out->temp.empty() && std::rename(out->temp.c_str(), out->final.c_str()) != 0) {
        error = errno;
        ok = false;
    }
    if (!ok && !out->temp.empty()) unlink(out->temp.c_str());
    pendingTemp[0] = '\0';
    if (!ok && written) {
        std::fprintf(stderr, "Error: cannot write %s: %s\n", name.c_str(), std::strerror(error));
    }
    return ok;
}

// Exit status after printing help or version text: a failed write is reported, not hidden.
int FinishStdout() {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    std::fprintf(stderr, "Error: cannot write standard output: %s\n", std::strerror(errno));
    return kExitFailure;
}

}  // namespace

int main(int argc, char **argv) {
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

    // A closed pipe on the output is an ordinary write error, reported and exited with 1.
    std::signal(SIGPIPE, SIG_IGN);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, RemoveTempAndDie);

    std::unique_ptr<Image> input = ReadInput(cl.input);
    if (!input) return kExitFailure;
    if (cl.op->check && !cl.op->check(input.get(), cl.args)) return kExitUsage;

    std::unique_ptr<Image> result = cl.op->run(input.get(), cl.args);
    if (!result) {
        std::fprintf(stderr, "Error: not enough memory for operation '%s'\n", cl.op->keyword);
        return kExitFailure;
    }
    input.reset();  // the input is no longer needed: a lower peak while writing

    Output out;
    if (!OpenOutput(cl.output, &out)) return kExitFailure;
    return WriteOutput(cl.output, &out, result.get()) ? 0 : kExitFailure;
}
