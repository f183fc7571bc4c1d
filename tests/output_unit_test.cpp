// Unit tests of the output: the kind each set of facts gets, and a stream whose close fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "output.h"

namespace {

TEST(DecideKind, MapsWhatTheRunFoundToHowItWrites) {
    // A file that a new one can stand in for in every respect a plain write keeps.
    OutputFacts plain;
    plain.exists = true;
    plain.regular = true;
    plain.nameKnown = true;
    plain.links = 1;
    plain.ownerGivable = true;
    plain.dirTakesFiles = true;
    struct Case {
        const char *what;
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
             f->links = 2;
         },
         OutputKind::Stdio},
    };
    for (const Case &c : cases) {
        OutputFacts f = plain;
        c.change(&f);
        EXPECT_EQ(DecideKind(f), c.kind) << c.what;
    }
}

// A stream that writes to a descriptor and whose close fails, as NFS reports a failed write; it
// leaves the descriptor open.
ssize_t CookieWrite(void *fd, const char *buf, std::size_t n) {
    return write(*static_cast<int *>(fd), buf, n);
}
int CookieCloseFails(void *) {
    errno = EIO;
    return -1;
}

TEST(FinishOutput, AStreamWhoseCloseFailsPutsNothingInPlace) {
    char tmpl[] = "/tmp/ppmtool-close-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string fresh = dir + "/new.ppm", old = dir + "/old.ppm";
    std::FILE *f = std::fopen(old.c_str(), "w");
    std::fputs("old contents\n", f);
    std::fclose(f);
    for (const std::string &path : {fresh, old}) {
        Output out;
        ASSERT_TRUE(OpenOutput(path.c_str(), StandardStreams{}, &out)) << path;
        ASSERT_TRUE(StartOutput(&out, 3)) << path;
        // The run's stream swapped for the failing one, on a copy of its descriptor.
        int copy = dup(out.written);
        ASSERT_GE(copy, 0);
        std::fclose(out.fp);
        cookie_io_functions_t io{};
        io.write = CookieWrite;
        io.close = CookieCloseFails;
        out.fp = fopencookie(&copy, "w", io);
        out.written = copy;
        ASSERT_NE(out.fp, nullptr);
        std::fputs("abc", out.fp);
        EXPECT_FALSE(FinishOutput(&out, 0)) << path;
        EXPECT_EQ(out.failure, OutputFailure::Write) << path;
        EXPECT_EQ(out.error, EIO) << path;
        close(copy);
    }
    EXPECT_NE(access(fresh.c_str(), F_OK), 0) << "a new file was put in place";
    f = std::fopen(old.c_str(), "r");
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    std::fclose(f);
    EXPECT_STREQ(line, "old contents\n");
    // Nothing else is left in the folder.
    const std::string list = dir + "/.list";
    std::system(("ls -A '" + dir + "' > '" + list + "'").c_str());
    f = std::fopen(list.c_str(), "r");
    std::string names;
    while (std::fgets(line, sizeof line, f)) names += line;
    std::fclose(f);
    EXPECT_EQ(names, ".list\nold.ppm\n");
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
