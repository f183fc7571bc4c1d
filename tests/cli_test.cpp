// End-to-end tests of the command line: run the built ppmtool and check exit status, standard
// error and the bytes of the output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cases.h"
#include "image/ppm_io.h"
#include "operation_cases.h"
#include "ops/img_processing.h"
#include "run/refused.h"
#include "test_images.h"
#include "tool_runner.h"

namespace {

// Adds nothing to ToolTest; it only gives these tests their own suite name. They share one
// pattern: write an input below dir_, run the built program through Ppmtool, then compare the exit
// status, both output streams and the bytes of the files in the Outcome and on disk.
class Cli : public ToolTest {};

// Planted in the output file before a run that must fail. Finding the same text afterwards shows
// that the run neither truncated nor replaced the file, which a check for mere existence would
// miss. It is no PPM, so no result can be mistaken for it.
const std::string kStale = "old contents\n";

TEST_F(Cli, GrayscaleWritesTheGrayImage) {
    // Pixels that are already gray can lose one step: 1 becomes 0 and 128 becomes 127. The two
    // expectations pin that rounding, so a change of weights or of rounding that keeps gray pixels
    // unchanged fails here.
    auto im = MakeImage(1, 4, {{0, 10, 10}, {1, 1, 1}, {128, 128, 128}, {200, 100, 50}});
    const std::string in = Fixture("in.ppm", *im);
    Outcome r = Ppmtool({in, Path("out.ppm"), "grayscale"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadFile(Path("out.ppm")), PpmBytes(*GrayImage(1, 4, {7, 0, 127, 124})));
}

TEST_F(Cli, EveryOperationWritesItsDefinedResult) {
    auto im = RandomImage(23, 37, 4);
    const std::string in = Fixture("in.ppm", *im);
    // The size passed here must be that of the image above, 23 rows by 37 columns, because the
    // expected result is computed from that same image. The callback builds one command line for
    // each operation and argument list it is handed.
    ForEveryOperation(
        23, 37, [&](const Operation &op, const Words &args, const OperationCases &cases) {
            Words line{in, Path("out.ppm")};
            const Words command = CommandOf(op, args);
            line.insert(line.end(), command.begin(), command.end());
            Outcome r = Ppmtool(line);
            EXPECT_EQ(r.status, 0) << Describe(op, args) << ": " << r.err;
            EXPECT_EQ(r.err, "");
            // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, so that a mismatch prints
            // the operation and its arguments instead of up to 23 * 37 * 3 = 2553 raw raster
            // bytes.
            EXPECT_TRUE(ReadFile(Path("out.ppm")) == PpmBytes(*Expected(cases, args, *im)))
                << Describe(op, args);
        });
}

TEST_F(Cli, TheHelpFitsATerminalAndItsExamplesRunAsTheyStand) {
    // At most 28 lines of at most 80 columns; after the list of operations, an example for each
    // operation of the table, in its order, which gives its defined result on photo.ppm.
    Outcome help = Ppmtool({"--help"});
    ASSERT_EQ(help.status, 0);
    std::istringstream lines(help.out);
    std::vector<std::string> text;
    for (std::string line; std::getline(lines, line);) text.push_back(line);
    EXPECT_LE(text.size(), 28u);
    for (const std::string &line : text) EXPECT_LE(line.size(), 80u) << line;
    const auto at = std::find(text.begin(), text.end(), "Examples:");
    ASSERT_NE(at, text.end());
    ASSERT_LT(std::find(text.begin(), text.end(), "Operations:"), at);
    auto im = RandomImage(130, 140, 9);
    Fixture("photo.ppm", *im);
    auto example = at + 1;
    for (std::size_t k = 0; k < kOperationCount; ++k, ++example) {
        const Operation &op = kOperations[k];
        ASSERT_NE(example, text.end()) << op.keyword;
        std::istringstream words(*example);
        Words line;
        for (std::string w; words >> w;) line.push_back(w);
        ASSERT_GE(line.size(), 4u) << *example;
        EXPECT_EQ(line[0], "ppmtool") << *example;
        EXPECT_EQ(line[3], op.keyword) << *example;
        const Words args(line.begin() + 4, line.end());
        line.erase(line.begin());
        const std::string out = line[1];
        Outcome r = Ppmtool(line, {.cwd = dir_});
        EXPECT_EQ(r.status, 0) << *example << ": " << r.err;
        const OperationCases *cases = CasesOf(op);
        ASSERT_NE(cases, nullptr) << op.keyword;
        EXPECT_TRUE(ReadFile(Path(out)) == PpmBytes(*Expected(*cases, args, *im))) << *example;
    }
    EXPECT_TRUE(example == text.end() || example->empty()) << "more examples than operations";
}

TEST_F(Cli, ArgumentsAreConvertedLenientlyAndExtraOnesIgnored) {
    auto im = RandomImage(23, 37, 4);
    const std::string in = Fixture("in.ppm", *im);
    struct Case {
        Words given;
        Words meant;  // the arguments as the definition takes them
    };
    // Conversion skips leading white space, takes a sign and stops at the first character that
    // does not belong to the number, so " +90xyz" is 90 and "abc" is 0. Integers beyond the range
    // of int stick at its limits, 2147483647 and -2147483648, instead of wrapping. Words after the
    // last needed argument have no effect.
    const Case cases[] = {
        {{"grayscale", "17"}, {"grayscale"}},
        {{"binarize", " +90xyz"}, {"binarize", "90"}},
        {{"binarize", "abc"}, {"binarize", "0"}},
        {{"binarize", "99999999999"}, {"binarize", "2147483647"}},
        {{"binarize", "-99999999999"}, {"binarize", "-2147483648"}},
        {{"seam", "0.3", "1", "extra"}, {"seam", "0.3", "1"}},
        {{"seam", "abc", "0"}, {"seam", "0", "0"}},
    };
    for (const Case &c : cases) {
        // The definition is looked up from the meant words, while the program gets the given ones;
        // the two meet in the comparison of the bytes. The ASSERT checks end the test before a
        // null pointer could be dereferenced.
        const Operation *op = FindOperation(c.meant[0].c_str());
        ASSERT_NE(op, nullptr);
        const OperationCases *defined = CasesOf(*op);
        ASSERT_NE(defined, nullptr);
        Words line{in, Path("out.ppm")};
        line.insert(line.end(), c.given.begin(), c.given.end());
        Outcome r = Ppmtool(line);
        EXPECT_EQ(r.status, 0) << c.given[0] << ": " << r.err;
        // Drops the keyword, since Expected takes the arguments alone.
        const Words args(c.meant.begin() + 1, c.meant.end());
        EXPECT_TRUE(ReadFile(Path("out.ppm")) == PpmBytes(*Expected(*defined, args, *im)))
            << c.given[0] << " " << c.given.back();
    }
}

// An empty result is a success with status 0, not an error. Reading is stricter than writing: an
// input whose header has a zero width is refused, so these outputs cannot be fed to a second run.
TEST_F(Cli, EmptyResultsAreWrittenWithAZeroInTheHeader) {
    const std::string in = Fixture("in.ppm", *RandomImage(3, 5));
    struct Case {
        std::vector<std::string> op;
        std::string bytes;
    };
    // The image has 3 rows and 5 columns, and the header gives the width first. Crop from left 2
    // to right 2 keeps 0 columns and 3 rows, hence "0 3". Seam at 0.1 asks for 5 * 0.1 = 0.5
    // columns and leaves none; its second factor does not change the height, which stays 3 even
    // when that factor is 0. The last newline of each text is the one the writer puts after the
    // raster, here an empty one.
    const Case cases[] = {
        {{"crop", "2", "0", "2", "3"}, "P6\n0 3\n255\n\n"},
        {{"crop", "0", "1", "5", "1"}, "P6\n5 0\n255\n\n"},
        {{"seam", "0.1", "1"}, "P6\n0 3\n255\n\n"},
        {{"seam", "0", "0"}, "P6\n0 3\n255\n\n"},
        {{"seam", "1e-30", "1"}, "P6\n0 3\n255\n\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{in, Path("out.ppm")};
        args.insert(args.end(), c.op.begin(), c.op.end());
        Outcome r = Ppmtool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadFile(Path("out.ppm")), c.bytes) << c.op[0] << " " << c.op[1];
    }
}

TEST_F(Cli, WrongCommandLinesSayWhatIsWrongInOneLineExitTwoAndTouchNothing) {
    const std::string in = Fixture("in.ppm", *RandomImage(3, 4));
    // This message wins over the one about missing arguments: a lone "grayscale", or an input
    // followed by "transpose", gets it although fewer than three words were given.
    const std::string kOrder =
        "Error: the operation comes third: ppmtool INPUT OUTPUT OPERATION [ARGS...]";
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const std::string out = Path("out.ppm");
    // The suggestion depends on the number of edits. "trnspse" lacks two letters of "transpose"
    // and still gets one; "gray" lacks five of "grayscale" and gets none. A wrong capital or a
    // trailing space counts as an edit like any other. For a lone word with a leading dash there
    // is a suggestion in each case, even for "-x" and "--".
    const Case cases[] = {
        {{}, "Error: missing arguments: need INPUT OUTPUT OPERATION"},
        {{in, out}, "Error: missing arguments: need INPUT OUTPUT OPERATION"},
        // Within an edit distance of 2 of a keyword, the keyword is named.
        {{in, out, "grayscal"}, "Error: unknown operation 'grayscal'; did you mean 'grayscale'?"},
        {{in, out, "Grayscale"}, "Error: unknown operation 'Grayscale'; did you mean 'grayscale'?"},
        {{in, out, "grayscale "},
         "Error: unknown operation 'grayscale '; did you mean 'grayscale'?"},
        {{in, out, "binarise"}, "Error: unknown operation 'binarise'; did you mean 'binarize'?"},
        {{in, out, "trnspse"}, "Error: unknown operation 'trnspse'; did you mean 'transpose'?"},
        {{in, out, "sema"}, "Error: unknown operation 'sema'; did you mean 'seam'?"},
        {{in, out, "gray"}, "Error: unknown operation 'gray'"},
        {{in, out, ""}, "Error: unknown operation ''"},
        {{in, out, "binarize"}, "Error: operation 'binarize' needs 1 argument (THRESHOLD), got 0"},
        {{in, out, "crop", "1", "2", "3"},
         "Error: operation 'crop' needs 4 arguments (LEFT TOP RIGHT BOTTOM), got 3"},
        {{in, out, "seam", "0.5"},
         "Error: operation 'seam' needs 2 arguments (FACTOR FACTOR2), got 1"},
        // The command line is checked before the input is opened.
        {{Path("missing.ppm"), out, "rotate"}, "Error: unknown operation 'rotate'"},
        // A keyword first or second, the third word none: the order is named.
        {{"grayscale", in, out}, kOrder},
        {{in, "grayscale", out}, kOrder},
        {{"crop", in, out, "1", "2", "3", "4"}, kOrder},
        {{"grayscale"}, kOrder},
        {{in, "transpose"}, kOrder},
        // A lone word that looks like an option: the closer of --help and --version.
        {{"-v"}, "Error: unknown option '-v'; did you mean '--version'?"},
        {{"-V"}, "Error: unknown option '-V'; did you mean '--version'?"},
        {{"--verison"}, "Error: unknown option '--verison'; did you mean '--version'?"},
        {{"--hlep"}, "Error: unknown option '--hlep'; did you mean '--help'?"},
        {{"-help"}, "Error: unknown option '-help'; did you mean '--help'?"},
        {{"--hepl"}, "Error: unknown option '--hepl'; did you mean '--help'?"},
        {{"-x"}, "Error: unknown option '-x'; did you mean '--help'?"},
        {{"--vers"}, "Error: unknown option '--vers'; did you mean '--version'?"},
        {{"--"}, "Error: unknown option '--'; did you mean '--help'?"},
        {{"--he"}, "Error: unknown option '--he'; did you mean '--help'?"},
        // "-" is standard input, not an option; two words are too few.
        {{"-"}, "Error: missing arguments: need INPUT OUTPUT OPERATION"},
        {{"-v", out}, "Error: missing arguments: need INPUT OUTPUT OPERATION"},
    };
    for (const Case &c : cases) {
        // Written anew for each case, so that damage done by one command line is not blamed on the
        // next.
        WriteFile(out, kStale);
        Outcome r = Ppmtool(c.args);
        EXPECT_EQ(r.status, 2);
        // Errors in the form of the command line carry this second line with the hint. Refused
        // argument values exit with the same status 2 but without the hint.
        EXPECT_EQ(r.err, c.line + "\nTry 'ppmtool --help' for more information.\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(ReadFile(out), kStale);
    }
}

TEST_F(Cli, AnyPathWorksAsAPathWhereTheCommandLineIsComplete) {
    // Files named like an option or a keyword, in the working directory, read and written.
    auto im = RandomImage(3, 4, 22);
    // Built by hand instead of with transpose(), so the expectation does not depend on the code
    // under test. The source has 3 rows and 4 columns, so the result is 3 wide and 4 high.
    std::string want = "P6\n3 4\n255\n";  // the transposed image, pixel (i, j) = (j, i)
    // The outer loop runs over source columns because each becomes a row of the result. For i = 1
    // and j = 2 the pixel comes from index 2 * 4 + 1 = 9, that is row 2, column 1 of the source.
    for (std::int32_t i = 0; i < im->cols; ++i) {
        for (std::int32_t j = 0; j < im->rows; ++j) {
            const Pixel &p = im->data[static_cast<std::size_t>(j * im->cols + i)];
            want += {static_cast<char>(p.r), static_cast<char>(p.g), static_cast<char>(p.b)};
        }
    }
    want += "\n";
    for (const std::string name : {"-v", "--help", "grayscale"}) {
        WriteFile(Path(name), PpmBytes(*im));
        for (const std::string out : {"crop", "-V"}) {
            // The expected bytes are the same for each input name, so a result left by the
            // previous name would hide a run that wrote nothing.
            std::remove(Path(out).c_str());
            // The names must reach the program bare. With the directory in front they would no
            // longer begin with a dash or equal a keyword, so the run gets dir_ as its working
            // directory instead.
            Outcome r = Ppmtool({name, out, "transpose"}, {.cwd = dir_});
            EXPECT_EQ(r.status, 0) << name << " " << out << ": " << r.err;
            EXPECT_TRUE(ReadFile(Path(out)) == want) << name << " " << out;
        }
        std::remove(Path(name).c_str());
    }
}

TEST_F(Cli, InvalidOperationArgumentsExitTwoAndTouchNothing) {
    const std::string in = Fixture("in.ppm", *RandomImage(3, 4));
    const std::string out = Path("out.ppm");
    struct Case {
        std::vector<std::string> op;
        std::string err;
    };
    // The bounds are inclusive, so an edge may lie on 4 or 3, and left may equal right: that is an
    // empty crop, not an error. The image has 3 rows and 4 columns.
    const std::string fits =
        " does not fit the image of 4 columns and 3 rows (needs 0 <= left "
        "<= right <= 4 and 0 <= top <= bottom <= 3)\n";
    // The messages show values after conversion: a bottom of 99999999999 is reported as
    // 2147483647, the limit it stuck at. A seam message quotes the word as typed and then its
    // value; "1e99" would fit a double, so "inf" shows that factors are held as float. "nan"
    // compares false with both bounds and still has to be refused.
    const Case cases[] = {
        {{"crop", "0", "0", "5", "3"},
         "Error: crop rectangle left 0 top 0 right 5 bottom 3" + fits},
        {{"crop", "-1", "0", "2", "3"},
         "Error: crop rectangle left -1 top 0 right 2 bottom 3" + fits},
        {{"crop", "3", "0", "2", "3"},
         "Error: crop rectangle left 3 top 0 right 2 bottom 3" + fits},
        {{"crop", "0", "2", "4", "1"},
         "Error: crop rectangle left 0 top 2 right 4 bottom 1" + fits},
        {{"crop", "0", "0", "4", "99999999999"},
         "Error: crop rectangle left 0 top 0 right 4 bottom 2147483647" + fits},
        {{"seam", "1.5", "0.5"},
         "Error: seam column factor '1.5' (1.5) is not a number from 0 to 1\n"},
        {{"seam", "-0.25", "0.5"},
         "Error: seam column factor '-0.25' (-0.25) is not a number from 0 to 1\n"},
        {{"seam", "nan", "0.5"},
         "Error: seam column factor 'nan' (nan) is not a number from 0 to 1\n"},
        {{"seam", "1e99", "0.5"},
         "Error: seam column factor '1e99' (inf) is not a number from 0 to 1\n"},
        {{"seam", "0.5", "2"}, "Error: seam second factor '2' (2) is not a number from 0 to 1\n"},
    };
    for (const Case &c : cases) {
        WriteFile(out, kStale);
        std::vector<std::string> args{in, out};
        args.insert(args.end(), c.op.begin(), c.op.end());
        Outcome r = Ppmtool(args);
        EXPECT_EQ(r.status, 2);
        // The whole of standard error is compared, so an extra line, such as the hint that follows
        // a malformed command line, would fail here.
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(ReadFile(out), kStale);
    }
    // Seam factors need no image: they are refused before the input is opened.
    Outcome r = Ppmtool({Path("missing.ppm"), out, "seam", "5", "5"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Error: seam column factor '5' (5) is not a number from 0 to 1\n");
}

TEST_F(Cli, AFailedReadGivesTheReadersLinesThenOneLineThatNamesTheInput) {
    // The input bytes, the reader's own lines, and the one line of the run's own that says
    // what is wrong with the input, named; the output is left alone.
    const std::string number = "Error:ppm_io - failed to read number from file\n";
    const std::string max = "Error:ppm_io - PPM file with colors different from 255\n";
    struct Case {
        std::string bytes;
        std::string reader;
        std::string run;  // after the input's name
    };
    // The reader goes on after a failed number, which is why its lines pile up. At the "x" of "P6
    // x 2 255" the first number fails and the two after it fail as well, giving three lines and
    // then the one about the maximum value. "P6 3 2" has two good numbers, so only one failure
    // comes before that line. In the last case the three bytes "abc" make 1 pixel of 3 * 2 = 6.
    const Case cases[] = {
        {"P3\n1 1\n255\n1 2 3\n", "Error:ppm_io - not a PPM (bad tag)\n",
         " is a plain PPM image (P3, text), not a binary PPM (P6): netpbm's ppmtoppm writes the "
         "binary form\n"},
        {"P6x\n1 1\n255\nabc", "Error:ppm_io - not a PPM (bad tag)\n",
         " is not a binary PPM (P6) image\n"},
        {"P6 x 2 255\n", number + number + number + max,
         " is not a binary PPM (P6) image: its header has a word where a number must be\n"},
        // Ending right after P6 is a header cut short, though the reader's last line speaks of
        // the maximum value.
        {"P6\n", number + number + number + max, " ends within its header\n"},
        {"P6 3 2", number + max, " ends within its header\n"},
        {"P6\n3 2\n15\n", max,
         " has the maximum value 15, not 255: only 8-bit binary PPM is read (netpbm's "
         "pamdepth 255 converts)\n"},
        {"P6\n0 2\n255\n", "Error:ppm_io - PPM file with non-positive dimensions\n",
         " has no pixels: its width or height is below 1\n"},
        {"P6\n65536 65536\n255\n",
         "Error:ppm_io - PPM file too large (more than 2147483647 pixels)\n",
         " has more than 2147483647 pixels\n"},
        {"P6\n3 2\n255\nabc",
         "Error:ppm_io - failed to read data from file with size 6 (read 1)!\n",
         " ends after 1 of its 6 pixels\n"},
    };
    for (const Case &c : cases) {
        WriteFile(Path("in.ppm"), c.bytes);
        // Each input is tried as a named file and through standard input. The reader's lines must
        // be the same for both; the run's own line differs only in how it names the source.
        for (bool named : {true, false}) {
            WriteFile(Path("out.ppm"), kStale);
            Outcome r =
                named ? Ppmtool({Path("in.ppm"), Path("out.ppm"), "grayscale"})
                      : Ppmtool({"-", Path("out.ppm"), "grayscale"}, {.stdinFd = Feed(c.bytes)});
            const std::string name =
                named ? "input file '" + Path("in.ppm") + "'" : std::string("standard input");
            EXPECT_EQ(r.status, 1) << c.bytes;
            EXPECT_EQ(r.err, c.reader + "Error: " + name + c.run) << c.bytes;
            EXPECT_EQ(ReadFile(Path("out.ppm")), kStale);
        }
    }
    // The system's reason where the stream failed.
    Outcome r = Ppmtool({dir_, Path("new.ppm"), "grayscale"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error:ppm_io - not a PPM (bad tag)\nError: cannot read input file '" + dir_ +
                         "': Is a directory\n");
    EXPECT_FALSE(Exists(Path("new.ppm")));
}

TEST_F(Cli, AnImageWithoutItsTrailingNewlineIsWhole) {
    // netpbm writes none: the file ends exactly where its raster does.
    auto im = RandomImage(13, 17, 27);
    std::string bytes = PpmBytes(*im);
    // PpmBytes ends with the newline that the program's writer adds; removing it leaves a file
    // that stops at the last raster byte.
    bytes.pop_back();
    WriteFile(Path("in.ppm"), bytes);
    // The expected output still has the trailing newline: it belongs to the writer and does not
    // depend on whether the input had one.
    const std::string want = PpmBytes(*grayscale(im.get()));
    Outcome r = Ppmtool({Path("in.ppm"), "-", "grayscale"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == want);
    // Standard input is tried twice because a redirected file has a size that can be asked for,
    // while a pipe shows its end only when it is read.
    r = Ppmtool({"-", "-", "grayscale"}, {.stdinPath = Path("in.ppm")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == want);
    r = Ppmtool({"-", "-", "grayscale"}, {.stdinFd = Feed(bytes)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == want);
}

TEST_F(Cli, HeaderClaimingFarMoreThanTheFileHoldsTouchesLittleMemory) {
    // 46340 x 46340 pixels are 6 GiB; the file holds 10 of them. The run says so from the file's
    // size, reading nothing and allocating nothing, which would show in its peak memory.
    WriteFile(Path("huge.ppm"), "P6 46340 46340 255\n" + std::string(30, 'x'));
    Outcome r = Ppmtool({Path("huge.ppm"), Path("out.ppm"), "grayscale"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error:ppm_io - failed to read data from file with size 2147395600 (read 10)!\n"
              "Error: input file '" +
                  Path("huge.ppm") + "' ends after 10 of its 2147395600 pixels\n");
    if (kUnderAddressSanitizer) {
        std::printf("peak memory not checked: AddressSanitizer writes shadow memory for it\n");
    } else {
        // 256 * 1024 KiB is 256 MiB: ample room for the process itself, yet a small part of the 6
        // GiB that the header claims, so touching a buffer of the full size would be noticed.
        EXPECT_LT(r.maxRssKb, 256 * 1024);
    }
    EXPECT_FALSE(Exists(Path("out.ppm")));
}

TEST_F(Cli, UnopenableFilesExitOneNamingFileAndReason) {
    const std::string in = Fixture("in.ppm", *RandomImage(2, 2));
    Outcome r = Ppmtool({Path("none.ppm"), Path("out.ppm"), "grayscale"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: cannot open input file '" + Path("none.ppm") +
                         "': No such file or directory\n");
    EXPECT_FALSE(Exists(Path("out.ppm")));

    r = Ppmtool({in, Path("no/such/dir/out.ppm"), "grayscale"});
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 can match only at the start, so this is a test for a prefix. The
    // system's reason after the colon is left open.
    EXPECT_EQ(
        r.err.rfind("Error: cannot open output file '" + Path("no/such/dir/out.ppm") + "': ", 0),
        0u)
        << r.err;

    r = Ppmtool({dir_, Path("out.ppm"), "grayscale"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error:ppm_io - not a PPM (bad tag)\nError: cannot read input file '" + dir_ +
                         "': Is a directory\n");
    EXPECT_FALSE(Exists(Path("out.ppm")));
}

TEST_F(Cli, HelpAndVersion) {
    // Words after the flag do not matter unless the command line is a run.
    const std::vector<std::vector<std::string>> helps = {
        {"--help"}, {"-h"}, {"--help", "extra"}, {"-h", "a", "b", "c"}, {"--help", "a", "rotate"}};
    for (const auto &args : helps) {
        Outcome r = Ppmtool(args);
        EXPECT_EQ(r.status, 0) << args.size();
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind("Usage: ppmtool INPUT OUTPUT OPERATION [ARGS...]\n", 0), 0u);
        for (std::size_t k = 0; k < kOperationCount; ++k) {
            // Rebuilds the start of each help line from the operation table, for example "  crop
            // LEFT TOP RIGHT BOTTOM", so an operation added to the table must appear in the help
            // with its argument names in order.
            std::string line = std::string("  ") + kOperations[k].keyword;
            for (int a = 0; a < ArgumentCount(kOperations[k]); ++a) {
                line += std::string(" ") + kOperations[k].args[a].name;
            }
            // The added space makes the match stop at the end of a word; without it a longer last
            // name in the help would also pass.
            EXPECT_NE(r.out.find(line + " "), std::string::npos) << line;
        }
    }
    for (const auto &args :
         std::vector<std::vector<std::string>>{{"--version"}, {"--version", "x"}}) {
        Outcome r = Ppmtool(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "ppmtool " PPMTOOL_VERSION "\n");
    }
    // A run names its input first, whatever it is called.
    Outcome r = Ppmtool({"--help", Path("out.ppm"), "grayscale"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: cannot open input file '--help': No such file or directory\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(Cli, SampleImageIsReadAndItsResultsReadBack) {
    const std::string sample = std::string(SOURCE_DIR) + "/examples/sample.ppm";
    // These operations take no arguments, so the keyword alone completes the command line.
    for (const char *op : {"grayscale", "gradient", "transpose"}) {
        Outcome r = Ppmtool({sample, Path("out.ppm"), op});
        // Stops the test on failure, because the second run reads the file that this one was to
        // write.
        ASSERT_EQ(r.status, 0) << r.err;
        Outcome again = Ppmtool({Path("out.ppm"), Path("again.ppm"), "grayscale"});
        EXPECT_EQ(again.status, 0) << again.err;
        // Other PPM tools read it too, where netpbm is installed.
        if (std::system("command -v pamfile >/dev/null 2>&1") == 0) {
            const std::string cmd = "pamfile '" + Path("out.ppm") + "' >/dev/null 2>&1";
            EXPECT_EQ(std::system(cmd.c_str()), 0) << op;
        }
    }
}

TEST_F(Cli, DocumentedEdgeCasesAtTheCommandLine) {
    // Transpose twice is the identity; crop of the whole image is an equal copy.
    auto im = RandomImage(7, 11, 31);
    const std::string in = Fixture("in.ppm", *im);
    ASSERT_EQ(Ppmtool({in, Path("t.ppm"), "transpose"}).status, 0);
    ASSERT_EQ(Ppmtool({Path("t.ppm"), Path("tt.ppm"), "transpose"}).status, 0);
    EXPECT_EQ(ReadFile(Path("tt.ppm")), PpmBytes(*im));
    // Right and bottom are exclusive bounds: for 7 rows and 11 columns the whole image is 0 0 11
    // 7, columns first, although RandomImage takes the rows first.
    ASSERT_EQ(Ppmtool({in, Path("c.ppm"), "crop", "0", "0", "11", "7"}).status, 0);
    EXPECT_EQ(ReadFile(Path("c.ppm")), PpmBytes(*im));

    for (const GradientCase &c : GradientCases()) {
        const std::string g = Fixture("g.ppm", *GrayImage(3, 3, c.gray));
        // The file out.ppm is reused from case to case. The ASSERT on the status keeps the result
        // of an earlier case from being compared after a failed run.
        ASSERT_EQ(Ppmtool({g, Path("out.ppm"), "gradient"}).status, 0);
        EXPECT_EQ(ReadFile(Path("out.ppm")), PpmBytes(*GradientWant(c))) << c.what;
    }
    for (const SeamCase &c : SeamCases()) {
        const std::string f = Fixture("s.ppm", *Coordinates(c.rows, c.cols));
        // The factors go to the program as the text in the table, so their conversion is part of
        // what is checked.
        Outcome r = Ppmtool({f, Path("out.ppm"), "seam", c.factor, c.factor2});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadFile(Path("out.ppm")), PpmBytes(*SeamWant(c)))
            << c.cols << " columns at " << c.factor << ", " << c.factor2;
    }
}

TEST_F(Cli, StandardInputToFile) {
    auto im = RandomImage(6, 5, 21);
    const std::string in = Fixture("in.ppm", *im);
    Outcome r = Ppmtool({"-", Path("out.ppm"), "gradient"}, {.stdinPath = in});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The expected bytes come from calling gradient() in this process. The test is thus about the
    // route from standard input to the file, not about the arithmetic of the operation.
    EXPECT_EQ(ReadFile(Path("out.ppm")), PpmBytes(*gradient(im.get())));
}

TEST_F(Cli, FileToStandardOutput) {
    auto im = RandomImage(6, 5, 22);
    const std::string in = Fixture("in.ppm", *im);
    Outcome r = Ppmtool({in, "-", "binarize", "100"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Standard output must hold the image and nothing else: a single message printed there would
    // corrupt it for the next program in a pipe.
    EXPECT_EQ(r.out, PpmBytes(*binarize(im.get(), 100)));
}

TEST_F(Cli, StandardInputToStandardOutput) {
    auto im = RandomImage(4, 9, 23);
    const std::string in = Fixture("in.ppm", *im);
    Outcome r = Ppmtool({"-", "-", "seam", "0.5", "0.5"}, {.stdinPath = in});
    EXPECT_EQ(r.status, 0) << r.err;
    // 0.5 is exact in binary, so the text "0.5" and the constant 0.5f are the same number and no
    // rounding in the conversion can make the results differ.
    EXPECT_EQ(r.out, PpmBytes(*seam(im.get(), 0.5f, 0.5f)));
}

TEST_F(Cli, PathsThatOnlyBeginWithADashAreFiles) {
    auto im = RandomImage(2, 2, 24);
    Fixture("-in.ppm", *im);
    // The shell changes directory first so that the names arrive with their leading dash. The
    // program is looked up after the cd, so PPMTOOL_BIN must not be relative to the directory
    // where the tests started. The single quotes hold as long as neither path contains one.
    const std::string cmd = "cd '" + dir_ + "' && '" PPMTOOL_BIN "' -in.ppm -out.ppm transpose";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(ReadFile(Path("-out.ppm")), PpmBytes(*transpose(im.get())));
}

TEST_F(Cli, ChainOfTwoRunsThroughAPipe) {
    auto im = RandomImage(8, 8, 25);
    const std::string in = Fixture("in.ppm", *im);
    // With pipefail a failure of the first run shows in the status; a plain pipeline reports only
    // its last command. The file err collects the standard error of the second run alone.
    const std::string cmd = "set -o pipefail; '" PPMTOOL_BIN "' - - grayscale < '" + in +
                            "' | '" PPMTOOL_BIN "' - '" + Path("out.ppm") + "' binarize 128 2>'" +
                            Path("err") + "'";
    // Goes through bash because the shell behind system() need not know pipefail. The command is
    // wrapped in double quotes, so the paths inside must not contain double quotes or dollar
    // signs.
    EXPECT_EQ(std::system(("bash -c \"" + cmd + "\"").c_str()), 0);
    EXPECT_EQ(ReadFile(Path("err")), "");
    // The gray image is a temporary that lives until the end of the full expression, so the
    // pointer handed to binarize stays valid while it is used.
    EXPECT_EQ(ReadFile(Path("out.ppm")), PpmBytes(*binarize(grayscale(im.get()).get(), 128)));
}

TEST_F(Cli, AReaderThatGoesAwayEndsTheRunByBrokenPipeUnlessItWasIgnored) {
    // As a filter: killed by SIGPIPE, quietly, where SIGPIPE has its default action; the reason
    // and status 1 where it was inherited ignored (the first write, the header's, fails: nothing
    // follows it). Small and large results alike, on a pipe, a socket and a FIFO whose reader
    // has gone.
    const std::string lines = "Error: cannot write standard output: Broken pipe\n";
    const std::string fifo = Path("out.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Reader {
        const char *what;
        std::function<int()> open;  // the run's standard output, its reader already gone
    };
    const Reader readers[] = {
        {"pipe",
         [] {
             int fds[2];
             if (pipe(fds) != 0) return -1;
             close(fds[0]);
             return fds[1];
         }},
        {"socket",
         [] {
             int fds[2];
             if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
             close(fds[1]);
             return fds[0];
         }},
        {"FIFO",
         [&] {
             const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
             const int writer = open(fifo.c_str(), O_WRONLY);
             close(reader);
             return writer;
         }},
    };
    for (std::int32_t size : {4, 300}) {
        const std::string in = Fixture("in.ppm", *RandomImage(size, size));
        for (const Reader &reader : readers) {
            for (bool ignored : {false, true}) {
                const int fd = reader.open();
                ASSERT_GE(fd, 0) << reader.what;
                RunOptions o{.stdoutFd = fd};
                if (ignored) o.ignored = {SIGPIPE};
                Outcome r = Ppmtool({in, "-", "grayscale"}, o);
                close(fd);
                EXPECT_EQ(r.status, ignored ? 1 : 128 + SIGPIPE) << reader.what << " " << size;
                EXPECT_EQ(r.err, ignored ? lines : "") << reader.what << " " << size;
            }
        }
    }
}

TEST_F(Cli, ARefusedInputSaysWhatItIsAfterTheReadersLines) {
    // The first bytes of each kind, and the run's line after the input's name. The reader's own
    // line is the bad tag's for all but the 16-bit PPM.
    const std::string tag = "Error:ppm_io - not a PPM (bad tag)\n";
    const std::string max = "Error:ppm_io - PPM file with colors different from 255\n";
    const std::string tail = ", not a binary PPM (P6): netpbm's ";
    struct Case {
        std::string bytes;
        std::string reader;
        std::string run;
    };
    // Entries with an explicit length keep their NUL bytes; a plain literal ends at its first NUL.
    // When such an entry is edited, its length must be counted again. The maximum values mark a
    // boundary: 256 to 65535 is what 16-bit PPM allows and gets the message about 16 bits, while
    // 65536 lies outside the format and gets the general one.
    const Case cases[] = {
        {"P1\n2 1\n0 1\n", tag, " is a plain PBM image (P1)" + tail + "ppmtoppm converts it"},
        {"P4\n8 1\n\x80", tag, " is a PBM image (P4)" + tail + "ppmtoppm converts it"},
        {"P2\n1 1\n255\n7\n", tag, " is a plain PGM image (P2)" + tail + "ppmtoppm converts it"},
        {"P5\n1 1\n255\nx", tag, " is a PGM image (P5)" + tail + "ppmtoppm converts it"},
        {"\n P5 1 1 255 x", tag, " is a PGM image (P5)" + tail + "ppmtoppm converts it"},
        {"P3\n1 1\n255\n1 2 3\n", tag,
         " is a plain PPM image (P3, text)" + tail + "ppmtoppm writes the binary form"},
        {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\nabc", tag,
         " is a PAM image (P7)" + tail + "pamtopnm converts it"},
        {std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), tag,
         " is a PNG image" + tail + "pngtopnm converts it"},
        {std::string("\xff\xd8\xff\xe0\0\x10JFIF\0", 11), tag,
         " is a JPEG image" + tail + "jpegtopnm converts it"},
        {"GIF89a\x01\0\x01\0", tag,
         " is a GIF image" + tail + "giftopnm or ImageMagick's convert converts it"},
        {"GIF87a\x01\0\x01\0", tag,
         " is a GIF image" + tail + "giftopnm or ImageMagick's convert converts it"},
        {std::string("II*\0\x08\0\0\0", 8), tag,
         " is a TIFF image" + tail + "tifftopnm or ImageMagick's convert converts it"},
        {std::string("MM\0*\0\0\0\x08", 8), tag,
         " is a TIFF image" + tail + "tifftopnm or ImageMagick's convert converts it"},
        {std::string("BM\x3a\0\0\0\0\0\0\0\x36\0\0\0", 14), tag,
         " is a BMP image" + tail + "bmptopnm or ImageMagick's convert converts it"},
        {"P6\n1 1\n65535\n\0\0\0\0\0\0", max,
         " is a 16-bit PPM image (maximum value 65535), not an 8-bit one: netpbm's pamdepth 255 "
         "converts it"},
        {"P6\n1 1\n1023\n\0\0\0\0\0\0", max,
         " is a 16-bit PPM image (maximum value 1023), not an 8-bit one: netpbm's pamdepth 255 "
         "converts it"},
        {"P6\n1 1\n256\n\0\0\0\0\0\0", max,
         " is a 16-bit PPM image (maximum value 256), not an 8-bit one: netpbm's pamdepth 255 "
         "converts it"},
        {"P6\n1 1\n65536\n\0\0\0", max,
         " has the maximum value 65536, not 255: only 8-bit binary PPM is read (netpbm's pamdepth "
         "255 converts)"},
        // A signature counts only at the very start; a word that only begins like a tag is none.
        {" BM6", tag, " is not a binary PPM (P6) image"},
        {std::string("\n\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), tag,
         " is not a binary PPM (P6) image"},
        {std::string(" GIF89a\x01\0\x01\0", 11), tag, " is not a binary PPM (P6) image"},
        // A BMP whose size ends the word just after its first byte.
        {std::string("BM\x96\n\0\0\0\0\0\0\x36\0\0\0", 14), tag,
         " is a BMP image" + tail + "bmptopnm or ImageMagick's convert converts it"},
        {"BMW is a car\n", tag, " is not a binary PPM (P6) image"},
        {"P55\n1 1\n255\nx", tag, " is not a binary PPM (P6) image"},
        {"hello\n", tag, " is not a binary PPM (P6) image"},
        // A named file with nothing in it, or nothing but white space.
        {"", tag, " is empty"},
        {" \n\t\n", tag, " holds only white space, no image"},
    };
    for (const Case &c : cases) {
        WriteFile(Path("in.ppm"), c.bytes);
        WriteFile(Path("out.ppm"), kStale);
        Outcome r = Ppmtool({Path("in.ppm"), Path("out.ppm"), "grayscale"});
        // An empty file, or one of white space, is an ordinary refused input with status 1 when it
        // is named. The same bytes on standard input mean the end of a stream and give status 3.
        EXPECT_EQ(r.status, 1) << c.run;
        EXPECT_EQ(r.err, c.reader + "Error: input file '" + Path("in.ppm") + "'" + c.run + "\n");
        EXPECT_EQ(ReadFile(Path("out.ppm")), kStale);
    }
    // From a pipe, the same words after "standard input".
    Outcome r = Ppmtool({"-", Path("out.ppm"), "grayscale"},
                        {.stdinFd = Feed(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16))});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              tag + "Error: standard input is a PNG image" + tail + "pngtopnm converts it\n");
}

TEST_F(Cli, StandardInputThatHoldsNoImageEndsAStreamWithStatusThree) {
    // Nothing, or nothing but white space (a stream of results ends with the writer's newline),
    // from a pipe, a redirected file and /dev/null: the reader's line, then the run's, status 3.
    const std::string lines =
        "Error:ppm_io - not a PPM (bad tag)\nError: standard input holds no image\n";
    // The same bytes are sent through a pipe and then as a redirected file, so the answer must not
    // depend on whether the size of the input can be known in advance.
    for (const std::string bytes : {"", "\n", " \t\r\n\n"}) {
        Outcome r = Ppmtool({"-", Path("out.ppm"), "grayscale"}, {.stdinFd = Feed(bytes)});
        EXPECT_EQ(r.status, 3) << "pipe of " << bytes.size();
        EXPECT_EQ(r.err, lines);
        WriteFile(Path("in.ppm"), bytes);
        r = Ppmtool({"-", "-", "grayscale"}, {.stdinPath = Path("in.ppm")});
        EXPECT_EQ(r.status, 3) << "file of " << bytes.size();
        EXPECT_EQ(r.err, lines);
        EXPECT_EQ(r.out, "");
    }
    Outcome r = Ppmtool({"-", Path("out.ppm"), "grayscale"});  // from /dev/null
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, lines);
    // No run in this test may create the output, so this also covers the piped runs of the loop
    // above.
    EXPECT_FALSE(Exists(Path("out.ppm")));
    // A broken image is no end of a stream: status 1.
    r = Ppmtool({"-", Path("out.ppm"), "grayscale"}, {.stdinFd = Feed("\nP5\n1 1\n255\nx")});
    EXPECT_EQ(r.status, 1);
}

// A run streams when its input is a named file that holds the whole raster and its output is
// neither updated in place nor the input; every other run holds whole images. Both must end
// alike, to the byte.
TEST_F(Cli, EveryPathEndsAlike) {
    auto im = RandomImage(300, 301, 26);
    const std::string in = Fixture("in.ppm", *im);
    const std::string want = PpmBytes(*gradient(im.get()));
    // From a file (streamed), from standard input and into a hard-linked file (whole images).
    Outcome r = Ppmtool({in, "-", "gradient"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == want);
    r = Ppmtool({"-", "-", "gradient"}, {.stdinPath = in});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == want);
    WriteFile(Path("linked.ppm"), "old");
    ASSERT_EQ(link(Path("linked.ppm").c_str(), Path("twin.ppm").c_str()), 0);
    r = Ppmtool({in, Path("linked.ppm"), "gradient"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(Path("twin.ppm")) == want);

    // The input as standard output, opened without truncation: read before it is written.
    const std::string same = Fixture("same.ppm", *im);
    const std::string cmd = "'" PPMTOOL_BIN "' '" + same + "' - grayscale 1<>'" + same + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_TRUE(ReadFile(same) == PpmBytes(*grayscale(im.get())));

    // Transposed, the result is not the input byte for byte at the same offsets: a run that
    // streamed it over its own input would read what it wrote.
    const std::string turned = Fixture("turned.ppm", *im);
    const std::string again = "'" PPMTOOL_BIN "' '" + turned + "' - transpose 1<>'" + turned + "'";
    EXPECT_EQ(std::system(again.c_str()), 0);
    EXPECT_TRUE(ReadFile(turned) == PpmBytes(*transpose(im.get())));

    // A full device: the same line whichever path the run takes (the header's write fails).
    if (access("/dev/full", W_OK) == 0) {
        const std::string lines =
            "Error: cannot write output file '/dev/full': No space left on device\n";
        EXPECT_EQ(Ppmtool({in, "/dev/full", "transpose"}).err, lines);
        EXPECT_EQ(Ppmtool({"-", "/dev/full", "transpose"}, {.stdinPath = in}).err, lines);
    }
}

TEST_F(Cli, AShortFileGivesTheReadersMessageWhereverItsResultWouldGo) {
    // The header asks for 3 * 2 = 6 pixels, and 15 bytes hold 5 of them.
    WriteFile(Path("short.ppm"), "P6 3 2 255\n" + std::string(15, 'x'));
    const std::string message =
        "Error:ppm_io - failed to read data from file with size 6 (read 5)!\nError: input file '" +
        Path("short.ppm") + "' ends after 5 of its 6 pixels\n";
    WriteFile(Path("old.ppm"), kStale);
    const std::vector<std::vector<std::string>> runs = {
        {Path("short.ppm"), "-", "grayscale"},
        {Path("short.ppm"), Path("old.ppm"), "transpose"},
        {Path("short.ppm"), Path("new.ppm"), "seam", "0.5", "0.5"},
        // A bad input wins over a crop rectangle that does not fit it.
        {Path("short.ppm"), Path("old.ppm"), "crop", "0", "0", "9", "9"},
    };
    for (const auto &args : runs) {
        Outcome r = Ppmtool(args);
        EXPECT_EQ(r.status, 1) << args[2];
        EXPECT_EQ(r.err, message) << args[2];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(ReadFile(Path("old.ppm")), kStale);
        // Looks at the whole directory and not just at the output, so neither new.ppm nor a
        // temporary file with some other name may be left by a failed run.
        EXPECT_EQ(OtherFiles(dir_, {"short.ppm", "old.ppm"}), std::vector<std::string>{});
    }
    // A whole raster and a rectangle that does not fit: refused before anything is read.
    const std::string in = Fixture("in.ppm", *RandomImage(3, 4));
    // The same rectangle as in the last run above, now with a whole raster: the status changes
    // from 1 to 2 because the lack of pixels no longer hides the bad rectangle.
    Outcome r = Ppmtool({in, Path("old.ppm"), "crop", "0", "0", "9", "9"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(ReadFile(Path("old.ppm")), kStale);
}

TEST(Manual, NamesEveryOperationLikeTheHelp) {
    const std::string manual = ReadFile(std::string(SOURCE_DIR) + "/ppmtool.1");
    ASSERT_FALSE(manual.empty());
    // The operations --help lists, as the completion's one reader of that list reads them: each
    // keyword must have its entry in the manual.
    const std::string cmd = "bash -c \". '" SOURCE_DIR
                            "/completion/ppmtool' && "
                            "_ppmtool_operations '" PPMTOOL_BIN "'\"";
    std::FILE *p = popen(cmd.c_str(), "r");
    std::vector<std::string> keywords;
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) {
        std::string line = buf;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        keywords.push_back(line);
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pclose(p), 0);
    std::vector<std::string> table;
    for (std::size_t k = 0; k < kOperationCount; ++k) table.push_back(kOperations[k].keyword);
    EXPECT_EQ(keywords, table);
    for (const std::string &k : keywords) {
        EXPECT_TRUE(manual.find("\n.B " + k + "\n") != std::string::npos ||
                    manual.find("\n.BI " + k + " ") != std::string::npos)
            << k;
    }
}

TEST(Manual, NamesEveryRefusedKindWithItsConverterAsTheReadmeDoes) {
    // The one list of the kinds refused with a converter is the program's: the manual names each
    // one's format (its tag too, where it is netpbm's) and its converter, the README its format.
    const std::string manual = ReadFile(std::string(SOURCE_DIR) + "/ppmtool.1");
    const std::string readme = ReadFile(std::string(SOURCE_DIR) + "/README.md");
    ASSERT_FALSE(manual.empty());
    ASSERT_FALSE(readme.empty());
    for (std::size_t k = 0; k < kRefusedKindCount; ++k) {
        const RefusedKind &kind = kRefusedKinds[k];
        // The format: the word of capitals in "a plain PBM image (P1)", "a JPEG image".
        std::istringstream words(kind.kind);
        std::string format;
        for (std::string w; words >> w && format.empty();) {
            if (w.size() >= 3 && w.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == w.npos) {
                format = w;
            }
        }
        ASSERT_FALSE(format.empty()) << kind.kind;
        const std::string converter(kind.advice, std::strcspn(kind.advice, " "));
        EXPECT_NE(manual.find(format), std::string::npos) << kind.kind;
        EXPECT_NE(manual.find(converter), std::string::npos) << kind.kind;
        if (kind.wholeWord) {
            EXPECT_NE(manual.find("(" + std::string(kind.start, kind.length)), std::string::npos)
                << kind.kind;
        }
        EXPECT_NE(readme.find(format), std::string::npos) << kind.kind;
    }
}

}  // namespace
