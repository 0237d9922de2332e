// kept_index_records, algo_daily_bars and day_prices, with the inputs the algo-store glue
// builds: the minute file's `index` (date, line_no of any numeric types) and the six fields of
// `data` from row `first_row` on (any numeric types, byte orders, offsets, stride), the update
// start date and the window bounds as the caller passed them.
#include <algorithm>
#include <limits>

#include "fuzz_common.hpp"
#include "kernels/algo_daily_bars.hpp"
#include "kernels/data_error.hpp"

using namespace fuzz;
namespace k = norvane::kernels;

namespace {

// 2^-52 is the spacing of doubles just above 1.0. It is the per-addition relative error used in
// the sum bounds below.
constexpr double kEps = 0x1p-52;

// The operands are added as uint64 so overflow wraps modulo 2^64 instead of being undefined signed
// overflow, e.g. INT64_MAX + 1 gives INT64_MIN.
std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// Draws 1 or 2 (two times in three) to keep the usual type, and 0 to take any type from pick_type.
NumType usual_or_any(FuzzedDataProvider &in, NumType usual) {
    return in.ConsumeIntegralInRange<int>(0, 2) ? usual : pick_type(in);
}

// A sum taken in any order (plain, pairwise, compensated) lies within n * eps * sum |x| of the
// plain one; checked only where that bound is finite.
void check_sum(double got, double plain, double abs_sum, std::size_t n) {
    // Skipped when either sum is inf or NaN, or when abs_sum is past 1e300, where the bound itself
    // could overflow.
    if (!std::isfinite(plain) || !std::isfinite(abs_sum) || abs_sum > 1e300)
        return;
    // For example, n = 3 and sum |x| = 10 allow a difference of 8 * 2^-52 * 10. The added 1e-300
    // lets two zero sums compare equal.
    FUZZ_CHECK(std::fabs(got - plain) <= 2.0 * static_cast<double>(n + 1) * kEps * abs_sum + 1e-300);
}

// Sums and tests of one day's bars inside the window, by a plain loop.
struct RefDay {
    // count counts every bar added, while close_count counts only bars whose close is a number,
    // since a NaN close is left out of the mean.
    std::size_t count = 0, close_count = 0;
    double turnover = 0, volume = 0, close = 0;
    double turnover_abs = 0, volume_abs = 0, close_abs = 0;
    // flat means high equals low on every bar, and one_price means every high equals the first
    // bar's high. Together they make a limit day.
    bool flat = true, one_price = true;
    double first_high = 0;
    // A NaN turnover, volume or close is left out of its sum, but the bar still counts. A NaN high
    // or low compares unequal, so such a bar clears flat or one_price and rules out a limit day.
    void add(double c, double v, double t, double h, double l) {
        if (count == 0)
            first_high = h;
        ++count;
        if (!std::isnan(t))
            turnover += t, turnover_abs += std::fabs(t);
        if (!std::isnan(v))
            volume += v, volume_abs += std::fabs(v);
        if (!std::isnan(c))
            close += c, close_abs += std::fabs(c), ++close_count;
        flat = flat && h == l;
        one_price = one_price && h == first_high;
    }
};

void check_prices(const k::DayPrices &got, const RefDay &want) {
    FUZZ_CHECK(got.count == want.count);
    check_sum(got.turnover_sum, want.turnover, want.turnover_abs, want.count);
    check_sum(got.volume_sum, want.volume, want.volume_abs, want.count);
    // A day with no bars is never a limit day, even though flat and one_price start true.
    const bool limit = want.count > 0 && want.flat && want.one_price;
    FUZZ_CHECK(got.limit_price() == limit);
    if (limit)
        FUZZ_CHECK(same(got.vwap(1.0), want.first_high));  // the limit price itself, no arithmetic
    // TWAP: the mean of the closes that are numbers, NaN when there is none.
    const double twap = got.twap();
    if (want.close_count == 0)
        FUZZ_CHECK(std::isnan(twap));
    else if (std::isfinite(want.close) && std::isfinite(want.close_abs) && want.close_abs < 1e300)
        FUZZ_CHECK(std::fabs(twap - want.close / static_cast<double>(want.close_count)) <=
                   2.0 * static_cast<double>(want.close_count + 1) * kEps * want.close_abs /
                           static_cast<double>(want.close_count) + 1e-300);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // One input in five tests day_prices alone on a one-day table and returns early; the rest go
    // on to the index and the windowed computation.
    const bool one_day_table = in.ConsumeIntegralInRange<int>(0, 4) == 0;

    // ---- the data rows: six fields of a record array -------------------------------------------
    const std::size_t n_rows = in.ConsumeIntegralInRange<std::size_t>(0, 64);
    NumType types[6];
    // The timestamp field is usually uint64 and the five value fields usually float64; one time in
    // three each may be any type that pick_type returns.
    types[0] = usual_or_any(in, NumType{NumKind::UInt, 8, false});  // orig_time
    for (int f = 1; f < 6; ++f)
        types[f] = usual_or_any(in, NumType{NumKind::Float, 8, false});
    std::size_t offsets[6];
    std::size_t itemsize = 0;
    const bool packed = in.ConsumeBool();
    // Packed fields lie end to end; otherwise each offset is 0..24 and fields may overlap. The
    // itemsize is the furthest field end, plus 0..5 padding bytes added after the loop.
    for (int f = 0; f < 6; ++f) {
        offsets[f] = packed ? itemsize : in.ConsumeIntegralInRange<std::size_t>(0, 24);
        itemsize = std::max(itemsize, offsets[f] + static_cast<std::size_t>(types[f].itemsize));
    }
    itemsize += in.ConsumeIntegralInRange<std::size_t>(0, 5);
    const std::ptrdiff_t stride = in.ConsumeBool() ? static_cast<std::ptrdiff_t>(itemsize) : pick_stride(in, itemsize);
    Records rows = make_records(in, n_rows, itemsize, stride);
    // Mostly plausible bars: times YYYYMMDDHHMMSS around a few dates, prices that are often equal.
    const bool plausible = in.ConsumeBool();
    // The stamp is (day0 + 0..3) * 1000000 + hour * 10000 + minute * 100, e.g. 20240102 at 09:35
    // gives 20240102093500. One row in ten gets the negated stamp. Values are 0..3 seven times in
    // eight, so highs equal lows often enough to reach the limit-price case.
    if (plausible) {
        const std::int64_t day0 = 20240101 + in.ConsumeIntegralInRange<std::int64_t>(-2, 2);
        for (std::size_t r = 0; r < n_rows; ++r) {
            const std::int64_t t = (day0 + in.ConsumeIntegralInRange<std::int64_t>(0, 3)) * 1000000 +
                                   in.ConsumeIntegralInRange<std::int64_t>(0, 23) * 10000 +
                                   in.ConsumeIntegralInRange<std::int64_t>(0, 59) * 100;
            write_value(types[0], rows.at(r) + offsets[0], in.ConsumeIntegralInRange<int>(0, 9) ? t : -t,
                        static_cast<double>(t));
            for (int f = 1; f < 6; ++f) {
                const std::int64_t v = in.ConsumeIntegralInRange<std::int64_t>(0, 3);
                const double x = in.ConsumeIntegralInRange<int>(0, 7) ? static_cast<double>(v)
                                                                     : in.ConsumeFloatingPoint<double>();
                write_value(types[f], rows.at(r) + offsets[f], v, x);
            }
        }
    }
    k::ColumnView cols[6];
    for (int f = 0; f < 6; ++f)
        cols[f] = column(rows, offsets[f], types[f]);
    // Reads field f of row r through the reference reader, independently of the kernel's
    // ColumnView, as a double.
    auto value = [&](int f, std::size_t r) { return ref_double(ref_at(rows, r, offsets[f], types[f])); };

    if (one_day_table) {
        // _calc_vwap: four plain columns of one day (here fields of one record array).
        const k::DayPrices got = k::day_prices(cols[2], cols[3], cols[4], cols[5], n_rows);
        RefDay want;
        for (std::size_t r = 0; r < n_rows; ++r)
            want.add(0.0, value(2, r), value(3, r), value(4, r), value(5, r));
        check_prices(got, want);
        return 0;
    }

    // ---- the index: date, line_no ----------------------------------------------------------------
    const std::size_t n_index = in.ConsumeIntegralInRange<std::size_t>(0, 10);
    const NumType date_type = usual_or_any(in, NumType{NumKind::UInt, 4, false});
    const NumType line_type = usual_or_any(in, NumType{NumKind::UInt, 8, false});
    const std::size_t idx_item = static_cast<std::size_t>(date_type.itemsize + line_type.itemsize);
    Records index = make_records(in, n_index, idx_item, in.ConsumeBool() ? static_cast<std::ptrdiff_t>(idx_item)
                                                                         : pick_stride(in, idx_item));
    // first_row is 0..1000 five times in six; otherwise it is any int64, negatives and values near
    // the limits included.
    std::int64_t first_row = in.ConsumeIntegralInRange<int>(0, 5) ? in.ConsumeIntegralInRange<std::int64_t>(0, 1000)
                                                                  : in.ConsumeIntegral<std::int64_t>();
    // Half the time the index is written to fit the rows; otherwise it keeps the bytes
    // make_records gave it. line starts at first_row or 5 before it, and each step adds
    // 0..n_rows/2+1, so blocks usually end inside the rows. wrap_add is used because first_row may
    // sit at the edge of int64.
    if (in.ConsumeBool()) {
        // An index whose blocks fit the rows: ascending dates, line_no from first_row on.
        std::int64_t date = 20240101 + in.ConsumeIntegralInRange<std::int64_t>(-3, 3);
        std::int64_t line = wrap_add(first_row, -in.ConsumeIntegralInRange<std::int64_t>(0, 1) * 5);
        for (std::size_t i = 0; i < n_index; ++i) {
            write_value(date_type, index.at(i), date, static_cast<double>(date));
            write_value(line_type, index.at(i) + date_type.itemsize, line, static_cast<double>(line));
            date += in.ConsumeIntegralInRange<std::int64_t>(0, 2);
            line = wrap_add(line, in.ConsumeIntegralInRange<std::int64_t>(0, static_cast<std::int64_t>(n_rows / 2 + 1)));
        }
    }
    const k::ColumnView idate = column(index, 0, date_type), iline = column(index, date_type.itemsize, line_type);
    const std::int64_t start_date = in.ConsumeIntegralInRange<int>(0, 3)
                                        ? 20240101 + in.ConsumeIntegralInRange<std::int64_t>(-3, 8)
                                        : in.ConsumeIntegral<std::int64_t>();

    // The expected result keeps, in index order and without sorting, each entry whose date is at
    // least start_date, with its line_no unchanged.
    const std::vector<k::IndexRecord> kept = k::kept_index_records(idate, iline, n_index, start_date);
    std::vector<k::IndexRecord> want_kept;
    for (std::size_t i = 0; i < n_index; ++i) {
        const std::int64_t d = ref_i64(ref_at(index, i, 0, date_type));
        if (d >= start_date)
            want_kept.push_back({d, ref_i64(ref_at(index, i, date_type.itemsize, line_type))});
    }
    FUZZ_CHECK(kept.size() == want_kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i)
        FUZZ_CHECK(kept[i].date == want_kept[i].date && kept[i].line_no == want_kept[i].line_no);

    // ---- the computation ---------------------------------------------------------------------------
    std::int64_t start_min = 930, end_min = 1000;
    // Case 0 draws any int64 bounds, case 1 draws bounds in -100..2500, and cases 2 and 3 keep
    // 930..1000.
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
        start_min = in.ConsumeIntegral<std::int64_t>();
        end_min = in.ConsumeIntegral<std::int64_t>();
        break;
    case 1:
        start_min = in.ConsumeIntegralInRange<std::int64_t>(-100, 2500);
        end_min = in.ConsumeIntegralInRange<std::int64_t>(-100, 2500);
        break;
    default: break;
    }
    const bool keep_rows = in.ConsumeBool();
    k::MinuteColumns mc;
    mc.orig_time = cols[0], mc.close = cols[1], mc.volume = cols[2], mc.turnover = cols[3], mc.high = cols[4],
    mc.low = cols[5];
    mc.n_rows = n_rows;
    mc.first_row = first_row;

    // The blocks must be ordered, start at first_row and end inside the rows; dates unique.
    const __int128 end_row = static_cast<__int128>(first_row) + static_cast<__int128>(n_rows);
    bool valid = end_row <= std::numeric_limits<std::int64_t>::max();
    if (!kept.empty()) {
        // A non-empty kept list must start exactly at first_row. Each later line_no must lie in
        // first_row..end_row and not decrease, and no two kept dates may be equal.
        valid = valid && kept.front().line_no == first_row;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            valid = valid && kept[i].line_no >= first_row && kept[i].line_no <= end_row &&
                    (i == 0 || kept[i].line_no >= kept[i - 1].line_no);
            for (std::size_t j = 0; j < i; ++j)
                valid = valid && kept[j].date != kept[i].date;
        }
    } else {
        valid = true;  // nothing kept: nothing to check
    }
    k::AlgoResult res;
    // The kernel must throw DataError exactly when valid is false and must return a result
    // otherwise, with one day per kept entry.
    try {
        res = k::algo_daily_bars(kept, mc, start_min, end_min, keep_rows);
    } catch (const k::DataError &) {
        FUZZ_CHECK(!valid);
        return 0;
    }
    FUZZ_CHECK(valid);
    FUZZ_CHECK(res.days.size() == kept.size());

    // The window on each bar's own calendar date: start_min * 100 <= time of day <= end_min * 100.
    const __int128 lo_off = static_cast<__int128>(start_min) * 100, hi_off = static_cast<__int128>(end_min) * 100;
    std::vector<std::int64_t> want_rows;
    std::size_t total = 0;
    for (std::size_t d = 0; d < kept.size(); ++d) {
        const std::int64_t from = kept[d].line_no;
        // Each day's rows run up to the next kept line_no; the last day's rows run to end_row.
        const std::int64_t to = d + 1 < kept.size() ? kept[d + 1].line_no : static_cast<std::int64_t>(end_row);
        RefDay want;
        std::uint64_t volume_int = 0;
        double volume_float = 0;
        bool volume_exact = true;
        const k::AlgoDay &got = res.days[d];
        FUZZ_CHECK(got.date == kept[d].date);
        for (std::int64_t r = from; r < to; ++r) {
            // Validity guarantees first_row <= r < end_row here, so i indexes the row array.
            const std::size_t i = static_cast<std::size_t>(r - first_row);
            const Value t = ref_at(rows, i, offsets[0], types[0]);
            bool inside;
            if (t.tag == Value::F) {
                // A float stamp, floor-divided as a float: the bounds added as float64.
                const double base = std::floor(t.f / 1000000.0) * 1000000.0;
                inside = std::isfinite(t.f) && base + static_cast<double>(lo_off) <= t.f &&
                         t.f <= base + static_cast<double>(hi_off);
            } else {
                // The time of day is taken as a remainder in 0..999999. A signed stamp is shifted
                // to be nonnegative, e.g. -20240102093500 % 1000000 = -93500, which becomes
                // 906500.
                const std::int64_t tod = t.tag == Value::U ? static_cast<std::int64_t>(t.u % 1000000)
                                                           : ((t.i % 1000000) + 1000000) % 1000000;
                inside = lo_off <= tod && tod <= hi_off;
            }
            if (!inside)
                continue;
            want_rows.push_back(r);
            const Value v = ref_at(rows, i, offsets[2], types[2]);
            if (v.tag == Value::F) {
                if (!std::isnan(v.f)) {
                    volume_float += v.f;
                    // volume_exact stays true while each float volume is whole and below 2^45.
                    // With at most 64 rows the total stays below 2^51, so every partial sum is
                    // exact.
                    volume_exact = volume_exact && v.f == std::trunc(v.f) && std::fabs(v.f) < 0x1p45;
                }
            } else {
                volume_int += ref_u64(v);  // integer volumes wrap as numpy's int64 / uint64 sums
            }
            want.add(value(1, i), value(2, i), value(3, i), value(4, i), value(5, i));
        }
        check_prices(got.prices, want);
        total += want.count;
        // An integer volume must match the wrapped uint64 sum exactly. A float volume is compared
        // only when volume_exact holds; otherwise the sum order could change the result.
        if (types[2].kind != NumKind::Float)
            FUZZ_CHECK(got.volume == volume_int);
        else if (volume_exact)  // whole numbers summing below 2**53: exact in any order
            FUZZ_CHECK(got.volume == ref_float_to_u64(volume_float));
        // kept_begin..kept_end is this day's span in kept_rows, so its length equals the day's bar
        // count.
        if (keep_rows)
            FUZZ_CHECK(got.kept_end - got.kept_begin == want.count);
    }
    FUZZ_CHECK(res.kept_total == total);
    // kept_rows lists the absolute row numbers inside the window, day after day in kept order; it
    // stays empty when keep_rows is false.
    if (keep_rows)
        FUZZ_CHECK(res.kept_rows == want_rows);
    else
        FUZZ_CHECK(res.kept_rows.empty());
    return 0;
}
