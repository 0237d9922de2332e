// Daily VWAP / TWAP / volume of an intraday window, computed from an instrument's minute bars in
// one pass. Pure C++: columns in (any numeric type, byte order, stride), per-day values out.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/numeric_column.hpp"

namespace norvane::kernels {

// One trading date of the minute file's `index` whose bars start at `line_no`.
struct IndexRecord {
    std::int64_t date;
    std::int64_t line_no;
};

// The `index` records whose date is >= `start_date`, in file order.
std::vector<IndexRecord> kept_index_records(const ColumnView &date, const ColumnView &line_no, std::size_t n,
                                            std::int64_t start_date);

// The six minute-bar columns, rows first_row .. first_row + n_rows - 1 of `data`.
struct MinuteColumns {
    ColumnView orig_time, close, volume, turnover, high, low;
    std::size_t n_rows = 0;
    std::int64_t first_row = 0;
};

// A running sum that carries the rounding error of each addition separately (compensated
// summation): the total of a long window keeps the digits a plain left-to-right sum loses. Once
// the sum is no longer finite it is what the plain sum gives (inf, or NaN for inf - inf).
struct CompensatedSum {
    double sum = 0.0;
    double error = 0.0;

    void add(double x) {
        const double t = sum + x;
        if (std::isfinite(t))
            error += std::fabs(sum) >= std::fabs(x) ? (sum - t) + x : (x - t) + sum;
        sum = t;
    }
    double value() const { return sum + error; }
};

// Sums and tests of the price rules, for one day's bars inside the window.
struct DayPrices {
    std::size_t count = 0;       // bars inside the window
    double turnover_sum = 0.0;   // NaN skipped; compensated (the value of `turnover_acc`)
    double volume_sum = 0.0;     // NaN skipped; compensated (the value of `volume_acc`)
    std::size_t close_count = 0; // closes that are not NaN
    bool all_flat = true;        // every bar has high == low
    bool one_price = true;       // every high equals the first bar's high
    double first_high = 0.0;
    // The mean close is the first close plus the mean of each close's difference from it: equal
    // closes give that close exactly, and the differences (small beside the prices) sum without
    // losing digits. The plain sum serves when some close is infinite.
    double first_close = 0.0;
    CompensatedSum close_diffs;
    double close_sum = 0.0;
    CompensatedSum turnover_acc, volume_acc;

    void add(double close, double volume_value, double turnover_value, double high, double low) {
        if (count == 0)
            first_high = high;
        ++count;
        if (turnover_value == turnover_value) {
            turnover_acc.add(turnover_value);
            turnover_sum = turnover_acc.value();
        }
        if (volume_value == volume_value) {
            volume_acc.add(volume_value);
            volume_sum = volume_acc.value();
        }
        if (close == close) {
            if (close_count == 0)
                first_close = close;
            ++close_count;
            close_sum += close;
            close_diffs.add(close - first_close);
        }
        all_flat = all_flat && high == low;
        one_price = one_price && high == first_high;
    }
    // Limit-price day: all bars flat at a single price (NaN highs are never flat).
    bool limit_price() const { return count > 0 && all_flat && one_price; }
    // Mean of the closes that are not NaN; NaN when there is none.
    double twap() const;
    // VWAP by the formula when the volume sum is not zero; the caller handles a zero sum.
    bool needs_zero_divisor_rule() const { return !limit_price() && volume_sum == 0.0; }
    double vwap(double contract_multiplier) const;
};

// Daily record of one kept trading date.
struct AlgoDay {
    std::int64_t date = 0;
    DayPrices prices;
    std::uint64_t volume = 0;          // window volume, cast to uint64 as the record type stores it
    std::size_t kept_begin = 0;        // range of this day's rows in AlgoResult::kept_rows
    std::size_t kept_end = 0;
};

struct AlgoResult {
    std::vector<AlgoDay> days;             // one per kept index record, in order
    std::size_t kept_total = 0;            // bars inside the window over all days
    std::vector<std::int64_t> kept_rows;   // row numbers (in `data`) inside the window, if asked for
};

// Labels rows with their trading date (index line_no blocks), applies the window [start_min,
// end_min] (HHMM, both inclusive) on each bar's own calendar date, and accumulates per trading
// date. Throws DataError when the index blocks do not fit the rows given.
AlgoResult algo_daily_bars(const std::vector<IndexRecord> &days, const MinuteColumns &cols, std::int64_t start_min,
                           std::int64_t end_min, bool keep_rows);

// The VWAP rule on one day's bars given as plain columns (used for a one-day table).
DayPrices day_prices(const ColumnView &volume, const ColumnView &turnover, const ColumnView &high,
                     const ColumnView &low, std::size_t n);

}  // namespace norvane::kernels
