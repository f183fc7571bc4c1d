// operations: the table of the operations (see operations.h).
#include "ops/operations.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ops/img_processing.h"

namespace {

// The indices into a.n follow the order of crop's args in the table (0 left, 1 top, 2 right, 3
// bottom). Reordering that list means changing this message and crop's fits, size and run
// callbacks with it.
void ReportCropMisfit(std::int32_t rows, std::int32_t cols, const Args &a) {
    std::fprintf(stderr,
                 "Error: crop rectangle left %d top %d right %d bottom %d does not fit the image "
                 "of %d columns and %d rows (needs 0 <= left <= right <= %d and "
                 "0 <= top <= bottom <= %d)\n",
                 a.n[0], a.n[1], a.n[2], a.n[3], cols, rows, cols, rows);
}

// Shows both the text as typed and the number it became, since the lenient conversion can drop
// part of it: "1.5x" is reported as '1.5x' (1.5).
bool CheckFactor(const char *name, const char *text, float f) {
    if (IsSeamFactor(f)) return true;
    std::fprintf(stderr, "Error: seam %s '%s' (%g) is not a number from 0 to 1\n", name, text,
                 static_cast<double>(f));
    return false;
}

// Leading white space, an optional sign and the longest run of digits; anything after them is
// ignored, text without digits gives 0, and values beyond 32 bits saturate.
std::int32_t ToInteger(const char *text) {
    // On overflow strtol itself stops at LONG_MIN or LONG_MAX, so the clamps below hold whether
    // long has 32 or 64 bits: "99999999999" gives 2147483647 either way.
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

// The standard lenient text-to-double conversion rounded to single precision; magnitudes
// beyond the float range become infinities rather than an undefined conversion.
float ToReal(const char *text) {
    const double value = std::strtod(text, nullptr);
    // NaN fails both comparisons and passes through the cast as NaN; for seam, CheckFactor then
    // refuses it, as it does the infinity that "1e39" becomes.
    if (value > FLT_MAX) return std::numeric_limits<float>::infinity();
    if (value < -FLT_MAX) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

}  // namespace

// Dynamic programming over prefixes, with a single row kept: after pass i, row[j] is the distance
// between the first i bytes of a and the first j bytes of b.
std::size_t Distance(const std::string &a, const std::string &b) {
    std::vector<std::size_t> row(b.size() + 1);
    // With nothing of a used yet, reaching j bytes of b takes j insertions.
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // The previous pass's value one column to the left, saved before row[0] is overwritten.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            // The row[j] read here is still the previous pass's, so the three candidates are
            // dropping a byte of a, inserting a byte of b, and pairing the two bytes at cost 0 if
            // equal or 1 if not. "crap" against "crop" pairs three equal bytes and one unequal,
            // giving 1.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Callbacks left out of a record stay null, which ResultSize and HoldsInput take as the default.
// Arguments fill args from the front without a gap, because ArgumentCount stops at the first null
// name. The initializers must keep the order in which Operation declares its fields.
const Operation kOperations[] = {
    {
        .keyword = "grayscale",
        .summary = "gray value of every pixel",
        .example = "photo.ppm gray.ppm grayscale",
        .run = [](RowSource *src, RowSink *sink, const Args &) { return GrayscaleRows(src, sink); },
    },
    {
        .keyword = "binarize",
        .args = {{"THRESHOLD", Conversion::Integer}},
        .summary = "white where gray >= THRESHOLD, else black",
        .example = "photo.ppm bw.ppm binarize 128",
        .run = [](RowSource *src, RowSink *sink,
                  const Args &a) { return BinarizeRows(src, a.n[0], sink); },
    },
    {
        .keyword = "crop",
        .args = {{"LEFT", Conversion::Integer},
                 {"TOP", Conversion::Integer},
                 {"RIGHT", Conversion::Integer},
                 {"BOTTOM", Conversion::Integer}},
        .summary = "keep columns LEFT..RIGHT-1 and rows TOP..BOTTOM-1",
        .example = "photo.ppm part.ppm crop 10 20 110 120",
        .fits = [](std::int32_t rows, std::int32_t cols,
                   const Args &a) { return CropFits(rows, cols, a.n[0], a.n[1], a.n[2], a.n[3]); },
        .misfit = ReportCropMisfit,
        .size =
            [](std::int32_t, std::int32_t, const Args &a, std::int32_t *rows, std::int32_t *cols) {
                *rows = a.n[3] - a.n[1];
                *cols = a.n[2] - a.n[0];
            },
        .run = [](RowSource *src, RowSink *sink,
                  const Args &a) { return CropRows(src, a.n[0], a.n[1], a.n[2], a.n[3], sink); },
    },
    {
        .keyword = "transpose",
        .summary = "swap rows and columns",
        .example = "photo.ppm turned.ppm transpose",
        .size =
            [](std::int32_t rows, std::int32_t cols, const Args &, std::int32_t *resultRows,
               std::int32_t *resultCols) {
                *resultRows = cols;
                *resultCols = rows;
            },
        .run = [](RowSource *src, RowSink *sink, const Args &) { return TransposeRows(src, sink); },
        .holdsInput = [](const RowSource &, const Args &) { return TransposeHoldsInput(); },
        .byStrips = true,
    },
    {
        .keyword = "gradient",
        .summary = "gray edge map (black border)",
        .example = "photo.ppm edges.ppm gradient",
        .run = [](RowSource *src, RowSink *sink, const Args &) { return GradientRows(src, sink); },
    },
    {
        .keyword = "seam",
        .args = {{"FACTOR", Conversion::Real}, {"FACTOR2", Conversion::Real}},
        .summary = "FACTOR times as wide (0 to 1); FACTOR2 (0 to 1)\n"
                   "fills columns that no sampled column reaches",
        .example = "photo.ppm narrow.ppm seam 0.5 0.5",
        .valid =
            [](const Args &a) {
                // The && stops at the first bad factor, so one error line is printed even when
                // both are wrong.
                return CheckFactor("column factor", a.text[0], a.f[0]) &&
                       CheckFactor("second factor", a.text[1], a.f[1]);
            },
        .size =
            [](std::int32_t rows, std::int32_t cols, const Args &a, std::int32_t *resultRows,
               std::int32_t *resultCols) {
                *resultRows = rows;
                *resultCols = MakeSeamSampling(cols, a.f[0]).width;
            },
        .run = [](RowSource *src, RowSink *sink,
                  const Args &a) { return SeamRows(src, a.f[0], a.f[1], sink); },
        .holdsInput = [](const RowSource &src,
                         const Args &a) { return SeamHoldsInput(src, a.f[0]); },
    },
};
// Computed here because the header declares the array without a size, so sizeof cannot be applied
// to it elsewhere.
const std::size_t kOperationCount = sizeof kOperations / sizeof kOperations[0];

int ArgumentCount(const Operation &op) {
    // The bound is tested before the name: crop uses all four slots, so no null name ends its
    // list.
    int n = 0;
    while (n < kMostArguments && op.args[n].name) ++n;
    return n;
}

const Operation *FindOperation(const char *text) {
    for (const Operation &op : kOperations) {
        if (std::strcmp(text, op.keyword) == 0) return &op;
    }
    return nullptr;
}

const Operation *ClosestOperation(const char *text) {
    const Operation *best = nullptr;
    // One more than the largest distance accepted. With the strict comparison below, "sem" finds
    // seam at distance 1, while an empty text, at least 4 from every keyword, finds nothing.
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

// Converts without judging: ranges are left to the record's valid and fits callbacks. Slots that
// op does not use stay zero or null.
Args ConvertArguments(const Operation &op, char *const *texts) {
    Args a;
    for (int k = 0; k < ArgumentCount(op); ++k) {
        // Only the pointer is kept, so the strings must outlive the returned Args.
        a.text[k] = texts[k];
        if (op.args[k].conversion == Conversion::Integer) a.n[k] = ToInteger(texts[k]);
        if (op.args[k].conversion == Conversion::Real) a.f[k] = ToReal(texts[k]);
    }
    return a;
}

void ResultSize(const Operation &op, std::int32_t rows, std::int32_t cols, const Args &a,
                std::int32_t *resultRows, std::int32_t *resultCols) {
    *resultRows = rows;
    *resultCols = cols;
    // The input's size is already in place as the default, and a size callback overwrites it. For
    // crop 10 20 110 120 that gives 120 - 20 = 100 rows and 110 - 10 = 100 columns.
    if (op.size) op.size(rows, cols, a, resultRows, resultCols);
}

bool HoldsInput(const Operation &op, const RowSource &src, const Args &a) {
    // A record without the callback answers false before src is looked at; seam's answer depends
    // on both the source and its first factor.
    return op.holdsInput && op.holdsInput(src, a);
}

void PrintExamples(std::FILE *fp) {
    for (const Operation &op : kOperations) std::fprintf(fp, "  ppmtool %s\n", op.example);
}

void PrintOperations(std::FILE *fp) {
    for (const Operation &op : kOperations) {
        std::string head = op.keyword;
        for (int k = 0; k < ArgumentCount(op); ++k) head += std::string(" ") + op.args[k].name;
        // A summary's second line lines up with its first.
        std::string summary = op.summary;
        for (std::size_t at = summary.find('\n'); at != std::string::npos;
             at = summary.find('\n', at + 1)) {
            // 31 is the width before the summary in the format below: two spaces, the 28-column
            // head and one space. The two must change together. The search then resumes within the
            // inserted spaces and goes on to the next newline, if there is one.
            summary.insert(at + 1, 31, ' ');
        }
        // A head longer than 28 characters would push its summary out of line; the longest now,
        // "crop LEFT TOP RIGHT BOTTOM", has 26.
        std::fprintf(fp, "  %-28s %s\n", head.c_str(), summary.c_str());
    }
}
