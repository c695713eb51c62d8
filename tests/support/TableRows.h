#pragma once
// Tables of cases against a binary128 oracle take seconds a row. The optimised build, which
// checks the numbers, runs them in full; the sanitized build (DTTEST_REPRESENTATIVE_ROWS),
// which checks memory and undefined behaviour on the same code paths, runs one
// representative row of each.
#include <cstddef>
#include <utility>
#include <vector>

namespace dttest {

#ifdef DTTEST_REPRESENTATIVE_ROWS
constexpr bool kFullTables = false;
#else
constexpr bool kFullTables = true;
#endif

// The rows of a table to run: all of them, or rows[representative] alone.
template <class Row>
std::vector<Row> tableRows(std::vector<Row> rows, std::size_t representative) {
    if (kFullTables) return rows;
    return {std::move(rows.at(representative))};
}

}  // namespace dttest
