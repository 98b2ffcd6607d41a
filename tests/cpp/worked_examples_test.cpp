// The worked examples of the rules through the grid drivers, from the table
// that the Python suites read too (tests/worked_examples.txt, whose header
// describes the format; CMake passes its path).
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grid_driver.hpp"
#include "test_support.hpp"

namespace velmora {
namespace {

using testing::Matrix;

// Reads a table of examples line by line, solves each with the open or the isolated driver and
// compares the result with the expected row. Text is narrowed in stages: split() cuts a line into
// trimmed columns, matrix() cuts a column into rows, and row() and number() turn entries into
// doubles.
std::string trim(const std::string& s) {
    const auto begin = s.find_first_not_of(' ');
    const auto end = s.find_last_not_of(' ');
    return begin == std::string::npos ? std::string() : s.substr(begin, end - begin + 1);
}

// An empty part between separators is kept, but nothing follows a final separator: "a||" gives "a"
// and "".
std::vector<std::string> split(const std::string& s, char separator) {
    std::vector<std::string> parts;
    std::stringstream in(s);
    for (std::string part; std::getline(in, part, separator);) parts.push_back(trim(part));
    return parts;
}

// An entry a/b is the division of two doubles, as the Python reader makes it.
double number(const std::string& text) {
    // std::stod stops at the slash, so "1/4" read whole would give 1 instead of 0.25.
    const auto slash = text.find('/');
    if (slash == std::string::npos) return std::stod(text);
    return std::stod(text.substr(0, slash)) / std::stod(text.substr(slash + 1));
}

std::vector<double> row(const std::string& text) {
    std::vector<double> values;
    std::stringstream in(text);
    for (std::string entry; in >> entry;) values.push_back(number(entry));
    return values;
}

// The width is the total count over the rows: "1 0; 0 2" gives 4 / 2 = 2. Text needs at least one
// row.
Matrix matrix(const std::string& text) {
    std::vector<double> values;
    std::size_t rows = 0;
    for (const std::string& r : split(text, ';')) {
        const std::vector<double> entries = row(r);
        values.insert(values.end(), entries.begin(), entries.end());
        ++rows;
    }
    return Matrix(rows, values.size() / rows, values);
}

TEST(WorkedExamples, EveryRowOfTheSharedTable) {
    std::ifstream table(VELMORA_WORKED_EXAMPLES);
    ASSERT_TRUE(table) << "cannot read " << VELMORA_WORKED_EXAMPLES;
    std::size_t examples = 0;
    for (std::string line; std::getline(table, line);) {
        // The empty check comes first, so line[0] is a real character.
        if (trim(line).empty() || line[0] == '#') continue;
        const std::vector<std::string> f = split(line, '|');
        // Fatal, because the columns are indexed below.
        ASSERT_EQ(f.size(), 8u) << line;
        const std::vector<double> v = row(f[2]);
        const Matrix v_g(1, v.size(), v);
        const Matrix c_gd = Matrix::identity(v.size());
        const Matrix c_dd_inv = matrix(f[5]);
        const double tolerance = number(f[6]);
        // Columns 3 and 4 are parsed only for an isolated example, so an open one may leave them
        // blank. The temporary matrix behind a view lives until this statement ends.
        const ResultMatrix r =
            f[1] == "open"
                ? ground_state_1d(v_g.view(), c_gd.view(), c_dd_inv.view(), tolerance)
                : ground_state_1d_isolated(v_g.view(), number(f[3]), c_gd.view(),
                                           matrix(f[4]).view(), c_dd_inv.view(), tolerance);
        // Compares exactly, without a tolerance.
        EXPECT_EQ(std::vector<double>(r.data(), r.data() + v.size()), row(f[7])) << f[0];
        ++examples;
    }
    // A table without examples would otherwise pass.
    EXPECT_GT(examples, 0u);
}

}  // namespace
}  // namespace velmora
