// Unit tests of the reads that sysio submits and waits for: on a regular file of 10000 bytes, with
// the kernel's asynchronous I/O and without it, reads within the file come back whole and right,
// and a read past its end is a failed read. The kernel may refuse asynchronous reads of the page
// cache or complete them at once; the reads hold either way.
#include "sys/sysio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kFileBytes = 10000;

// Byte k of the file.
unsigned char At(std::size_t k) {
    return static_cast<unsigned char>((k * 7 + k / 251) % 256);
}

class SubmittedReads : public testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        char path[] = "/tmp/ppmtool-sysio-XXXXXX";
        fd_ = mkstemp(path);
        ASSERT_GE(fd_, 0);
        unlink(path);
        std::string bytes(kFileBytes, '\0');
        for (std::size_t k = 0; k < kFileBytes; ++k) bytes[k] = static_cast<char>(At(k));
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        t_.asynchronous = GetParam();
        t_.depth = 3;  // fewer than the reads of a batch: some wait for others to come back
    }
    void TearDown() override {
        CloseTransfers(&t_);
        close(fd_);
    }
    int fd_ = -1;
    Transfers t_;
};

TEST_P(SubmittedReads, ReadsWithinTheFileComeBackWholeAndRight) {
    // Ranges of odd sizes at odd offsets, one up to the file's last byte, one of it all; twice
    // over the same context.
    const std::vector<std::pair<std::uint64_t, std::size_t>> ranges = {
        {0, 1}, {1, 4095}, {4096, 4096}, {5003, 777}, {9000, 1000}, {9999, 1}, {0, kFileBytes}};
    for (int round = 0; round < 2; ++round) {
        std::vector<std::vector<unsigned char>> buffers;
        std::vector<Transfer> list;
        for (const auto &[at, n] : ranges) buffers.emplace_back(n, 0);
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            list.push_back(Transfer{fd_, buffers[i].data(), ranges[i].second, ranges[i].first, 0});
        }
        SubmitTransfers(&t_, list.data(), list.size());
        const Fault f = WaitTransfers(&t_);
        ASSERT_FALSE(Failed(f)) << f.call << ": " << f.error;
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            for (std::size_t k = 0; k < ranges[i].second; ++k) {
                ASSERT_EQ(buffers[i][k], At(ranges[i].first + k))
                    << "read " << i << ", byte " << k << ", round " << round;
            }
        }
    }
}

TEST_P(SubmittedReads, AReadPastTheEndOfTheFileFails) {
    // A read that runs past the end comes back short: read again, it is still short, and that
    // is a failed read. So is one that starts past the end, among reads that are whole.
    struct Case {
        const char *what;
        std::uint64_t at;
        std::size_t n;
    };
    const Case cases[] = {{"across the end", 9500, 1000}, {"beyond the end", 20000, 100}};
    for (const Case &c : cases) {
        std::vector<unsigned char> a(100), b(c.n), d(100);
        Transfer list[] = {{fd_, a.data(), a.size(), 0, 0},
                           {fd_, b.data(), c.n, c.at, 0},
                           {fd_, d.data(), d.size(), 200, 0}};
        SubmitTransfers(&t_, list, 3);
        const Fault f = WaitTransfers(&t_);
        EXPECT_TRUE(Failed(f)) << c.what;
        EXPECT_TRUE(f.kind == FaultKind::Read) << c.what;
        EXPECT_EQ(f.error, EIO) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Sysio, SubmittedReads, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &param) {
                             return param.param ? "Asynchronous" : "OneAfterAnother";
                         });

}  // namespace
