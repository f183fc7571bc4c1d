// Unit tests of the output: the kind each set of facts gets.
#include <gtest/gtest.h>

#include "run/output.h"

namespace {

// Checks DecideKind against a table of cases. Each row starts from one baseline of facts that
// gives Replace, alters it through a small function and names the kind expected, so a failure
// points at the fact that moved the decision.
TEST(DecideKind, MapsWhatTheRunFoundToHowItWrites) {
    // A file that a new one can stand in for in every respect a plain write keeps.
    OutputFacts plain;
    plain.exists = true;
    plain.regular = true;
    plain.nameKnown = true;
    // A count of 2 is enough to turn Replace into InPlace, as a row below shows.
    plain.links = 1;
    plain.ownerGivable = true;
    plain.dirTakesFiles = true;
    struct Case {
        const char *what;
        // A plain function pointer, so the lambdas in the table can capture nothing.
        void (*change)(OutputFacts *);
        OutputKind kind;
    };
    const Case cases[] = {
        {"a plain file", [](OutputFacts *) {}, OutputKind::Replace},
        {"standard output", [](OutputFacts *f) { f->standard = true; }, OutputKind::Stdio},
        {"nothing yet", [](OutputFacts *f) { *f = OutputFacts{}; }, OutputKind::New},
        {"a device or FIFO", [](OutputFacts *f) { f->regular = false; }, OutputKind::Direct},
        {"two links", [](OutputFacts *f) { f->links = 2; }, OutputKind::InPlace},
        {"its own name unknown", [](OutputFacts *f) { f->nameKnown = false; }, OutputKind::InPlace},
        {"an owner the run cannot give", [](OutputFacts *f) { f->ownerGivable = false; },
         OutputKind::InPlace},
        {"a directory that takes no file", [](OutputFacts *f) { f->dirTakesFiles = false; },
         OutputKind::InPlace},
        {"an append-only directory", [](OutputFacts *f) { f->dirKeepsFiles = true; },
         OutputKind::InPlace},
        {"mounted or bound elsewhere", [](OutputFacts *f) { f->mounted = true; },
         OutputKind::InPlace},
        {"file flags", [](OutputFacts *f) { f->flagged = true; }, OutputKind::InPlace},
        {"standard output that is a file with two links",
         [](OutputFacts *f) {
             f->standard = true;
             // Two links alone give InPlace; with standard also set the row expects Stdio, which
             // pins down that standard output is decided first.
             f->links = 2;
         },
         OutputKind::Stdio},
    };
    for (const Case &c : cases) {
        // A fresh copy for each row, so that no change carries over into the next.
        OutputFacts f = plain;
        c.change(&f);
        EXPECT_EQ(DecideKind(f), c.kind) << c.what;
    }
}

}  // namespace
