// refused: the kinds of input that are often given by mistake for a binary PPM, told from the
// first word of their header, each with the command that converts it. The one list of them:
// the manual and the README name the same kinds, which a test checks.
#ifndef PPMTOOL_REFUSED_H
#define PPMTOOL_REFUSED_H

#include <cstddef>

#include "image/ppm_io.h"

// What a refused input is, from its first word: the kinds that are often given by mistake, each
// with the command that converts it. A netpbm tag is the whole word; the signatures of other
// formats stand at the very start of the file.
struct RefusedKind {
    const char *start;  // the word is this, or begins with it
    std::size_t length;
    bool wholeWord;
    const char *kind;  // "is KIND, not a binary PPM (P6): netpbm's ADVICE"
    const char *advice;
    bool binary = false;  // a short signature: binary bytes must follow it in the word
};

extern const RefusedKind kRefusedKinds[];
extern const std::size_t kRefusedKindCount;

// The kind a first word that is not P6 shows, or null for none of them.
const RefusedKind *RefusedAs(const PPMHeader &h);

#endif
