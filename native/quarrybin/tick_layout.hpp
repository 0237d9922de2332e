// The tick record layout of both tick loaders: 28 fields (name, numpy type), in order.
#pragma once

#include <string>
#include <vector>

namespace norvane::quarrybin {

// Quote levels of each side.
constexpr int kDishCount = 5;

struct TickField {
    std::string name;
    const char *type;  // "<u4" or "<f8"
};

// date, time, the six prices and amounts, then for each level the quotes "a{}", "b{}", then for
// each level the quote volumes "a{}_v", "b{}_v".
std::vector<TickField> tick_layout();

}  // namespace norvane::quarrybin
