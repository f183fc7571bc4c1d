// operations: the table of the operations, one record each: its keyword, its arguments and their
// checks, whether they fit an image, its summary, its driver, and whether it holds its whole
// input. The command line's dispatch, --help, the usage line and the did-you-mean list all come
// from it, and so do the bash completion (through --help) and the tests that go over every
// operation. Knows nothing of files: an operation runs from a source to a sink (rows.h).
#ifndef PPMTOOL_OPERATIONS_H
#define PPMTOOL_OPERATIONS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "image/rows.h"

enum class Conversion {
    Integer,  // leading white space, a sign, digits, the rest ignored; saturated to 32 bits
    Real,     // the standard lenient text-to-double conversion, rounded to single precision
};

struct Argument {
    const char *name = nullptr;  // as the usage shows it; null past the last
    Conversion conversion = Conversion::Integer;
};

constexpr int kMostArguments = 4;

// The arguments of a run after conversion: argument k is n[k] or f[k] by its conversion, and
// text[k] as it was given.
struct Args {
    std::int32_t n[kMostArguments] = {};
    float f[kMostArguments] = {};
    const char *text[kMostArguments] = {};
};

struct Operation {
    const char *keyword = nullptr;
    Argument args[kMostArguments] = {};
    const char *summary = nullptr;  // one line of --help (a second after a newline)
    // A run of it for --help's examples: the words after "ppmtool" (input, output, keyword,
    // arguments).
    const char *example = nullptr;
    // Checks the converted arguments before any file is opened; prints one line and returns
    // false when they are invalid. Null: any arguments are valid.
    bool (*valid)(const Args &a) = nullptr;
    // Whether the arguments fit an image of rows x cols, and the one line that says they do not.
    // Null: they fit every image.
    bool (*fits)(std::int32_t rows, std::int32_t cols, const Args &a) = nullptr;
    void (*misfit)(std::int32_t rows, std::int32_t cols, const Args &a) = nullptr;
    // The size of the result for an input of rows x cols, into *resultRows and *resultCols. Null:
    // the input's.
    void (*size)(std::int32_t rows, std::int32_t cols, const Args &a, std::int32_t *resultRows,
                 std::int32_t *resultCols) = nullptr;
    // The operation's driver from a source of input rows to a sink of result rows.
    bool (*run)(RowSource *src, RowSink *sink, const Args &a) = nullptr;
    // Whether the driver holds its whole input from src before it makes a row: the driver's own
    // answer (img_processing). Null: it never does.
    bool (*holdsInput)(const RowSource &src, const Args &a) = nullptr;
    // Whether the driver makes its result from column strips where the source reads them
    // (RowSource::strip).
    bool byStrips = false;
};

// The operations in the order they are matched.
extern const Operation kOperations[];
extern const std::size_t kOperationCount;

// The number of arguments op takes.
int ArgumentCount(const Operation &op);

// The operation whose keyword equals text, byte for byte, or null.
const Operation *FindOperation(const char *text);

// The edit distance of a and b: the fewest insertions, deletions and substitutions of single
// bytes that turn one into the other.
std::size_t Distance(const std::string &a, const std::string &b);

// The operation whose keyword is closest to text, within an edit distance of 2 (the first of
// the table on a tie), or null.
const Operation *ClosestOperation(const char *text);

// The converted arguments of op from texts (ArgumentCount(op) of them).
Args ConvertArguments(const Operation &op, char *const *texts);

// The size of op's result for an input of rows x cols with a (its arguments fit the input).
void ResultSize(const Operation &op, std::int32_t rows, std::int32_t cols, const Args &a,
                std::int32_t *resultRows, std::int32_t *resultCols);

// Whether op's driver holds its whole input from src with a.
bool HoldsInput(const Operation &op, const RowSource &src, const Args &a);

// The list of operations as --help prints it: a line each, "  KEYWORD ARGS   summary".
void PrintOperations(std::FILE *fp);

// The examples of --help, an operation a line: "  ppmtool EXAMPLE".
void PrintExamples(std::FILE *fp);

#endif
