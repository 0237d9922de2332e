// AlgoStore: daily VWAP / TWAP / volume bars of an intraday window, computed from the minute-bar
// files and cached per window in HDF5 files that several processes share.
//
// This file holds every rule of the cache: the query (take the algo file's lock, check the cached
// dataset against the minute file, compute and write what is missing, read the dataset, release
// the lock), and the steps a tool that fills many caches calls instead of copying them: `_plan`
// (what each cache holds), `_start_from` (where a dataset's records must start), `_bring_in` (the
// records computed outside the lock checked and written under it) and `_refresh` (the query's
// step, telling what it did). `_update` and `_bring_in` write through one check-and-store step.
// How the algo files are written so that a writer killed midway leaves a usable cache is
// algo_files.cpp.
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/stl/string.h>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/py.hpp"
#include "common/pyclass.hpp"
#include "common/record_view.hpp"
#include "common/with_block.hpp"
#include "kernels/algo_daily_bars.hpp"
#include "quarrybin/algo_files.hpp"
#include "quarrybin/chunk_read.hpp"
#include "quarrybin/kernel_io.hpp"
#include "quarrybin/quarrybin.hpp"

namespace norvane::quarrybin {

using namespace nb::literals;

namespace {

void init(nb::object self, nb::object path, nb::object min_path);
nb::object get_algo_file_path(nb::object self, nb::object start_min, nb::object end_min);
nb::object get_update_start_date(nb::object self, nb::object market_code, nb::object start_min, nb::object end_min);
void append(nb::object origin, nb::object new_records);
nb::object update(nb::object self, nb::object instrument, nb::object start_min, nb::object end_min,
                  nb::object update_start_date);
nb::object plan(nb::object self, nb::object start_min, nb::object end_min, nb::object market_codes,
                nb::object rebuild);
nb::object start_from(nb::object cached_dates, nb::object min_dates);
nb::list bring_in(nb::object self, nb::object start_min, nb::object end_min, nb::object datasets,
                  nb::object rebuild);
nb::object refresh(nb::object self, nb::object instrument, nb::object start_min, nb::object end_min);
nb::object calc_vwap(nb::object self, nb::object df, nb::object contract_multiplier);
nb::object compute_bars(nb::object self, nb::object index, nb::object data, nb::object first_row,
                        nb::object update_start_date, nb::object start_min, nb::object end_min,
                        nb::object instrument);
nb::object get_bars(nb::object self, nb::object instrument, nb::object start_min, nb::object end_min);

const Name kNp{"np"}, kPd{"pd"}, kOs{"os"}, kFileLock{"FileLock"}, kTimeout{"Timeout"}, kH5File{"h5_file"},
    kUserLog{"user_system_log"}, kSafeDiv{"safe_div"}, kAlgo{"ALGO"};

// The algo record type and the compiled `_calc_vwap` (to tell a Python override apart). Both are
// created once under the GIL when the class is defined and live for the process.
PyObject *g_algo_dtype = nullptr;
PyObject *g_calc_vwap = nullptr;

}  // namespace

nb::object algo::record_dtype() { return nb::borrow(g_algo_dtype); }

void define_algo_store(nb::module_ m) {
    nb::object np = globals[kNp];
    nb::object kinds = globals[kAlgo];
    nb::dict dtypes;
    dtypes["date"] = "<u4";
    dtypes[kinds.attr("VWAP").attr("value")] = "<f8";
    dtypes[kinds.attr("TWAP").attr("value")] = "<f8";
    dtypes["volume"] = "<u8";
    nb::list pairs;
    for (auto [k, v] : dtypes)
        pairs.append(nb::make_tuple(k, v));
    g_algo_dtype = np.attr("dtype")(pairs).release().ptr();

    nb::object cls =
        PyClass(m, "AlgoStore")
            .attr("DTYPES", dtypes)
            .def("__init__", &init, arg("self"), arg("path"), arg("min_path"))
            .def("_get_algo_file_path", &get_algo_file_path, arg("self"), arg("start_min"), arg("end_min"))
            .def("_get_update_start_date", &get_update_start_date, arg("self"), arg("market_code"),
                 arg("start_min"), arg("end_min"))
            .def_static("_append", &append, arg("origin"), arg("new"))
            .def("_update", &update, arg("self"), arg("instrument"), arg("start_min"), arg("end_min"),
                 arg("update_start_date"))
            .def("_plan", &plan, arg("self"), arg("start_min"), arg("end_min"), arg("market_codes"),
                 arg("rebuild") = false)
            .def_static("_start_from", &start_from, arg("cached_dates"), arg("min_dates"))
            .def("_bring_in", &bring_in, arg("self"), arg("start_min"), arg("end_min"), arg("datasets"),
                 arg("rebuild") = false)
            .def("_refresh", &refresh, arg("self"), arg("instrument"), arg("start_min"), arg("end_min"))
            .def("_calc_vwap", &calc_vwap, arg("self"), arg("df"), arg("contract_multiplier"))
            .def("_compute_bars", &compute_bars, arg("self"), arg("index"), arg("data"), arg("first_row"),
                 arg("update_start_date"), arg("start_min"), arg("end_min"), arg("instrument"))
            .def_memo("get_bars", nb::int_(1024), &get_bars, arg("self"), arg("instrument"), arg("start_min"),
                      arg("end_min"))
            .finish();
    // The compiled function itself: a bound `_calc_vwap` wraps it unless a subclass or an instance
    // replaced the method.
    g_calc_vwap = nb::object(cls.attr("__dict__")["_calc_vwap"]).release().ptr();
}

namespace {

using algo::path_exists;

static_assert(std::endian::native == std::endian::little, "algo records are written in little-endian order");

constexpr const char *kSixFields[] = {"orig_time", "close_price", "volume", "total_turnover", "high_price", "low_price"};
constexpr const char *kComputingMsg = "正在计算算法单数据，请稍后.";
constexpr const char *kMissingMinbarMsg = "算法单异常：分钟线数据不存在，请更新数据 norvane update-data --minbar ";
constexpr const char *kBusyMsg = "算法单文件更新失败，请检查文件是否被占用: ";
constexpr const char *kMinuteFileMsg = "分钟线文件读取失败: ";

// The most records a fill's plan reads of one cached dataset, whose minute file it has not read:
// one record per trading date, and no minute file holds a million of them (some four thousand
// years). A longer dataset is damage.
constexpr std::size_t kMostTradingDates = std::size_t{1} << 20;

// What a write did to one dataset: "created" or "rebuilt" (written whole), "extended" (`days`
// records appended), "current" (up to date: nothing written), "no bars" (nothing cached and no
// bar in the window: nothing written), "stale" (it needs dates before the records': nothing
// written).
struct Outcome {
    const char *status;
    std::size_t days;
};
constexpr Outcome kStale{"stale", 0}, kCurrent{"current", 0}, kNoBars{"no bars", 0};

// Records computed for one dataset: one per trading date of the minute file's `min_dates` from
// `start_date` on.
struct Computed {
    nb::object market_code;
    RecordArrayView records;
    kernels::ColumnView record_dates;
    RecordArrayView min_view;
    kernels::ColumnView min_dates;
    long long start_date = 0;

    // Whether records from `start` on cover every trading date (they replace the whole dataset).
    bool whole_from(long long start) const {
        for (std::size_t i = 0; i < min_view.length; ++i)
            if (kernels::to_int64(kernels::read_scalar(min_dates, i)) < start)
                return false;
        return min_view.length > 0;
    }
};

// How check_and_store decides what to write of each dataset.
enum class Check {
    Given,    // the records as computed: the query's check chose their start under this lock
    Cache,    // what the cached dataset still needs, checked against the minute file's dates
    Rebuild,  // as Cache, but records computed whole replace an up-to-date dataset too
};

// The freshness check of one instrument's dataset: the first trading date to (re)compute (nullopt:
// up to date), and whether the cache held a dataset it could keep.
struct CacheCheck {
    std::optional<long long> start;
    bool cached = false;
};

template <typename F>
nb::object under_query_lock(nb::handle self, nb::handle instrument, nb::handle start_min, nb::handle end_min,
                            F &&step);
nb::object under_lock(nb::handle path, const std::function<nb::object()> &step);
nb::object read_bars(nb::handle path, nb::handle market_code);
CacheCheck check_cache(nb::handle self, nb::handle market_code, nb::handle start_min, nb::handle end_min);
std::optional<long long> first_date_to_compute(const std::optional<nb::object> &algo_dates,
                                               const kernels::ColumnView &min_dates, std::size_t n_min);
nb::object update_dataset(nb::handle self, nb::handle instrument, nb::handle start_min, nb::handle end_min,
                          long long start_date, Outcome &outcome);
std::vector<Outcome> check_and_store(nb::handle self, nb::handle path, const std::vector<Computed> &items,
                                     Check check, bool *set_aside = nullptr);
Outcome store_one(nb::handle self, nb::handle h5, const Computed &c, Check check);
template <typename F>
nb::object reading_minute_file(nb::handle min_file, F &&read);
nb::object compute_from_file(nb::handle self, nb::handle h5, nb::handle index, long long start_date,
                             nb::handle start_min, nb::handle end_min, nb::handle instrument);
bool native_calc_vwap(nb::handle self, nb::object &bound);
double zero_divisor_vwap(const kernels::DayPrices &p, bool int_volume, double multiplier);
nb::object table_column(nb::handle df, const char *name);
kernels::ColumnView required_field(const RecordArrayView &view, const char *name);
nb::object empty_bars();
nb::object minute_files(nb::handle min_path);
void walk_minute_folder(nb::handle os, nb::handle folder, nb::set &seen, nb::list &out);
nb::object tuple_of(const Outcome &o);

// ---- the store's construction --------------------------------------------------------------------

void init(nb::object self, nb::object path, nb::object min_path) {
    nb::object os = globals[kOs];
    os.attr("makedirs")(path, "exist_ok"_a = true);
    self.attr("_path") = path;
    nb::dict file_map;
    nb::object ospath = os.attr("path");
    for (nb::handle full : minute_files(min_path)) {
        nb::object key = ospath.attr("splitext")(ospath.attr("basename")(full))[0];
        file_map[key] = full;  // a later file of the same name wins
    }
    self.attr("_file_map") = file_map;
}

nb::object get_algo_file_path(nb::object self, nb::object start_min, nb::object end_min) {
    return globals[kOs].attr("path").attr("join")(self.attr("_path"),
                                                  nb::str("algo_{}_{}.h5").format(start_min, end_min));
}

// ---- the freshness check and the update ----------------------------------------------------------

// The first trading date to (re)compute, or None when the cached dataset is up to date.
nb::object get_update_start_date(nb::object self, nb::object market_code, nb::object start_min, nb::object end_min) {
    std::optional<long long> start = check_cache(self, market_code, start_min, end_min).start;
    return start ? nb::object(nb::int_(*start)) : nb::none();
}

void append(nb::object origin, nb::object new_records) {
    const std::size_t n = nb::cast<std::size_t>(nb::borrow<nb::tuple>(origin.attr("shape"))[0]);
    const std::size_t k = nb::len(new_records);
    origin.attr("resize")(n + k, "axis"_a = 0);
    origin[nb::slice(nb::int_(n), nb::none(), nb::none())] = new_records;
}

nb::object update(nb::object self, nb::object instrument, nb::object start_min, nb::object end_min,
                  nb::object update_start_date) {
    const long long start_date = to_long_long(update_start_date, "update_start_date");
    Outcome outcome = kNoBars;
    return update_dataset(self, instrument, start_min, end_min, start_date, outcome);
}

// ---- the steps of a tool that fills many caches ----------------------------------------------------
// It computes the records outside any lock, in other processes, and brings them in here; every
// rule of the cache stays in this file.

// What the window's cache holds that a fill may keep, per market code: the dates of the code's
// dataset, or None (no file, no dataset, a damaged file, which is set aside, or `rebuild`: nothing
// cached counts). Read under the algo file's lock after clearing what writers that died left
// behind, as the query does; a window without a file is not locked (no lock file is created).
nb::object plan(nb::object self, nb::object start_min, nb::object end_min, nb::object market_codes,
                nb::object rebuild) {
    require_list(market_codes, "market_codes");
    std::vector<nb::object> codes;
    for (nb::handle code : market_codes)
        codes.push_back(nb::borrow(code));
    std::vector<std::optional<nb::object>> dates(codes.size());
    nb::object path = self.attr("_get_algo_file_path")(start_min, end_min);
    if (!truthy(rebuild) && path_exists(path))
        under_lock(path, [&] {
            dates = algo::cached_dates(path, codes, kMostTradingDates);
            return nb::none();
        });
    nb::list answer;
    for (const auto &d : dates)
        answer.append(d ? *d : nb::none());
    return answer;
}

// The freshness rule for a tool that holds the minute file's trading dates `min_dates`: the first
// of them to compute for a dataset that holds `cached_dates` (None: nothing cached), or None when
// the dataset is up to date.
nb::object start_from(nb::object cached_dates, nb::object min_dates) {
    RecordArrayView mv = record_view(min_dates, "min_dates");
    kernels::ColumnView mc = plain_column(mv, "min_dates");
    std::optional<nb::object> cached;
    if (!cached_dates.is_none())
        cached = cached_dates;
    std::optional<long long> start = first_date_to_compute(cached, mc, mv.length);
    return start ? nb::object(nb::int_(*start)) : nb::none();
}

// Brings datasets computed without the lock (`_compute_bars`, in other processes, say) into the
// window's algo file in one locked step of the query's order: take the lock, check each dataset as
// the freshness check does, write what is still missing as `_update` writes it, release. Each of
// `datasets` is (market_code, min_dates, start_date, records): the records of the trading dates
// from `start_date` on, computed against the minute file's trading dates `min_dates`, or None when
// no bar of those dates lies in the window. The answer is one (status, days) per dataset, as
// Outcome tells; records of None are answered without the lock ("no bars" when they were to cover
// every trading date, else "current"). With `rebuild` true, a dataset computed whole replaces the
// cached one even when the check finds it up to date ("rebuilt"), so that caches computed by other
// rules can be recomputed.
nb::list bring_in(nb::object self, nb::object start_min, nb::object end_min, nb::object datasets,
                  nb::object rebuild) {
    require_list(datasets, "datasets");
    const Check check = truthy(rebuild) ? Check::Rebuild : Check::Cache;
    std::vector<Outcome> outcome;
    std::vector<Computed> items;
    std::vector<std::size_t> slot;  // where each of `items` answers in `outcome`
    nb::set codes;
    // The arrays are copied first: what is read later, after the lock and h5py have run Python
    // code, is then memory no other code can resize or free.
    nb::handle np = numpy_module();
    for (nb::handle item : datasets) {
        nb::object parts[4];
        unpack(item, 4, parts);
        Computed c;
        c.market_code = parts[0];
        if (codes.contains(c.market_code))
            raise_error(PyExc_ValueError, "datasets: market code %R given twice", c.market_code.ptr());
        codes.add(c.market_code);
        c.min_view = record_view(np.attr("array")(parts[1]), "min_dates");
        c.min_dates = plain_column(c.min_view, "min_dates");
        c.start_date = to_long_long(parts[2], "start_date");
        if (parts[3].is_none()) {
            outcome.push_back(c.whole_from(c.start_date) ? kNoBars : kCurrent);
            continue;
        }
        c.records = record_view(np.attr("array")(parts[3]), "records");
        if (!c.records.dtype.equal(algo::record_dtype()))
            raise_error(PyExc_ValueError, "records: not an array of algo records");
        // One record per trading date from start_date on, as the computation gives them: anything
        // else would be written as a dataset that the next check finds inconsistent.
        c.record_dates = required_field(c.records, "date");
        std::size_t k = 0;
        while (k < c.min_view.length && kernels::to_int64(kernels::read_scalar(c.min_dates, k)) < c.start_date)
            ++k;
        bool match = c.records.length == c.min_view.length - k;
        for (std::size_t i = 0; match && i < c.records.length; ++i)
            match = kernels::to_int64(kernels::read_scalar(c.record_dates, i)) ==
                    kernels::to_int64(kernels::read_scalar(c.min_dates, k + i));
        if (!match)
            raise_error(PyExc_ValueError, "records: not one per trading date of min_dates from start_date on");
        slot.push_back(outcome.size());
        outcome.push_back(kStale);
        items.push_back(std::move(c));
    }
    if (!items.empty()) {
        nb::object path = self.attr("_get_algo_file_path")(start_min, end_min);
        under_lock(path, [&] {
            std::vector<Outcome> written = check_and_store(self, path, items, check);
            for (std::size_t i = 0; i < items.size(); ++i)
                outcome[slot[i]] = written[i];
            return nb::none();
        });
    }
    nb::list answer;
    for (const Outcome &o : outcome)
        answer.append(tuple_of(o));
    return answer;
}

// The query's locked step for one instrument without the read: the freshness check, then the
// update when one is due; answers what it did as (status, days) (see Outcome; never "stale").
// Errors are the query's.
nb::object refresh(nb::object self, nb::object instrument, nb::object start_min, nb::object end_min) {
    return under_query_lock(self, instrument, start_min, end_min, [&](nb::handle market_code, nb::handle) {
        CacheCheck check = check_cache(self, market_code, start_min, end_min);
        Outcome outcome = check.cached ? kCurrent : kNoBars;  // what is left when nothing is written
        if (check.start)
            update_dataset(self, instrument, start_min, end_min, *check.start, outcome);
        return tuple_of(outcome);
    });
}

// ---- the VWAP rule -------------------------------------------------------------------------------

nb::object calc_vwap(nb::object /*self*/, nb::object df, nb::object contract_multiplier) {
    const double multiplier = to_double(contract_multiplier, "contract_multiplier");
    nb::object volume = table_column(df, "volume"), turnover = table_column(df, "total_turnover"),
               high = table_column(df, "high_price"), low = table_column(df, "low_price");
    RecordArrayView vv = record_view(volume, "volume"), tv = record_view(turnover, "total_turnover"),
                    hv = record_view(high, "high_price"), lv = record_view(low, "low_price");
    kernels::ColumnView vc = plain_column(vv, "volume"), tc = plain_column(tv, "total_turnover"),
                        hc = plain_column(hv, "high_price"), lc = plain_column(lv, "low_price");
    const std::size_t n = vv.length;
    if (tv.length != n || hv.length != n || lv.length != n)
        raise_error(PyExc_ValueError, "the day's columns differ in length");
    kernels::DayPrices p;
    {
        // Reads only the four arrays referenced above.
        GilRelease gil(n >= kReleaseFromRows);  // a day's bars take a few us: keep the GIL
        p = kernels::day_prices(vc, tc, hc, lc, n);
    }
    if (p.needs_zero_divisor_rule())
        return nb::float_(zero_divisor_vwap(p, vc.kind != kernels::NumKind::Float, multiplier));
    return nb::float_(p.vwap(multiplier));
}

// Daily algo records of the trading dates from `update_start_date` on, or None when no bar of
// that range lies inside the window. `data` holds the six fields of the rows from `first_row` on.
nb::object compute_bars(nb::object self, nb::object index, nb::object data, nb::object first_row,
                        nb::object update_start_date, nb::object start_min, nb::object end_min,
                        nb::object instrument) {
    const long long start_date = to_long_long(update_start_date, "update_start_date");
    const long long s_min = to_long_long(start_min, "start_min"), e_min = to_long_long(end_min, "end_min");
    RecordArrayView iv = record_view(index, "index");
    kernels::ColumnView idate = required_field(iv, "date"), iline = required_field(iv, "line_no");
    RecordArrayView dv = record_view(data, "data");
    kernels::MinuteColumns cols;
    cols.orig_time = required_field(dv, kSixFields[0]);
    cols.close = required_field(dv, kSixFields[1]);
    cols.volume = required_field(dv, kSixFields[2]);
    cols.turnover = required_field(dv, kSixFields[3]);
    cols.high = required_field(dv, kSixFields[4]);
    cols.low = required_field(dv, kSixFields[5]);
    cols.n_rows = dv.length;
    cols.first_row = to_long_long(first_row, "first_row");

    nb::object bound;
    const bool native = native_calc_vwap(self, bound);
    kernels::AlgoResult res;
    {
        // The kernel reads only `index` and `data`, held by this frame.
        GilRelease gil(dv.length >= kReleaseFromRows);  // fewer bars are done in under ~50 us: keep the GIL
        std::vector<kernels::IndexRecord> kept = kernels::kept_index_records(idate, iline, iv.length, start_date);
        res = kernels::algo_daily_bars(kept, cols, s_min, e_min, /*keep_rows=*/!native);
    }
    if (res.kept_total == 0)
        return nb::none();

    const std::size_t n = res.days.size();
    std::vector<double> vwap(n, std::numeric_limits<double>::quiet_NaN());
    nb::object multiplier_obj = instrument.attr("contract_multiplier");
    if (native) {
        const double multiplier = to_double(multiplier_obj, "contract_multiplier");
        const bool int_volume = cols.volume.kind != kernels::NumKind::Float;
        for (std::size_t d = 0; d < n; ++d) {
            const kernels::DayPrices &p = res.days[d].prices;
            if (p.count == 0)
                continue;
            vwap[d] = p.needs_zero_divisor_rule() ? zero_divisor_vwap(p, int_volume, multiplier) : p.vwap(multiplier);
        }
    } else {
        // A Python override gets what the per-day rule always got: one trading date's bars inside
        // the window as a table of the six fields and the trading-date label, rows labelled by
        // their row numbers in `data`.
        nb::object np = globals[kNp];
        const std::size_t kept = res.kept_rows.size();
        nb::object rows = np.attr("empty")(kept, "int64");
        nb::object labels = np.attr("empty")(kept, "int64");
        {
            RecordArrayView rv = record_view(rows, "rows"), lv = record_view(labels, "labels");
            if (rv.length != kept || lv.length != kept || rv.itemsize != sizeof(std::int64_t) ||
                lv.itemsize != sizeof(std::int64_t) || rv.stride != sizeof(std::int64_t) ||
                lv.stride != sizeof(std::int64_t))
                throw std::length_error("row label arrays of an unexpected layout");
            unsigned char *row_out = writable_data(rv, "rows"), *label_out = writable_data(lv, "labels");
            if (kept)
                std::memcpy(row_out, res.kept_rows.data(), kept * sizeof(std::int64_t));
            for (const auto &day : res.days)
                for (std::size_t k = day.kept_begin; k < day.kept_end; ++k) {
                    const std::int64_t date = day.date;
                    std::memcpy(label_out + k * sizeof date, &date, sizeof date);
                }
        }
        nb::object positions = rows - nb::int_(cols.first_row);
        nb::list six;
        for (const char *f : kSixFields)
            six.append(nb::str(f));
        nb::object table = globals[kPd].attr("DataFrame")(data[six][positions], "index"_a = rows);
        table["date"] = labels;
        nb::object iloc = table.attr("iloc");
        for (std::size_t d = 0; d < n; ++d) {
            const auto &day = res.days[d];
            if (day.prices.count == 0)
                continue;
            nb::object part = iloc[nb::slice(day.kept_begin, day.kept_end)];
            vwap[d] = to_double(bound(part, multiplier_obj), "_calc_vwap result");
        }
    }

    nb::object out = globals[kNp].attr("empty")(n, algo::record_dtype());
    RecordArrayView ov = record_view(out, "algo records");
    if (ov.length != n || !ov.dtype.equal(algo::record_dtype()))
        throw std::length_error("algo records of an unexpected layout");
    unsigned char *base = writable_data(ov, "algo records");
    nb::object fields = algo::record_dtype().attr("fields");  // a mappingproxy
    nb::object kinds = globals[kAlgo];
    auto offset = [&](nb::handle name) { return nb::cast<std::size_t>(nb::borrow<nb::tuple>(fields[name])[1]); };
    const std::size_t o_date = offset(nb::str("date")), o_vwap = offset(kinds.attr("VWAP").attr("value")),
                      o_twap = offset(kinds.attr("TWAP").attr("value")), o_vol = offset(nb::str("volume"));
    for (std::size_t d = 0; d < n; ++d) {
        const auto &day = res.days[d];
        unsigned char *rec = base + static_cast<std::ptrdiff_t>(d) * ov.stride;
        const std::uint32_t date = static_cast<std::uint32_t>(day.date);
        const double twap = day.prices.count ? day.prices.twap() : std::numeric_limits<double>::quiet_NaN();
        const std::uint64_t volume = day.prices.count ? day.volume : 0;
        std::memcpy(rec + o_date, &date, sizeof date);
        std::memcpy(rec + o_vwap, &vwap[d], sizeof(double));
        std::memcpy(rec + o_twap, &twap, sizeof twap);
        std::memcpy(rec + o_vol, &volume, sizeof volume);
    }
    return out.attr("view")(globals[kNp].attr("recarray"));
}

// ---- the query -----------------------------------------------------------------------------------

nb::object get_bars(nb::object self, nb::object instrument, nb::object start_min, nb::object end_min) {
    return under_query_lock(self, instrument, start_min, end_min, [&](nb::handle market_code, nb::handle path) {
        nb::object start = self.attr("_get_update_start_date")(market_code, start_min, end_min);
        if (!start.is_none())
            self.attr("_update")(instrument, start_min, end_min, start);
        return read_bars(path, market_code);
    });
}

// ---- the query's lock ----------------------------------------------------------------------------

// The query's frame: the instrument's minute file must exist (else the store's runtime error,
// before any lock is taken); `step(market_code, path)` runs holding the algo file's lock.
template <typename F>
nb::object under_query_lock(nb::handle self, nb::handle instrument, nb::handle start_min, nb::handle end_min,
                            F &&step) {
    nb::object market_code = instrument.attr("market_code");
    nb::object path = self.attr("_get_algo_file_path")(start_min, end_min);
    nb::object min_file = self.attr("_file_map").attr("get")(market_code);
    if (min_file.is_none() || !path_exists(min_file))
        raise_error(PyExc_RuntimeError, "%s%S", kMissingMinbarMsg, market_code.ptr());
    return under_lock(path, [&] { return step(market_code, path); });
}

// Whether an OSError is a minute file's (see reading_minute_file), which names that file.
bool is_minute_file_error(const nb::python_error &e) { return nb::hasattr(e.value(), "minute_file"); }

// Runs `step` holding the algo file's lock (taken without a timeout), after clearing what writers
// that died left behind. An operating-system error or a lock timeout becomes the store's "file
// busy" error, caused by it.
nb::object under_lock(nb::handle path, const std::function<nb::object()> &step) {
    try {
        nb::object lock = globals[kFileLock](nb::str("{}.lock").format(path));
        lock.attr("acquire")();
        nb::object result;
        try {
            algo::recover(path);
            result = step();
        } catch (...) {
            // The error being raised is the one reported; a failing release is dropped.
            try {
                lock.attr("release")();
            } catch (nb::python_error &) {
            }
            throw;
        }
        lock.attr("release")();
        return result;
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_OSError) && is_minute_file_error(e))
            throw;  // not the algo file's
        if (e.matches(PyExc_OSError) || e.matches(globals[kTimeout]))
            raise_error_from(e, PyExc_OSError, "%s%S", kBusyMsg, path.ptr());
        throw;
    }
}

// The instrument's whole dataset, read through the engine's reader. A window that never held a
// bar has no file or no dataset: that is an empty result.
nb::object read_bars(nb::handle path, nb::handle market_code) {
    if (!path_exists(path))
        return empty_bars();
    return with_block(globals[kH5File](path), [&](nb::handle h5) -> nb::object {
        if (h5.attr("__contains__")(market_code).ptr() == Py_True)
            return h5[market_code][nb::tuple()];
        return empty_bars();
    });
}

// ---- the freshness check -------------------------------------------------------------------------

// The instrument's dataset against its minute file's trading dates. A dataset is consistent only
// when its dates are the minute file's first trading dates, one for one.
CacheCheck check_cache(nb::handle self, nb::handle market_code, nb::handle start_min, nb::handle end_min) {
    nb::object min_file = self.attr("_file_map")[market_code];
    nb::object path = self.attr("_get_algo_file_path")(start_min, end_min);
    nb::object min_dates =
        reading_minute_file(min_file, [](nb::handle h5) -> nb::object { return h5["index"]["date"]; });
    RecordArrayView mv = record_view(min_dates, "index dates");
    kernels::ColumnView mc = plain_column(mv, "date");
    if (mv.length == 0)
        return {};  // nothing to compute from
    std::optional<nb::object> algo_dates;
    if (nb::bool_(path))
        algo_dates = algo::cached_dates(path, {nb::borrow(market_code)}, mv.length)[0];
    return {first_date_to_compute(algo_dates, mc, mv.length), algo_dates.has_value()};
}

// The freshness rule: given the cached dates (nullopt: nothing cached that could be kept) and the
// minute file's trading dates, the first trading date to (re)compute, or nullopt when the cache
// holds every one of them (or there are none).
std::optional<long long> first_date_to_compute(const std::optional<nb::object> &algo_dates,
                                               const kernels::ColumnView &min_dates, std::size_t n_min) {
    if (n_min == 0)
        return std::nullopt;
    const long long first = kernels::to_int64(kernels::read_scalar(min_dates, 0));
    if (!algo_dates)
        return first;
    RecordArrayView av = record_view(*algo_dates, "algo dates");
    kernels::ColumnView ac = plain_column(av, "date");
    if (av.length > n_min)
        return first;
    for (std::size_t i = 0; i < av.length; ++i)
        if (kernels::to_int64(kernels::read_scalar(ac, i)) != kernels::to_int64(kernels::read_scalar(min_dates, i)))
            return first;
    if (av.length == n_min)
        return std::nullopt;
    return kernels::to_int64(kernels::read_scalar(min_dates, av.length));
}

// ---- the update and the one write of records -----------------------------------------------------

// `_update`: computes the records of the trading dates from `start_date` on and writes them from
// that date. Returns them, with `outcome` set to what the write did, or None when there is no
// minute file or no bar of those dates lies in the window (nothing written, `outcome` kept).
nb::object update_dataset(nb::handle self, nb::handle instrument, nb::handle start_min, nb::handle end_min,
                          long long start_date, Outcome &outcome) {
    nb::object market_code = instrument.attr("market_code");
    nb::object min_file = self.attr("_file_map").attr("get")(market_code);
    if (min_file.is_none())
        return nb::none();
    globals[kUserLog].attr("info")(nb::str(kComputingMsg));
    nb::object index;
    nb::object records = reading_minute_file(min_file, [&](nb::handle h5) {
        index = h5["index"][nb::tuple()];
        return compute_from_file(self, h5, index, start_date, start_min, end_min, instrument);
    });
    if (records.is_none())
        return records;
    Computed c;
    c.market_code = market_code;
    c.min_view = record_view(index, "index");
    c.min_dates = required_field(c.min_view, "date");
    c.records = record_view(records, "algo records");
    c.record_dates = required_field(c.records, "date");
    c.start_date = start_date;
    nb::object path = self.attr("_get_algo_file_path")(start_min, end_min);
    bool set_aside = false;
    outcome = check_and_store(self, path, {c}, Check::Given, &set_aside)[0];
    if (set_aside && c.min_view.length > 0 && !c.whole_from(start_date)) {
        // The file turned out damaged and was set aside: the dataset these records were to extend
        // is gone, and the new file would hold only its last dates. It is computed whole.
        const long long first = kernels::to_int64(kernels::read_scalar(c.min_dates, 0));
        update_dataset(self, instrument, start_min, end_min, first, outcome);
    }
    return records;
}

// Writes the records of `items` into the window's algo file at `path` (its lock held) in one
// crash-safe change, each dataset as `check` decides: one Outcome per item. `set_aside` tells
// whether the file turned out damaged and the records went into a new one.
std::vector<Outcome> check_and_store(nb::handle self, nb::handle path, const std::vector<Computed> &items,
                                     Check check, bool *set_aside) {
    std::vector<Outcome> outcome(items.size(), kStale);
    if (check != Check::Given) {
        // With no file, only a dataset computed whole can be written: none, no file.
        bool any_whole = false;
        for (const Computed &c : items)
            any_whole |= c.whole_from(c.start_date);
        if (!any_whole && !path_exists(path))
            return outcome;
    }
    auto bound = [&](nb::handle h5, bool &new_names) {
        std::uint64_t total = 0;
        for (const Computed &c : items)
            total += algo::records_bound(h5, c.market_code, c.records.owner, new_names);
        return total;
    };
    const bool replaced = algo::change_file(path, bound, [&](nb::handle h5) {
        // Run again on a new file when this one turns out damaged.
        for (std::size_t i = 0; i < items.size(); ++i)
            outcome[i] = store_one(self, h5, items[i], check);
    });
    if (set_aside)
        *set_aside = replaced;
    return outcome;
}

// One dataset of check_and_store, in the open algo file `h5`.
Outcome store_one(nb::handle self, nb::handle h5, const Computed &c, Check check) {
    const bool existed = contains(h5, c.market_code);
    long long start = c.start_date;
    if (check != Check::Given) {
        std::optional<nb::object> dates;
        if (existed)
            dates = algo::dataset_dates(h5, c.market_code, c.min_view.length);
        std::optional<long long> needed = first_date_to_compute(dates, c.min_dates, c.min_view.length);
        if (check == Check::Rebuild && c.min_view.length)
            needed = kernels::to_int64(kernels::read_scalar(c.min_dates, 0));  // written whole, whatever was found
        if (!needed)
            return kCurrent;
        if (*needed < c.start_date)
            return kStale;
        start = *needed;
    }
    // The records from `start` on.
    const std::size_t n = c.records.length;
    std::size_t from = 0;
    while (from < n && kernels::to_int64(kernels::read_scalar(c.record_dates, from)) < start)
        ++from;
    nb::object records = c.records.owner;
    if (from)
        records = records[nb::slice(nb::int_(from), nb::none(), nb::none())];
    // Records of every trading date replace whatever the dataset held, even one ending before
    // them (a cache of dates the minute file no longer has), which appending would keep in front.
    const bool whole = c.whole_from(start);
    const bool appended = algo::store_records(self, h5, c.market_code, records,
                                              whole ? std::numeric_limits<long long>::min() : start);
    if (appended)
        return {"extended", n - from};
    return existed ? Outcome{"rebuilt", 0} : Outcome{"created", 0};
}

// ---- the minute file -----------------------------------------------------------------------------

// Runs `read(h5)` on the minute file `min_file`, open read-only for the call. An operating-system
// error of it (a file that does not open, a chunk that does not inflate) names the minute file,
// and is not the algo file's: it carries the file as `minute_file`.
template <typename F>
nb::object reading_minute_file(nb::handle min_file, F &&read) {
    try {
        return with_block(algo::h5_open(min_file, "r"), std::forward<F>(read));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError))
            throw;
        try {
            raise_error_from(e, PyExc_OSError, "%s%S: %S", kMinuteFileMsg, min_file.ptr(), e.value().ptr());
        } catch (nb::python_error &named) {
            nb::setattr(named.value(), "minute_file", min_file);
            throw;
        }
    }
}

// Reads the `index` of an open minute file and the six fields from the first kept record's row on,
// and computes the records.
nb::object compute_from_file(nb::handle self, nb::handle h5, nb::handle index, long long start_date,
                             nb::handle start_min, nb::handle end_min, nb::handle instrument) {
    RecordArrayView iv = record_view(index, "index");
    kernels::ColumnView idate = required_field(iv, "date"), iline = required_field(iv, "line_no");
    std::vector<kernels::IndexRecord> kept = kernels::kept_index_records(idate, iline, iv.length, start_date);
    if (kept.empty())
        return nb::none();
    const long long first = kept.front().line_no;
    if (first < 0)
        raise_error(PyExc_IndexError, "minute index: negative line_no");
    // All fields of the rows from L on, in one read: HDF5 copies whole records straight through,
    // while a subset of fields goes through a per-member conversion several times slower. The
    // kernel reads the six fields in place (offsets and strides of the record type).
    nb::object data = DatasetReader(h5["data"]).rows(nb::int_(first), nb::none());
    return self.attr("_compute_bars")(index, data, first, start_date, start_min, end_min, instrument);
}

// ---- the VWAP rule's helpers ---------------------------------------------------------------------

// True when `self._calc_vwap` is the compiled method (not overridden by a subclass or instance).
bool native_calc_vwap(nb::handle self, nb::object &bound) {
    bound = nb::getattr(self, "_calc_vwap");
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == g_calc_vwap &&
           PyMethod_GET_SELF(bound.ptr()) == self.ptr();
}

double zero_divisor_vwap(const kernels::DayPrices &p, bool int_volume, double multiplier) {
    // The engine decides what a zero volume gives; only its result is divided by the multiplier.
    nb::object vol = int_volume ? nb::object(nb::int_(0)) : nb::object(nb::float_(p.volume_sum));
    nb::object r = globals[kSafeDiv](nb::float_(p.turnover_sum), vol);
    return to_double(r, "safe_div result") / multiplier;
}

// A numeric 1-D array of one column of a one-day table (a column of another dtype, such as a
// nullable one, is converted to float64 with missing values as NaN).
nb::object table_column(nb::handle df, const char *name) {
    nb::object column = df[name];
    nb::object arr = globals[kNp].attr("asarray")(column.attr("to_numpy")());
    std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
    if (kind != "b" && kind != "i" && kind != "u" && kind != "f")
        arr = column.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = globals[kNp].attr("nan"));
    return arr;
}

kernels::ColumnView required_field(const RecordArrayView &view, const char *name) {
    auto c = field_column(view, name);
    if (!c)
        raise_error(PyExc_ValueError, "no field of name %s", name);
    return *c;
}

nb::object empty_bars() { return globals[kNp].attr("empty")(0, algo::record_dtype()); }

// ---- the minute files' walk -------------------------------------------------------------------

// The files "**/*.h5" under `root` in the order a recursive glob meets them: a folder's own files,
// then each of its subfolders in turn, in listing order; names that begin with a dot are left
// out. Links to folders are followed (a linked-in data folder counts), but each real folder is
// listed once, so links that lead back up end the walk instead of running it round for ever.
void walk_minute_folder(nb::handle os, nb::handle folder, nb::set &seen, nb::list &out) {
    nb::object entries;
    try {
        nb::object st = os.attr("stat")(folder);
        nb::object id = nb::make_tuple(st.attr("st_dev"), st.attr("st_ino"));
        if (seen.contains(id))
            return;
        seen.add(id);
        entries = nb::list(os.attr("scandir")(folder));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError))
            throw;
        return;  // a folder that does not list holds nothing, as for glob
    }
    nb::object join = os.attr("path").attr("join");
    std::vector<nb::object> folders;
    for (nb::handle entry : entries) {
        nb::str name = nb::borrow<nb::str>(entry.attr("name"));
        if (nb::cast<bool>(name.attr("startswith")(".")))
            continue;
        nb::object full = join(folder, name);
        if (nb::cast<bool>(name.attr("endswith")(".h5")))
            out.append(full);
        bool is_folder = false;
        try {
            is_folder = nb::cast<bool>(entry.attr("is_dir")());  // follows links
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_OSError))
                throw;
        }
        if (is_folder)
            folders.push_back(full);
    }
    for (const nb::object &sub : folders)
        walk_minute_folder(os, sub, seen, out);
}

nb::object minute_files(nb::handle min_path) {
    nb::set seen;
    nb::list out;
    walk_minute_folder(globals[kOs], min_path, seen, out);
    return out;
}

nb::object tuple_of(const Outcome &o) { return nb::make_tuple(o.status, o.days); }

}  // namespace

}  // namespace norvane::quarrybin
