// fault: the one record of a failure, and the one printer that turns it into lines.
//
// Whatever can fail returns a Fault (kind None when nothing failed), or, for a record that
// fails across calls (a source of rows, a sink, a scratch file, an output), keeps its first
// Fault in its own field. A Fault says what failed (its kind), the errno and the system call
// where one failed, and the file it concerns; only the printer turns it into words, so that
// each sentence of a message is written once. The format's own lines (the reader's "Error:ppm_io
// - ..." and the writer's) come first, then the run's line. Knows no file and makes no call but
// the writes of the lines.
#ifndef PPMTOOL_FAULT_H
#define PPMTOOL_FAULT_H

#include <cstdint>
#include <string>

enum class FaultKind : unsigned char {
    None,
    Format,  // the format's own lines only (ReadPPM, ReadNum, WritePPM)
    // A system call failed (error, call): "cannot open|read|write|make|remove FILE: REASON".
    Open,
    Read,
    Write,
    Make,
    Remove,
    // The input.
    Closed,         // "cannot read standard input: it is closed"
    NoImage,        // standard input holds nothing but white space: a stream of images ended
    Empty,          // "FILE is empty"
    OnlySpace,      // "FILE holds only white space, no image"
    Refused,        // "FILE is WORD, not a binary PPM (P6): netpbm's ADVICE"
    NotPPM,         // "FILE is not a binary PPM (P6) image"
    WordForNumber,  // "...: its header has a word where a number must be"
    EndsInHeader,   // "FILE ends within its header"
    SixteenBit,     // "FILE is a 16-bit PPM image (maximum value VALUE)..."
    MaxValue,       // "FILE has the maximum value VALUE, not 255..."
    NoPixels,       // "FILE has no pixels: its width or height is below 1"
    TooManyPixels,  // "FILE has more than 2147483647 pixels"
    Short,          // "FILE ends after GOT of its TOTAL pixels"
    Changed,        // "FILE changed while it was read"
    // The output.
    Replaced,  // "cannot write FILE: it was replaced by another file during the run"
    Removed,   // "cannot write FILE: it was removed during the run"
    Partly,    // "FILE is partly overwritten"
    // Memory.
    NoMemory,  // "not enough memory for operation 'WORD'"
    NoRoom,    // ... "(COLSxROWS) and no scratch directory on disk: set TMPDIR to ..."
};

// The file a fault concerns; name is its path ("-" for a standard stream), or a directory for
// a scratch file that is made, read or written.
enum class FileRole : unsigned char { None, Input, Output, Scratch, Temporary };

// The format's own line that ends its lines, after any "failed to read number from file".
enum class FormatLine : unsigned char {
    None,
    BadTag,          // "not a PPM (bad tag)"
    MaxValue,        // "PPM file with colors different from 255"
    Dimensions,      // "PPM file with non-positive dimensions"
    TooLarge,        // "PPM file too large (more than 2147483647 pixels)"
    NoMemoryRecord,  // "failed to allocate memory for image!"
    NoMemoryPixels,  // "failed to allocate memory for image pixels!"
    ShortRaster,     // "failed to read data from file with size TOTAL (read GOT)!"
    PixelWrite,      // "Uh oh. Pixel data failed to write properly!"
    BadSize,         // "invalid image size COLS x ROWS"
};

struct Fault {
    FaultKind kind = FaultKind::None;
    int error = 0;          // the errno of the call that failed
    const char *call = "";  // that call, as the system names it
    FileRole file = FileRole::None;
    std::string name;
    // The format's lines before the run's: numbers it could not read, then its last line.
    int numbers = 0;
    FormatLine format = FormatLine::None;
    // What some lines say besides.
    std::int64_t got = 0;  // ShortRaster, Short: the pixels that came
    std::int64_t total = 0;
    std::int32_t cols = 0;  // NoRoom, BadSize: the image's size
    std::int32_t rows = 0;
    int value = 0;               // SixteenBit, MaxValue: the maximum value
    const char *word = "";       // Refused: the kind; NoMemory, NoRoom: the operation
    const char *advice = "";     // Refused: what converts it
    bool resultInPlace = false;  // Remove of a temporary file: the result is in place all the same
};

inline bool Failed(const Fault &f) {
    return f.kind != FaultKind::None;
}

// A fault of kind alone (NoMemory, Changed, ...).
Fault KindFault(FaultKind kind);

// A failed system call: the errno (EIO where the call gave none) and the call's name.
Fault CallFault(FaultKind kind, int error, const char *call);

// f, said of the file role named name.
Fault Concerning(Fault f, FileRole role, const std::string &name);

// The lines of f, each ending in a newline; "" for no fault.
std::string FaultLines(const Fault &f);

// Writes the lines of f to standard error.
void PrintFault(const Fault &f);

#endif
