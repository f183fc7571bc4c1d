// The process stays one thread, to the letter: no run of any operation, from a file or a pipe,
// to a file or a pipe, through a scratch file or in column strips, makes a thread or a process,
// sets up io_uring (whose buffered transfers run on kernel threads of the process) or a timer.
// strace follows the run (-f) and records every such call.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "operation_cases.h"
#include "test_images.h"
#include "tool_runner.h"

namespace {

class OneThread : public ToolTest {
  protected:
    // The calls of the run named in kCalls that strace recorded, a line each.
    std::string CallsOf(const Words &args, RunOptions o) {
        const std::string log = Path("calls");
        WriteFile(log, "");
        o.strace = {"-o", log, "-e", "trace=" + std::string(kCalls)};
        Outcome r = Ppmtool(args, o);
        EXPECT_EQ(r.status, 0) << args[2] << ": " << r.err;
        std::istringstream lines(ReadFile(log));
        std::string calls;
        for (std::string line; std::getline(lines, line);) {
            // strace's own lines (a signal, the exit) are no calls.
            if (line.find("(") != std::string::npos && line.find("+++") == std::string::npos &&
                line.find("---") == std::string::npos) {
                calls += line + "\n";
            }
        }
        return calls;
    }
    static constexpr const char *kCalls =
        "clone,clone3,fork,vfork,io_uring_setup,timer_create,timerfd_create,setitimer";
};

TEST_F(OneThread, NoRunMakesAThreadAProcessAnIoRingOrATimer) {
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    auto im = RandomImage(300, 200, 95);
    const std::string in = Fixture("in.ppm", *im);
    const std::string bytes = PpmBytes(*im);
    const std::string scratch = Path("scratch");
    ASSERT_EQ(mkdir(scratch.c_str(), 0755), 0);
    ForEveryOperation(
        300, 200, [&](const Operation &op, const Words &args, const OperationCases &) {
            const Words command = CommandOf(op, args);
            auto line = [&](const std::string &from, const std::string &to) {
                Words l{from, to};
                l.insert(l.end(), command.begin(), command.end());
                return l;
            };
            const std::string what = Describe(op, args);
            // Named files; a pipe to a pipe; and a pipe updating a file in place, which waits
            // in a scratch file.
            EXPECT_EQ(CallsOf(line(in, Path("out.ppm")), {}), "") << what << " named";
            EXPECT_EQ(CallsOf(line("-", "-"), {.stdinFd = Feed(bytes)}), "") << what << " piped";
            WriteFile(Path("twin"), "old");
            std::remove(Path("linked").c_str());
            ASSERT_EQ(link(Path("twin").c_str(), Path("linked").c_str()), 0);
            EXPECT_EQ(CallsOf(line("-", Path("linked")),
                              {.stdinFd = Feed(bytes), .env = {"TMPDIR=" + scratch}}),
                      "")
                << what << " through a scratch file";
        });
    // transpose of a large image under a data limit: from the file in column strips, and from
    // a pipe through both passes of the scratch file, the reads of either in flight with the
    // kernel's asynchronous I/O.
    if (kUnderAddressSanitizer) return;
    auto big = RandomImage(4000, 4000, 96);
    const std::string large = Fixture("large.ppm", *big);
    EXPECT_EQ(CallsOf({large, Path("t.ppm"), "transpose"},
                      {.dataLimit = 64 << 20, .env = {"TMPDIR=" + scratch}}),
              "");
    EXPECT_EQ(CallsOf({"-", Path("t.ppm"), "transpose"}, {.stdinFd = Feed(PpmBytes(*big)),
                                                          .dataLimit = 32 << 20,
                                                          .env = {"TMPDIR=" + scratch}}),
              "");
}

}  // namespace
