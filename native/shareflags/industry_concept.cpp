// Industry and concept members on one day.
#include "shareflags/shareflags.hpp"

namespace norvane::shareflags {

namespace {

using namespace nb::literals;

// Codes of a classification: the "market_code" column (a lone column is taken to hold the codes).
nb::object member_codes(const Triple &answer) {
    // A failed answer code and an empty payload both give None.
    if (!is_succ(answer.code))
        return nb::none();
    if (no_data(answer.payload))
        return nb::none();
    // A one-column payload is renamed in place, so its column is taken to hold the codes under
    // "market_code".
    if (nb::len(nb::object(answer.payload.attr("columns"))) == 1) {
        nb::list names;
        names.append("market_code");
        answer.payload.attr("columns") = names;
    }
    return answer.payload["market_code"];
}

nb::object get_industry(nb::object industry, nb::object source, nb::object date) {
    nb::object datetime = globals[kDatetime];
    // A missing date becomes today's date string. A datetime is converted too; anything else goes
    // to the gateway as given.
    if (date.is_none())
        date = globals[kConvertDtToDateStr](today());
    if (nb::isinstance(date, datetime.attr("datetime")))
        date = globals[kConvertDtToDateStr](date);
    return member_codes(unpack3(call_gid("get_industry")(industry, source, date)));
}

nb::object members_of_concepts(nb::args concepts, nb::kwargs kwargs) {
    // Only "date" is read from the keyword arguments; any others are left unused.
    nb::object date = kwargs.attr("pop")("date", nb::none());
    if (date.is_none())
        date = today();
    // datetime.datetime subclasses date, so both today's default and datetimes are converted here,
    // while strings pass through.
    if (nb::isinstance(date, globals[kDatetime].attr("date")))
        date = globals[kConvertDtToDateStr](date);
    return member_codes(unpack3(call_gid("get_concept")(concepts, date)));
}

const char *kGetIndustryDoc = R"(获取行业股票列表

:param industry: 行业名称或行业代码
:param source: 分类来源。10:万得行业分类； 12:证监会行业分类； 13:申万行业分类； 14:中信行业分类；港股: hsi: 恒生
:param date: 查询日期，默认今天
:return: 证券代码的 Series；无数据时为 None)";

const char *kConceptDoc = R"(获取对应某个概念的股票列表。

:param concepts: 概念字符串，可传多个，如 "民营医院"
:param date: 查询日期，默认为当前日期
:return: 证券代码的 Series；无数据时为 None)";

}  // namespace

void define_industry_concept(nb::module_ m) {
    // get_industry is exported unwrapped with source 12 by default; concept goes through the
    // CSV-serializing wrapper.
    export_query(m, function(m, "get_industry", &get_industry, arg("industry"), arg("source") = 12,
                             arg("date") = nb::none(), kGetIndustryDoc), false);
    export_query(m, function(m, "concept", &members_of_concepts, var_args("concepts"), var_kwargs("kwargs"),
                             kConceptDoc), true);
}

}  // namespace norvane::shareflags
