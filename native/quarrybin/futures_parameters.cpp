// FuturesTradingParametersStore: margin ratios and commission rates of futures contracts by date,
// kept by the engine's auto-updating bundle, with user overrides and continuous contracts.
#include <algorithm>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "common/args.hpp"
#include "common/py.hpp"
#include "common/pyclass.hpp"
#include "quarrybin/quarrybin.hpp"

namespace norvane::quarrybin {

namespace {

// Keys into `globals` for the Python objects this file uses: numpy, pandas, the data service
// module, the environment, the user log and its gettext `_`, the bundle class, the parameters
// namedtuple type, the commission enum and the field list handed to the bundle.
const Name kNp{"np"}, kPd{"pd"}, kVarorize{"varorize"}, kEnvironment{"Environment"};
const Name kUserLog{"user_system_log"}, kGettext{"_"}, kBundle{"AutomaticUpdateBundle"};
const Name kParameters{"FuturesTradingParameters"}, kCommissionType{"COMMISSION_TYPE"};
const Name kFields{"FUTURES_TRADING_PARAMETERS_FIELDS"};

nb::object init(nb::object self, nb::object auto_update_bundle_path, nb::object end_date,
                nb::object custom_future_info);
nb::object get_futures_trading_parameters(nb::object self, nb::object instrument, nb::object dt);
nb::object set_custom_info(nb::object /*self*/, nb::object data, nb::object custom_info);
nb::object to_namedtuple(nb::object self, nb::object arr);
nb::object get_trading_parameters(nb::object self, nb::object market_code, nb::object start_date,
                                  nb::object end_date, nb::object /*fields: the bundle's convention, unused*/);
nb::object get_trading_parameters_of_continuous(nb::object self, nb::object market_code, nb::object start_date,
                                                nb::object end_date);

}  // namespace

// Builds the field list, the commission map and the numpy record type, then registers the class
// with them. The six stored names appear here, again in the record layout below, and as the first
// column of kNumericMap, so a name changed in one place only leaves a field unfilled or raises on
// the record access.
void define_futures_parameters(nb::module_ m) {
    nb::list fields;
    for (const char *f : {"long_margin_ratio", "short_margin_ratio", "commission_type", "open_commission_ratio",
                          "close_commission_ratio", "close_commission_today_ratio"})
        fields.append(f);
    m.attr("FUTURES_TRADING_PARAMETERS_FIELDS") = fields;

    // Stored commission types are floats, 0.0 for by money and 1.0 for by volume; int keys 0 and 1
    // still find them, because equal int and float keys hash alike in a dict.
    nb::object commission = globals[kCommissionType];
    nb::dict commission_map;
    commission_map[nb::int_(0)] = commission.attr("BY_MONEY");
    commission_map[nb::int_(1)] = commission.attr("BY_VOLUME");

    // One row per (market_code, trading_date): the code as a Python object, the date in
    // nanoseconds, and six float64 fields, commission_type among them as 0.0 or 1.0.
    nb::list layout;
    layout.append(nb::make_tuple("market_code", "O"));
    layout.append(nb::make_tuple("trading_date", "datetime64[ns]"));
    for (const char *f : {"long_margin_ratio", "short_margin_ratio", "commission_type", "open_commission_ratio",
                          "close_commission_ratio", "close_commission_today_ratio"})
        layout.append(nb::make_tuple(f, "<f8"));
    nb::object dtype = globals[kNp].attr("dtype")(layout);

    PyClass(m, "FuturesTradingParametersStore")
        .attr("COMMISSION_TYPE_MAP", commission_map)
        .attr("futures_trading_parameters_dtype", dtype)
        .def("__init__", &init, arg("self"), arg("auto_update_bundle_path"), arg("end_date"),
             arg("custom_future_info"))
        .def_memo("get_futures_trading_parameters", nb::int_(128), &get_futures_trading_parameters, arg("self"),
                  arg("instrument"), arg("dt"))
        .def("_set_custom_info", &set_custom_info, arg("self"), arg("data"), arg("custom_info"))
        .def("_to_namedtuple", &to_namedtuple, arg("self"), arg("arr"))
        .def("get_trading_parameters", &get_trading_parameters, arg("self"), arg("market_code"), arg("start_date"),
             arg("end_date"), arg("fields") = nb::none())
        .def("_get_trading_parameters_of_continuous", &get_trading_parameters_of_continuous, arg("self"),
             arg("market_code"), arg("start_date"), arg("end_date"))
        .finish();
}

using namespace nb::literals;

namespace {

// Only compared at init: an older service module gets a warning and the store still goes on.
constexpr const char *kMinVersion = "2.11.12";
constexpr const char *kUpgradeMessage =
    "norvane already supports backtesting using futures historical margins and rates, please upgrade "
    "norvane.tessel.zered to version 2.11.12 and above to use it";
constexpr const char *kDeniedMessage =
    "ORVZered does not have permission to obtain futures histrical trading parameters, "
    "\"config.base.futures_time_series_trading_parameters\" will be disabled.";
constexpr const char *kAbnormalMessage =
    "{}'s trading parameters are abnormal on {}, the lastst parameters will be used for calculations.\n"
    "Please contract Altoria to repair";

// The service's names of the six parameters, in the order they are asked for.
constexpr const char *kServiceFields[] = {"long_margin_ratio", "short_margin_ratio", "commission_type",
                                          "open_commission",   "close_commission",   "close_commission_today"};
// Stored field <- service field, for the five numeric parameters.
constexpr const char *kNumericMap[][2] = {{"long_margin_ratio", "long_margin_ratio"},
                                          {"short_margin_ratio", "short_margin_ratio"},
                                          {"open_commission_ratio", "open_commission"},
                                          {"close_commission_ratio", "close_commission"},
                                          {"close_commission_today_ratio", "close_commission_today"}};

nb::list service_fields() {
    nb::list fields;
    for (const char *f : kServiceFields)
        fields.append(f);
    return fields;
}

// Dotted version components as numbers: each component's leading digits (none counts as 0), so
// "2.11.12rc1" reads as 2.11.12 and "2.11" as 2.11.0.
std::vector<long long> version_parts(const std::string &text) {
    // Each component is read from the text between dots; an empty one, as in "2..3", reads as 0.
    std::vector<long long> parts;
    std::size_t pos = 0;
    while (true) {
        std::size_t dot = text.find('.', pos);
        std::string comp = text.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        long long value = 0;
        for (char c : comp) {
            if (c < '0' || c > '9')
                break;
            value = value * 10 + (c - '0');
            // Digits after the cap are dropped, so the value never overflows long long:
            // "99999999999" stops after its tenth digit as 9999999999.
            if (value > 1000000000LL)
                break;  // absurd component: big enough to compare as large
        }
        parts.push_back(value);
        if (dot == std::string::npos)
            break;
        pos = dot + 1;
    }
    return parts;
}

// Pads the shorter list with zeros, then compares lexicographically: "2.9.0" gives [2,9,0] <
// [2,11,12], so it is below; "2.11" pads to [2,11,0], also below; "2.11.12" is not below itself.
bool version_below(const std::string &version, const std::string &floor) {
    std::vector<long long> a = version_parts(version), b = version_parts(floor);
    std::size_t n = std::max(a.size(), b.size());
    a.resize(n, 0);
    b.resize(n, 0);
    return a < b;
}

// `method` names the log call, "warning" or "warn"; the text is passed through `_` before logging.
void warn_user(const char *method, nb::handle text) {
    globals[kUserLog].attr(method)(globals[kGettext](text));
}

nb::object init(nb::object self, nb::object auto_update_bundle_path, nb::object end_date,
                nb::object custom_future_info) {
    require_str(auto_update_bundle_path, "auto_update_bundle_path");
    require_dict(custom_future_info, "custom_future_info");
    nb::object env = globals[kEnvironment].attr("get_instance")();
    nb::setattr(self, "_env", env);
    // With the service not initialised, the instance gets no `_auto_update_bundle_module` or
    // `_custom_data`; `init` records which case holds.
    if (!truthy(env.attr("varorize_init"))) {
        nb::setattr(self, "init", nb::bool_(false));
        return nb::none();
    }
    nb::object varorize = globals[kVarorize];
    std::string version = nb::cast<std::string>(nb::str(varorize.attr("__version__")));
    if (version_below(version, kMinVersion))
        warn_user("warning", nb::str(kUpgradeMessage));
    try {
        // A probe with a fixed contract code: the result is discarded, only whether it raises
        // matters. `init` is set True before the bundle is built.
        varorize.attr("futures").attr("get_trading_parameters")("A2401");  // probe: service and permission
        nb::setattr(self, "init", nb::bool_(true));
        // The bundle is given this instance's own get_trading_parameters as its `api`, so its
        // downloads go through the "88" test and the field renaming below.
        nb::object bundle = globals[kBundle]("path"_a = auto_update_bundle_path, "filename"_a = "futures_trading_parameters.h5",
                                       "api"_a = self.attr("get_trading_parameters"), "fields"_a = globals[kFields],
                                       "end_date"_a = end_date, "start_date"_a = 20100401);
        nb::setattr(self, "_auto_update_bundle_module", bundle);
        nb::setattr(self, "_custom_data", custom_future_info);
    } catch (nb::python_error &e) {
        // Only PermissionDenied is absorbed, with a warning and `init` False; any other error from
        // the probe or the bundle propagates.
        if (!e.matches(globals[kVarorize].attr("errors").attr("PermissionDenied")))
            throw;
        warn_user("warning", nb::str(kDeniedMessage));
        nb::setattr(self, "init", nb::bool_(false));
    }
    return nb::none();
}

// Bundle data, then custom overrides, then the namedtuple. No data for the date gives a logged
// warning naming market_code and dt, and None.
nb::object get_futures_trading_parameters(nb::object self, nb::object instrument, nb::object dt) {
    nb::object data = self.attr("_auto_update_bundle_module").attr("get_data")(instrument, dt);
    if (data.is_none()) {
        nb::str text = nb::str(kAbnormalMessage).format(instrument.attr("market_code"), dt);
        warn_user("warn", text);
        return nb::none();
    }
    nb::object custom = self.attr("_custom_data");
    // Overrides are looked up by market_code first, then by underlying_symbol; an empty or missing
    // entry applies nothing.
    if (truthy(custom)) {
        nb::object info = custom.attr("get")(instrument.attr("market_code"));
        if (!truthy(info))
            info = custom.attr("get")(instrument.attr("underlying_symbol"));
        if (truthy(info))
            data = self.attr("_set_custom_info")(data, info);
    }
    return self.attr("_to_namedtuple")(data);
}

// Copies every key of the custom dict into the row. commission_type is turned from the enum into
// the stored number: 0 for BY_MONEY, 1 for any other value, matching COMMISSION_TYPE_MAP.
nb::object set_custom_info(nb::object /*self*/, nb::object data, nb::object custom_info) {
    require_dict(custom_info, "custom_info");
    nb::object by_money = globals[kCommissionType].attr("BY_MONEY");
    nb::str commission_type("commission_type");
    for (auto [key, value] : nb::borrow<nb::dict>(custom_info)) {
        if (nb::handle(key).equal(commission_type))
            data[key] = nb::int_(nb::handle(value).equal(by_money) ? 0 : 1);
        else
            data[key] = value;
    }
    return data;
}

// Passes every field of the row except trading_dt as a keyword to FuturesTradingParameters. A row
// without commission_type, or with a stored value other than 0 or 1, raises KeyError here.
nb::object to_namedtuple(nb::object self, nb::object arr) {
    nb::dict kwargs;
    for (nb::handle name : arr.attr("dtype").attr("names")) {
        if (name.equal(nb::str("trading_dt")))
            continue;
        kwargs[name] = arr[name];
    }
    nb::object stored = kwargs["commission_type"];
    kwargs["commission_type"] = self.attr("COMMISSION_TYPE_MAP")[stored];
    // Called with an empty positional tuple so all fields go by keyword; a NULL result carries the
    // Python error that is raised.
    PyObject *r = PyObject_Call(globals[kParameters].ptr(), nb::tuple().ptr(), kwargs.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

// Any code containing "88" anywhere, such as "RB88", takes the continuous path; every other code
// is one service query for the six fields.
nb::object get_trading_parameters(nb::object self, nb::object market_code, nb::object start_date,
                                  nb::object end_date, nb::object /*fields: the bundle's convention, unused*/) {
    require_str(market_code, "market_code");
    nb::object table;
    if (nb::cast<std::string>(market_code).find("88") != std::string::npos)
        table = self.attr("_get_trading_parameters_of_continuous")(market_code, start_date, end_date);
    else
        table = globals[kVarorize].attr("futures").attr("get_trading_parameters")(market_code, start_date, end_date,
                                                                           "fields"_a = service_fields());
    // No table or an empty one gives None. That includes a continuous code whose segments all came
    // back empty.
    if (table.is_none() || truthy(table.attr("empty")))
        return nb::none();
    nb::object np = globals[kNp];
    nb::object records = table.attr("to_records")();
    // market_code is broadcast to every row. The five numeric fields are copied by name through
    // kNumericMap.
    nb::object arr = np.attr("zeros")(nb::len(records), "dtype"_a = self.attr("futures_trading_parameters_dtype"));
    arr["market_code"] = market_code;
    // By name rather than by position, so a service table with its columns in another order
    // still lands in the right fields.
    arr["trading_date"] = records["trading_date"];
    for (const auto &pair : kNumericMap)
        arr[pair[0]] = records[pair[1]];
    // A service commission_type of exactly "by_volume" becomes 1.0 and anything else 0.0, the same
    // coding set_custom_info uses.
    nb::object by_volume = records["commission_type"].attr("__eq__")("by_volume");
    arr["commission_type"] = np.attr("where")(by_volume, 1.0, 0.0);
    nb::list keys;
    keys.append("market_code");
    keys.append("trading_date");
    return globals[kPd].attr("DataFrame")(arr).attr("set_index")(keys);
}

// A date, datetime or time stamp as its calendar date.
nb::object calendar_date(nb::handle d) {
    // A pandas Timestamp or datetime has a callable `date` giving its calendar date; anything
    // without one, a plain date included, passes unchanged.
    if (nb::hasattr(d, "date")) {
        nb::object date = d.attr("date");
        if (PyCallable_Check(date.ptr()))
            return date();
    }
    return nb::borrow(d);
}

// Asks the dominant contract for each date, splits the dates into runs with one contract, queries
// each run under that contract's code, and concatenates the tables.
nb::object get_trading_parameters_of_continuous(nb::object self, nb::object market_code, nb::object start_date,
                                                nb::object end_date) {
    nb::object underlying_symbol = self.attr("_env").attr("get_instrument")(market_code).attr("underlying_symbol");
    nb::object futures = globals[kVarorize].attr("futures");
    nb::object dominant = futures.attr("get_dominant")(underlying_symbol, start_date, end_date);
    if (dominant.is_none() || truthy(dominant.attr("empty")))
        return nb::none();

    std::vector<nb::object> dates, codes;
    for (nb::handle d : dominant.attr("index"))
        dates.push_back(calendar_date(d));
    for (nb::handle c : dominant.attr("tolist")())
        codes.push_back(nb::borrow(c));
    // Index and values must pair up one to one; an empty series reaching here is refused as well.
    if (dates.size() != codes.size() || dates.empty())
        raise_error(PyExc_ValueError, "the dominant-contract series is inconsistent");

    // Segments of consecutive dates with the same dominant contract.
    struct Segment {
        nb::object code, start, end;
    };
    std::vector<Segment> segments;
    // Trace with dates d1..d4 and codes A,A,B,B: at i=2 the code changes, (A,d1,d2) is pushed and
    // start becomes d3; at i=3 end reaches the last date, so (B,d3,d4) is pushed.
    nb::object current = codes.front(), start = dates.front(), end = dates.front();
    const nb::object &last = dates.back();
    for (std::size_t i = 0; i < dates.size(); ++i) {
        if (!codes[i].equal(current)) {
            segments.push_back({current, start, end});
            current = codes[i];
            start = dates[i];
        }
        end = dates[i];
        if (end.equal(last))
            segments.push_back({current, start, end});
    }

    nb::list parts;
    for (const Segment &s : segments) {
        nb::object part = futures.attr("get_trading_parameters")(s.code, s.start, s.end, "fields"_a = service_fields());
        // A run with no parameters is left out. With none left, the empty DataFrame makes
        // get_trading_parameters return None.
        if (!part.is_none() && nb::len(part) > 0)
            parts.append(part);
    }
    nb::object pd = globals[kPd];
    if (nb::len(parts) == 0)
        return pd.attr("DataFrame")();
    return pd.attr("concat")(parts);
}

}  // namespace

}  // namespace norvane::quarrybin
