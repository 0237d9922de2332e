// Pieces shared by the queries: registration, the gateway's answer triple, small tests.
#include <utility>

#include "shareflags/shareflags.hpp"

namespace norvane::shareflags {

// Keys into the module's globals, each resolved when a query runs.
const Name kGid{"gid"}, kPd{"pd"}, kDatetime{"datetime"}, kWarnings{"warnings"}, kApiRspCode{"ApiRspCode"},
    kConvertDtToDateStr{"convert_dt_to_date_str"}, kEnsureDateRange{"ensure_date_range"},
    kEnsureDateOrTodayInt{"ensure_date_or_today_int"}, kEnsureListOfString{"ensure_list_of_string"},
    kCheckItemsInContainer{"check_items_in_container"}, kEnsureOrder{"ensure_order"},
    kRaiseForNoPanel{"raise_for_no_panel"}, kEnsureDateStr{"ensure_date_str"}, kEnsureString{"ensure_string"},
    kGetPreviousTradingDate{"get_previous_trading_date"}, kIsPanelRemoved{"is_panel_removed"};

void export_query(nb::module_ m, nb::object query, bool serialised) {
    // The name is read before wrapping, so the exported attribute keeps the query's own name even
    // after the serializer wraps it.
    nb::object name = query.attr("__name__");
    if (serialised)
        query = globals[Name("vovoredu_serialize")](nb::arg("converter") = globals[Name("http_conv_list_to_csv")])(query);
    nb::setattr(m, name, globals[Name("export_as_api")](query));
}

Triple unpack3(nb::handle answer) {
    nb::object items[3];
    // Takes exactly three items from the answer, in order: code, payload and a third.
    unpack(answer, 3, items);
    return {items[0], items[1], items[2]};
}

nb::object without_panel(nb::object frame, size_t n_codes, nb::handle fields) {
    using namespace nb::literals;
    const size_t n_fields = nb::len(fields);
    // With several codes and several fields, raise_for_no_panel is called; if it returns, the code
    // path below still runs.
    if (n_codes > 1 && n_fields > 1)
        globals[kRaiseForNoPanel]();
    // With one code, the code index level is dropped. A single field then gives a Series; more
    // fields give the frame.
    if (n_codes == 1) {
        frame = frame.attr("reset_index")("level"_a = 0, "drop"_a = true);
        if (n_fields == 1)
            return frame[fields[nb::int_(0)]];
        return frame;
    }
    // With several codes, they become the columns of the first field's block. For example, codes
    // [A, B] and fields ["close"] give columns A and B.
    nb::object block = frame.attr("unstack")("level"_a = 0)[fields[nb::int_(0)]];
    return block.attr("rename_axis")("index"_a = nb::none(), "columns"_a = nb::none());
}

nb::list one_item_list(nb::handle item) {
    nb::list l;
    l.append(item);
    return l;
}

nb::object code_sequence(nb::handle market_code) {
    // A list or tuple passes through as is; anything else is wrapped, so "X" becomes ["X"].
    if (PyList_Check(market_code.ptr()) || PyTuple_Check(market_code.ptr()))
        return nb::borrow(market_code);
    return one_item_list(market_code);
}

// True for a None payload or one whose empty attribute is true.
bool no_data(nb::handle payload) { return payload.is_none() || truthy(payload.attr("empty")); }

bool is_succ(nb::handle code) { return truthy(globals[kApiRspCode].attr("is_succ")(code)); }

nb::object today() { return globals[kDatetime].attr("date").attr("today")(); }

nb::object builtin(const char *name) { return builtins_module().attr(name); }

nb::object call_gid(const char *request) { return globals[kGid].attr(request); }

}  // namespace norvane::shareflags
