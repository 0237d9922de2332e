// C++ tests of the kernels for the cases that are awkward to reach from Python: overflow bounds,
// negative strides, unaligned and byte-swapped records. Built and run by tests/test_kernels_cpp.py
// (with AddressSanitizer and UBSan where the compiler has them).
//
//   kernel_tests [KERNEL]    runs the tests of one kernel (all without an argument)
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <libdeflate.h>

#include "kernels/algo_daily_bars.hpp"
#include "kernels/chunk_inflate.hpp"
#include "kernels/data_error.hpp"
#include "kernels/day_flags.hpp"
#include "kernels/minute_bars.hpp"
#include "kernels/numbering.hpp"
#include "kernels/service_ticks.hpp"
#include "kernels/tick_fields.hpp"
#include "kernels/tick_window_sort.hpp"

namespace k = norvane::kernels;
using k::ColumnView;
using k::NumKind;

namespace {

int failures = 0;

#define CHECK(cond)                                                                 \
    do {                                                                            \
        if (!(cond)) {                                                              \
            std::printf("%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);    \
            ++failures;                                                             \
        }                                                                           \
    } while (0)

template <class F>
bool throws_data_error(F &&f) {
    try {
        f();
    } catch (const k::DataError &) {
        return true;
    }
    return false;
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr bool kLittle = std::endian::native == std::endian::little;

// Packed records of `size` bytes (odd sizes leave every field unaligned), with typed stores that
// take the field's byte order.
struct Packed {
    std::size_t size;
    std::vector<unsigned char> bytes;
    Packed(std::size_t rows, std::size_t record) : size(record), bytes(rows * record) {}
    unsigned char *at(std::size_t row, std::size_t offset) { return bytes.data() + row * size + offset; }
    template <class T>
    void put(std::size_t row, std::size_t offset, T v, bool swap = false) {
        unsigned char raw[sizeof(T)];
        std::memcpy(raw, &v, sizeof v);
        if (swap)
            for (std::size_t i = 0; i < sizeof(T) / 2; ++i)
                std::swap(raw[i], raw[sizeof(T) - 1 - i]);
        std::memcpy(at(row, offset), raw, sizeof v);
    }
    // A field of every record, in record order or (reversed) from the last record back.
    ColumnView column(std::size_t offset, int itemsize, NumKind kind, bool swap = false, bool reversed = false) {
        ColumnView c;
        const std::size_t rows = bytes.size() / size;
        c.data = reversed ? at(rows - 1, offset) : at(0, offset);
        c.stride = reversed ? -static_cast<std::ptrdiff_t>(size) : static_cast<std::ptrdiff_t>(size);
        c.itemsize = itemsize;
        c.kind = kind;
        c.swap = swap;
        return c;
    }
};

double f64_at(const unsigned char *p) {
    double v;
    std::memcpy(&v, p, 8);
    return v;
}
std::uint64_t u64_at(const unsigned char *p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
std::uint32_t u32_at(const unsigned char *p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// ---- minute bars -----------------------------------------------------------------------------------

void minute_bars() {
    // Source: 13-byte records, a big-endian int32 at offset 1 and a big-endian float64 at offset 5;
    // read reversed (a view with a negative stride).
    Packed src(3, 13);
    const std::int32_t ints[3] = {-7, 2147483647, 0};
    const double floats[3] = {-1.5, 18446744073709551616.0 /* 2**64 */, 9223372036854775808.0 /* 2**63 */};
    for (std::size_t r = 0; r < 3; ++r) {
        src.put(r, 1, ints[r], kLittle);
        src.put(r, 5, floats[r], kLittle);
    }
    k::BarFieldCopy copies[4];
    copies[0].op = k::BarFieldCopy::Op::ToFloat64;
    copies[0].src = src.column(1, 4, NumKind::Int, kLittle, true);
    copies[0].dst_offset = 0;
    copies[1].op = k::BarFieldCopy::Op::ToUInt64;
    copies[1].src = src.column(5, 8, NumKind::Float, kLittle, true);
    copies[1].dst_offset = 8;
    copies[2].op = k::BarFieldCopy::Op::Bytes;
    copies[2].src = src.column(0, 13, NumKind::Int, false, true);  // a whole record as raw bytes
    copies[2].dst_offset = 16;
    copies[3].op = k::BarFieldCopy::Op::FillNaN;
    copies[3].dst_offset = 29;  // unaligned in the result too
    std::vector<unsigned char> dst(3 * 37);
    k::fill_minute_bars(dst.data(), 37, 3, copies, 4);
    for (std::size_t r = 0; r < 3; ++r) {
        const unsigned char *rec = dst.data() + r * 37;
        const std::size_t from = 2 - r;
        CHECK(f64_at(rec) == static_cast<double>(ints[from]));
        CHECK(std::memcmp(rec + 16, src.at(from, 0), 13) == 0);
        CHECK(std::isnan(f64_at(rec + 29)));
    }
    // Float to uint64 as the x86-64 cast gives it: 2**63 exactly, out of range to INT64_MIN's
    // pattern, negative values truncated and wrapped.
    CHECK(u64_at(dst.data() + 8) == (1ULL << 63));
    CHECK(u64_at(dst.data() + 37 + 8) == (1ULL << 63));
    CHECK(u64_at(dst.data() + 74 + 8) == static_cast<std::uint64_t>(-1));

    // The date of a bar time: truncation toward zero, for values past int64 too.
    CHECK(k::bar_time_to_date({k::Scalar::I, -20240102093000, 0, 0.0}) == -20240102.0);
    CHECK(k::bar_time_to_date({k::Scalar::U, 0, std::numeric_limits<std::uint64_t>::max(), 0.0}) ==
          std::trunc(18446744073709551615.0 / 1e6));
    CHECK(std::isnan(k::bar_time_to_date({k::Scalar::F, 0, 0, std::nan("")})));
}

// ---- tick window and sort ----------------------------------------------------------------------

void tick_window_sort() {
    // 13-byte records: big-endian uint32 date at 1, float64 time at 5; read reversed.
    const std::uint32_t dates[6] = {20240102, 20240101, 20240102, 20240101, 20240102, 20240101};
    const double times[6] = {100000000.0, std::nan(""), -0.0, 93000000.0, 0.0, 93000000.0};
    Packed rec(6, 13);
    for (std::size_t r = 0; r < 6; ++r) {
        rec.put(r, 1, dates[r], kLittle);
        rec.put(r, 5, times[r]);
    }
    const ColumnView date = rec.column(1, 4, NumKind::UInt, kLittle, true);
    const ColumnView time = rec.column(5, 8, NumKind::Float, false, true);
    // Reversed rows 0..5 are records 5..0. Window [-1, 1e9]: NaN is never inside; -0.0 == 0.0 and
    // equal keys keep their order in the view.
    const std::vector<std::size_t> got = k::tick_window_order(date, time, 6, -1, 1000000000);
    const std::vector<std::size_t> want = {0, 2, 1, 3, 5};  // records 5, 3 (day 1) then 4, 2 (0.0 ties), 0
    CHECK(got == want);

    // Unsigned times against a window with a negative lower bound (below every unsigned value).
    std::uint64_t raw[3] = {0, 5, std::numeric_limits<std::uint64_t>::max()};
    ColumnView u{reinterpret_cast<const unsigned char *>(raw), 8, 8, NumKind::UInt, false};
    CHECK(k::tick_window_order(u, u, 3, -10, 5) == (std::vector<std::size_t>{0, 1}));
    CHECK(k::tick_window_order(u, u, 3, kMin, kMax) == (std::vector<std::size_t>{0, 1}));
    CHECK(k::tick_window_order(u, u, 3, -10, -1).empty());

    // Many rows, keys that vary in high and low bits: the radix passes keep ties in file order.
    std::vector<std::int64_t> keys(3000);
    for (std::size_t i = 0; i < keys.size(); ++i)
        keys[i] = static_cast<std::int64_t>((i * 2654435761u) % 7) * (i % 2 ? kMax / 8 : -1);
    ColumnView kc{reinterpret_cast<const unsigned char *>(keys.data()), 8, 8, NumKind::Int, false};
    const std::vector<std::size_t> order = k::tick_window_order(kc, kc, keys.size(), kMin, kMax);
    CHECK(order.size() == keys.size());
    for (std::size_t i = 1; i < order.size(); ++i)
        CHECK(keys[order[i - 1]] < keys[order[i]] || (keys[order[i - 1]] == keys[order[i]] && order[i - 1] < order[i]));
}

// ---- tick fields ---------------------------------------------------------------------------------

void tick_fields() {
    // 20-byte file records: uint32 at 0 and float64 at 4 (unaligned), as the layout has them, and a
    // big-endian float64 at 12 scaled by 100.
    Packed src(4, 20);
    for (std::size_t r = 0; r < 4; ++r) {
        src.put(r, 0, static_cast<std::uint32_t>(4000000000u + r));
        src.put(r, 4, 1.25 * static_cast<double>(r));
        src.put(r, 12, 150.0 * static_cast<double>(r) - 1e12, kLittle);
    }
    k::TickFieldCopy copies[3];
    copies[0].src = src.column(0, 4, NumKind::UInt);
    copies[0].dst = k::TickFieldCopy::Dst::UInt32;
    copies[0].dst_offset = 0;
    copies[1].src = src.column(4, 8, NumKind::Float);
    copies[1].dst_offset = 4;  // contiguous with the first on both sides: one merged byte copy
    copies[2].src = src.column(12, 8, NumKind::Float, kLittle);
    copies[2].dst = k::TickFieldCopy::Dst::UInt32;
    copies[2].dst_swap = true;  // a result field in the other byte order
    copies[2].dst_offset = 12;
    copies[2].scale = 100.0;
    const std::size_t rows[5] = {3, 0, 3, 1, 2};  // any order, repeats allowed
    std::vector<unsigned char> dst(5 * 16);
    k::fill_tick_fields(dst.data(), 16, rows, 5, copies, 3);
    for (std::size_t i = 0; i < 5; ++i) {
        const unsigned char *out = dst.data() + i * 16;
        CHECK(u32_at(out) == 4000000000u + rows[i]);
        CHECK(f64_at(out + 4) == 1.25 * static_cast<double>(rows[i]));
        // (150 r - 1e12) / 100 truncated toward zero, low 32 bits, stored byte-swapped.
        const auto want = static_cast<std::uint32_t>(static_cast<std::int64_t>((150.0 * rows[i] - 1e12) / 100.0));
        CHECK(__builtin_bswap32(u32_at(out + 12)) == want);
    }

    // The in-place reorder refuses an order that is not a permutation before moving anything.
    unsigned char recs[3 * 5] = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2};
    unsigned char before[sizeof recs];
    std::memcpy(before, recs, sizeof recs);
    const std::size_t twice[3] = {2, 0, 2}, outside[3] = {2, 0, 3};
    CHECK(throws_data_error([&] { k::permute_records(recs, 5, twice, 3); }));
    CHECK(throws_data_error([&] { k::permute_records(recs, 5, outside, 3); }));
    CHECK(std::memcmp(recs, before, sizeof recs) == 0);
    const std::size_t cycle[3] = {2, 0, 1};
    k::permute_records(recs, 5, cycle, 3);
    CHECK(recs[0] == 2 && recs[5] == 0 && recs[10] == 1 && recs[14] == 1);
}

// ---- service ticks ---------------------------------------------------------------------------------

void service_ticks() {
    // A 2-D big-endian int64 table of 130 rows (past two 64-row blocks), read with both strides
    // negative (rows and columns reversed), into 12-byte records: uint32 at 0, float64 at 4.
    const std::size_t n = 130;
    std::vector<std::int64_t> table(n * 2);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const std::int64_t v = static_cast<std::int64_t>(i) * 1000003 - (1LL << 40);
        table[i] = static_cast<std::int64_t>(kLittle ? __builtin_bswap64(static_cast<std::uint64_t>(v)) : v);
    }
    const auto *last = reinterpret_cast<const unsigned char *>(&table[n * 2 - 1]);  // element (0, 0)
    ColumnView cols[2];
    for (int j = 0; j < 2; ++j)
        cols[j] = {last - 8 * j, -16, 8, NumKind::Int, kLittle};
    std::vector<unsigned char> out(n * 12);
    const k::TickTarget targets[2] = {{out.data(), 12, 0, k::TickOut::U32}, {out.data(), 12, 4, k::TickOut::F64}};
    k::copy_tick_columns(cols, targets, 2, n);
    for (std::size_t i = 0; i < n; ++i) {
        auto value = [&](std::size_t j) {
            return static_cast<std::int64_t>(2 * n - 1 - (2 * i + j)) * 1000003 - (1LL << 40);
        };
        CHECK(u32_at(out.data() + i * 12) == static_cast<std::uint32_t>(value(0)));  // low 32 bits
        CHECK(f64_at(out.data() + i * 12 + 4) == static_cast<double>(value(1)));
    }

    // Date and time numbers at the ends of the years 1..9999, and the first stamps outside them.
    k::StampUnit ns, day;
    CHECK(k::stamp_unit("ns", ns) && k::stamp_unit("D", day) && !k::stamp_unit("W", day));
    auto numbers = [](const std::vector<std::int64_t> &stamps, const k::StampUnit &unit, std::uint32_t &date,
                      std::uint32_t &time) {
        std::vector<std::uint32_t> d(stamps.size()), t(stamps.size());
        const ColumnView c{reinterpret_cast<const unsigned char *>(stamps.data()), 8, 8, NumKind::Int, false};
        k::write_date_time(c, stamps.size(), unit, {reinterpret_cast<unsigned char *>(d.data()), 4, 0, k::TickOut::U32},
                           {reinterpret_cast<unsigned char *>(t.data()), 4, 0, k::TickOut::U32});
        date = d.back();
        time = t.back();
    };
    k::StampUnit us;
    CHECK(k::stamp_unit("us", us));
    const std::int64_t first_us = -62135596800LL * 1000000;   // 0001-01-01 00:00:00
    const std::int64_t last_us = 253402300799999999LL;        // 9999-12-31 23:59:59.999999
    std::uint32_t date = 0, time = 0;
    numbers({first_us}, us, date, time);
    CHECK(date == 10101 && time == 0);
    numbers({last_us}, us, date, time);
    CHECK(date == 99991231 && time == 235959999);
    numbers({-1}, ns, date, time);  // 1969-12-31 23:59:59.999999999: floor division
    CHECK(date == 19691231 && time == 235959999);
    for (const std::int64_t bad : {first_us - 1, last_us + 1})
        CHECK(throws_data_error([&] { numbers({0, bad}, us, date, time); }));
    // Day-unit stamps at the ends of int64 are refused before any calendar arithmetic overflows.
    for (const std::int64_t bad : {kMax, kMin + 1})
        CHECK(throws_data_error([&] { numbers({bad}, day, date, time); }));
    CHECK(throws_data_error([&] { numbers({0, kMin}, ns, date, time); }));  // NaT
}

// ---- algo daily bars ---------------------------------------------------------------------------------

void algo_daily_bars() {
    // 49-byte records (every field unaligned): a big-endian int64 orig_time at 1, then float64
    // close, volume, turnover, high, low; read reversed (record 3 - i is row 100 + i of the file).
    const std::int64_t times[4] = {20240102093000, 20240102150000, 20240103093100, -20240103093100};
    Packed rec(4, 49);
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t r = 3 - i;
        rec.put(r, 1, times[i], kLittle);
        for (std::size_t f = 0; f < 4; ++f)
            rec.put(r, 9 + 8 * f, 10.0 * static_cast<double>(i) + static_cast<double>(f));
        rec.put(r, 41, 10.0 * static_cast<double>(i) + 3.0);  // low == high: flat bars
    }
    k::MinuteColumns cols;
    cols.orig_time = rec.column(1, 8, NumKind::Int, kLittle, true);
    cols.close = rec.column(9, 8, NumKind::Float, false, true);
    cols.volume = rec.column(17, 8, NumKind::Float, false, true);
    cols.turnover = rec.column(25, 8, NumKind::Float, false, true);
    cols.high = rec.column(33, 8, NumKind::Float, false, true);
    cols.low = rec.column(41, 8, NumKind::Float, false, true);
    cols.n_rows = 4;
    cols.first_row = 100;
    const std::vector<k::IndexRecord> days = {{20240102, 100}, {20240103, 102}};
    const k::AlgoResult res = k::algo_daily_bars(days, cols, 930, 1000, true);
    CHECK(res.kept_total == 2);
    CHECK(res.kept_rows == (std::vector<std::int64_t>{100, 102}));
    CHECK(res.days[0].prices.count == 1 && res.days[0].volume == 1 && res.days[0].prices.limit_price());
    // -20240103093100: floor division puts its time of day at 906900, outside 09:30-10:00.
    CHECK(res.days[1].prices.count == 1 && res.days[1].volume == 21);

    // The widest windows: start_min * 100 and end_min * 100 beyond int64 take every bar, or none.
    CHECK(k::algo_daily_bars(days, cols, kMin, kMax, false).kept_total == 4);
    CHECK(k::algo_daily_bars(days, cols, kMax, kMax, false).kept_total == 0);
    CHECK(k::algo_daily_bars(days, cols, kMin, kMin, false).kept_total == 0);

    // Rows ending past the largest row number are refused before any row is read.
    k::MinuteColumns far = cols;
    far.first_row = kMax - 2;
    CHECK(throws_data_error([&] { k::algo_daily_bars({{20240102, kMax - 2}}, far, 930, 1000, false); }));
    far.first_row = 0;
    far.n_rows = std::numeric_limits<std::size_t>::max();
    CHECK(throws_data_error([&] { k::algo_daily_bars({{20240102, 0}}, far, 930, 1000, false); }));
    // Blocks out of order or beyond the rows, a date twice.
    CHECK(throws_data_error([&] { k::algo_daily_bars({{1, 100}, {2, 105}}, cols, 930, 1000, false); }));
    CHECK(throws_data_error([&] { k::algo_daily_bars({{1, 100}, {2, 103}, {3, 102}}, cols, 930, 1000, false); }));
    CHECK(throws_data_error([&] { k::algo_daily_bars({{1, 100}, {1, 102}}, cols, 930, 1000, false); }));

    // Integer volumes wrap as numpy's int64 sum; unsigned stamps past int64 take the time of day
    // of their own value (600000 here; read as int64 it would be 048384).
    std::int64_t vols[2] = {kMax, 2};
    std::uint64_t stamps[2] = {18446744073709551615ULL - 951615, 20240102093000};
    double zeros[2] = {0, 0};
    k::MinuteColumns ic;
    ic.orig_time = {reinterpret_cast<const unsigned char *>(stamps), 8, 8, NumKind::UInt, false};
    ic.volume = {reinterpret_cast<const unsigned char *>(vols), 8, 8, NumKind::Int, false};
    ic.close = ic.turnover = ic.high = ic.low = {reinterpret_cast<const unsigned char *>(zeros), 8, 8, NumKind::Float, false};
    ic.n_rows = 2;
    const k::AlgoResult late = k::algo_daily_bars({{1, 0}}, ic, 5500, 10000, false);
    CHECK(late.kept_total == 1 && late.days[0].volume == static_cast<std::uint64_t>(kMax));
    const k::AlgoResult wide = k::algo_daily_bars({{1, 0}}, ic, 0, 10000, false);
    CHECK(wide.kept_total == 2 && wide.days[0].volume == static_cast<std::uint64_t>(kMax) + 2);

    // A float stamp and bounds whose products pass int64: each bound is the exact product rounded
    // once (bounds clamped to int64 would round to the stamp's own day base and keep the bar).
    const double far_stamp = -1.3785445162798699e+36;
    k::MinuteColumns fc = ic;
    fc.orig_time = {reinterpret_cast<const unsigned char *>(&far_stamp), 8, 8, NumKind::Float, false};
    fc.n_rows = 1;
    CHECK(k::algo_daily_bars({{1, 0}}, fc, -7686019210857676800, -8274662418286704444, false).kept_total == 0);
    CHECK(k::algo_daily_bars({{1, 0}}, fc, kMin, kMax, false).kept_total == 1);

    // day_prices over reversed plain columns; the limit price is the first bar's high.
    const double high[3] = {7.5, 7.5, 7.5}, vol[3] = {1, std::nan(""), 2}, turn[3] = {1, 2, 3};
    auto rev = [](const double *a) {
        return ColumnView{reinterpret_cast<const unsigned char *>(a + 2), -8, 8, NumKind::Float, false};
    };
    const k::DayPrices p = k::day_prices(rev(vol), rev(turn), rev(high), rev(high), 3);
    CHECK(p.count == 3 && p.volume_sum == 3 && p.turnover_sum == 6 && p.limit_price() && p.vwap(10.0) == 7.5);
}

// ---- day flags -------------------------------------------------------------------------------------

void day_flags() {
    // The whole days a nanosecond timestamp holds, 1677-09-22 .. 2262-04-11, but the last one
    // (pandas' normalize() wraps times of 1677-09-21 onto it: the callers ask pandas).
    std::int64_t ns = 0, days = 0;
    CHECK(k::civil_to_days(1677, 9, 22, days) && days == -106751 && k::day_to_ns(days, ns) &&
          ns == -106751 * k::kNsPerDay);
    CHECK(k::civil_to_days(1677, 9, 21, days) && !k::day_to_ns(days, ns));
    CHECK(k::civil_to_days(2262, 4, 10, days) && days == 106750 && k::day_to_ns(days, ns) &&
          ns == 106750 * k::kNsPerDay);
    CHECK(k::civil_to_days(2262, 4, 11, days) && !k::day_to_ns(days, ns));
    CHECK(k::parse_iso_day("2262-04-10", 10, ns) && ns == 106750 * k::kNsPerDay);
    CHECK(!k::parse_iso_day("2262-04-11", 10, ns) && !k::parse_iso_day("1677-09-21", 10, ns));
    // The ends of int64: INT64_MAX lies on 2262-04-11; INT64_MIN + 1 on a day whose midnight is
    // no timestamp; INT64_MIN is NaT.
    std::int64_t midnight = 0;
    CHECK(!k::normalise_ns(kMax, midnight) && k::normalise_ns(106751 * k::kNsPerDay - 1, midnight) &&
          midnight == 106750 * k::kNsPerDay);
    CHECK(!k::normalise_ns(kMin + 1, midnight) && !k::normalise_ns(kMin, midnight));
    // Years far out (the arithmetic of civil_to_days must not overflow), and invalid dates.
    CHECK(k::civil_to_days(10000000, 12, 31, days) && k::civil_to_days(-10000000, 1, 1, days));
    CHECK(!k::civil_to_days(10000001, 1, 1, days) && !k::civil_to_days(kMin, 1, 1, days));
    CHECK(!k::civil_to_days(2023, 2, 29, days) && k::civil_to_days(2000, 2, 29, days) &&
          !k::civil_to_days(1900, 2, 29, days));
    CHECK(!k::parse_iso_day("2024-1-01", 9, ns) && !k::parse_iso_day("2024-01-011", 11, ns) &&
          !k::parse_iso_day("2024-01+01", 10, ns) && !k::parse_iso_day("20240-1-01", 10, ns));

    // A reversed, byte-swapped uint64 column: values past int64 are left to the caller.
    const std::uint64_t vals[3] = {static_cast<std::uint64_t>(kMax) + 1, 86400000000000ULL + 5, 0};
    std::uint64_t swapped[3];
    for (int i = 0; i < 3; ++i)
        swapped[i] = kLittle ? __builtin_bswap64(vals[i]) : vals[i];
    const ColumnView c{reinterpret_cast<const unsigned char *>(swapped + 2), -8, 8, NumKind::UInt, kLittle};
    std::int64_t out[4];
    std::uint8_t ok[4];
    k::normalise_column(c, 3, 0, out, ok);
    CHECK(ok[0] && out[0] == 0 && ok[1] && out[1] == k::kNsPerDay && !ok[2]);
    // Floats: integral values below 9.2e18 only; datetime64[s] counts whose day has no timestamp.
    const double fl[4] = {-0.5, 9.2e18, -86400e9, std::nan("")};
    k::normalise_column({reinterpret_cast<const unsigned char *>(fl), 8, 8, NumKind::Float, false}, 4, 0, out, ok);
    CHECK(!ok[0] && !ok[1] && ok[2] && out[2] == -k::kNsPerDay && !ok[3]);
    const std::int64_t secs[3] = {kMax, kMin, -9223286400LL};
    k::normalise_column({reinterpret_cast<const unsigned char *>(secs), 8, 8, NumKind::Int, false}, 3, 1000000000,
                        out, ok);
    CHECK(!ok[0] && !ok[1] && ok[2] && out[2] == -106751 * k::kNsPerDay);

    // Marking: keys at the ends of int64, repeats; extras once each, in first-seen order.
    const std::int64_t index[3] = {kMax, 0, kMin};
    const std::int64_t keys[5] = {7, kMin, 7, -1, kMax};
    std::uint8_t flags[3];
    std::vector<std::int64_t> extras;
    k::mark_days(index, 3, keys, 5, flags, extras);
    CHECK(flags[0] == 1 && flags[1] == 0 && flags[2] == 1);
    CHECK(extras == (std::vector<std::int64_t>{7, -1}));
}

// ---- numbering -------------------------------------------------------------------------------------

void numbering() {
    long long n = 0;
    const long long big = (1LL << 40) - 1;
    CHECK(k::date_number(big, big, big, n) && n == big * 10101);
    CHECK(!k::date_number(1LL << 40, 1, 1, n) && !k::date_number(1, -(1LL << 40), 1, n));
    CHECK(!k::date_number(kMax, kMax, kMax, n) && !k::date_number(kMin, 0, 0, n));
    double t = 0;
    CHECK(k::time_number(23, 59, 59, 999999, t) && t == 235959000.0 + 999.999);
    CHECK(k::time_number(-1, 0, 0, -1, t) && t == -10000000.0 - 0.001);
    // The parts' bounds: 2**31 for hour, minute, second; 2**52 for microseconds; 2**53 for the sum.
    const long long p31 = (1LL << 31) - 1, p52 = (1LL << 52) - 1;
    CHECK(!k::time_number(1LL << 31, 0, 0, 0, t) && !k::time_number(0, 0, -(1LL << 31), 0, t));
    CHECK(!k::time_number(0, 0, 0, 1LL << 52, t) && k::time_number(0, 0, 0, p52, t) && t == static_cast<double>(p52) / 1000.0);
    CHECK(k::time_number(0, p31, p31, 0, t) && t == static_cast<double>(p31 * 101000));
    CHECK(!k::time_number(p31, 0, 0, 0, t));  // a whole part past 2**53
    CHECK(!k::time_number(kMax, kMax, kMax, kMax, t) && !k::time_number(kMin, 0, 0, 0, t));
    // A whole part at or past 2**53 is refused (its float would round): 900719926e7 > 2**53.
    CHECK(k::time_number(900719925, 0, 0, 0, t) && t == 9007199250000000.0);
    CHECK(!k::time_number(900719926, 0, 0, 0, t) && !k::time_number(-900719926, 0, 0, 0, t));
}


// ---- chunk inflate ---------------------------------------------------------------------------------

// A stored chunk made as HDF5 writes one: the pipeline's filters applied in order to `raw`.
std::vector<unsigned char> store_chunk(const k::ChunkPipeline &p, std::vector<unsigned char> raw, int level = 4) {
    for (std::size_t i = 0; i < p.count; ++i) {
        switch (p.filters[i]) {
        case k::ChunkFilter::Shuffle: {
            const std::size_t e = p.shuffle_element, n = raw.size() / e;
            if (e > 1 && n > 1) {
                std::vector<unsigned char> out(raw);
                for (std::size_t j = 0; j < n; ++j)
                    for (std::size_t b = 0; b < e; ++b)
                        out[b * n + j] = raw[j * e + b];
                raw = out;
            }
            break;
        }
        case k::ChunkFilter::Fletcher32: {
            const std::uint32_t sum = k::hdf5_fletcher32(raw.data(), raw.size());
            for (int b = 0; b < 4; ++b)
                raw.push_back(static_cast<unsigned char>(sum >> (8 * b)));
            break;
        }
        case k::ChunkFilter::Deflate: {
            libdeflate_compressor *c = libdeflate_alloc_compressor(level);
            std::vector<unsigned char> out(libdeflate_zlib_compress_bound(c, raw.size()));
            out.resize(libdeflate_zlib_compress(c, raw.data(), raw.size(), out.data(), out.size()));
            libdeflate_free_compressor(c);
            raw = out;
            break;
        }
        }
    }
    return raw;
}

k::ChunkPipeline pipeline_of(std::initializer_list<k::ChunkFilter> filters, std::size_t element) {
    k::ChunkPipeline p;
    for (k::ChunkFilter f : filters)
        p.filters[p.count++] = f;
    p.shuffle_element = element;
    return p;
}

void chunk_inflate() {
    using F = k::ChunkFilter;
    // HDF5's Fletcher-32 by hand: words 0x6162, 0x6364, then the odd byte 'e' as 0x6500.
    const unsigned char abcde[] = {'a', 'b', 'c', 'd', 'e'};
    CHECK(k::hdf5_fletcher32(abcde, 5) == 0x4FF029C7u);
    CHECK(k::hdf5_fletcher32(abcde, 4) == ((0x6162u + 0xC4C6u - 0x10000u + 1u) << 16 | 0xC4C6u));
    CHECK(k::hdf5_fletcher32(abcde, 0) == 0);
    // Unshuffling, tiled and plain, against the definition; a remainder stays in place.
    std::mt19937 rng(7);
    for (std::size_t element : {1u, 2u, 3u, 7u, 8u, 9u, 16u, 17u, 80u, 216u})
        for (std::size_t n : {0u, 1u, 2u, 7u, 8u, 9u, 33u, 469u})
            for (std::size_t extra : {0u, 1u, 5u}) {
                const std::size_t size = element * n + (element > extra ? extra : 0);
                std::vector<unsigned char> src(size), dst(size, 0xAA), want(size);
                for (auto &b : src)
                    b = static_cast<unsigned char>(rng());
                const std::size_t m = size / element;
                want = src;
                if (element > 1 && m > 1)
                    for (std::size_t j = 0; j < m; ++j)
                        for (std::size_t b = 0; b < element; ++b)
                            want[j * element + b] = src[b * m + j];
                k::unshuffle(src.data(), size, element, dst.data());
                CHECK(dst == want);
            }

    // Decoding: every pipeline of the three filters, every row range, chunk sizes of 1 to 70 rows.
    const std::vector<std::vector<F>> pipelines = {
        {}, {F::Deflate}, {F::Shuffle, F::Deflate}, {F::Shuffle, F::Deflate, F::Fletcher32},
        {F::Deflate, F::Fletcher32}, {F::Fletcher32, F::Deflate}, {F::Shuffle}, {F::Fletcher32},
        {F::Fletcher32, F::Shuffle, F::Deflate}, {F::Deflate, F::Shuffle}};
    k::ChunkDecoder decoder;
    for (const auto &filters : pipelines)
        for (std::size_t itemsize : {1u, 3u, 8u, 80u})
            for (std::size_t rows : {1u, 2u, 9u, 70u}) {
                k::ChunkPipeline p;
                for (F x : filters)
                    p.filters[p.count++] = x;
                p.shuffle_element = itemsize;
                std::vector<unsigned char> raw(itemsize * rows);
                for (std::size_t i = 0; i < raw.size(); ++i)
                    raw[i] = static_cast<unsigned char>(i % 7 == 0 ? rng() : i / 3);
                const std::vector<unsigned char> stored = store_chunk(p, raw);
                for (std::size_t first = 0; first <= rows; first += rows > 8 ? 4 : 1)
                    for (std::size_t count = 0; first + count <= rows; count += rows > 8 ? 3 : 1) {
                        std::vector<unsigned char> out(count * itemsize + 1, 0x5A);
                        k::ChunkJob job{stored.data(), stored.size(), first, count, out.data()};
                        decoder.decode(p, itemsize, rows, job);
                        CHECK(std::memcmp(out.data(), raw.data() + first * itemsize, count * itemsize) == 0);
                        CHECK(out.back() == 0x5A);  // nothing past the rows
                    }
            }

    // Damage, and what a decoder refuses: each a DataError.
    const std::size_t itemsize = 16, rows = 50;
    std::vector<unsigned char> raw(itemsize * rows);
    for (std::size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<unsigned char>(i * 31 / 7);
    std::vector<unsigned char> out(raw.size());
    auto decodes_rows = [&](const k::ChunkPipeline &p, std::vector<unsigned char> stored, std::size_t first,
                            std::size_t count) {
        k::ChunkJob job{stored.data(), stored.size(), first, count, out.data()};
        return !throws_data_error([&] { decoder.decode(p, itemsize, rows, job); });
    };
    auto decodes = [&](const k::ChunkPipeline &p, std::vector<unsigned char> stored) {
        return decodes_rows(p, std::move(stored), 0, rows);
    };
    const k::ChunkPipeline gz = pipeline_of({F::Shuffle, F::Deflate, F::Fletcher32}, itemsize);
    const k::ChunkPipeline plain_gz = pipeline_of({F::Deflate}, itemsize);
    std::vector<unsigned char> good = store_chunk(gz, raw), plain = store_chunk(plain_gz, raw);
    CHECK(decodes(gz, good) && out == raw);
    auto flipped = good;
    flipped[flipped.size() / 2] ^= 0x10;
    CHECK(!decodes(gz, flipped));  // the checksum
    auto bad_sum = good;
    bad_sum.back() ^= 1;
    CHECK(!decodes(gz, bad_sum));
    // The checksum of HDF5 before 1.6.3, bytes swapped within each half, is accepted.
    auto old_sum = good;
    std::swap(old_sum[old_sum.size() - 4], old_sum[old_sum.size() - 3]);
    std::swap(old_sum[old_sum.size() - 2], old_sum[old_sum.size() - 1]);
    CHECK(decodes(gz, old_sum) && out == raw);
    CHECK(!decodes(gz, std::vector<unsigned char>(good.begin(), good.begin() + 3)));  // shorter than a checksum
    auto plain_flip = plain;
    plain_flip[plain_flip.size() / 2] ^= 0x01;
    CHECK(!decodes(plain_gz, plain_flip));  // Adler-32 or the stream itself
    CHECK(!decodes(plain_gz, std::vector<unsigned char>(plain.begin(), plain.end() - 5)));  // truncated
    CHECK(!decodes(plain_gz, {}));
    auto trailing = plain;
    trailing.insert(trailing.end(), {1, 2, 3});
    CHECK(decodes(plain_gz, trailing) && out == raw);  // zlib stops at the stream's end, so does HDF5
    std::vector<unsigned char> shorter(raw.begin(), raw.end() - itemsize), longer(raw);
    longer.push_back(0);
    CHECK(!decodes(plain_gz, store_chunk(plain_gz, shorter)));  // not the chunk's size
    CHECK(!decodes(plain_gz, store_chunk(plain_gz, longer)));
    CHECK(!decodes(pipeline_of({}, 0), shorter));
    CHECK(!decodes_rows(plain_gz, plain, rows, 1) && !decodes_rows(plain_gz, plain, 10, rows));  // rows outside
    CHECK(decodes_rows(plain_gz, plain, rows, 0));
    const k::ChunkPipeline twice = pipeline_of({F::Deflate, F::Deflate}, 0);
    CHECK(!k::decodable(twice) && !decodes(twice, plain));
    CHECK(!k::decodable(pipeline_of({F::Shuffle}, 0)));
    {
        k::ChunkJob job{plain.data(), plain.size(), 0, 1, out.data()};
        CHECK(throws_data_error([&] { decoder.decode(plain_gz, std::size_t(1) << 62, 8, job); }));
        CHECK(throws_data_error([&] { decoder.decode(plain_gz, 0, 8, job); }));
    }

    // Many chunks on several threads: the same rows as one thread; a damaged chunk among them is
    // the error, whichever thread meets it.
    const std::size_t chunks = 40;
    std::vector<std::vector<unsigned char>> stored(chunks);
    std::vector<unsigned char> all(chunks * rows * itemsize), got(all.size(), 0);
    for (std::size_t c = 0; c < chunks; ++c) {
        for (std::size_t i = 0; i < rows * itemsize; ++i)
            all[c * rows * itemsize + i] = static_cast<unsigned char>(rng());
        stored[c] = store_chunk(gz, std::vector<unsigned char>(all.begin() + c * rows * itemsize,
                                                               all.begin() + (c + 1) * rows * itemsize));
    }
    std::vector<k::ChunkJob> jobs;
    for (std::size_t c = 0; c < chunks; ++c)
        jobs.push_back({stored[c].data(), stored[c].size(), 0, rows, got.data() + c * rows * itemsize});
    for (unsigned threads : {1u, 2u, 4u, 64u}) {
        std::fill(got.begin(), got.end(), 0);
        k::decode_chunks(gz, itemsize, rows, jobs.data(), jobs.size(), threads);
        CHECK(got == all);
    }
    stored[chunks / 2][10] ^= 0xFF;
    for (unsigned threads : {1u, 3u})
        CHECK(throws_data_error([&] { k::decode_chunks(gz, itemsize, rows, jobs.data(), jobs.size(), threads); }));
    k::decode_chunks(gz, itemsize, rows, jobs.data(), 0, 4);  // nothing to do
}

}  // namespace

int main(int argc, char **argv) {
    const std::pair<const char *, std::function<void()>> tests[] = {
        {"minute_bars", minute_bars},         {"tick_window_sort", tick_window_sort},
        {"tick_fields", tick_fields},         {"service_ticks", service_ticks},
        {"algo_daily_bars", algo_daily_bars}, {"day_flags", day_flags},
        {"numbering", numbering},             {"chunk_inflate", chunk_inflate},
    };
    const std::string only = argc > 1 ? argv[1] : "";
    int ran = 0;
    for (const auto &[name, test] : tests) {
        if (!only.empty() && only != name)
            continue;
        const int before = failures;
        test();
        ++ran;
        std::printf("%s: %s\n", name, failures == before ? "ok" : "FAILED");
    }
    if (ran == 0) {
        std::printf("no kernel named %s\n", only.c_str());
        return 2;
    }
    return failures ? 1 : 0;
}
