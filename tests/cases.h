// The documented cases of gradient and seam, shared by the unit tests and the end-to-end tests
// so that both check the same table.
#ifndef PPMTOOL_CASES_H
#define PPMTOOL_CASES_H

#include <cstdint>
#include <memory>
#include <vector>

#include "test_images.h"

// A 3x3 image of gray values and the edge value at its centre; every other pixel is border.
struct GradientCase {
    const char *what;
    std::vector<int> gray;
    int centre;
};

inline const std::vector<GradientCase> &GradientCases() {
    static const std::vector<GradientCase> cases = {
        {"diagonal neighbour counts", {200, 0, 0, 0, 0, 0, 0, 0, 0}, 100},
        {"left neighbour does not", {0, 0, 0, 200, 0, 0, 0, 0, 0}, 0},
        {"halves truncate toward zero", {3, 0, 0, 0, 0, 0, 0, 0, 0}, 1},
        {"each half on its own", {0, 0, 0, 0, 0, 3, 0, 3, 0}, 2},
        {"both halves maximal", {255, 255, 0, 0, 0, 0, 0, 0, 0}, 254},
        {"below and right maximal", {0, 0, 0, 0, 0, 255, 0, 255, 0}, 254},
    };
    return cases;
}

inline std::unique_ptr<Image> GradientWant(const GradientCase &c) {
    std::vector<int> want(9, 0);
    want[4] = c.centre;
    return GrayImage(3, 3, want);
}

// seam on a Coordinates(rows, cols) image with the factors as command-line text: the source
// column of each result column, or -1 for a column that no sampled column reaches; such a
// column holds, in row i, the source pixel of row fromRow[i] at that column, or black for -1.
struct SeamCase {
    std::int32_t rows;
    std::int32_t cols;
    const char *factor;
    const char *factor2;
    std::vector<int> columns;
    std::vector<int> fromRow;
};

inline const std::vector<SeamCase> &SeamCases() {
    static const std::vector<SeamCase> cases = {
        {3, 10, "1.0", "0.5", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}},
        {3, 10, "0.7", "0.5", {1, 2, 4, 5, 7, 8, 9}, {}},
        {3, 10, "0.5", "0.5", {0, 2, 4, 6, 8}, {}},
        {3, 10, "0.4", "0.5", {2, 4, 6, 8}, {}},     // columns 0 and 2 both land on 0
        {3, 10, "0.3", "0.5", {3, 6, 9}, {}},        // 10 * 0.3 rounds to 3 exactly
        {3, 9, "0.5", "0.5", {0, 2, 4, 6}, {}},      // column 8 lands on 4, not kept
        {3, 2000, "0.001", "0.5", {999, 1998}, {}},  // 1 / 0.001 is 999.99994
        {3, 5, "0.1", "0.5", {}, {}},
        {3, 5, "0", "0.5", {}, {}},
        {3, 5, "1e-30", "1", {}, {}},  // 1 / s beyond the 32-bit range
        // 0, 33 and 66 land on 0, 0 and 1: column 2 is unfilled; with 0.5, rows 0, 2 and 4 of
        // the vertical pass land on 0, 1 and 2, and rows 3 to 5 stay black.
        {6, 99, "0.03030303", "0.5", {33, 66, -1}, {0, 2, 4, -1, -1, -1}},
        {6, 99, "0.03030303", "0", {33, 66, -1}, {0, -1, -1, -1, -1, -1}},
        // 1 / 1e-30 is beyond the 32-bit range: the vertical pass samples row 0 only.
        {6, 99, "0.03030303", "1e-30", {33, 66, -1}, {0, -1, -1, -1, -1, -1}},
    };
    return cases;
}

inline std::unique_ptr<Image> SeamWant(const SeamCase &c) {
    auto src = Coordinates(c.rows, c.cols);
    const auto width = static_cast<std::int32_t>(c.columns.size());
    auto want = MakeImage(c.rows, width);
    for (std::int32_t i = 0; i < c.rows; ++i) {
        for (std::int32_t x = 0; x < width; ++x) {
            const int from = c.columns[static_cast<std::size_t>(x)];
            const int row = from < 0 ? c.fromRow[static_cast<std::size_t>(i)] : i;
            want->data[static_cast<std::size_t>(i * width + x)] = from >= 0  ? At(*src, i, from)
                                                                  : row >= 0 ? At(*src, row, x)
                                                                             : Pixel{0, 0, 0};
        }
    }
    return want;
}

#endif
