// Share capital and stock-connect holdings.
#include <string>

#include <nanobind/stl/string.h>

#include "shareflags/shareflags.hpp"

namespace norvane::shareflags {

namespace {

using namespace nb::literals;

// Read through globals, so get_shares validates fields against the module attribute SHARE_FIELDS
// as it stands when the query is called.
const Name kShareFields{"SHARE_FIELDS"};

// Issued when a panel is returned for several codes and several fields at once.
const char *kPanelWarning =
    "Panel is removed after pandas version 0.25.0. the default value of 'expect_df' will change to True in the "
    "future.";

nb::object day_text(nb::handle day) {
    // Dates, datetimes and Timestamps are formatted directly. Any other value goes through the
    // client's ensure_date_str.
    if (nb::hasattr(day, "strftime"))
        return day.attr("strftime")("%Y-%m-%d");
    return globals[kEnsureDateStr](day);
}

// "%Y-%m-%d" texts of the two dates. A missing date takes the value the client's
// `ensure_date_range` gives for it (formatting None would fail). Returns whether the range was
// checked on the way.
bool date_texts(nb::handle start_date, nb::handle end_date, nb::object &start_text, nb::object &end_text) {
    // A given date must have strftime. A string date raises AttributeError here.
    if (!start_date.is_none())
        start_text = start_date.attr("strftime")("%Y-%m-%d");
    if (!end_date.is_none())
        end_text = end_date.attr("strftime")("%Y-%m-%d");
    // When both dates are given, no range check happens here, and the false return tells the
    // caller to run one.
    if (!start_date.is_none() && !end_date.is_none())
        return false;
    // ensure_date_range supplies the missing end or ends. A date that was given keeps its own
    // strftime text, and only the missing side takes the range's value.
    auto [first, last] = unpack2(globals[kEnsureDateRange](start_date, end_date));
    if (start_date.is_none())
        start_text = day_text(first);
    if (end_date.is_none())
        end_text = day_text(last);
    return true;
}

// `stack(level=1)` as pandas 3 does it: rows whose values are all missing are kept (older pandas
// drops them by default, which would lose codes added without data).
nb::object stack_codes(nb::handle frame) {
    std::string version = nb::cast<std::string>(globals[kPd].attr("__version__"));
    int major = 0, minor = 0;
    // The version text is read as "major.minor". For example, "2.1.4" gives 2 and 1, which selects
    // future_stack. Text that does not parse leaves 0.0, which takes the dropna=False path.
    std::sscanf(version.c_str(), "%d.%d", &major, &minor);
    if (major >= 3)
        return frame.attr("stack")("level"_a = 1);
    if (major == 2 && minor >= 1)
        return frame.attr("stack")("level"_a = 1, "future_stack"_a = true);
    return frame.attr("stack")("level"_a = 1, "dropna"_a = false);
}

nb::object get_shares(nb::object market_code, nb::object start_date, nb::object end_date, nb::object fields,
                      nb::object expect_df, nb::object) {
    nb::object codes = code_sequence(market_code);
    nb::object start_text, end_text;
    // The range check only matters for raising on a bad range. Its result is discarded because the
    // texts are already set.
    if (!date_texts(start_date, end_date, start_text, end_text))
        globals[kEnsureDateRange](start_date, end_date);
    nb::object all_fields = globals[kShareFields];
    // Unlike the margin query, any falsy fields value, including an empty list, selects every
    // field.
    if (truthy(fields)) {
        fields = globals[kEnsureListOfString](fields, "fields");
        globals[kCheckItemsInContainer](fields, all_fields, "fields");
        fields = globals[kEnsureOrder](fields, all_fields);
    } else {
        fields = builtin("list")(all_fields);
    }

    Triple answer = unpack3(
        call_gid("get_share_daily")("market_code"_a = codes, "start_time"_a = start_text, "end_time"_a = end_text));
    if (no_data(answer.payload))
        return nb::none();
    nb::object pd = globals[kPd];
    nb::object payload = answer.payload;

    // Codes without rows get one row of missing values at the last trade date.
    // The set of distinct codes (pandas finds them without making a Python object per row).
    nb::object present = builtin("set")(payload["market_code"].attr("unique")());
    nb::list missing;
    for (nb::handle code : codes) {
        int found = PySequence_Contains(present.ptr(), code.ptr());
        // Membership in a set fails for an unhashable code, and that Python error is raised as is.
        if (found < 0)
            throw nb::python_error();
        if (!found)
            missing.append(code);
    }
    if (nb::len(missing) > 0) {
        nb::dict added;
        added["market_code"] = missing;
        // The missing codes share the trade_date of the payload's last row, taken by position. The
        // columns the added frame lacks become missing values after concat.
        added["trade_date"] = payload["trade_date"].attr("iloc")[nb::int_(-1)];
        payload = pd.attr("concat")(nb::make_tuple(payload, pd.attr("DataFrame")(added)));
    }
    nb::list by_date;
    by_date.append("trade_date");
    by_date.append("market_code");
    nb::object completed = payload.attr("set_index")(by_date).attr("sort_index")();
    // Codes become a second column level, so each date row holds every code. Only dates with all
    // values missing are dropped, which keeps the added code's dates because other codes have data
    // on them.
    completed = completed.attr("unstack")("level"_a = 1).attr("dropna")("how"_a = "all");

    const size_t n_codes = nb::len(codes), n_fields = nb::len(fields);
    // A panel is built only when pandas still has Panel and expect_df is false. In that case, one
    // code selects its cross-section, one field selects its item, and several codes with several
    // fields return the whole panel after a warning.
    if (!truthy(globals[kIsPanelRemoved]) && !truthy(expect_df)) {
        nb::object panel = stack_codes(completed).attr("to_panel")();
        if (n_codes == 1)
            panel = panel.attr("minor_xs")(codes[nb::int_(0)]);
        if (n_fields == 1)
            panel = panel[fields[nb::int_(0)]];
        if (n_codes > 1 && n_fields > 1)
            globals[kWarnings].attr("warn")(kPanelWarning);
        return panel;
    }

    // Stacking keeps all-missing rows, so a code added without data appears at every date with
    // missing values.
    nb::object frame = stack_codes(completed);
    // The index is renamed and reordered to (market_code, trade_date), the same index the margin
    // query uses.
    frame.attr("index") = frame.attr("index").attr("set_names")(by_date);
    nb::list by_code;
    by_code.append("market_code");
    by_code.append("trade_date");
    frame = frame.attr("reorder_levels")(by_code).attr("sort_index")();
    if (truthy(expect_df))
        return frame;
    return without_panel(frame, n_codes, fields);
}

// Sends one code, wrapped in a list, with the two date texts, and returns the gateway's payload
// unchanged.
nb::object get_stock_connect(nb::object market_code, nb::object start_date, nb::object end_date, nb::object,
                             nb::object) {
    nb::object start_text, end_text;
    // The return value is not used, so when both dates are given no range check is made.
    date_texts(start_date, end_date, start_text, end_text);
    Triple answer = unpack3(call_gid("get_stock_connect")(one_item_list(market_code), "start_time"_a = start_text,
                                                          "end_time"_a = end_text));
    if (no_data(answer.payload))
        return nb::none();
    return answer.payload;
}

const char *kGetSharesDoc = R"(获取流通股本信息

:param market_code: 证券代码或代码列表，如 "600000.SH"
:param start_date: 开始日期，datetime.date 或 Timestamp
:param end_date: 结束日期，datetime.date 或 Timestamp
:param fields: 字段名或字段列表（SHARE_FIELDS），默认全部
:param expect_df: 是否返回以 (market_code, trade_date) 为索引的 DataFrame，默认 True
:param market: 市场，默认 "cn"
:return: DataFrame、Series；无数据时为 None)";

const char *kGetStockConnectDoc = R"(获取陆股通持股、持股比例数据

:param market_code: 证券代码，如 "600000.SH"
:param start_date: 开始日期，datetime.date 或 Timestamp
:param end_date: 结束日期，datetime.date 或 Timestamp
:param fields: 字段：shares_holding, holding_ratio, adjusted_holding_ratio
:param expect_df: 默认 True
:return: DataFrame；无数据时为 None)";

}  // namespace

void define_shares(nb::module_ m) {
    nb::dict share_fields;
    // share_fields maps this client's field names to the service's names, and reversed_fields is
    // its inverse. Both maps have six entries, because no service name appears twice.
    for (auto [name, service] : {std::pair{"tot_share", "tot_share"}, {"float_a_share", "a_cir_shares"},
                                 {"non_circulation_a", "a_non_cir_shares"}, {"tot_a_share", "tot_a_share"},
                                 {"preferred_shares", "preferred_shares"}, {"free_circulation", "free_circulation"}})
        share_fields[name] = service;
    m.attr("share_fields") = share_fields;
    nb::dict reversed_fields;
    for (auto [k, v] : share_fields)
        reversed_fields[v] = k;
    m.attr("reversed_fields") = reversed_fields;
    // The validation list used by get_shares. Its order is the order that ensure_order gives to
    // requested fields.
    m.attr("SHARE_FIELDS") = nb::make_tuple("tot_share", "float_a_share", "non_tradable_share", "tot_a_share");
    // false exports the query as export_as_api(query) without the serialising wrapper.
    export_query(m, function(m, "get_shares", &get_shares, arg("market_code"), arg("start_date") = nb::none(),
                             arg("end_date") = nb::none(), arg("fields") = nb::none(), arg("expect_df") = true,
                             arg("market") = "cn", kGetSharesDoc), false);
    export_query(m, function(m, "get_stock_connect", &get_stock_connect, arg("market_code"),
                             arg("start_date") = nb::none(), arg("end_date") = nb::none(), arg("fields") = nb::none(),
                             arg("expect_df") = true, kGetStockConnectDoc), false);
}

}  // namespace norvane::shareflags
