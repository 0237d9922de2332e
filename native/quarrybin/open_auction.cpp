// OpenAuctionVolumeStore: opening-auction volumes and the data service's auction records.
#include "common/args.hpp"
#include "common/pyclass.hpp"
#include "quarrybin/quarrybin.hpp"

namespace norvane::quarrybin {

namespace {

// Keys into the module's globals. Each is looked up when a method runs, so np, pd, varorize and
// Environment are read at call time, not bound when the module loads.
const Name kNp{"np"}, kPd{"pd"}, kVarorize{"varorize"}, kEnvironment{"Environment"};

// Declared ahead so that define_open_auction can bind it; the definition follows further down.
nb::object get_open_auction_info(nb::object /*self*/, nb::object market_code, nb::object start_date,
                                 nb::object end_date, nb::object fields);

}  // namespace

void define_open_auction(nb::module_ m) {
    PyClass(m, "OpenAuctionVolumeStore")
        .doc("Opening-auction volumes and the data service's auction records.\n\n"
             "The store is built disabled (init is False) and creates no bundle. An enabled store "
             "would probe the data service's get_open_auction_info, set init to True and build "
             "AutomaticUpdateBundle(path=auto_update_bundle_path, filename=\"open_auction_volume.h5\", "
             "api=self.get_open_auction_info, fields=[\"volume\"], end_date=end_date) as "
             "_auto_update_bundle_module, which get_open_auction_volume needs.")
        .def(
            "__init__",
            [](nb::object self, nb::object auto_update_bundle_path, nb::object /*end_date*/) {
                // The path is only checked to be a string. Nothing is built from it, and end_date
                // is accepted without being read.
                require_str(auto_update_bundle_path, "auto_update_bundle_path");
                // Built disabled: no bundle and no data-service call (see get_open_auction_volume).
                self.attr("init") = false;
            },
            arg("self"), arg("auto_update_bundle_path"), arg("end_date"))
        .def(
            "get_open_auction_volume",
            [](nb::object self, nb::object instrument, nb::object dt) -> nb::object {
                // Reaches the bundle through _auto_update_bundle_module, which must already be set
                // on the instance; this constructor does not set it.
                nb::object data = self.attr("_auto_update_bundle_module").attr("get_data")(instrument, dt);
                // A None or zero-length result from get_data gives the Python int 0 rather than a
                // volume value.
                if (data.is_none() || nb::len(data) == 0)
                    return nb::int_(0);
                // Otherwise it returns whatever get_data's result holds under "volume",
                // unconverted.
                return data["volume"];
            },
            arg("self"), arg("instrument"), arg("dt"))
        .def("get_open_auction_info", &get_open_auction_info, arg("self"), arg("market_code"), arg("start_date"),
             arg("end_date"), arg("fields"))
        .finish();
}

using namespace nb::literals;

namespace {

// The trading dates of `all_dates` that `seen` lacks, each once, in the order of `all_dates`.
nb::list missing_dates(nb::handle all_dates, nb::handle seen) {
    // Copies `seen` into a new set; a failure such as an unhashable item surfaces as the pending
    // Python error.
    nb::object have = nb::steal(PySet_New(seen.ptr()));
    if (!have.is_valid())
        throw nb::python_error();
    nb::list missing;
    for (nb::handle d : all_dates) {
        // PySet_Contains returns -1 on error, 0 when absent and 1 when present.
        int found = PySet_Contains(have.ptr(), d.ptr());
        if (found < 0)
            throw nb::python_error();
        if (!found) {
            missing.append(d);
            // Adding each new date to the set keeps repeats in `all_dates` out of the result. For
            // example, all_dates [d1, d2, d2, d3] with seen [d1] gives [d2, d3].
            if (PySet_Add(have.ptr(), d.ptr()) != 0)
                throw nb::python_error();
        }
    }
    return missing;
}

nb::object get_open_auction_info(nb::object /*self*/, nb::object market_code, nb::object start_date,
                                 nb::object end_date, nb::object fields) {
    require_str(market_code, "market_code");
    require_list(fields, "fields");
    // The service's frame is expected to carry a two-level index of market code, then time stamp;
    // the lines below read those two levels by position.
    nb::object df = globals[kVarorize].attr("get_open_auction_info")(market_code, start_date, end_date, fields);
    // A None or empty frame ends the query with None.
    if (df.is_none() || nb::cast<bool>(df.attr("empty")))
        return nb::none();
    nb::object env = globals[kEnvironment].attr("get_instance")();
    nb::object instrument = env.attr("get_instrument")(market_code);
    nb::object source = env.attr("data_proxy").attr("_data_source");

    // The time stamps of this instrument's rows (a mask rather than .loc: no lexsort demands on
    // the service's index order).
    nb::object index = df.attr("index");
    // A boolean mask over the rows whose first index level equals market_code.
    nb::object own = index.attr("get_level_values")(0).attr("__eq__")(market_code);
    nb::object times = index.attr("get_level_values")(1)[own];
    nb::object trading_dt = source.attr("batch_get_trading_date")(times);
    nb::object trading_dates = source.attr("get_trading_dates")(start_date, end_date);
    // Only the counts are compared. For example, 3 own rows against 3 trading dates returns the
    // frame as it came, with no padding.
    if (nb::len(trading_dt) == nb::len(trading_dates))
        return df;

    nb::object np = globals[kNp], pd = globals[kPd];
    nb::list missing = missing_dates(trading_dates, trading_dt);
    nb::object records = df.attr("to_records")();
    nb::object record_type = records.attr("dtype");
    // One zero-filled record per missing date, in the frame's own record dtype, so every other
    // field of a padded row reads as 0.
    nb::object pad = np.attr("zeros")(nb::len(missing), "dtype"_a = record_type);
    if (nb::len(missing) > 0) {
        // Each missing trading date at 09:00:00.
        nb::object at_nine = pd.attr("DatetimeIndex")(missing).attr("normalize")() +
                             pd.attr("Timedelta")("hours"_a = 9);
        // Cast to the record's orig_time dtype so the padded stamps match the original rows'
        // stamps.
        pad["orig_time"] = at_nine.attr("to_numpy")().attr("astype")(record_type["orig_time"]);
        // The market code comes from the environment's instrument, not from the argument string.
        pad["market_code"] = instrument.attr("market_code");
    }
    // With no missing dates, `pad` has length 0 and the merge just copies the records.
    nb::object merged = np.attr("concatenate")(nb::make_tuple(records, pad));
    // numpy's sort takes its order as field names, and here that is every field in dtype order.
    nb::object order = nb::steal(PySequence_List(record_type.attr("names").ptr()));
    if (!order.is_valid())
        throw nb::python_error();
    merged.attr("sort")("order"_a = order);  // by market code, then time, then the columns
    nb::list keys;
    keys.append("market_code");
    keys.append("orig_time");
    // Rebuilds the frame with the same two-level index that the service returned.
    return pd.attr("DataFrame")(merged).attr("set_index")(keys);
}

}  // namespace

}  // namespace norvane::quarrybin
