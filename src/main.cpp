// main: the ppmtool command-line driver.
//
// One run: check the command line, read the input's header, plan the run, open the output, run
// one operation from the input to the result, finish both. The operations are records of one
// table (operations.h). Only this file turns results into exit statuses: 0 success, 1 a failure
// at run time (reading, writing, memory), 2 a wrong command line or operation argument.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "base/fault.h"
#include "image/ppm_io.h"
#include "ops/operations.h"
#include "run/input.h"
#include "run/output.h"
#include "run/plan.h"
#include "run/result.h"
#include "run/scratch.h"
#include "run/strips.h"
#include "sys/progress.h"
#include "sys/resources.h"
#include "sys/signals.h"
#include "sys/streams.h"
#include "sys/sysio.h"
#include "sys/tempfile.h"

#ifndef PPMTOOL_VERSION
#define PPMTOOL_VERSION "0.0.0"
#endif

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoImage = 3;  // standard input held no image: a stream of them has ended

void PrintUsage(std::FILE *fp) {
    std::fputs(
        "Usage: ppmtool INPUT OUTPUT OPERATION [ARGS...]\n"
        "       ppmtool --help | -h | --version\n"
        "Reads a binary PPM image (P6, maximum value 255) from INPUT, applies OPERATION\n"
        "and writes the result as P6 to OUTPUT; \"-\" is standard input or output.\n"
        "\n"
        "Operations:\n",
        fp);
    PrintOperations(fp);
    std::fputs("\nExamples:\n", fp);
    PrintExamples(fp);
    std::fputs(
        "\n"
        "Exit status: 0 on success, 1 when reading, writing or memory fails,\n"
        "2 for a wrong command line or operation argument, 3 when standard input\n"
        "holds no image (nothing but white space: a stream of images has ended).\n",
        fp);
}

struct CommandLine {
    const char *input;
    const char *output;
    const Operation *op;
    Args args;
};

// The option a mistyped one is closest to: "--help" or "--version". A word that begins either
// name (-v, -V, --vers) is taken for it; else the nearer by edit distance, --help on a tie.
const char *ClosestOption(const char *text) {
    std::string word = text + std::strspn(text, "-");
    for (char &c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!word.empty() && std::string_view("version").starts_with(word)) return "--version";
    if (!word.empty() && std::string_view("help").starts_with(word)) return "--help";
    const std::size_t help = std::min(Distance(word, "help"), Distance(word, "h"));
    const std::size_t version = std::min(Distance(word, "version"), Distance(word, "v"));
    return version < help ? "--version" : "--help";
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
    // A lone word that looks like an option (--help and --version were answered before).
    if (argc == 2 && argv[1][0] == '-' && argv[1][1] != '\0') {
        const std::string line = "unknown option '" + std::string(argv[1]) + "'; did you mean '" +
                                 ClosestOption(argv[1]) + "'?";
        CommandLineFault(line.c_str());
        return false;
    }
    // A keyword first or second, where the third word is none: the order is wrong. A complete
    // command line takes every word before its keyword as a path, whatever it looks like.
    const bool keywordThird = argc >= 4 && FindOperation(argv[3]) != nullptr;
    if (!keywordThird &&
        ((argc >= 2 && FindOperation(argv[1])) || (argc >= 3 && FindOperation(argv[2])))) {
        CommandLineFault("the operation comes third: ppmtool INPUT OUTPUT OPERATION [ARGS...]");
        return false;
    }
    if (argc < 4) {
        CommandLineFault("missing arguments: need INPUT OUTPUT OPERATION");
        return false;
    }
    cl->input = argv[1];
    cl->output = argv[2];
    cl->op = FindOperation(argv[3]);
    if (!cl->op) {
        const Operation *near = ClosestOperation(argv[3]);
        std::string line = "unknown operation '" + std::string(argv[3]) + "'";
        if (near) line += "; did you mean '" + std::string(near->keyword) + "'?";
        CommandLineFault(line.c_str());
        return false;
    }
    const int given = argc - 4;
    const int needed = ArgumentCount(*cl->op);
    if (given < needed) {
        std::string names;
        for (int k = 0; k < needed; ++k)
            names += (k ? " " : "") + std::string(cl->op->args[k].name);
        char line[256];
        std::snprintf(line, sizeof line, "operation '%s' needs %d argument%s (%s), got %d",
                      cl->op->keyword, needed, needed == 1 ? "" : "s", names.c_str(), given);
        CommandLineFault(line);
        return false;
    }
    cl->args = ConvertArguments(*cl->op, argv + 4);
    return !cl->op->valid || cl->op->valid(cl->args);
}

// Whether the output is the very file of the input (its device and inode).
bool OutputIsInput(const Output &out, const Input &in) {
    return in.regular && out.reached.st_ino != 0 && SameFile(out.reached, in.st);
}

// Whether the output is a standard stream open on the input file (`1<>in.ppm`).
bool StreamOnInput(const Output &out, const Input &in) {
    return out.kind == OutputKind::Stdio && OutputIsInput(out, in);
}

// The facts the plan of a run needs (plan.h), once its input's header is read and its output is
// open, but for the scratch directory and the memory (StartRun). The output is written over the
// input while it is read where it is updated in place or is a standard stream open on the input
// file; it is written through the very open file the input is read from where that stream shares
// the input's offset (`0<>in.ppm 1>&0`), which finishing the input moves past its raster, so that
// the result goes out in one piece from there, as from a program that reads its input and then
// writes. An output that is the input but is replaced through a temporary file never touches the
// file being read.
RunFacts FactsOf(const CommandLine &cl, const Input &in, const Output &out) {
    const bool overwrites = out.kind == OutputKind::InPlace || StreamOnInput(out, in);
    const bool sharesOffset =
        StreamOnInput(out, in) && IsStdio(in.path) && SharesOffset(in.fd, out.fd);
    RunFacts f;
    f.inputBytes = PixelCount(in.source.rows, in.source.cols) * sizeof(Pixel);
    f.resultBytes = PPMFileSize(in.source.rows, in.source.cols);  // no result is larger
    f.inputIsFile = in.regular;
    f.holdsInput = HoldsInput(*cl.op, in.source, cl.args);
    f.overwritesInput = overwrites;
    f.resultWaits = overwrites || sharesOffset;
    f.resultAfterInput = sharesOffset;
    f.byStrips =
        cl.op->byStrips && (out.kind == OutputKind::New || out.kind == OutputKind::Replace);
    f.rows = static_cast<std::uint64_t>(in.source.rows);
    f.cols = static_cast<std::uint64_t>(in.source.cols);
    return f;
}

// Where a run's scratch files go: beside an output that is a file made new or replaced, else
// in TMPDIR or /tmp (scratch.h); empty where none would save memory.
std::string ScratchFolder(const Output &out) {
    const bool file = out.kind == OutputKind::New || out.kind == OutputKind::Replace;
    return ScratchDirectory(file ? out.folder : std::string());
}

// The files a run holds beside its input and output.
struct Holdings {
    ScratchFile input;    // the input's, where the plan puts it through one
    ScratchFile result;   // the result's, likewise
    ColumnStrips strips;  // the input's strips, where the plan reads it so
};

// The status of a run whose input could not be opened: the end of a stream of images, or a
// failure.
int FailedOpenStatus(const Input &in) {
    return in.noImage ? kExitNoImage : kExitFailure;
}

// A fault of the run, with the operation's keyword where it names it (a want of memory).
void Print(const CommandLine &cl, Fault f) {
    if (f.kind == FaultKind::NoMemory || f.kind == FaultKind::NoRoom) f.word = cl.op->keyword;
    PrintFault(f);
}

// What follows a fault of the output: a file updated in place left partly overwritten, a
// temporary name that could not be removed.
void PrintAfterOutput(const Output &out) {
    if (out.partly)
        PrintFault(Concerning(KindFault(FaultKind::Partly), FileRole::Output, out.named));
    PrintFault(out.leftover);
}

// The status of a run that fails before its driver: a short input first (a forward input is
// read to the end of its raster to know), then the failure at hand.
int FailBeforeRun(const CommandLine &cl, Input *in, int status, const Fault &f) {
    if (!FinishInput(in, false)) {
        Print(cl, in->fault);
        return kExitFailure;
    }
    Print(cl, f);
    return status;
}

// Ends a run once its driver returned: a reader that went away ends it at once; else the input
// is read to the end of its raster and checked, then the result put in place. A short or failed
// input wins over a failed output, as it would had the input been read first; a want of memory
// is said once.
int Conclude(const CommandLine &cl, Input *in, Output *out, Result *res, bool ran,
             Progress *progress) {
    if (ResultMetBrokenPipe(res)) {
        EndProgress(progress);
        EndByBrokenPipe();
    }
    const bool whole = FinishInput(in, !res->sink.failed);
    Fault first;
    if (!whole) {
        first = in->fault;
    } else if (res->sink.fault.kind == FaultKind::NoMemory || (!ran && !res->sink.failed)) {
        first = KindFault(FaultKind::NoMemory);
    }
    if (Failed(first)) {
        AbandonResult(res);
        EndProgress(progress);
        Print(cl, first);
        PrintAfterOutput(*out);
        return kExitFailure;
    }
    const Fault f = FinishResult(res);
    EndProgress(progress);
    if (res->brokenPipe) EndByBrokenPipe();
    Print(cl, f);
    PrintAfterOutput(*out);
    return Failed(f) || Failed(out->leftover) ? kExitFailure : 0;
}

// Whether the operation's arguments fit the input image, and the line that says they do not.
bool ArgumentsFit(const CommandLine &cl, const Input &in) {
    return !cl.op->fits || cl.op->fits(in.source.rows, in.source.cols, cl.args);
}

void ReportMisfit(const CommandLine &cl, const Input &in) {
    cl.op->misfit(in.source.rows, in.source.cols, cl.args);
}

// The progress of the run, drawn on a terminal where the input and the output are both named
// files: the bytes of each of its transfers counted as they move, against what the plan says
// they are (the input read unless it is mapped, its scratch file written and read back, the
// result written, and its scratch file written and read back).
void StartRunProgress(const CommandLine &cl, const RunWays &ways, Input *in, Output *out,
                      Holdings *h, Progress *p) {
    StartProgress(p, isatty(STDERR_FILENO) == 1 && !IsStdio(cl.input) && !IsStdio(cl.output));
    if (!p->shown) return;
    in->progress = in->bytes.progress = out->progress = p;
    h->input.progress = h->result.progress = p;
    const std::uint64_t raster = PixelCount(in->source.rows, in->source.cols) * sizeof(Pixel);
    if (ways.input != InputWay::Map) ExpectProgress(p, raster);
    if (ways.input == InputWay::Scratch) ExpectProgress(p, 2 * raster);
    std::int32_t rows = 0, cols = 0;
    ResultSize(*cl.op, in->source.rows, in->source.cols, cl.args, &rows, &cols);
    ExpectProgress(p, PPMFileSize(rows, cols));
    if (ways.result == ResultWay::Scratch) ExpectProgress(p, 2 * PixelCount(rows, cols) * 3);
}

// Plans the run by the rule and starts its result: the input mapped, read into memory or put
// through a scratch file; the result streamed, made in memory or in a scratch file. The fault
// where the run cannot be held (no memory, no scratch directory) or a scratch file cannot be
// made.
Fault StartRun(const CommandLine &cl, Input *in, Output *out, Holdings *h, Result *res,
               Progress *progress) {
    RunFacts facts = FactsOf(cl, *in, *out);
    // Only a run that holds something asks where a scratch file could go, and only one that holds
    // much asks the system how much memory it may use: a run that streams needs neither.
    std::string folder;
    if (PlanHolds(facts)) {
        folder = ScratchFolder(*out);
        facts.scratch = !folder.empty();
    }
    facts.memory = PlanNeedsMemory(facts) ? MemoryForRun() : ResourceLimit();
    if (facts.byStrips && facts.inputIsFile && facts.holdsInput) {
        facts.directAlign = DirectAlignment(in->fd);
        facts.inputInMemory = InMemory(in->fd);
    }
    const RunWays ways = PlanRun(facts);
    if (ways.refused) {
        Fault f = KindFault(FaultKind::NoRoom);
        f.cols = in->source.cols;
        f.rows = in->source.rows;
        return f;
    }
    in->mapAllowed = ways.input == InputWay::Map;
    // An input that is overwritten in place is checked once more, just before its first byte
    // goes: a change made while the room for the result was reserved is seen too.
    if (out->kind == OutputKind::InPlace && OutputIsInput(*out, *in)) {
        out->stillRead = [](const void *of) {
            const Input &read = *static_cast<const Input *>(of);
            return InputUnchanged(read) ? Fault{} : InputChanged(read);
        };
        out->stillReadOf = in;
    }
    if (ways.input == InputWay::Strips) {
        const Fault started = StartStrips(in, ways.stripCols, ways.stripRows, ways.stripAlign,
                                          ways.stripAlign > 1, &h->strips);
        if (Failed(started)) return started;
    }
    if (ways.input == InputWay::Scratch) {
        const Fault made = OpenScratch(folder, ways.bandBytes, &h->input);
        if (Failed(made)) return made;
        in->source.scratch = &h->input.space;
    }
    if (ways.result == ResultWay::Scratch) {
        const Fault made = OpenScratch(folder, ways.bandBytes, &h->result);
        if (Failed(made)) return made;
    }
    StartResult(out, ways.result, !in->regular, &h->result, res);
    StartRunProgress(cl, ways, in, out, h, progress);
    return Fault{};
}

// The operation's driver from the input to the result.
bool RunOperation(const CommandLine &cl, Input *in, Result *res) {
    return cl.op->run(&in->source, &res->sink, cl.args);
}

// Exit status after printing help or version text: a failed write or close of standard output
// is reported, not hidden.
int FinishStdout() {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout) && std::fclose(stdout) == 0) return 0;
    PrintFault(Concerning(CallFault(FaultKind::Write, errno, "write"), FileRole::Output, "-"));
    return kExitFailure;
}

// --help, -h and --version answer whatever follows them, unless the command line is a run
// (three words, the third a keyword): then the first word is the name of the input file.
// Returns whether the command line asked for one of them.
bool AnswersOption(int argc, char **argv, int *status) {
    const bool isRun = argc >= 4 && FindOperation(argv[3]) != nullptr;
    if (isRun || argc < 2) return false;
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        PrintUsage(stdout);
    } else if (std::strcmp(argv[1], "--version") == 0) {
        std::puts("ppmtool " PPMTOOL_VERSION);
    } else {
        return false;
    }
    *status = FinishStdout();
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const StandardStreams streams = KeepStandardStreams();
    int status = 0;
    if (AnswersOption(argc, argv, &status)) return status;

    CommandLine cl;
    if (!ParseCommandLine(argc, argv, &cl)) return kExitUsage;
    // A signal that ends the run erases the line of its progress and removes its temporary name.
    PrepareSignals([] {
        EraseProgressLine();
        RemoveTemporaryName();
    });

    Input in;
    if (!OpenInput(cl.input, streams, &in)) {
        PrintFault(in.fault);
        return FailedOpenStatus(in);
    }
    if (!InputHoldsRaster(&in)) return FailBeforeRun(cl, &in, kExitFailure, in.fault);
    if (!ArgumentsFit(cl, in)) {
        // The misfit's own line, after a short input's.
        if (!FinishInput(&in, false)) {
            PrintFault(in.fault);
            return kExitFailure;
        }
        ReportMisfit(cl, in);
        return kExitUsage;
    }
    Output out;
    if (!OpenOutput(cl.output, streams, &out))
        return FailBeforeRun(cl, &in, kExitFailure, out.fault);
    Holdings holdings;
    Result res;
    Progress progress;
    const Fault held = StartRun(cl, &in, &out, &holdings, &res, &progress);
    if (Failed(held)) {
        // Nothing is held: a forward input is read through and dropped, for a short one to be
        // told and the next image of a stream to be found where it starts.
        AbandonOutput(&out);
        const int failed = FailBeforeRun(cl, &in, kExitFailure, held);
        PrintFault(out.leftover);
        return failed;
    }
    const bool ran = RunOperation(cl, &in, &res);
    return Conclude(cl, &in, &out, &res, ran, &progress);
}
