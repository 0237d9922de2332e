// copy_tick_columns, stamp_unit and write_date_time, with the inputs the data-service tick glue
// builds: the columns of a 2-D value table (any numeric type and byte order, row and column
// strides of either sign) or of separate 1-D arrays, a zeroed record array of the tick layout
// (uint32 / float64 fields at their offsets), and int64 time stamps of a datetime64 unit.
#include <algorithm>
#include <chrono>
#include <string>

#include "fuzz_common.hpp"
#include "kernels/data_error.hpp"
#include "kernels/service_ticks.hpp"

using namespace fuzz;
using norvane::kernels::StampUnit;
using norvane::kernels::TickOut;
using norvane::kernels::TickTarget;

namespace {

struct Layout {
    std::size_t itemsize = 0;
    std::vector<std::size_t> offsets;
    std::vector<TickOut> types;
};

// The tick layout: uint32 and float64 fields back to back (or, in another layout, spaced out).
Layout make_layout(FuzzedDataProvider &in, std::size_t fields) {
    Layout l;
    for (std::size_t j = 0; j < fields; ++j) {
        l.itemsize += in.ConsumeIntegralInRange<std::size_t>(0, 1) * in.ConsumeIntegralInRange<std::size_t>(0, 5);
        const TickOut t = in.ConsumeBool() ? TickOut::F64 : TickOut::U32;
        l.offsets.push_back(l.itemsize);
        l.types.push_back(t);
        l.itemsize += t == TickOut::F64 ? 8 : 4;
    }
    return l;
}

TickTarget target(unsigned char *base, const Layout &l, std::size_t j) {
    return {base, static_cast<std::ptrdiff_t>(l.itemsize), l.offsets[j], l.types[j]};
}

std::uint32_t load_u32(const unsigned char *p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
double load_f64(const unsigned char *p) {
    double v;
    std::memcpy(&v, p, 8);
    return v;
}

void check_copies(FuzzedDataProvider &in) {
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 200);  // past a 64-row block
    const std::size_t k = in.ConsumeIntegralInRange<std::size_t>(0, 6);
    const Layout layout = make_layout(in, k);
    // A 2-D table: one type, row stride and column stride (C order, Fortran order, reversed, or
    // a table with more columns than are selected).
    const NumType type = pick_type(in);
    const auto w = static_cast<std::ptrdiff_t>(type.itemsize);
    const std::size_t width = k + in.ConsumeIntegralInRange<std::size_t>(0, 2);
    std::ptrdiff_t row_stride, col_stride;
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: row_stride = w * static_cast<std::ptrdiff_t>(width), col_stride = w; break;  // C order
    case 1: row_stride = w, col_stride = w * static_cast<std::ptrdiff_t>(n); break;      // Fortran order
    case 2: row_stride = -w * static_cast<std::ptrdiff_t>(width), col_stride = w; break; // rows reversed
    default: row_stride = w * static_cast<std::ptrdiff_t>(width), col_stride = -w; break; // columns reversed
    }
    // The block spans every element: min and max byte over rows and columns.
    std::ptrdiff_t lo = 0, hi = 0;
    if (n > 0 && width > 0) {
        for (std::ptrdiff_t r : {std::ptrdiff_t{0}, static_cast<std::ptrdiff_t>(n) - 1})
            for (std::ptrdiff_t c : {std::ptrdiff_t{0}, static_cast<std::ptrdiff_t>(width) - 1}) {
                lo = std::min(lo, r * row_stride + c * col_stride);
                hi = std::max(hi, r * row_stride + c * col_stride + w);
            }
    }
    const std::size_t block_size = static_cast<std::size_t>(hi - lo);
    std::unique_ptr<unsigned char[]> block(new unsigned char[block_size]());
    const std::vector<unsigned char> bytes = in.ConsumeBytes<unsigned char>(block_size);
    if (!bytes.empty())
        std::memcpy(block.get(), bytes.data(), bytes.size());
    unsigned char *origin = block.get() - lo;  // element (0, 0)

    // Each field takes some column of the table (a 1-D array of another type, now and then).
    std::vector<ColumnView> columns;
    std::vector<NumType> types;
    std::vector<std::unique_ptr<unsigned char[]>> owned;
    for (std::size_t j = 0; j < k; ++j) {
        if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
            const NumType t = pick_type(in);
            owned.emplace_back(new unsigned char[n * static_cast<std::size_t>(t.itemsize)]());
            const auto b = in.ConsumeBytes<unsigned char>(n * static_cast<std::size_t>(t.itemsize));
            if (!b.empty())
                std::memcpy(owned.back().get(), b.data(), b.size());
            ColumnView c;
            c.data = owned.back().get();
            c.stride = t.itemsize;
            c.itemsize = t.itemsize;
            c.kind = t.kind;
            c.swap = t.swap;
            columns.push_back(c);
            types.push_back(t);
            continue;
        }
        const auto col = static_cast<std::ptrdiff_t>(in.ConsumeIntegralInRange<std::size_t>(0, width - 1));
        ColumnView c;
        c.data = origin + col * col_stride;
        c.stride = row_stride;
        c.itemsize = type.itemsize;
        c.kind = type.kind;
        c.swap = type.swap;
        columns.push_back(c);
        types.push_back(type);
    }
    std::unique_ptr<unsigned char[]> out(new unsigned char[n * layout.itemsize]());
    std::vector<TickTarget> targets;
    for (std::size_t j = 0; j < k; ++j)
        targets.push_back(target(out.get(), layout, j));

    norvane::kernels::copy_tick_columns(columns.data(), targets.data(), k, n);

    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < k; ++j) {
            const Value v = ref_read(types[j], columns[j].data + static_cast<std::ptrdiff_t>(i) * columns[j].stride);
            const unsigned char *p = out.get() + i * layout.itemsize + layout.offsets[j];
            if (layout.types[j] == TickOut::F64)
                FUZZ_CHECK(same(load_f64(p), ref_double(v)));
            else  // numpy's cast: integers keep their low 32 bits, floats truncate first
                FUZZ_CHECK(load_u32(p) == static_cast<std::uint32_t>(ref_u64(v)));
        }
}

void check_stamps(FuzzedDataProvider &in) {
    static const char *kCodes[] = {"D", "h", "m", "s", "ms", "us", "ns", "W", "", "M", "ps"};
    const char *code = kCodes[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kCodes) - 1)];
    StampUnit unit;
    const bool known = norvane::kernels::stamp_unit(code, unit);
    const std::string c(code);
    FUZZ_CHECK(known == (c == "D" || c == "h" || c == "m" || c == "s" || c == "ms" || c == "us" || c == "ns"));
    if (!known)
        return;
    // Ticks of one unit in a day and in a microsecond.
    const std::int64_t per_day = unit.ticks_per_day;
    FUZZ_CHECK(per_day > 0 && unit.us_mul > 0 && unit.us_div > 0);
    FUZZ_CHECK(86400000000LL * unit.us_div == per_day * unit.us_mul);

    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 40);
    const bool swap = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    const std::ptrdiff_t stride = in.ConsumeBool() ? 8 : pick_stride(in, 8);
    // Stamps near the interesting places: the epoch, the years 1 and 9999, the ends of int64.
    Records rec = make_records(in, n, 8, stride);
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t v;
        // (Products with a day of ticks saturate at the ends of int64: nanoseconds cannot reach 9999.)
        auto at_day = [&](std::int64_t day) {
            const __int128 x = static_cast<__int128>(day) * per_day;
            return static_cast<std::int64_t>(std::clamp<__int128>(x, INT64_MIN, INT64_MAX));
        };
        switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: v = in.ConsumeIntegral<std::int64_t>(); break;
        case 1: v = in.ConsumeIntegralInRange<std::int64_t>(at_day(-3), at_day(3)); break;
        case 2: {  // around 0001-01-01 and 9999-12-31
            const std::int64_t day = in.ConsumeBool() ? -719162 : 2932896;
            v = in.ConsumeIntegralInRange<std::int64_t>(at_day(day - 2), at_day(day + 2));
            break;
        }
        case 3: v = in.ConsumeIntegralInRange<std::int64_t>(at_day(-719162), at_day(2932896)); break;
        default: std::memcpy(&v, rec.at(i), 8); break;
        }
        if (swap)
            v = static_cast<std::int64_t>(__builtin_bswap64(static_cast<std::uint64_t>(v)));
        std::memcpy(rec.at(i), &v, 8);
    }
    ColumnView stamps = column(rec, 0, NumType{NumKind::Int, 8, swap});
    const Layout layout = make_layout(in, 2);
    std::unique_ptr<unsigned char[]> out(new unsigned char[n * layout.itemsize]());
    bool refused = false;
    try {
        norvane::kernels::write_date_time(stamps, n, unit, target(out.get(), layout, 0), target(out.get(), layout, 1));
    } catch (const norvane::kernels::DataError &) {
        refused = true;
    }

    // The reference: the calendar of the standard library, row by row until the first stamp
    // that is missing (NaT) or outside the years 1 to 9999.
    using namespace std::chrono;
    bool bad = false;
    for (std::size_t i = 0; i < n && !bad; ++i) {
        const std::int64_t v = ref_read(NumType{NumKind::Int, 8, swap}, rec.at(i)).i;
        if (v == INT64_MIN) {
            bad = true;
            break;
        }
        std::int64_t days = v / per_day, rem = v % per_day;
        if (rem < 0)
            rem += per_day, days -= 1;
        if (days < -10000000 || days > 10000000) {  // far outside the years 1..9999 (and chrono's range)
            bad = true;
            break;
        }
        const year_month_day ymd{sys_days{std::chrono::days{days}}};
        const int y = static_cast<int>(ymd.year());
        if (y < 1 || y > 9999) {
            bad = true;
            break;
        }
        // Microseconds (then milliseconds) into the day, exactly.
        const __int128 us = static_cast<__int128>(rem) * 86400000000LL / per_day;
        const std::int64_t ms = static_cast<std::int64_t>(us / 1000);
        const std::int64_t hh = ms / 3600000, mm = ms / 60000 % 60, ss = ms / 1000 % 60, milli = ms % 1000;
        const std::uint64_t date_number = static_cast<std::uint64_t>(y) * 10000 +
                                          static_cast<unsigned>(ymd.month()) * 100 + static_cast<unsigned>(ymd.day());
        const std::uint64_t time_number = static_cast<std::uint64_t>(hh * 10000000 + mm * 100000 + ss * 1000 + milli);
        const unsigned char *row = out.get() + i * layout.itemsize;
        for (int j = 0; j < 2; ++j) {
            const std::uint64_t want = j == 0 ? date_number : time_number;
            const unsigned char *p = row + layout.offsets[j];
            if (layout.types[j] == TickOut::U32)
                FUZZ_CHECK(load_u32(p) == static_cast<std::uint32_t>(want));
            else
                FUZZ_CHECK(load_f64(p) == static_cast<double>(want));
        }
    }
    FUZZ_CHECK(refused == bad);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool())
        check_copies(in);
    else
        check_stamps(in);
    return 0;
}
