// Securities margin data and margin-eligible stocks.
#include "shareflags/shareflags.hpp"

namespace norvane::shareflags {

namespace {

using namespace nb::literals;

// Names of module attributes that define_securities_margin and define_margin_stocks set. The
// queries read them through globals when they are called, so they see whatever the module
// namespace holds at that moment.
const Name kMarginFields{"MARGIN_FIELDS"}, kMarginType{"MARGIN_TYPE"}, kExchangeType{"EXCHANGE_TYPE"},
    kExchangeContent{"EXCHANGE_CONTENT"};

// Validates every argument with the client's validators and asks the gateway's margin_detail
// request for the codes and date range. It then shapes the payload into a frame indexed by
// (market_code, trade_date) that holds only the requested fields.
nb::object get_securities_margin(nb::object market_code, nb::object start_date, nb::object end_date,
                                 nb::object fields, nb::object expect_df, nb::object) {
    nb::object codes = code_sequence(market_code);
    nb::object all_fields = globals[kMarginFields];
    // None selects every field in MARGIN_FIELDS order. Otherwise a name or a list becomes a list
    // of strings, each must appear in MARGIN_FIELDS, and ensure_order is given MARGIN_FIELDS as
    // the reference order.
    if (fields.is_none()) {
        fields = builtin("list")(all_fields);
    } else {
        fields = globals[kEnsureListOfString](fields, "fields");
        globals[kCheckItemsInContainer](fields, all_fields, "fields");
        fields = globals[kEnsureOrder](fields, all_fields);
    }
    nb::object range = globals[kEnsureDateRange](start_date, end_date);
    // ensure_date_range returns a pair. unpack2 splits it the way Python unpacks two items, and a
    // result without exactly two items fails.
    auto [first, last] = unpack2(range);
    start_date = first;
    end_date = last;
    // ensure_date_or_today_int(None) is today in the same form as the dates checked above. The
    // comparison below is Python's > between those objects.
    nb::object today_int = globals[kEnsureDateOrTodayInt](nb::none());
    // A range reaching past today ends on the last trading day before today.
    if (end_date > today_int)
        end_date = globals[kEnsureDateOrTodayInt](globals[kGetPreviousTradingDate](today()));
    nb::object start_text = globals[kEnsureDateStr](start_date);
    nb::object end_text = globals[kEnsureDateStr](end_date);

    // Only the payload of the (payload, code, message) answer is used here. A None or empty
    // payload makes the query return None.
    Triple answer = unpack3(
        call_gid("margin_detail")("market_code"_a = codes, "start_time"_a = start_text, "end_time"_a = end_text));
    if (no_data(answer.payload))
        return nb::none();
    // With panels still in pandas (expect_df false) there is no panel to build: the same shapes as
    // without panels are returned.

    nb::list keys;
    keys.append("market_code");
    keys.append("trade_date");
    // Sorted copies: the gateway's payload is left as it came.
    nb::object frame = answer.payload.attr("sort_values")(keys).attr("set_index")(keys);
    // reindex keeps only the requested fields, in their validated order. A requested field that
    // the payload lacks becomes an all-missing column instead of raising.
    frame = frame.attr("reindex")("columns"_a = fields);
    if (truthy(expect_df)) {
        builtin("print")(frame);
        return frame;
    }
    // With one code, the result is the date-indexed frame, or a series when there is one field.
    // Several codes with one field give a date × code table. Several codes with several fields go
    // to raise_for_no_panel.
    return without_panel(frame, nb::len(codes), fields);
}

nb::object get_margin_stocks(nb::object date, nb::object exchange, nb::object margin_type, nb::object) {
    // Any falsy date, such as None or an empty string, means the last trading day before today.
    if (truthy(date))
        date = globals[kEnsureDateStr](date);
    else
        date = globals[kEnsureDateStr](globals[kGetPreviousTradingDate](today()));

    nb::object content = globals[kExchangeContent];
    if (exchange.is_none()) {
        exchange = content;
    } else {
        exchange = globals[kEnsureString](exchange, "exchange");
        nb::object aliases = globals[kExchangeType];
        // Alias lookup is by exact key, so "xshg" becomes "SH" and "SH" is kept as it is. A key
        // such as "Sh" is in neither table and fails the check below. After the check, the one
        // exchange is wrapped in a list, because the gateway receives a list in both branches.
        if (truthy(aliases.attr("__contains__")(exchange)))
            exchange = aliases[exchange];
        globals[kCheckItemsInContainer](exchange, content, "exchange");
        exchange = one_item_list(exchange);
    }
    margin_type = globals[kEnsureString](margin_type, "margin_type");
    // margin_type must be one of the MARGIN_TYPE values: "all", "stock" or "cash".
    globals[kCheckItemsInContainer](margin_type, globals[kMarginType], "margin_type");

    Triple answer = unpack3(
        call_gid("get_margin_stocks")("exchange"_a = exchange, "margin_type"_a = margin_type, "date"_a = date));
    // No data gives an empty list here, where get_securities_margin gives None.
    if (no_data(answer.payload))
        return nb::list();
    // payload[0] selects the payload's column labelled 0, which holds the codes. tolist returns
    // them as a plain Python list.
    nb::object codes = answer.payload[nb::int_(0)].attr("tolist")();
    builtin("print")(nb::len(codes));
    return answer.payload[nb::int_(0)].attr("tolist")();
}

const char *kGetSecuritiesMarginDoc = R"(获取股票融资融券数据

:param market_code: 证券代码或代码列表，如 "600000.SH"
:param start_date: 开始日期，如 "2024-01-01"
:param end_date: 结束日期，如 "2024-01-01"；晚于今天时取今天之前的最近交易日
:param fields: 字段名或字段列表，默认全部 MARGIN_FIELDS
:param expect_df: 是否返回以 (market_code, trade_date) 为索引的 DataFrame，默认 True
:param market: 市场，默认 "cn"
:return: DataFrame、Series；无数据时为 None)";

const char *kGetMarginStocksDoc = R"(获取融资融券标的列表

:param date: 查询日期，默认为今天之前的最近交易日
:param exchange: 交易所，"BJ" 为北京证券交易所，"SZ" 为深圳证券交易所，"SH" 为上海证券交易所；默认全部
:param margin_type: "all" 全部，"stock" 融券卖出，"cash" 融资买入；默认 "all"
:param market: 市场，默认 "cn"
:return: 证券代码列表)";

}  // namespace

void define_securities_margin(nb::module_ m) {
    m.attr("MARGIN_FIELDS") = nb::make_tuple("borrow_money_balance", "purch_with_borrow_money",
                                             "repayment_of_borrow_money", "sec_lending_balance",
                                             "sales_of_borrowed_sec", "repayment_of_borrow_sec",
                                             "sec_lending_balance_vol", "margin_trade_balance");
    // Both the short exchange name and the exchange code map to the exchange code, so either
    // spelling is looked up the same way.
    nb::dict summary;
    summary["SH"] = "XSHG";
    summary["XSHG"] = "XSHG";
    summary["SZ"] = "XSHE";
    summary["XSHE"] = "XSHE";
    m.attr("MARGIN_SUMMARY_MAP") = summary;
    // true selects the serialised wrapper:
    // export_as_api(vovoredu_serialize(converter=http_conv_list_to_csv)(query)).
    export_query(m, function(m, "get_securities_margin", &get_securities_margin, arg("market_code"),
                             arg("start_date") = nb::none(), arg("end_date") = nb::none(), arg("fields") = nb::none(),
                             arg("expect_df") = true, arg("market") = "cn", kGetSecuritiesMarginDoc), true);
}

void define_margin_stocks(nb::module_ m) {
    m.attr("MARGIN_TYPE") = nb::make_tuple("all", "stock", "cash");
    nb::dict exchange_type;
    for (auto [alias, code] : {std::pair{"XSHE", "SZ"}, {"xshe", "SZ"}, {"sz", "SZ"}, {"XSHG", "SH"},
                               {"xshg", "SH"}, {"sh", "SH"}, {"bj", "BJ"}})
        exchange_type[alias] = code;
    m.attr("EXCHANGE_TYPE") = exchange_type;
    nb::list content;
    for (const char *code : {"SH", "SZ", "BJ"})
        content.append(code);
    m.attr("EXCHANGE_CONTENT") = content;
    export_query(m, function(m, "get_margin_stocks", &get_margin_stocks, arg("date") = nb::none(),
                             arg("exchange") = nb::none(), arg("margin_type") = "all", arg("market") = "cn",
                             kGetMarginStocksDoc), true);
}

}  // namespace norvane::shareflags
