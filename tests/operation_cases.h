// The operations as the tests know them: for every keyword of the program's table, the argument
// lists worth trying on an image of a given size, and the definition of the result, written here
// anew from the description of each operation (a formula per pixel, never the program's kernels
// or drivers). Every test that goes over all operations takes them from here and from the
// program's table, and fails for an operation of the table that has no case here.
#ifndef PPMTOOL_OPERATION_CASES_H
#define PPMTOOL_OPERATION_CASES_H

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/pixels.h"
#include "ops/operations.h"

// Pixel (i, j) of an image.
using PixelAt = std::function<Pixel(std::int64_t i, std::int64_t j)>;

// A result by its definition: its size and each of its pixels.
struct Defined {
    std::int32_t rows = 0;
    std::int32_t cols = 0;
    PixelAt at;
};

using Words = std::vector<std::string>;

struct OperationCases {
    const char *keyword;
    // The argument lists (after the keyword) worth trying on an image of rows x cols: around each
    // of the operation's special cases, the first a plain one.
    std::vector<Words> (*args)(std::int32_t rows, std::int32_t cols);
    // The result of the operation with args on an image of rows x cols whose pixels are src.
    Defined (*define)(const Words &args, std::int32_t rows, std::int32_t cols, const PixelAt &src);
    // The result rows that stream out from the first n whole rows of an input of rows x cols read
    // forward that ends there (n < rows), or -1 where the operation needs all of its input first.
    std::int64_t (*made)(const Words &args, std::int32_t rows, std::int32_t cols, std::int64_t n);
    // The argument lists worth trying at the limits of the format, on an image of rows x cols
    // that is one row of 2147483647 pixels, one column of as many, or 46340 x 46340 (the slow
    // tests): none, or those that reach the operation's own limits there.
    std::vector<Words> (*extremes)(std::int32_t rows, std::int32_t cols);
};

namespace definitions {

// The gray value: (0.3 r + 0.59 g) + 0.11 b in double precision, truncated.
inline int Gray(Pixel p) {
    return static_cast<int>((0.3 * p.r + 0.59 * p.g) + 0.11 * p.b);
}

inline Pixel Level(int v) {
    const auto b = static_cast<std::uint8_t>(v);
    return Pixel{b, b, b};
}

// The command line's integer: leading white space, a sign, digits; 0 for none; saturated.
inline std::int32_t Integer(const std::string &text) {
    const long v = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<std::int32_t>(std::clamp<long>(v, INT32_MIN, INT32_MAX));
}

inline float Real(const std::string &text) {
    return static_cast<float>(std::strtod(text.c_str(), nullptr));
}

// trunc(float(n) * f), in single precision.
inline std::int64_t Scaled(std::int64_t n, float f) {
    return static_cast<std::int64_t>(static_cast<float>(n) * f);
}

// trunc(1 / f), 0 when f is 0 or the quotient leaves the 32-bit range.
inline std::int64_t StepOf(float f) {
    const float inverse = 1.0f / f;
    return f == 0.0f || inverse >= 2147483648.0f ? 0 : static_cast<std::int64_t>(inverse);
}

// The last m (0 <= m < count) with trunc(float(m * step) * f) <= x, by bisection on that product,
// which never decreases with m (so that an image of 2^31 columns needs no table); -1 for none.
inline std::int64_t LastAtMost(std::int64_t count, std::int64_t step, float f, std::int64_t x) {
    std::int64_t lo = 0, hi = count;
    while (lo < hi) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (Scaled(mid * step, f) <= x) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo - 1;
}

// Whether seam with the factor s leaves a result column of an image of cols columns that no
// sampled column lands on.
inline bool LeavesUnfilled(std::int32_t cols, float s) {
    const std::int64_t k = StepOf(s);
    if (k == 0) return false;
    const std::int64_t width = std::min<std::int64_t>(Scaled(cols, s), cols);
    for (std::int64_t x = 0; x < width; ++x) {
        const std::int64_t m = LastAtMost((cols + k - 1) / k, k, s, x);
        if (m < 0 || Scaled(m * k, s) != x) return true;
    }
    return false;
}

inline Defined Seam(std::int32_t rows, std::int32_t cols, float s, float s2, PixelAt src) {
    const std::int64_t k = StepOf(s);
    const auto width = static_cast<std::int32_t>(std::min<std::int64_t>(Scaled(cols, s), cols));
    const std::int64_t k2 = StepOf(s2);
    return {rows, k == 0 ? 0 : width, [=](std::int64_t i, std::int64_t x) {
                // The last sampled column landing on x; else, in a column none lands on, the
                // last sampled row landing on row i (row 0 alone when the step is 0), else black.
                const std::int64_t m = LastAtMost((cols + k - 1) / k, k, s, x);
                if (m >= 0 && Scaled(m * k, s) == x) return src(i, m * k);
                const std::int64_t m2 = k2 == 0 ? 0 : LastAtMost((rows + k2 - 1) / k2, k2, s2, i);
                const std::int64_t row = m2 * k2;
                if (m2 < 0 || Scaled(row, s2) != i) return Pixel{0, 0, 0};
                return src(row, x);
            }};
}

}  // namespace definitions

inline const std::vector<OperationCases> &TestedOperations() {
    using namespace definitions;
    static const std::vector<OperationCases> cases = {
        {"grayscale", [](std::int32_t, std::int32_t) { return std::vector<Words>{{}}; },
         [](const Words &, std::int32_t r, std::int32_t c, const PixelAt &src) {
             return Defined{
                 r, c, [src](std::int64_t i, std::int64_t j) { return Level(Gray(src(i, j))); }};
         },
         [](const Words &, std::int32_t, std::int32_t, std::int64_t n) { return n; },
         [](std::int32_t, std::int32_t) { return std::vector<Words>{{}}; }},
        {"binarize",
         [](std::int32_t, std::int32_t) {
             return std::vector<Words>{{"128"}, {"-5"}, {"0"}, {"300"}};
         },
         [](const Words &a, std::int32_t r, std::int32_t c, const PixelAt &src) {
             const std::int32_t t = Integer(a[0]);
             return Defined{r, c, [src, t](std::int64_t i, std::int64_t j) {
                                return Level(Gray(src(i, j)) >= t ? 255 : 0);
                            }};
         },
         [](const Words &, std::int32_t, std::int32_t, std::int64_t n) { return n; },
         [](std::int32_t, std::int32_t c) {
             return c > 1 ? std::vector<Words>{{"100"}} : std::vector<Words>{};
         }},
        {"crop",
         [](std::int32_t r, std::int32_t c) {
             std::vector<Words> lists;
             const std::int32_t rects[][4] = {
                 {c / 3, r / 4, c - c / 3, r - r / 4},  // the middle
                 {0, 0, c, r},                          // all of it
                 {0, r / 2, c, r},                      // whole rows
                 {0, 0, c / 2, r},                      // from the left edge, part of each row
                 {1, 0, c, r},                          // up to the right edge
                 {c - 1, 0, c, r},                      // the last column
                 {c / 2, 0, c / 2, r},                  // no columns
                 {0, r / 2, c, r / 2},                  // no rows
             };
             for (const auto &q : rects) {
                 lists.push_back({std::to_string(q[0]), std::to_string(q[1]), std::to_string(q[2]),
                                  std::to_string(q[3])});
             }
             return lists;
         },
         [](const Words &a, std::int32_t, std::int32_t, const PixelAt &src) {
             const std::int32_t l = Integer(a[0]), t = Integer(a[1]);
             return Defined{Integer(a[3]) - t, Integer(a[2]) - l,
                            [=](std::int64_t i, std::int64_t j) { return src(t + i, l + j); }};
         },
         // The rows of the rectangle within the rows that came.
         [](const Words &a, std::int32_t, std::int32_t, std::int64_t n) {
             return std::clamp<std::int64_t>(n - Integer(a[1]), 0, Integer(a[3]) - Integer(a[1]));
         },
         // A long piece of the one row, of the one column, and the middle of the square.
         [](std::int32_t r, std::int32_t c) {
             if (r == 1) return std::vector<Words>{{"1000", "0", std::to_string(c - 3647), "1"}};
             if (c == 1) return std::vector<Words>{{"0", "5", "1", std::to_string(r - 47)}};
             return std::vector<Words>{{std::to_string(c / 4), std::to_string(r / 4),
                                        std::to_string(3 * (c / 4)), std::to_string(3 * (r / 4))}};
         }},
        {"transpose", [](std::int32_t, std::int32_t) { return std::vector<Words>{{}}; },
         [](const Words &, std::int32_t r, std::int32_t c, const PixelAt &src) {
             return Defined{c, r, [src](std::int64_t i, std::int64_t j) { return src(j, i); }};
         },
         // Each result row takes a pixel of every input row.
         [](const Words &, std::int32_t, std::int32_t, std::int64_t) -> std::int64_t { return -1; },
         [](std::int32_t, std::int32_t) { return std::vector<Words>{{}}; }},
        {"gradient", [](std::int32_t, std::int32_t) { return std::vector<Words>{{}}; },
         [](const Words &, std::int32_t r, std::int32_t c, const PixelAt &src) {
             return Defined{r, c, [=](std::int64_t i, std::int64_t j) {
                                // Border black; the pixel to the right against the one up and
                                // to the left, the one below against the one above, each
                                // difference halved toward zero on its own.
                                if (i == 0 || j == 0 || i == r - 1 || j == c - 1) return Level(0);
                                const int h = (Gray(src(i, j + 1)) - Gray(src(i - 1, j - 1))) / 2;
                                const int v = (Gray(src(i + 1, j)) - Gray(src(i - 1, j))) / 2;
                                return Level(std::abs(h) + std::abs(v));
                            }};
         },
         // Row 0 is black; row r needs row r + 1; with no interior, every row is black.
         [](const Words &, std::int32_t r, std::int32_t c, std::int64_t n) -> std::int64_t {
             return r < 3 || c < 3 ? r : std::max<std::int64_t>(n - 1, 1);
         },
         [](std::int32_t, std::int32_t) { return std::vector<Words>{{}}; }},
        {"seam",
         [](std::int32_t, std::int32_t) {
             // 0.03030303 leaves unfilled columns from 99 columns on.
             return std::vector<Words>{{"0.5", "0.5"},
                                       {"1", "0"},
                                       {"0.7", "0.3"},
                                       {"0.3", "1"},
                                       {"0.001", "1"},
                                       {"0", "0"},
                                       {"1e-6", "0.5"},
                                       {"0.03030303", "0.5"},
                                       {"0.03030303", "0"},
                                       {"0.03030303", "1"},
                                       {"0.03030303", "1e-30"},
                                       // A row in pieces is cut where a source column lies a
                                       // chunk past its piece's first.
                                       {"0.573774517", "1"},
                                       {"0.402337074", "1"}};
         },
         [](const Words &a, std::int32_t r, std::int32_t c, const PixelAt &src) {
             return Seam(r, c, Real(a[0]), Real(a[1]), src);
         },
         // An unfilled column takes its pixel from a later row: all of the input first.
         [](const Words &a, std::int32_t, std::int32_t c, std::int64_t n) -> std::int64_t {
             return LeavesUnfilled(c, Real(a[0])) ? -1 : n;
         },
         // On the one row: unfilled columns, and pieces that end early, where a source column
         // lies a chunk past a piece's first.
         [](std::int32_t r, std::int32_t c) {
             if (r == 1) {
                 return std::vector<Words>{
                     {"1", "1"}, {"0.03030303", "0.5"}, {"0.573774517", "1"}, {"0.402337074", "1"}};
             }
             if (c == 1) return std::vector<Words>{{"1", "1"}};
             return std::vector<Words>{{"0.5", "0.5"}, {"0.03030303", "0.5"}};
         }},
    };
    return cases;
}

// The cases of op, or null after a failure of the test: every operation needs its cases here.
inline const OperationCases *CasesOf(const Operation &op) {
    for (const OperationCases &c : TestedOperations()) {
        if (std::strcmp(c.keyword, op.keyword) == 0) return &c;
    }
    ADD_FAILURE() << "operation '" << op.keyword << "' has no cases in operation_cases.h";
    return nullptr;
}

// Every operation of the program's table with every argument list for an image of rows x cols:
// visit(op, args, define) for each.
inline void ForEveryOperation(
    std::int32_t rows, std::int32_t cols,
    const std::function<void(const Operation &, const Words &, const OperationCases &)> &visit) {
    for (std::size_t k = 0; k < kOperationCount; ++k) {
        const Operation &op = kOperations[k];
        const OperationCases *cases = CasesOf(op);
        if (!cases) continue;
        for (const Words &args : cases->args(rows, cols)) visit(op, args, *cases);
    }
}

// The program's arguments for args, converted as the command line converts them.
inline Args ArgsOf(const Operation &op, const Words &args) {
    std::vector<char *> texts;
    for (const std::string &a : args) texts.push_back(const_cast<char *>(a.c_str()));
    texts.resize(kMostArguments, const_cast<char *>(""));
    return ConvertArguments(op, texts.data());
}

// The operation's keyword and its arguments, as on a command line.
inline Words CommandOf(const Operation &op, const Words &args) {
    Words words{op.keyword};
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

inline std::string Describe(const Operation &op, const Words &args) {
    std::string text = op.keyword;
    for (const std::string &a : args) text += " " + a;
    return text;
}

// The pixels of im.
inline PixelAt PixelsOf(const Image &im) {
    return [&im](std::int64_t i, std::int64_t j) {
        return im.data[static_cast<std::size_t>(i) * static_cast<std::size_t>(im.cols) +
                       static_cast<std::size_t>(j)];
    };
}

// The image a definition describes.
inline std::unique_ptr<Image> Made(const Defined &d) {
    auto im = std::make_unique<Image>();
    im->rows = d.rows;
    im->cols = d.cols;
    const std::size_t n = static_cast<std::size_t>(d.rows) * static_cast<std::size_t>(d.cols);
    im->data.reset(new Pixel[n]);
    for (std::int64_t i = 0; i < d.rows; ++i) {
        for (std::int64_t j = 0; j < d.cols; ++j) {
            im->data[static_cast<std::size_t>(i * d.cols + j)] = d.at(i, j);
        }
    }
    return im;
}

// The result of the operation with args on im, by its definition.
inline std::unique_ptr<Image> Expected(const OperationCases &cases, const Words &args,
                                       const Image &im) {
    return Made(cases.define(args, im.rows, im.cols, PixelsOf(im)));
}

#endif
