// shareflags: stock-status queries of the data-service client.
#include <string>

#include "common/module_init.hpp"
#include "common/names.hpp"
#include "shareflags/shareflags.hpp"

namespace norvane::shareflags {

// The single definition of the globals that every file of the module reads. It must be bound
// before any query runs.
Globals globals;

namespace {

void body(nb::module_ m) {
    // Binding comes first because run_imports and the define_ functions place names in the
    // namespace that globals reads.
    globals.bind(m);
    m.attr("__doc__") =
        "Stock-status queries of the data-service client.\n\n"
        "is_suspended, is_st_stock and get_suspend_days (suspension and ST days), get_industry and concept "
        "(members of an industry or concept), get_securities_margin and get_margin_stocks (securities "
        "margin), get_shares and get_stock_connect (share capital and stock-connect holdings); each is "
        "registered with the client's export_as_api.";
    // The client's own modules are two package levels up from this module.
    std::string client = nb::borrow<nb::str>(m.attr("__name__")).c_str();
    // Drops the last two dotted parts of the module name. For example, "a.b.c.shareflags" becomes
    // "a.b", and "a.b" is the client package whose modules are imported below.
    client = client.substr(0, client.rfind('.', client.rfind('.') - 1));
    // Each entry imports a module, or names from it, into this module's namespace under an
    // optional alias. These are the names the k-constants look up when code runs.
    run_imports(m, {
        {"warnings"},
        {"datetime"},
        {"pandas", {}, "pd"},
        {"norvane", {"gid"}},
        {"norvane.data.wexclient.commons", {"ApiRspCode"}},
        {"norvane.tessel.utils.datetime_func", {"convert_dt_to_date_str"}},
        {client + ".decorators", {"export_as_api"}},
        {client + ".vovoredu_helper", {"vovoredu_serialize", "http_conv_list_to_csv"}},
        {client + ".validators",
         {"ensure_date_range", "ensure_date_or_today_int", "ensure_list_of_string", "check_items_in_container",
          "ensure_order", "raise_for_no_panel", "ensure_date_str", "ensure_date_int", "ensure_string"}},
        {client + ".services.calendar", {"get_trading_dates", "get_previous_trading_date", "get_trading_dates_in_type"}},
        {client + ".utils", {"is_panel_removed", "to_datetime"}},
    });

    // Runs the module's parts in the order the header declares.
    define_suspension(m);
    define_industry_concept(m);
    define_securities_margin(m);
    define_shares(m);
    define_margin_stocks(m);
}

}  // namespace
}  // namespace norvane::shareflags

NORVANE_MODULE(shareflags, norvane::shareflags::body)
