// End-to-end tests of the progress line: shown on a terminal once a run between two named files
// has gone on for a second, rewritten in place and erased before the run ends or says anything;
// never without a terminal, nor where either side is standard input or output. The input is a
// FIFO fed in two steps: a first part, then, once the run has gone on for more than a second
// and waits for more in the pipe (its wchan), the rest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "image/ppm_io.h"
#include "ops/img_processing.h"
#include "test_images.h"
#include "tool_runner.h"

namespace {

class Progress : public ToolTest {
  protected:
    // Runs ppmtool from the FIFO in.fifo, fed the first `first` bytes of bytes, then, once the
    // run has gone on for 1.2 s and waits on the pipe, the rest up to `limit`.
    Outcome FedInSteps(const std::string &bytes, std::size_t first, std::size_t limit,
                       const std::string &out, RunOptions o) {
        const std::string fifo = Path("in.fifo");
        std::remove(fifo.c_str());
        if (mkfifo(fifo.c_str(), 0600) != 0) return Outcome{-1, "", "", 0};
        o.whileRunning = [&](pid_t pid) {
            const int fd = open(fifo.c_str(), O_WRONLY);
            if (fd < 0) return;
            struct timespec start {};
            clock_gettime(CLOCK_MONOTONIC, &start);
            WriteInPieces(fd, bytes, first);
            // The run's second, which the line waits for, is the one delay of this test: past
            // it, what the run shows does not depend on how it was scheduled.
            const struct timespec second = {1, 200000000};
            nanosleep(&second, nullptr);
            const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
            while (Running(pid) && ReadFile(wchan).find("pipe") == std::string::npos) {
                sched_yield();
            }
            WriteInPieces(fd, bytes.substr(first), limit - first);
            close(fd);
        };
        return Ppmtool({fifo, out, "grayscale"}, o);
    }
};

// Whether text is what the terminal shows of a line drawn and erased: one or more drawings
// "\rppmtool: N% of ...", then "\r", blanks and "\r"; and what follows that.
bool DrawnAndErased(const std::string &text, std::string *after) {
    if (text.rfind("\rppmtool: ", 0) != 0) return false;
    const std::size_t end = text.find("\r ", 1);
    if (end == std::string::npos) return false;
    const std::size_t blank = text.find_first_not_of(' ', end + 1);
    if (blank == std::string::npos || text[blank] != '\r') return false;
    *after = text.substr(blank + 1);
    return text.substr(0, end).find(" left") != std::string::npos;
}

TEST_F(Progress, OnATerminalALongRunShowsItsLineAndErasesItBeforeItEnds) {
    auto im = RandomImage(2000, 2000, 90);  // 12 MB
    const std::string bytes = PpmBytes(*im);
    const std::string want = PpmBytes(*grayscale(im.get()));
    Outcome r = FedInSteps(bytes, 1 << 20, bytes.size(), Path("out.ppm"), {.errTerminal = true});
    EXPECT_EQ(r.status, 0);
    std::string after;
    EXPECT_TRUE(DrawnAndErased(r.err, &after)) << r.err;
    EXPECT_EQ(after, "");
    EXPECT_TRUE(ReadFile(Path("out.ppm")) == want);
}

TEST_F(Progress, TheLineIsErasedBeforeAMessage) {
    // The input ends 6 MB into its raster, after the line was drawn: the reader's line and the
    // run's come on a clean line.
    auto im = RandomImage(2000, 2000, 91);
    const std::string bytes = PpmBytes(*im);
    const std::size_t header = bytes.size() - 2000 * 2000 * 3 - 1;
    Outcome r =
        FedInSteps(bytes, 1 << 20, header + 6000000, Path("out.ppm"), {.errTerminal = true});
    EXPECT_EQ(r.status, 1);
    std::string after;
    EXPECT_TRUE(DrawnAndErased(r.err, &after)) << r.err;
    EXPECT_EQ(after,
              "Error:ppm_io - failed to read data from file with size 4000000 (read 2000000)!\n"
              "Error: input file '" +
                  Path("in.fifo") + "' ends after 2000000 of its 4000000 pixels\n");
    EXPECT_FALSE(Exists(Path("out.ppm")));
}

TEST_F(Progress, NoLineWithoutATerminalNorInAPipeline) {
    auto im = RandomImage(2000, 2000, 92);
    const std::string bytes = PpmBytes(*im);
    const std::string want = PpmBytes(*grayscale(im.get()));
    // Standard error a file: no line.
    Outcome r = FedInSteps(bytes, 1 << 20, bytes.size(), Path("out.ppm"), {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // A terminal, but the result goes to standard output, as in a pipeline: no line either.
    r = FedInSteps(bytes, 1 << 20, bytes.size(), "-", {.errTerminal = true});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == want);
}

}  // namespace
