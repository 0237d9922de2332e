// quarrybin: the market-data stores of the engine's quant-data module.
#include <string>

#include "common/module_init.hpp"
#include "common/names.hpp"
#include "quarrybin/quarrybin.hpp"

namespace norvane::quarrybin {

// One instance for the whole module: the define_* functions and method bodies of each file look
// imported names up through it.
Globals globals;

namespace {

void body(nb::module_ m) {
    // Bound to m before anything reads a name through it.
    globals.bind(m);
    m.attr("__doc__") =
        "Market-data stores of the engine's quant-data module.\n\n"
        "date_to_number and time_to_number turn dates and times of day into the numbers the stores key by; "
        "H5MinBarStore reads minute bars and H5TicksLoader ticks from per-instrument HDF5 files, "
        "OrvdataTicksLoader ticks from the data service; AlgoStore serves daily VWAP and TWAP bars over an "
        "intraday window, computed from the minute bars and cached in HDF5 files under a file lock; "
        "OpenAuctionVolumeStore and FuturesTradingParametersStore serve opening-auction volumes and the "
        "margin ratios and commission rates of futures contracts.";
    // The imports, in the order the engine expects them bound; `from . import utils` is the
    // sibling module of this module's package.
    std::string package = nb::borrow<nb::str>(m.attr("__name__")).c_str();
    package = package.substr(0, package.rfind('.'));
    // A module name such as "a.b.quarrybin" gives the package "a.b"; a name with no dot stays
    // whole, since substr up to npos keeps every character.
    run_imports(m, {
        {"os"},
        {"glob"},
        {"datetime"},
        {"typing", {"Container", "Optional", "Tuple", "List"}},
        {"filelock", {"Timeout", "FileLock"}},
        {"h5py"},
        {"numpy", {}, "np"},
        {"pandas", {}, "pd"},
        {"norvane.tessel.zered", {}, "varorize"},
        {"norvane.tessel.data.base_data_source.storages", {"h5_file", "FuturesTradingParameters"}},
        {"norvane.tessel.utils.logger", {"system_log"}},
        {"norvane.tessel.utils.functools", {"lru_cache"}},
        {package, {"utils"}},
        {"norvane.tessel.utils.i18n", {"gettext"}, "_"},
        {"norvane.tessel.const", {"ALGO", "COMMISSION_TYPE"}},
        {"norvane.tessel.utils.logger", {"user_system_log"}},
        {"norvane.tessel.utils", {"safe_div"}},
        {"norvane.tessel.data.bundle", {"AutomaticUpdateBundle"}},
        {"norvane.tessel.environment", {"Environment"}},
        {"norvane.tessel.model.instrument", {"Instrument"}},
    });

    // After the imports: define_numbering wraps its functions in lru_cache(1024) and
    // define_minute_bars takes utils.DTYPE_MAP as its default dtypes_map, both read through
    // globals while defining, so these calls need the imports bound first.
    define_numbering(m);
    define_minute_bars(m);
    define_h5_ticks(m);
    define_orvdata_ticks(m);
    define_algo_store(m);
    define_open_auction(m);
    define_futures_parameters(m);
    define_read_rows(m);  // last: the names the platform's module body binds come first, in its order
}

}  // namespace
}  // namespace norvane::quarrybin

// Makes body the function that builds the quarrybin module's contents.
NORVANE_MODULE(quarrybin, norvane::quarrybin::body)
