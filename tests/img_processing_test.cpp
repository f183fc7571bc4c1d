// Unit tests of the image operations: the documented cases, and comparisons with plain
// reference versions written straight from the definitions.
#include "ops/img_processing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cases.h"
#include "ops/img_kernels.h"
#include "test_images.h"

namespace {

// The gray value exactly as defined: double precision, first two products added first.
int ReferenceGray(int r, int g, int b) {
    // The cast drops the fraction and does not round: 255 red gives 76.5 and so 76. The order of
    // the additions shows in the result, since the products are not exact in binary. For 128, 128,
    // 128 the decimal sum is 128, but the double falls just below it and becomes 127.
    return static_cast<int>((0.3 * r + 0.59 * g) + 0.11 * b);
}

// The expected values are written out instead of taken from ReferenceGray, so a mistake shared by
// the function and the reference would still show. For example 200, 100, 50 gives 60 + 59 + 5.5 =
// 124.5, stored as 124.
TEST(GrayValue, DocumentedPixels) {
    struct Case {
        Pixel p;
        int gray;
    };
    const Case cases[] = {
        {{255, 0, 0}, 76},      {{0, 255, 0}, 150},     {{0, 0, 255}, 28}, {{200, 100, 50}, 124},
        {{10, 20, 30}, 18},     {{128, 128, 128}, 127}, {{1, 1, 1}, 0},    {{255, 255, 255}, 255},
        {{100, 100, 100}, 100}, {{0, 10, 10}, 7},       {{0, 0, 0}, 0},
    };
    for (const Case &c : cases) {
        // The channels are bytes, which a stream would print as characters, hence the int casts.
        EXPECT_EQ(grayValue(c.p), c.gray) << int(c.p.r) << "," << int(c.p.g) << "," << int(c.p.b);
    }
}

// The loops of the gray value, each way the program may run them: the portable loops, and the
// AVX2 ones where the processor has them (the build that forces the portable loops has only
// those).
struct Loops {
    const char *what;
    // The pixel loops take the source, the destination and a count. The tests also call gray with
    // source and destination the same, so it must read a pixel before it overwrites it.
    void (*gray)(const Pixel *, Pixel *, std::size_t);
    void (*row)(const Pixel *, std::uint8_t *, std::size_t);
    void (*binarize)(const Pixel *, Pixel *, std::size_t, int);
    // Takes the gray rows above, at and below the output row. Pixel k uses above[k], above[k + 1],
    // middle[k + 2] and below[k + 1], so the rows must hold n + 2 values for n pixels.
    void (*edge)(const std::uint8_t *, const std::uint8_t *, const std::uint8_t *, Pixel *,
                 std::size_t);
};

std::vector<Loops> EveryLoop() {
    std::vector<Loops> loops = {{"portable", GrayPixelsPortable, GrayRowPortable,
                                 BinarizePixelsPortable, EdgePixelsPortable}};
#if PPMTOOL_AVX2
    // Two conditions are needed: the #if keeps the AVX2 names out of a build without them, and
    // this check at run time keeps a processor without AVX2 from meeting instructions it cannot
    // execute.
    if (HaveAvx2()) {
        loops.push_back({"AVX2", GrayPixelsAvx2, GrayRowAvx2, BinarizePixelsAvx2, EdgePixelsAvx2});
    }
#endif
    return loops;
}

TEST(GrayValue, EqualsTheDoubleFormulaForEveryColourInEveryLoop) {
    // Every colour once, as one raster: the single-pixel function, and each loop of grayscale,
    // of the gray row and of binarize at the levels around its ends and its middle, against the
    // formula; in place and apart, from a start and for a length that leave each loop's last
    // pixels to its tail.
    constexpr std::size_t kColours = std::size_t{1} << 24;
    std::vector<Pixel> colours(kColours);
    std::vector<std::uint8_t> want(kColours);
    for (std::size_t k = 0; k < kColours; ++k) {
        // The index is the colour, with red in the high byte: k = 0x0A141E is 10, 20, 30. The
        // casts keep the low eight bits of each shift.
        colours[k] = Pixel{static_cast<std::uint8_t>(k >> 16), static_cast<std::uint8_t>(k >> 8),
                           static_cast<std::uint8_t>(k)};
        want[k] =
            static_cast<std::uint8_t>(ReferenceGray(colours[k].r, colours[k].g, colours[k].b));
    }
    // Counted across all loops and levels. Only the first four mismatches are printed, as a wrong
    // loop could otherwise report millions; the check at the end fails on the full count.
    int mismatches = 0;
    auto expect = [&](bool same, const char *what, std::size_t k) {
        if (!same && ++mismatches < 5) {
            const Pixel p = colours[k];
            ADD_FAILURE() << what << ": " << int(p.r) << "," << int(p.g) << "," << int(p.b);
        }
    };
    for (std::size_t k = 0; k < kColours; ++k)
        expect(grayValue(colours[k]) == want[k], "grayValue", k);
    std::vector<Pixel> out(kColours);
    std::vector<std::uint8_t> row(kColours);
    // The range ends 13 pixels before the end of the raster, and its length is 12 more than a
    // multiple of 32, so whole vectors cannot cover it.
    const std::size_t from = 7, n = kColours - 20;  // an odd start and length
    for (const Loops &l : EveryLoop()) {
        l.gray(colours.data(), out.data(), kColours);
        for (std::size_t k = 0; k < kColours; ++k) {
            const std::uint8_t v = want[k];
            expect(out[k] == (Pixel{v, v, v}), l.what, k);
        }
        // The call before left gray pixels in out. The colours must be put back, or the in-place
        // run would start from gray input and be compared with the wrong values.
        out = colours;
        l.gray(out.data() + from, out.data() + from, n);  // in place
        for (std::size_t k = from; k < from + n; ++k) {
            const std::uint8_t v = want[k];
            expect(out[k] == (Pixel{v, v, v}), l.what, k);
        }
        l.row(colours.data() + from, row.data(), n);
        // The output starts at index 0 although the input started at from, so the wanted value and
        // the reported colour are shifted by from.
        for (std::size_t k = 0; k < n; ++k) expect(row[k] == want[from + k], l.what, from + k);
        // Level 0 makes every pixel white and 256 none, as no gray value exceeds 255. The levels
        // at 127 to 129 surround the point where the top bit of a byte changes.
        for (const int level : {0, 1, 2, 127, 128, 129, 254, 255, 256}) {
            l.binarize(colours.data() + from, out.data(), n, level);
            for (std::size_t k = 0; k < n; ++k) {
                const std::uint8_t v = want[from + k] >= level ? 255 : 0;
                expect(out[k] == (Pixel{v, v, v}), l.what, from + k);
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(Gradient, EveryLoopGivesTheEdgeValueOfEveryTripleOfGrayValues) {
    // Rows of random gray values and rows at the extremes (0 against 255 both ways): each loop
    // of the edge pixels against the definition, from every start of a few dozen and every
    // length up to past two vector widths.
    std::vector<std::uint8_t> rows[3];
    // A fixed seed repeats the same rows on each run with the same C library, so a failure can be
    // reproduced.
    std::srand(77);
    for (auto &r : rows) {
        r.resize(600);
        for (auto &v : r) v = static_cast<std::uint8_t>(std::rand() % 256);
    }
    // Rows 0 and 2 are opposite here, so v is 127 or -127 at each column, and row 1 is 255 at
    // every third. Where both differences are extreme the sum is 127 + 127 = 254, the largest
    // possible, which still fits a byte.
    for (std::size_t k = 500; k < 600; ++k) {
        rows[0][k] = k % 2 ? 255 : 0;
        rows[1][k] = k % 3 ? 0 : 255;
        rows[2][k] = k % 2 ? 0 : 255;
    }
    for (const Loops &l : EveryLoop()) {
        for (std::size_t start = 0; start < 40; ++start) {
            // The short lengths lie just below, at and just above 16 and 32. Only 550 reaches the
            // extreme columns from 500 on.
            for (const std::size_t n : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 550u}) {
                if (start + n + 2 > 600) continue;
                std::vector<Pixel> out(n);
                l.edge(rows[0].data() + start, rows[1].data() + start, rows[2].data() + start,
                       out.data(), n);
                for (std::size_t k = 0; k < n; ++k) {
                    const std::size_t c = start + k;
                    // Integer division rounds toward zero: (0 - 255) / 2 is -127, where an
                    // arithmetic shift would give -128. The halves are taken before the absolute
                    // values are added.
                    const int h = (rows[1][c + 2] - rows[0][c]) / 2;
                    const int v = (rows[2][c + 1] - rows[0][c + 1]) / 2;
                    const auto m = static_cast<std::uint8_t>(std::abs(h) + std::abs(v));
                    ASSERT_TRUE(out[k] == (Pixel{m, m, m}))
                        << l.what << " from " << start << ", " << n << " pixels, pixel " << k;
                }
            }
        }
    }
}

TEST(CopyImg, IsAnEqualIndependentCopy) {
    auto im = RandomImage(5, 7);
    auto copy = copyImg(im.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(SameImage(*copy, *im));
    // Equal pixels alone would not show a shared buffer; the addresses must differ too.
    EXPECT_NE(copy->data.get(), im->data.get());
}

TEST(Grayscale, StoresTheGrayValueInAllChannels) {
    auto im = RandomImage(17, 31, 3);
    // Kept to show at the end that the operation left its input alone.
    auto before = copyImg(im.get());
    auto out = grayscale(im.get());
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->rows, 17);
    ASSERT_EQ(out->cols, 31);
    for (std::size_t k = 0; k < 17 * 31; ++k) {
        const Pixel s = im->data[k];
        const auto v = static_cast<std::uint8_t>(ReferenceGray(s.r, s.g, s.b));
        EXPECT_TRUE(out->data[k] == (Pixel{v, v, v}));
    }
    EXPECT_TRUE(SameImage(*im, *before));
}

TEST(Grayscale, GrayInputCanDarkenOnEachPass) {
    // By the truncation 128 becomes 127 and 2 becomes 1, and the second pass takes that 1 to 0.
    // 100 and 255 keep their values.
    auto im = GrayImage(1, 4, {128, 2, 100, 255});
    auto once = grayscale(im.get());
    auto twice = grayscale(once.get());
    std::vector<int> values;
    for (std::int32_t j = 0; j < 4; ++j) values.push_back(At(*once, 0, j).r);
    EXPECT_EQ(values, (std::vector<int>{127, 1, 100, 255}));
    EXPECT_EQ(At(*twice, 0, 1).r, 0);
}

TEST(Binarize, ThresholdsOnTheGrayValue) {
    // Gray values 127 (from 128s), 150, 76, 0 and 255.
    auto im =
        MakeImage(1, 5, {{128, 128, 128}, {0, 255, 0}, {255, 0, 0}, {0, 0, 0}, {255, 255, 255}});
    auto before = copyImg(im.get());
    struct Case {
        std::int32_t threshold;
        std::vector<int> white;
    };
    // The limit itself is white: the green pixel, gray 150, is white at 150 and black at 151. The
    // first pixel is black at 128 although its channels are 128, as its gray value is 127.
    // Thresholds outside 0 to 255 must be compared at full width: 256 cut to a byte would be 0 and
    // turn everything white.
    const Case cases[] = {
        {128, {0, 1, 0, 0, 1}},       {127, {1, 1, 0, 0, 1}}, {150, {0, 1, 0, 0, 1}},
        {151, {0, 0, 0, 0, 1}},       {0, {1, 1, 1, 1, 1}},   {-5, {1, 1, 1, 1, 1}},
        {INT32_MIN, {1, 1, 1, 1, 1}}, {255, {0, 0, 0, 0, 1}}, {256, {0, 0, 0, 0, 0}},
        {INT32_MAX, {0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        auto out = binarize(im.get(), c.threshold);
        ASSERT_NE(out, nullptr);
        for (std::int32_t j = 0; j < 5; ++j) {
            const auto v =
                static_cast<std::uint8_t>(c.white[static_cast<std::size_t>(j)] ? 255 : 0);
            EXPECT_TRUE(At(*out, 0, j) == (Pixel{v, v, v}))
                << "threshold " << c.threshold << " col " << j;
        }
    }
    EXPECT_TRUE(SameImage(*im, *before));
}

TEST(Crop, WholeImageIsAnEqualCopy) {
    auto im = RandomImage(3, 4);
    // The corners are given column first: left, top, right, bottom. A whole image of 3 rows and 4
    // columns is therefore 0, 0, 4, 3.
    auto out = crop(im.get(), 0, 0, 4, 3);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(SameImage(*out, *im));
}

TEST(Crop, KeepsTheHalfOpenRectangle) {
    auto im = Coordinates(3, 4);
    auto before = copyImg(im.get());
    // Right and bottom are excluded: columns 1 and 2 of row 1 remain, one row of two pixels.
    auto out = crop(im.get(), 1, 1, 3, 2);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->rows, 1);
    ASSERT_EQ(out->cols, 2);
    EXPECT_TRUE(At(*out, 0, 0) == (Pixel{1, 1, 0}));
    EXPECT_TRUE(At(*out, 0, 1) == (Pixel{2, 1, 0}));
    EXPECT_TRUE(SameImage(*im, *before));

    auto big = RandomImage(40, 50, 9);
    // The left and top offsets differ, 7 and 5, so swapped axes would be noticed.
    auto part = crop(big.get(), 7, 5, 43, 38);
    ASSERT_NE(part, nullptr);
    for (std::int32_t i = 0; i < part->rows; ++i) {
        for (std::int32_t j = 0; j < part->cols; ++j) {
            ASSERT_TRUE(At(*part, i, j) == At(*big, i + 5, j + 7));
        }
    }
}

TEST(Crop, EmptyRectanglesGiveEmptyImages) {
    auto im = RandomImage(3, 4);
    auto flat = crop(im.get(), 2, 0, 2, 3);
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(flat->cols, 0);
    EXPECT_EQ(flat->rows, 3);
    // A top equal to the number of rows is allowed when the bottom equals it too: the rectangle is
    // empty but lies within the image.
    auto thin = crop(im.get(), 0, 3, 4, 3);
    ASSERT_NE(thin, nullptr);
    EXPECT_EQ(thin->rows, 0);
    EXPECT_EQ(thin->cols, 4);
}

TEST(Crop, RefusesRectanglesOutsideTheImage) {
    auto im = RandomImage(3, 4);
    // In order: left negative, top negative, right past 4, bottom past 3, right before left,
    // bottom before top. In the last, right minus left does not fit 32 bits, so the refusal must
    // not depend on that difference.
    const std::int32_t bad[][4] = {{-1, 0, 2, 2},
                                   {0, -1, 2, 2},
                                   {0, 0, 5, 3},
                                   {0, 0, 4, 4},
                                   {3, 0, 2, 3},
                                   {0, 2, 4, 1},
                                   {INT32_MIN, 0, INT32_MAX, 1}};
    for (const auto &r : bad) EXPECT_EQ(crop(im.get(), r[0], r[1], r[2], r[3]), nullptr);
}

TEST(Transpose, SwapsRowsAndColumns) {
    for (auto [rows, cols] :
         {std::pair{1, 5}, std::pair{5, 1}, std::pair{33, 70}, std::pair{64, 64}}) {
        auto im = RandomImage(rows, cols, static_cast<unsigned>(rows + cols));
        auto before = copyImg(im.get());
        auto out = transpose(im.get());
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(out->rows, cols);
        ASSERT_EQ(out->cols, rows);
        for (std::int32_t i = 0; i < out->rows; ++i) {
            for (std::int32_t j = 0; j < out->cols; ++j)
                ASSERT_TRUE(At(*out, i, j) == At(*im, j, i));
        }
        // Transposing twice must give back the input, size included.
        auto back = transpose(out.get());
        EXPECT_TRUE(SameImage(*back, *im));
        EXPECT_TRUE(SameImage(*im, *before));
    }
}

// The edge map as defined: gray image G, then |h| + |v| from the four samples.
std::unique_ptr<Image> ReferenceGradient(const Image &src) {
    // The gray values come from grayscale itself, so this reference relies on the Grayscale tests
    // for that step.
    auto g = grayscale(&src);
    // The copy only supplies the size; the loops overwrite every pixel.
    auto out = copyImg(&src);
    auto G = [&](std::int32_t i, std::int32_t j) { return static_cast<int>(At(*g, i, j).r); };
    for (std::int32_t i = 0; i < src.rows; ++i) {
        for (std::int32_t j = 0; j < src.cols; ++j) {
            int m = 0;
            // The samples lie one row and one column away, so border pixels have no full set and
            // stay 0. An image with fewer than three rows or columns has no inner pixel.
            if (i != 0 && i != src.rows - 1 && j != 0 && j != src.cols - 1) {
                // The first difference is not level: it runs from the upper left neighbour to the
                // right one. With 10 at the right and 201 at the upper left, h is -191 / 2 = -95
                // and adds 95.
                const int h = (G(i, j + 1) - G(i - 1, j - 1)) / 2;
                const int v = (G(i + 1, j) - G(i - 1, j)) / 2;
                m = std::abs(h) + std::abs(v);
            }
            const auto b = static_cast<std::uint8_t>(m);
            out->data[static_cast<std::size_t>(i * src.cols + j)] = Pixel{b, b, b};
        }
    }
    return out;
}

TEST(Gradient, DocumentedThreeByThreeCases) {
    for (const GradientCase &c : GradientCases()) {
        auto out = gradient(GrayImage(3, 3, c.gray).get());
        ASSERT_NE(out, nullptr);
        EXPECT_TRUE(SameImage(*out, *GradientWant(c))) << c.what;
    }
}

TEST(Gradient, UniformAndThinImagesAreBlack) {
    // The channels differ from each other but every pixel is the same, so all gray differences are
    // 0. The random images each have a side below 3 and so consist of border only.
    std::unique_ptr<Image> images[] = {MakeImage(6, 7, std::vector<Pixel>(42, Pixel{90, 200, 10})),
                                       RandomImage(2, 9), RandomImage(9, 2), RandomImage(1, 1)};
    for (const auto &im : images) {
        auto out = gradient(im.get());
        ASSERT_NE(out, nullptr);
        const std::size_t n = static_cast<std::size_t>(out->rows * out->cols);
        for (std::size_t k = 0; k < n; ++k) ASSERT_TRUE(out->data[k] == (Pixel{0, 0, 0}));
    }
}

TEST(Gradient, MatchesTheDefinitionOnRandomImages) {
    for (auto [rows, cols] : {std::pair{3, 3}, std::pair{4, 17}, std::pair{50, 61}}) {
        auto im = RandomImage(rows, cols, static_cast<unsigned>(rows * 100 + cols));
        auto before = copyImg(im.get());
        auto out = gradient(im.get());
        ASSERT_NE(out, nullptr);
        EXPECT_TRUE(SameImage(*out, *ReferenceGradient(*im)));
        EXPECT_TRUE(SameImage(*im, *before));
    }
}

// Column resampling as defined, through a black scratch image: the vertical pass with s2,
// then the column pass with s, then the first W' columns.
std::unique_ptr<Image> ReferenceSeam(const Image &src, float s, float s2) {
    const std::int32_t W = src.cols;
    const float inv = 1.0f / s;
    // An inverse of 2^31 or more does not fit std::int32_t, and converting it would be undefined,
    // so such factors give no columns before the cast is reached.
    if (s == 0.0f || inv >= 2147483648.0f) return MakeImage(src.rows, 0);
    // The step between source columns, rounded down; for factors up to 1 it is at least 1, so the
    // loop below advances.
    const auto k = static_cast<std::int32_t>(inv);
    const auto width = static_cast<std::int32_t>(static_cast<float>(W) * s);
    auto scratch = MakeImage(src.rows, W);
    const float inv2 = 1.0f / s2;
    // Where the inverse is too large the step is the whole height, so only row 0 is copied.
    const std::int32_t k2 =
        (s2 == 0.0f || inv2 >= 2147483648.0f) ? src.rows : static_cast<std::int32_t>(inv2);
    for (std::int32_t x = 0; x < W; ++x) {
        for (std::int32_t i = 0; i < src.rows; i += k2) {
            const auto r = static_cast<std::int32_t>(static_cast<float>(i) * s2);
            scratch->data[static_cast<std::size_t>(r * W + x)] = At(src, i, x);
        }
    }
    for (std::int32_t i = 0; i < src.rows; ++i) {
        for (std::int32_t j = 0; j < W; j += k) {
            // Several source columns can land on one target, and the last wins. With 10 columns
            // and s = 0.3, k is 3 and the width 3: columns 0, 3, 6 and 9 go to 0, 0, 1 and 2, so
            // the result shows 3, 6 and 9. This pass must come second, as it overwrites the
            // vertical one. A target no column reaches keeps the vertical pass's pixel, or black.
            const auto t = static_cast<std::int32_t>(static_cast<float>(j) * s);
            scratch->data[static_cast<std::size_t>(i * W + t)] = At(src, i, j);
        }
    }
    auto out = MakeImage(src.rows, width);
    for (std::int32_t i = 0; i < src.rows; ++i) {
        for (std::int32_t j = 0; j < width; ++j) {
            out->data[static_cast<std::size_t>(i * width + j)] = At(*scratch, i, j);
        }
    }
    return out;
}

TEST(Seam, DocumentedCases) {
    for (const SeamCase &c : SeamCases()) {
        auto im = Coordinates(c.rows, c.cols);
        auto before = copyImg(im.get());
        auto out = seam(im.get(), static_cast<float>(std::strtod(c.factor, nullptr)),
                        static_cast<float>(std::strtod(c.factor2, nullptr)));
        ASSERT_NE(out, nullptr);
        EXPECT_TRUE(SameImage(*out, *SeamWant(c)))
            << c.cols << " columns at " << c.factor << ", " << c.factor2;
        EXPECT_TRUE(SameImage(*im, *before));
    }
}

TEST(Seam, FactorOneIsTheIdentityAndTinyFactorsGiveNoColumns) {
    auto im = RandomImage(4, 10, 6);
    // With factor 1 the column pass rewrites every column from the source, so the second factor
    // cannot show, even at 0.
    EXPECT_TRUE(SameImage(*seam(im.get(), 1.0f, 0.0f), *im));
    // 0.1 of 5 columns truncates to 0; from 1e-10 down, and for both zeros, the inverse is too
    // large for an integer. No columns is still a success, unlike a refused factor, which returns
    // null.
    for (float s : {0.1f, 0.0f, -0.0f, 1e-10f, 4.6566e-10f, 1e-38f, 1e-45f}) {
        auto out = seam(Coordinates(3, 5).get(), s, 1.0f);
        ASSERT_NE(out, nullptr) << s;
        EXPECT_EQ(out->cols, 0) << s;
        EXPECT_EQ(out->rows, 3) << s;
    }
}

TEST(Seam, MatchesTheDefinitionForManyFactors) {
    auto im = RandomImage(7, 301, 11);
    // The two factors near a third are neighbouring floats with the same step, 3, but they place
    // column 3 differently: 3 * 0.33333334f rounds to 1, while 3 * 0.33333331f stays below 1 and
    // truncates to 0.
    const float factors[] = {1.0f,        0.999f,      0.75f, 0.5f,        0.33333334f,
                             0.33333331f, 0.3f,        0.2f,  0.14285713f, 0.1f,
                             0.0999999f,  0.03030303f, 0.01f, 0.0033f,     0.0f};
    for (float s : factors) {
        for (float s2 : {1.0f, 0.5f, 0.33333331f, 0.1f, 0.0f}) {
            auto out = seam(im.get(), s, s2);
            ASSERT_NE(out, nullptr);
            EXPECT_TRUE(SameImage(*out, *ReferenceSeam(*im, s, s2))) << "s " << s << " s2 " << s2;
        }
    }
}

TEST(Seam, RefusesFactorsOutsideZeroToOne) {
    auto im = RandomImage(2, 4);
    // Either factor alone is enough for a refusal. NaN needs its own cases because every ordered
    // comparison with it is false, so a test only for below 0 or above 1 would let it through.
    for (auto [s, s2] : {std::pair{1.5f, 0.5f}, std::pair{-0.1f, 0.5f}, std::pair{NAN, 0.5f},
                         std::pair{INFINITY, 0.5f}, std::pair{0.5f, 2.0f}, std::pair{0.5f, NAN},
                         std::pair{0.5f, -1.0f}}) {
        EXPECT_EQ(seam(im.get(), s, s2), nullptr) << s << " " << s2;
    }
}

}  // namespace
