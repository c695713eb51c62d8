// The order in which the square-root steps take an array's rows: decreasing length, and equal
// lengths in their given order, so that a step's result does not depend on how its rows were
// stacked beyond what the lengths say.
#include <gtest/gtest.h>

#include <vector>

#include "dytex/detail/HouseholderRows.h"

namespace {

struct OrderCase {
    const char* name;
    std::vector<double> length;
    std::vector<int> order;
};

TEST(KalmanRowOrder, DecreasingLengthWithTiesInTheirOrder) {
    const std::vector<OrderCase> cases = {
        {"already in order", {3, 2, 1}, {0, 1, 2}},
        {"reversed", {1, 2, 3}, {2, 1, 0}},
        // An identity block's rows (length 1) among others: the ones keep their order, and a
        // row of exactly 1 stays where it was among them.
        {"ties with units", {1, 1, 2, 1, 0.5, 1}, {2, 0, 1, 3, 5, 4}},
        {"zero rows last", {0, 4, 0, 4}, {1, 3, 0, 2}},
        {"one row", {7}, {0}},
        {"no rows", {}, {}},
    };
    for (const OrderCase& c : cases) {
        std::vector<int> order(c.length.size(), -1);
        dytex_detail::decreasingOrder(c.length.data(), static_cast<int>(c.length.size()), order.data());
        EXPECT_EQ(order, c.order) << c.name;
    }
}

}  // namespace
