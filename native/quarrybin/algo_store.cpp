// AlgoStore: daily VWAP / TWAP / volume bars of an intraday window, computed from the minute-bar
// files and cached per window in HDF5 files that several processes share.
//
// This file is the query: take the algo file's lock, check the cached dataset against the minute
// file, compute and write what is missing, read the dataset, release the lock. How the algo files
// are written so that a writer killed midway leaves a usable cache is algo_files.cpp.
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

using algo::H5Closer;
using algo::h5_open;
using algo::path_exists;

static_assert(std::endian::native == std::endian::little, "algo records are written in little-endian order");

const Name kNp{"np"}, kPd{"pd"}, kOs{"os"}, kGlob{"glob"}, kFileLock{"FileLock"}, kTimeout{"Timeout"},
    kH5File{"h5_file"}, kUserLog{"user_system_log"}, kSafeDiv{"safe_div"}, kAlgo{"ALGO"};

constexpr const char *kSixFields[] = {"orig_time", "close_price", "volume", "total_turnover", "high_price", "low_price"};
constexpr const char *kComputingMsg = "正在计算算法单数据，请稍后.";
constexpr const char *kMissingMinbarMsg = "算法单异常：分钟线数据不存在，请更新数据 norvane update-data --minbar {}";
constexpr const char *kBusyMsg = "算法单文件更新失败，请检查文件是否被占用: ";

// The algo record type and the compiled `_calc_vwap` (to tell a Python override apart). Both are
// created once under the GIL when the class is defined and live for the process.
PyObject *g_algo_dtype = nullptr;
PyObject *g_calc_vwap = nullptr;

// Defined below, in reading order.
nb::object under_lock(nb::handle path, const std::function<nb::object()> &step);
nb::object read_bars(nb::handle path, nb::handle market_code);
std::optional<long long> first_date_to_compute(const std::optional<nb::object> &algo_dates,
                                               const kernels::ColumnView &min_dates, std::size_t n_min);
nb::object compute_from_file(nb::handle self, nb::handle h5, long long start_date, nb::handle start_min,
                             nb::handle end_min, nb::handle instrument, bool &whole);
bool native_calc_vwap(nb::handle self, nb::object &bound);
double zero_divisor_vwap(const kernels::DayPrices &p, bool int_volume, double multiplier);
nb::object table_column(nb::handle df, const char *name);
kernels::ColumnView required_field(const RecordArrayView &view, const char *name);
nb::object empty_bars();
template <typename F>
auto reading_minute_file(nb::handle min_file, F &&read) -> decltype(read());
nb::object minute_files(nb::handle min_path);
void walk_minute_folder(nb::handle os, nb::handle folder, nb::set &seen, nb::list &out);

// ---- the query -----------------------------------------------------------------------------------

nb::object get_bars(nb::object self, nb::object instrument, nb::object start_min, nb::object end_min) {
    nb::object market_code = instrument.attr("market_code");
    nb::object path = self.attr("_get_algo_file_path")(start_min, end_min);
    nb::object min_file = self.attr("_file_map").attr("get")(market_code);
    if (min_file.is_none() || !path_exists(min_file)) {
        nb::str msg = nb::str(kMissingMinbarMsg).format(market_code);
        PyErr_SetObject(PyExc_RuntimeError, msg.ptr());
        throw nb::python_error();
    }
    return under_lock(path, [&] {
        nb::object start = self.attr("_get_update_start_date")(market_code, start_min, end_min);
        if (!start.is_none())
            self.attr("_update")(instrument, start_min, end_min, start);
        return read_bars(path, market_code);
    });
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
        if (e.matches(PyExc_OSError) || e.matches(globals[kTimeout])) {
            std::string msg = std::string(kBusyMsg) + nb::cast<std::string>(nb::str(path));
            nb::raise_from(e, PyExc_OSError, "%s", msg.c_str());
        }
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

// Runs `read`, which reads the minute file `min_file`. An operating-system error of it (a file that
// does not open, a chunk that does not inflate) names the minute file, and is not the algo file's.
template <typename F>
auto reading_minute_file(nb::handle min_file, F &&read) -> decltype(read()) {
    try {
        return read();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError))
            throw;
        std::string msg = "分钟线文件读取失败: " + nb::cast<std::string>(nb::str(min_file)) + ": " +
                          nb::cast<std::string>(nb::str(e.value()));
        // An OSError of its own text, caused by the reader's, that carries the file as `minute_file`.
        nb::object exc = steal_or_throw(PyObject_CallOneArg(PyExc_OSError, nb::str(msg.c_str()).ptr()));
        exc.attr("minute_file") = min_file;
        PyException_SetCause(exc.ptr(), nb::borrow(e.value()).release().ptr());
        PyException_SetContext(exc.ptr(), nb::borrow(e.value()).release().ptr());
        PyErr_SetObject(PyExc_OSError, exc.ptr());
        throw nb::python_error();
    }
}

// The first trading date to (re)compute, or None when the cached dataset is up to date. A dataset
// is consistent only when its dates are the minute file's first trading dates, one for one.
nb::object get_update_start_date(nb::object self, nb::object market_code, nb::object start_min, nb::object end_min) {
    nb::object min_file = self.attr("_file_map")[market_code];
    nb::object path = self.attr("_get_algo_file_path")(start_min, end_min);
    nb::object min_dates = reading_minute_file(min_file, [&] {
        H5Closer h5(h5_open(min_file, "r"));
        nb::object dates = h5.get()["index"]["date"];
        h5.close();
        return dates;
    });
    RecordArrayView mv = record_view(min_dates, "index dates");
    kernels::ColumnView mc = plain_column(mv, "date");
    if (mv.length == 0)
        return nb::none();  // nothing to compute from
    std::optional<nb::object> algo_dates;
    if (nb::bool_(path))
        algo_dates = algo::cached_dates(path, market_code, mv.length);
    std::optional<long long> start = first_date_to_compute(algo_dates, mc, mv.length);
    return start ? nb::object(nb::int_(*start)) : nb::none();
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

// ---- the update ----------------------------------------------------------------------------------

nb::object update(nb::object self, nb::object instrument, nb::object start_min, nb::object end_min,
                  nb::object update_start_date) {
    const long long start_date = to_long_long(update_start_date, "update_start_date");
    nb::object market_code = instrument.attr("market_code");
    nb::object min_file = self.attr("_file_map").attr("get")(market_code);
    if (min_file.is_none())
        return nb::none();
    globals[kUserLog].attr("info")(nb::str(kComputingMsg));
    nb::object records;
    bool whole = false;
    reading_minute_file(min_file, [&] {
        H5Closer h5(h5_open(min_file, "r"));
        records = compute_from_file(self, h5.get(), start_date, start_min, end_min, instrument, whole);
        h5.close();
    });
    if (records.is_none())
        return nb::none();
    nb::object path = self.attr("_get_algo_file_path")(start_min, end_min);
    // Records of every trading date replace whatever the dataset held, even one ending before
    // them (a cache of dates the minute file no longer has), which appending would keep in front.
    const long long replace_from = whole ? std::numeric_limits<long long>::min() : start_date;
    algo::write_records(self, path, market_code, records, replace_from);
    return records;
}

void append(nb::object origin, nb::object new_records) {
    const std::size_t n = nb::cast<std::size_t>(nb::borrow<nb::tuple>(origin.attr("shape"))[0]);
    const std::size_t k = nb::len(new_records);
    origin.attr("resize")(n + k, "axis"_a = 0);
    origin[nb::slice(nb::int_(n), nb::none(), nb::none())] = new_records;
}

// ---- datasets computed outside the lock -----------------------------------------------------------

// One dataset brought in by `_bring_in`.
struct Computed {
    nb::object market_code;
    RecordArrayView records;
    kernels::ColumnView record_dates;
    RecordArrayView min_view;  // the minute file's trading dates the records were computed against
    kernels::ColumnView min_dates;
    long long start_date = 0;  // the records cover the trading dates from this one on
};

// Brings datasets computed without the lock (`_compute_bars`, in other processes, say) into the
// window's algo file in one locked step of the query's order: take the lock, check each dataset as
// the freshness check does, write what is still missing as `_update` writes it, release. Each of
// `datasets` is (market_code, min_dates, start_date, records): the records of the trading dates
// from `start_date` on, computed against the minute file's trading dates `min_dates`. The answer
// is one (status, days) per dataset: "created" or "rebuilt" (written whole), "extended" (`days`
// records appended), "current" (up to date already: nothing written), or "stale" (it needs dates
// before `start_date`: nothing written, `get_bars` computes it).
// With `rebuild` true, a dataset computed whole replaces the cached one even when the check finds
// it up to date ("rebuilt"), so that caches computed by other rules can be recomputed.
nb::list bring_in(nb::object self, nb::object start_min, nb::object end_min, nb::object datasets,
                  nb::object rebuild) {
    require_list(datasets, "datasets");
    const bool force = PyObject_IsTrue(rebuild.ptr()) == 1;
    std::vector<Computed> items;
    for (nb::handle item : datasets) {
        nb::object parts[4];
        unpack(item, 4, parts);
        Computed c;
        c.market_code = parts[0];
        c.min_view = record_view(parts[1], "min_dates");
        c.min_dates = plain_column(c.min_view, "min_dates");
        c.start_date = to_long_long(parts[2], "start_date");
        c.records = record_view(parts[3], "records");
        if (!c.records.dtype.equal(algo::record_dtype()))
            throw std::invalid_argument("records: not an array of algo records");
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
            throw std::invalid_argument("records: not one per trading date of min_dates from start_date on");
        items.push_back(std::move(c));
    }
    nb::object path = self.attr("_get_algo_file_path")(start_min, end_min);
    std::vector<std::pair<const char *, std::size_t>> outcome(items.size(), {"stale", 0});
    auto first_min_date = [](const Computed &c) {
        return c.min_view.length ? kernels::to_int64(kernels::read_scalar(c.min_dates, 0)) : 0;
    };
    under_lock(path, [&] {
        // With no file, only a dataset computed whole can be written: none, no file.
        bool any_whole = false;
        for (const Computed &c : items)
            any_whole |= c.min_view.length && c.start_date <= first_min_date(c);
        if (!any_whole && !path_exists(path))
            return nb::none();
        auto bound = [&](nb::handle h5, bool &new_names) {
            std::uint64_t total = 0;
            for (const Computed &c : items)
                total += algo::records_bound(h5, c.market_code, c.records.owner, new_names);
            return total;
        };
        algo::change_file(path, bound, [&](nb::handle h5) {
            // Run again on a new file when this one turns out damaged.
            std::fill(outcome.begin(), outcome.end(), std::pair<const char *, std::size_t>{"stale", 0});
            for (std::size_t i = 0; i < items.size(); ++i) {
                const Computed &c = items[i];
                const bool existed = contains(h5, c.market_code);
                std::optional<nb::object> dates;
                if (existed)
                    dates = algo::dataset_dates(h5, c.market_code, c.min_view.length);
                std::optional<long long> start = first_date_to_compute(dates, c.min_dates, c.min_view.length);
                if (force && c.min_view.length)
                    start = first_min_date(c);  // written whole, whatever the check found
                if (!start) {
                    outcome[i] = {"current", 0};
                    continue;
                }
                if (*start < c.start_date)
                    continue;  // stale
                // The records from `start` on.
                const std::size_t n = c.records.length;
                std::size_t from = 0;
                while (from < n && kernels::to_int64(kernels::read_scalar(c.record_dates, from)) < *start)
                    ++from;
                nb::object records = c.records.owner;
                if (from)
                    records = records[nb::slice(nb::int_(from), nb::none(), nb::none())];
                const bool whole = *start == first_min_date(c);
                algo::store_records(self, h5, c.market_code, records,
                                    whole ? std::numeric_limits<long long>::min() : *start);
                outcome[i] = whole ? std::pair{existed ? "rebuilt" : "created", std::size_t{0}}
                                   : std::pair{"extended", n - from};
            }
        });
        return nb::none();
    });
    nb::list answer;
    for (const auto &[status, days] : outcome)
        answer.append(nb::make_tuple(status, days));
    return answer;
}

// Reads the `index` of an open minute file and the six fields from the first kept record's row on,
// and computes the records. `whole` tells whether they cover every trading date of the file.
nb::object compute_from_file(nb::handle self, nb::handle h5, long long start_date, nb::handle start_min,
                             nb::handle end_min, nb::handle instrument, bool &whole) {
    nb::object index = h5["index"][nb::tuple()];
    RecordArrayView iv = record_view(index, "index");
    kernels::ColumnView idate = required_field(iv, "date"), iline = required_field(iv, "line_no");
    std::vector<kernels::IndexRecord> kept = kernels::kept_index_records(idate, iline, iv.length, start_date);
    whole = kept.size() == iv.length;
    if (kept.empty())
        return nb::none();
    const long long first = kept.front().line_no;
    if (first < 0)
        throw std::out_of_range("minute index: negative line_no");
    // All fields of the rows from L on, in one read: HDF5 copies whole records straight through,
    // while a subset of fields goes through a per-member conversion several times slower. The
    // kernel reads the six fields in place (offsets and strides of the record type).
    nb::object data = DatasetReader(h5["data"]).rows(nb::int_(first), nb::none());
    return self.attr("_compute_bars")(index, data, first, start_date, start_min, end_min, instrument);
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
        throw std::invalid_argument("the day's columns differ in length");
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
    if (!c) {
        PyErr_Format(PyExc_ValueError, "no field of name %s", name);
        throw nb::python_error();
    }
    return *c;
}

nb::object empty_bars() { return globals[kNp].attr("empty")(0, algo::record_dtype()); }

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

nb::object get_algo_file_path(nb::object self, nb::object start_min, nb::object end_min) {
    return globals[kOs].attr("path").attr("join")(self.attr("_path"),
                                            nb::str("algo_{}_{}.h5").format(start_min, end_min));
}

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
            .def("_bring_in", &bring_in, arg("self"), arg("start_min"), arg("end_min"), arg("datasets"),
                 arg("rebuild") = false)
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

}  // namespace norvane::quarrybin
