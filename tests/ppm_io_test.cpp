// Unit tests of the PPM reader and writer, on memory streams.
#include "image/ppm_io.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "test_images.h"

namespace {

// The tests compare these with all that was printed, so wording and line ends must match exactly.
// Where a header fails in several ways, they are joined in the order they are printed.
const std::string kNumberMsg = "Error:ppm_io - failed to read number from file\n";
const std::string kTagMsg = "Error:ppm_io - not a PPM (bad tag)\n";
const std::string kMaxMsg = "Error:ppm_io - PPM file with colors different from 255\n";
const std::string kSizeMsg = "Error:ppm_io - PPM file with non-positive dimensions\n";
const std::string kLargeMsg = "Error:ppm_io - PPM file too large (more than 2147483647 pixels)\n";
const std::string kPixelMemoryMsg = "Error:ppm_io - failed to allocate memory for image pixels!\n";

// The bytes run through 20 successive values and start over: from 'a' they are 'a' to 't', from
// '\n' they are 10 to 29. A raster shifted by a byte or more therefore does not compare equal.
std::string Raster(std::size_t bytes, char first = 'a') {
    std::string s;
    for (std::size_t k = 0; k < bytes; ++k)
        s += static_cast<char>(first + static_cast<char>(k % 20));
    return s;
}

struct ReadResult {
    std::unique_ptr<Image> im;
    std::string err;
    long offset;  // stream position after the read
};

// Reads one image from a stream over a copy of bytes. The copy is needed because fmemopen takes a
// writable buffer, and it has to live until the stream is closed.
ReadResult ReadBytes(const std::string &bytes) {
    // fmemopen refuses a size of 0; an empty stream is a one-byte buffer with the byte read.
    std::string buffer = bytes.empty() ? std::string(1, 'x') : bytes;
    std::FILE *fp = fmemopen(buffer.data(), buffer.size(), "rb");
    if (bytes.empty()) std::fgetc(fp);
    // The capture spans the ReadPPM call alone, so err holds just what the reader printed.
    testing::internal::CaptureStderr();
    ReadResult r;
    r.im = ReadPPM(fp);
    r.err = testing::internal::GetCapturedStderr();
    // The position must be taken before fclose, after which fp is no longer valid.
    r.offset = std::ftell(fp);
    std::fclose(fp);
    return r;
}

// The header comes without its raster, which the test adds to suit cols and rows. The name becomes
// part of the test's name, so it may hold only letters, digits and underscores.
struct Accepted {
    const char *name;
    std::string header;
    std::int32_t cols;
    std::int32_t rows;
};

// GoogleTest finds this overload by the argument's type and prints the name where it would
// otherwise dump the bytes of the struct.
void PrintTo(const Accepted &c, std::ostream *os) {
    *os << c.name;
}

class ReadPPMAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(ReadPPMAccepts, HeaderForms) {
    const Accepted &c = GetParam();
    // The first sample is a newline, so a reader that skips more than one white-space byte after
    // the maximum would lose it and shift the whole raster.
    const std::string raster = Raster(static_cast<std::size_t>(c.cols * c.rows * 3), '\n');
    // The bytes after the raster must be neither an error nor consumed. For OneLine the header has
    // 11 bytes and the raster 3 * 2 * 3 = 18, so the stream must stand at 29.
    ReadResult r = ReadBytes(c.header + raster + "\ntrailing");
    // Fatal, since the lines below use the image.
    ASSERT_NE(r.im, nullptr) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.im->cols, c.cols);
    EXPECT_EQ(r.im->rows, c.rows);
    // Comparing the pixels as plain bytes relies on a Pixel being three bytes in the order r, g,
    // b, without padding.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.im->data.get()), raster.size()), raster);
    // The stream is left right after the last pixel.
    EXPECT_EQ(r.offset, static_cast<long>(c.header.size() + raster.size()));
}

// LeadingWhiteSpace has each of the six white-space characters of C. In the last form the carriage
// return does not end the comment: it runs on to the newline, so the 9 9 belongs to it and the
// size is 3 by 2.
INSTANTIATE_TEST_SUITE_P(
    Forms, ReadPPMAccepts,
    testing::Values(Accepted{"OneLine", "P6 3 2 255\n", 3, 2},
                    Accepted{"WriterLayout", "P6\n3 2\n255\n", 3, 2},
                    Accepted{"LeadingWhiteSpace", " \t\r\n\v\fP6\t3\r2\v255 ", 3, 2},
                    Accepted{"Signs", "P6 +3 +2 +255\n", 3, 2},
                    Accepted{"CommentAfterTag", "P6\n# made by hand\n3 2\n255\n", 3, 2},
                    Accepted{"TwoComments", "P6\n#one\n#two\n3 2\n255\n", 3, 2},
                    Accepted{"CommentOnWidthLine", "P6\n3 # width\n2\n255\n", 3, 2},
                    Accepted{"CommentBeforeMaximum", "P6\n3 2\n#max\n255\n", 3, 2},
                    Accepted{"CommentEndedByCarriageReturnRunsOn", "P6\n#c\r9 9\n3 2 255\n", 3, 2}),
    [](const testing::TestParamInfo<Accepted> &p) { return std::string(p.param.name); });

// Comments and white space mean something only in the header. Once the single byte after the
// maximum is consumed, a '#' or a blank is a red sample like any other.
TEST(ReadPPM, RasterMayStartWithWhiteSpaceOrHash) {
    for (const std::string first : {"\n", " ", "#"}) {
        // One byte, two bytes and three more make the six that two pixels need.
        const std::string raster = first + "\x01\x02" + Raster(3);
        ReadResult r = ReadBytes("P6 2 1 255\n" + raster);
        ASSERT_NE(r.im, nullptr) << r.err;
        EXPECT_EQ(r.im->data[0].r, static_cast<std::uint8_t>(first[0]));
        EXPECT_EQ(r.im->data[0].g, 1);
        EXPECT_EQ(r.im->data[0].b, 2);
    }
}

TEST(ReadPPM, OnlyOneWhiteSpaceByteEndsTheHeader) {
    // The carriage return ends the header, so the newline after it is already the red sample. The
    // 14 bytes are 10 up to the maximum, these two, and the green and blue samples.
    ReadResult r = ReadBytes(std::string("P6 1 1 255\r\n\x07\x08", 14));
    ASSERT_NE(r.im, nullptr);
    EXPECT_EQ(r.im->data[0].r, '\n');
    EXPECT_EQ(r.im->data[0].g, 7);
    EXPECT_EQ(r.im->data[0].b, 8);
}

// Here bytes is the whole file, raster included where there is one, and err is all that the reader
// must print for it.
struct Rejected {
    const char *name;
    std::string bytes;
    std::string err;
    // The other message a large raster may rightly give, where the machine does not let the
    // reader reserve that much memory (an address-space limit, a small machine).
    std::string errWithoutMemory = "";
};

void PrintTo(const Rejected &c, std::ostream *os) {
    *os << c.name;
}

class ReadPPMRejects : public testing::TestWithParam<Rejected> {};

TEST_P(ReadPPMRejects, WithItsMessages) {
    const Rejected &c = GetParam();
    ReadResult r = ReadBytes(c.bytes);
    EXPECT_EQ(r.im, nullptr);
    // Either message will do where a case names two. Any other text is compared with err, so a
    // failure shows the main message as the expected one.
    if (c.errWithoutMemory.empty() || r.err != c.errWithoutMemory) {
        EXPECT_EQ(r.err, c.err);
    }
}

// The three numbers are read even after one fails, then the maximum is checked before the sizes;
// the first check to fail ends it. In SignWithoutDigits the height fails and 255 is still read,
// hence kSizeMsg. HugeDigitRun needs the overflow flag: cut to 2147483647 and times 1, its count
// would pass, as LargestCountWithoutRaster shows. 46341 squared is 2147488281, just past the
// limit, and 65536 * 32768 exceeds it by one. A short raster is counted in whole pixels, so 15 and
// 17 bytes both give 5.
INSTANTIATE_TEST_SUITE_P(
    Headers, ReadPPMRejects,
    testing::Values(
        Rejected{"Empty", "", kTagMsg}, Rejected{"OnlyWhiteSpace", " \n\t", kTagMsg},
        Rejected{"PlainVariant", "P3 3 2 255\n", kTagMsg},
        Rejected{"LongerWord", "P6x 3 2 255\n", kTagMsg},
        Rejected{"LowerCase", "p6 3 2 255\n", kTagMsg},
        Rejected{"NulInTag", std::string("P6\0 3 2 255\n", 12), kTagMsg},
        Rejected{"TwentyByteWord", "P6666666666666666666 3 2 255\n", kTagMsg},
        Rejected{"CommentBeforeTag", "# hi\nP6 3 2 255\n", kTagMsg},
        Rejected{"EndsAfterTag", "P6", kNumberMsg + kNumberMsg + kNumberMsg + kMaxMsg},
        Rejected{"EndsAfterTagLine", "P6\n", kNumberMsg + kNumberMsg + kNumberMsg + kMaxMsg},
        Rejected{"LetterWidth", "P6 x 2 255\n", kNumberMsg + kNumberMsg + kNumberMsg + kMaxMsg},
        Rejected{"SignWithoutDigits", "P6 3 - 255\n", kNumberMsg + kSizeMsg},
        Rejected{"IndentedSecondComment", "P6\n#a\n #b\n3 2 255\n" + Raster(18),
                 kNumberMsg + kMaxMsg},
        Rejected{"Maximum65535", "P6 3 2 65535\n" + Raster(36), kMaxMsg},
        Rejected{"Maximum15WithBadSizes", "P6 0 -2 15\n", kMaxMsg},
        Rejected{"MaximumTooLarge", "P6 3 2 99999999999\n" + Raster(18), kMaxMsg},
        Rejected{"ZeroWidth", "P6 0 2 255\n", kSizeMsg},
        Rejected{"ZeroHeight", "P6 3 0 255\n", kSizeMsg},
        Rejected{"NegativeWidth", "P6 -3 2 255\n", kSizeMsg},
        Rejected{"NegativeBeyond32Bits", "P6 -99999999999 2 255\n", kSizeMsg},
        Rejected{"WidthBeyond32Bits", "P6 99999999999 2 255\n", kLargeMsg},
        Rejected{"HeightBeyond32Bits", "P6 2 2147483648 255\n", kLargeMsg},
        Rejected{"HugeDigitRun", "P6 " + std::string(400, '9') + " 1 255\n", kLargeMsg},
        Rejected{"CountJustPast32Bits", "P6 46341 46341 255\n", kLargeMsg},
        Rejected{"CountOf2To31", "P6 65536 32768 255\n", kLargeMsg},
        Rejected{"OnePixelShort", "P6 3 2 255\n" + Raster(15),
                 "Error:ppm_io - failed to read data from file with size 6 (read 5)!\n"},
        Rejected{"PartialLastPixel", "P6 3 2 255\n" + Raster(17),
                 "Error:ppm_io - failed to read data from file with size 6 (read 5)!\n"},
        Rejected{"NoRaster", "P6 3 2 255\n",
                 "Error:ppm_io - failed to read data from file with size 6 (read 0)!\n"},
        Rejected{"FarMorePixelsThanTheFileHolds", "P6 16384 16384 255\n" + Raster(30),
                 "Error:ppm_io - failed to read data from file with size 268435456 (read 10)!\n",
                 kPixelMemoryMsg},
        Rejected{"LargestCountWithoutRaster", "P6 2147483647 1 255\n",
                 "Error:ppm_io - failed to read data from file with size 2147483647 (read 0)!\n",
                 kPixelMemoryMsg}),
    [](const testing::TestParamInfo<Rejected> &p) { return std::string(p.param.name); });

TEST(ReadPPM, EveryProperPrefixOfAValidFileIsRejected) {
    auto im = RandomImage(2, 3, 7);
    // This file ends with its last sample, without the newline a written file has after the
    // raster. Every shorter length therefore cuts into the header or the 18 raster bytes, and none
    // is readable.
    const std::string file = "P6\n# comment\n3 2\n255\n" +
                             std::string(reinterpret_cast<const char *>(im->data.get()), 18);
    for (std::size_t len = 0; len < file.size(); ++len) {
        ReadResult r = ReadBytes(file.substr(0, len));
        EXPECT_EQ(r.im, nullptr) << "prefix of " << len << " bytes";
        ASSERT_FALSE(r.err.empty()) << "prefix of " << len << " bytes";
        // Searching backwards from position 0 can only match at the start, so this checks that the
        // text begins with the prefix.
        EXPECT_EQ(r.err.rfind("Error:ppm_io - ", 0), 0u) << r.err;
    }
}

// The calls share one stream, so each starts where the one before it stopped, and their order is
// part of the test.
TEST(ReadNum, ReadsSignedNumbersAndSkipsComments) {
    std::string text = "#c1\n#c2\n  -42  \n+7#x\n 99999999999 -99999999999 z";
    std::FILE *fp = fmemopen(text.data(), text.size(), "rb");
    // It starts as true so that the first call has to clear it, not merely leave it alone.
    bool over = true;
    EXPECT_EQ(ReadNum(fp, &over), -42);
    EXPECT_FALSE(over);
    EXPECT_EQ(ReadNum(fp), 7);
    EXPECT_EQ(ReadNum(fp, &over), INT32_MAX);  // the comment "#x" was skipped first
    EXPECT_TRUE(over);
    // A number out of range becomes the nearest limit on its own side, and the flag tells it from
    // a real INT32_MIN.
    EXPECT_EQ(ReadNum(fp, &over), INT32_MIN);
    EXPECT_TRUE(over);
    testing::internal::CaptureStderr();
    // A failed read gives -1, which the text could also have held, so the message is what tells
    // the two apart.
    EXPECT_EQ(ReadNum(fp), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kNumberMsg);
    EXPECT_EQ(std::fgetc(fp), 'z');  // the failed read left the letter in place
    std::fclose(fp);
}

TEST(WritePPM, WritesHeaderRasterAndTrailer) {
    auto im = RandomImage(2, 3);
    char buffer[64] = {};
    std::FILE *fp = fmemopen(buffer, sizeof buffer, "wb");
    // The return value is the number of pixels written, 2 * 3, not of bytes.
    EXPECT_EQ(WritePPM(fp, im.get()), 6);
    // The size is asked for while the stream is open, but buffer is compared only after fclose has
    // flushed everything into it. The 11 header bytes, 18 samples and final newline make 30, well
    // within 64.
    const long size = std::ftell(fp);
    std::fclose(fp);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(size)), PpmBytes(*im));
    EXPECT_EQ(std::string(buffer, 11), "P6\n3 2\n255\n");
}

TEST(WritePPM, EmptyImagesHaveAZeroInTheHeader) {
    // Rows come first in the Image and columns first in the header, so 2 rows of 0 columns are
    // written as 0 2.
    for (auto [rows, cols, header] :
         {std::tuple{2, 0, "P6\n0 2\n255\n\n"}, std::tuple{0, 5, "P6\n5 0\n255\n\n"}}) {
        // With no pixels there is no array, so the writer must manage with a null data pointer. It
        // returns 0, which is no failure; that would be -1.
        Image im{nullptr, rows, cols};
        char buffer[32] = {};
        std::FILE *fp = fmemopen(buffer, sizeof buffer, "wb");
        EXPECT_EQ(WritePPM(fp, &im), 0);
        const long size = std::ftell(fp);
        std::fclose(fp);
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(size)), header);
        // Such a file is not readable again.
        EXPECT_EQ(ReadBytes(header).im, nullptr);
    }
}

TEST(WritePPM, ReportsAFailedRasterWrite) {
    // Writes to this device fail as on a full disk.
    std::FILE *fp = std::fopen("/dev/full", "wb");
    if (!fp) GTEST_SKIP() << "no /dev/full on this machine";
    // Without this the header and the 48 raster bytes could wait in the stream's buffer, and the
    // error would only appear in fclose, after WritePPM had returned.
    std::setvbuf(fp, nullptr, _IONBF, 0);
    auto im = RandomImage(4, 4);
    testing::internal::CaptureStderr();
    EXPECT_EQ(WritePPM(fp, im.get()), -1);
    // The header cannot be written either, yet the one message about the pixels is all that may be
    // printed.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error:Uh oh. Pixel data failed to write properly!\n");
    std::fclose(fp);
}

TEST(PpmRoundTrip, WrittenImagesReadBackEqual) {
    for (auto [rows, cols] : {std::pair{1, 1}, std::pair{3, 7}, std::pair{64, 33}}) {
        auto im = RandomImage(rows, cols, static_cast<unsigned>(rows * cols));
        // PpmBytes can take the writer's place here because WritesHeaderRasterAndTrailer compares
        // it with the output of WritePPM.
        ReadResult r = ReadBytes(PpmBytes(*im));
        ASSERT_NE(r.im, nullptr);
        EXPECT_TRUE(SameImage(*r.im, *im));
    }
}

TEST(PpmAssertions, MissingStreamOrImageStopsTheProgram) {
    // In this style each death test starts the test program afresh to run its statement, and does
    // not go on from a plain fork, which is the sounder way if threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto im = RandomImage(1, 1);
    EXPECT_DEATH(ReadPPM(nullptr), "ppm_io: ReadPPM: Assertion `fp' failed");
    EXPECT_DEATH(ReadNum(nullptr), "ppm_io: ReadNum: Assertion `fp' failed");
    EXPECT_DEATH(WritePPM(nullptr, im.get()), "ppm_io: WritePPM: Assertion `fp' failed");
    // The stream is valid here, so the check that stops the program has to be the one on the
    // image.
    EXPECT_DEATH(WritePPM(stdout, nullptr), "ppm_io: WritePPM: Assertion `im' failed");
}

}  // namespace
