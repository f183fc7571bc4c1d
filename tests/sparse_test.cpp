// Whole runs at the limits of the format, on sparse files of 6.4 GB (in memory, where /dev/shm
// is): one column of 2147483647 pixels and one row of as many, a few pixels set. Through a named
// file (mapped, or read with pread) and a pipe (held whole, or read forward past most of it):
// every byte position is 64-bit there. Slow (each run moves 6.4 GB): built where
// PPMTOOL_SLOW_TESTS is on, with the CTest label "slow", one at a time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

constexpr std::int64_t kMax = 2147483647;

class Sparse : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        char tmpl[] = "/dev/shm/ppmtool-sparse-XXXXXX";
        if (mkdtemp(tmpl)) shm_ = tmpl;
    }
    void TearDown() override {
        if (!shm_.empty()) std::system(("rm -rf '" + shm_ + "'").c_str());
        ToolTest::TearDown();
    }

    // A sparse image of rows x cols whose pixels at the given indices are set to their values.
    std::string Make(const std::string &name, std::int64_t rows, std::int64_t cols,
                     const std::map<std::int64_t, std::string> &pixels) {
        const std::string path = (shm_.empty() ? dir_ : shm_) + "/" + name;
        const std::string header =
            "P6\n" + std::to_string(cols) + " " + std::to_string(rows) + "\n255\n";
        WriteFile(path, header);
        EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(header.size() + 3 * rows * cols + 1)),
                  0);
        const int fd = open(path.c_str(), O_WRONLY);
        for (const auto &[at, value] : pixels) {
            EXPECT_EQ(pwrite(fd, value.data(), 3, static_cast<off_t>(header.size()) + 3 * at), 3);
        }
        close(fd);
        return path;
    }

    std::string shm_;
};

// Reads fd to its end and returns its size and the three bytes at each of the given offsets.
std::pair<std::uint64_t, std::map<std::uint64_t, std::string>> Scan(
    int fd, const std::vector<std::uint64_t> &offsets) {
    std::map<std::uint64_t, std::string> seen;
    std::uint64_t at = 0;
    std::vector<char> buffer(1 << 20);
    for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;) {
        for (std::uint64_t o : offsets) {
            for (std::uint64_t k = o; k < o + 3; ++k) {
                if (k >= at && k < at + static_cast<std::uint64_t>(n)) seen[o] += buffer[k - at];
            }
        }
        at += static_cast<std::uint64_t>(n);
    }
    return {at, seen};
}

// A pipe that cat fills with the file at path: its read end (the caller waits for *pid).
int CatPipe(const std::string &path, pid_t *pid) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    *pid = fork();
    if (*pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        execlp("cat", "cat", path.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    return fds[0];
}

// Runs ppmtool with args, its standard output scanned as it comes.
std::pair<std::uint64_t, std::map<std::uint64_t, std::string>> RunScanned(
    ToolTest *, const std::function<Outcome(const RunOptions &)> &run,
    const std::vector<std::uint64_t> &offsets, int *status, RunOptions o = {}) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    std::pair<std::uint64_t, std::map<std::uint64_t, std::string>> got;
    o.stdoutFd = fds[1];
    o.whileRunning = [&](pid_t) {
        close(fds[1]);
        got = Scan(fds[0], offsets);
    };
    *status = run(o).status;
    close(fds[0]);
    return got;
}

TEST_F(Sparse, ATallColumnTransposedFromAFileAndFromAPipe) {
    const std::string tall =
        Make("tall.ppm", kMax, 1, {{0, "ABC"}, {1431655765, "DEF"}, {kMax - 1, "GHI"}});
    const std::uint64_t head = std::string("P6\n2147483647 1\n255\n").size();
    const std::vector<std::uint64_t> at = {head, head + 3 * 1431655765ULL, head + 3 * (kMax - 1)};
    for (bool piped : {false, true}) {
        int status = -1;
        pid_t cat = -1;
        auto [size, seen] = RunScanned(
            this,
            [&](const RunOptions &o) {
                RunOptions p = o;
                if (piped) p.stdinFd = CatPipe(tall, &cat);  // read forward, held whole
                return Ppmtool({piped ? "-" : tall, "-", "transpose"}, p);
            },
            at, &status);
        if (cat > 0) waitpid(cat, nullptr, 0);
        EXPECT_EQ(status, 0) << (piped ? "from a pipe" : "from the file");
        EXPECT_EQ(size, head + 3 * kMax + 1);
        EXPECT_EQ(seen[at[0]], "ABC");
        EXPECT_EQ(seen[at[1]], "DEF");
        EXPECT_EQ(seen[at[2]], "GHI");
    }
}

TEST_F(Sparse, AWideRowCroppedNearItsEndFromAPipe) {
    // Read forward: 6.4 GB read past before the rectangle, counted in 64 bits.
    const std::string wide = Make("wide.ppm", 1, kMax, {{2147483000, "ABC"}, {kMax - 1, "XYZ"}});
    pid_t cat = -1;
    const int piped = CatPipe(wide, &cat);
    Outcome r =
        Ppmtool({"-", "-", "crop", "2147483000", "0", "2147483647", "1"}, {.stdinFd = piped});
    waitpid(cat, nullptr, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::size_t head = std::string("P6\n647 1\n255\n").size();
    ASSERT_EQ(r.out.size(), head + 647 * 3 + 1);
    EXPECT_EQ(r.out.substr(head, 3), "ABC");
    EXPECT_EQ(r.out.substr(r.out.size() - 4), "XYZ\n");
}

}  // namespace
