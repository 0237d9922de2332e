// The tick record layout of both tick loaders: 28 fields (name, numpy type), in order.
#pragma once

#include <string>
#include <vector>

#include "common/pyclass.hpp"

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

// The layout as a loader class's attributes, new objects for each class: DISH_COUNT; the
// (name, type, 1) triples under `fields_attr` when given; DTYPES, the (name, type) pairs; and
// the field names under `names_attr`.
void add_tick_layout_attrs(PyClass &cls, const char *fields_attr, const char *names_attr);

}  // namespace norvane::quarrybin
