// fault: the printer of failures (see fault.h). Every sentence of the program's messages about
// what failed is here, once.
#include "base/fault.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool IsStandard(const std::string &name) {
    return name == "-";
}

// How a line names the file of f.
std::string FileName(const Fault &f) {
    // Only the input and output roles treat "-" as a standard stream; scratch and temporary files
    // are always named by their path or directory.
    switch (f.file) {
        case FileRole::Input:
            return IsStandard(f.name) ? "standard input" : "input file '" + f.name + "'";
        case FileRole::Output:
            return IsStandard(f.name) ? "standard output" : "output file '" + f.name + "'";
        case FileRole::Scratch:
            // A scratch file has a name only where it could not be removed; else its directory.
            return f.kind == FaultKind::Remove ? "scratch file '" + f.name + "'"
                                               : "scratch file in '" + f.name + "'";
        case FileRole::Temporary:
            return "temporary file '" + f.name + "'";
        case FileRole::None:
            return "";
    }
    // Reached only by a value outside the enum, as every role returns above.
    return "";
}

std::string Number(std::int64_t n) {
    return std::to_string(n);
}

// The sentences that begin two lines each.
std::string NotPPM(const std::string &file) {
    return file + " is not a binary PPM (P6) image";
}

std::string NoMemory(const Fault &f) {
    return std::string("not enough memory for operation '") + f.word + "'";
}

// The format's own lines: the reader's numbers it could not read, then its last line.
std::string FormatLines(const Fault &f) {
    std::string text;
    // One line per number that could not be read, ahead of the closing line: numbers = 2 gives
    // this line twice.
    for (int k = 0; k < f.numbers; ++k) text += "Error:ppm_io - failed to read number from file\n";
    // Stays null unless a case picks a text that needs the shared "Error:ppm_io - " start and a
    // newline, both added after the switch. The cases that append to text write their whole line
    // themselves, because they carry numbers or begin differently.
    const char *reader = nullptr;
    switch (f.format) {
        case FormatLine::None:
            break;
        case FormatLine::BadTag:
            reader = "not a PPM (bad tag)";
            break;
        case FormatLine::MaxValue:
            reader = "PPM file with colors different from 255";
            break;
        case FormatLine::Dimensions:
            reader = "PPM file with non-positive dimensions";
            break;
        case FormatLine::TooLarge:
            reader = "PPM file too large (more than 2147483647 pixels)";
            break;
        case FormatLine::NoMemoryRecord:
            reader = "failed to allocate memory for image!";
            break;
        case FormatLine::NoMemoryPixels:
            reader = "failed to allocate memory for image pixels!";
            break;
        case FormatLine::ShortRaster:
            text += "Error:ppm_io - failed to read data from file with size " + Number(f.total) +
                    " (read " + Number(f.got) + ")!\n";
            break;
        case FormatLine::PixelWrite:
            text += "Error:Uh oh. Pixel data failed to write properly!\n";
            break;
        case FormatLine::BadSize:
            text += "Error:invalid image size " + Number(f.cols) + " x " + Number(f.rows) + "\n";
            break;
    }
    if (reader) text += std::string("Error:ppm_io - ") + reader + "\n";
    return text;
}

// The run's own line: what failed, in plain words; "" for the format's faults alone.
std::string RunLine(const Fault &f) {
    const std::string file = FileName(f);
    // Copied into a string at once, since a later strerror call may overwrite the text it
    // returned. It is made for every kind, but only the kinds that report a failed system call use
    // it.
    const std::string reason = std::strerror(f.error);
    switch (f.kind) {
        // The empty string tells FaultLines to add no line of the run's own.
        case FaultKind::None:
        case FaultKind::Format:
            return "";
        case FaultKind::Open:
            return "cannot open " + file + ": " + reason;
        case FaultKind::Read:
            return "cannot read " + file + ": " + reason;
        case FaultKind::Write:
            return "cannot write " + file + ": " + reason;
        case FaultKind::Make:
            return "cannot make " + file + ": " + reason;
        // The suffix tells the user that the output is complete although a leftover file remains.
        case FaultKind::Remove:
            return "cannot remove " + file + ": " + reason +
                   (f.resultInPlace ? " (the result is in place)" : "");
        case FaultKind::Closed:
            return "cannot read " + file + ": it is closed";
        case FaultKind::NoImage:
            return file + " holds no image";
        case FaultKind::Empty:
            return file + " is empty";
        case FaultKind::OnlySpace:
            return file + " holds only white space, no image";
        case FaultKind::Refused:
            return file + " is " + f.word + ", not a binary PPM (P6): netpbm's " + f.advice;
        case FaultKind::NotPPM:
            return NotPPM(file);
        case FaultKind::WordForNumber:
            return NotPPM(file) + ": its header has a word where a number must be";
        case FaultKind::EndsInHeader:
            return file + " ends within its header";
        case FaultKind::SixteenBit:
            return file + " is a 16-bit PPM image (maximum value " + Number(f.value) +
                   "), not an 8-bit one: netpbm's pamdepth 255 converts it";
        case FaultKind::MaxValue:
            return file + " has the maximum value " + Number(f.value) +
                   ", not 255: only 8-bit binary PPM is read (netpbm's pamdepth 255 converts)";
        case FaultKind::NoPixels:
            return file + " has no pixels: its width or height is below 1";
        case FaultKind::TooManyPixels:
            return file + " has more than 2147483647 pixels";
        // With got = 10 and total = 12, an input file 'a.ppm' gives "input file 'a.ppm' ends after
        // 10 of its 12 pixels".
        case FaultKind::Short:
            return file + " ends after " + Number(f.got) + " of its " + Number(f.total) + " pixels";
        case FaultKind::Changed:
            return file + " changed while it was read";
        case FaultKind::Replaced:
            return "cannot write " + file + ": it was replaced by another file during the run";
        case FaultKind::Removed:
            return "cannot write " + file + ": it was removed during the run";
        case FaultKind::Partly:
            return file + " is partly overwritten";
        case FaultKind::NoMemory:
            return NoMemory(f);
        // Extends the NoMemory sentence, so word must be set here too, along with cols and rows:
        // 4000 and 3000 print as "(4000x3000)".
        case FaultKind::NoRoom:
            return NoMemory(f) + " (" + Number(f.cols) + "x" + Number(f.rows) +
                   ") and no scratch directory on disk: set TMPDIR to a directory on disk";
    }
    return "";
}

}  // namespace

// Every other field keeps its default, so the fault names no file until Concerning adds one. Kinds
// whose line quotes word, value or a size need those fields set by the caller.
Fault KindFault(FaultKind kind) {
    Fault f;
    f.kind = kind;
    return f;
}

// An error of 0 becomes EIO, so that the printed reason never describes success. The call's name
// is kept as a pointer, not copied, so it must outlive the fault and its copies; a string literal
// does.
Fault CallFault(FaultKind kind, int error, const char *call) {
    Fault f;
    f.kind = kind;
    f.error = error != 0 ? error : EIO;
    f.call = call;
    return f;
}

// Works on its own copy and returns it, so the caller's fault is unchanged unless the result is
// assigned back. Any earlier role and name are replaced, while the kind, errno and format lines
// are kept. It can therefore wrap CallFault directly: an Open fault with ENOENT, said of Input
// "a.ppm", prints as "cannot open input file 'a.ppm': " and the system's reason.
Fault Concerning(Fault f, FileRole role, const std::string &name) {
    f.file = role;
    f.name = name;
    return f;
}

// The two parts are independent, so a fault may give either, both or neither. Kind NotPPM with
// format BadTag on input "-" gives "Error:ppm_io - not a PPM (bad tag)", then "Error: standard
// input is not a binary PPM (P6) image". Kind Format gives the first line alone.
std::string FaultLines(const Fault &f) {
    std::string text = FormatLines(f);
    const std::string line = RunLine(f);
    if (!line.empty()) text += "Error: " + line + "\n";
    return text;
}

// The text is built whole before it is written, and a default Fault writes nothing. It goes to
// whatever stderr points to at the time of the call, so a caller that has swapped the stream
// receives the lines there.
void PrintFault(const Fault &f) {
    const std::string text = FaultLines(f);
    std::fputs(text.c_str(), stderr);
}
