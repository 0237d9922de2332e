/*
 * Builds the tick record layout as (name, numpy type) pairs and publishes it on a loader class.
 * tick_layout fixes the field order; add_tick_layout_attrs turns one fresh copy of that list into
 * the attribute lists each class stores.
 */
#include "quarrybin/tick_layout.hpp"

#include <nanobind/stl/string.h>  // std::string into make_tuple

namespace norvane::quarrybin {

std::vector<TickField> tick_layout() {
    std::vector<TickField> fields;
    fields.push_back({"date", "<u4"});
    fields.push_back({"time", "<u4"});
    for (const char *name : {"last_price", "high_price", "low_price", "volume", "open_interest", "total_turnover"})
        fields.push_back({name, "<f8"});
    // The suffix is the outer loop, so every quote comes before every quote volume: a1, b1 … a5,
    // b5, then a1_v … b5_v. That is 20 fields plus 8, or 28.
    for (const char *suffix : {"", "_v"})
        for (int level = 1; level <= kDishCount; ++level)
            for (const char *side : {"a", "b"})
                fields.push_back({side + std::to_string(level) + suffix, "<f8"});
    return fields;
}

void add_tick_layout_attrs(PyClass &cls, const char *fields_attr, const char *names_attr) {
    nb::list fields, dtypes, names;
    for (const TickField &f : tick_layout()) {
        fields.append(nb::make_tuple(f.name, f.type, 1));
        dtypes.append(nb::make_tuple(f.name, f.type));
        names.append(nb::str(f.name.c_str()));
    }
    cls.attr("DISH_COUNT", nb::int_(kDishCount));
    if (fields_attr)
        cls.attr(fields_attr, fields);
    cls.attr("DTYPES", dtypes).attr(names_attr, names);
}

}  // namespace norvane::quarrybin
