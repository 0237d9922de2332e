#include "quarrybin/tick_layout.hpp"

namespace norvane::quarrybin {

std::vector<TickField> tick_layout() {
    std::vector<TickField> fields;
    fields.push_back({"date", "<u4"});
    fields.push_back({"time", "<u4"});
    for (const char *name : {"last_price", "high_price", "low_price", "volume", "open_interest", "total_turnover"})
        fields.push_back({name, "<f8"});
    for (const char *suffix : {"", "_v"})
        for (int level = 1; level <= kDishCount; ++level)
            for (const char *side : {"a", "b"})
                fields.push_back({side + std::to_string(level) + suffix, "<f8"});
    return fields;
}

}  // namespace norvane::quarrybin
