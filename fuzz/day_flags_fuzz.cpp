// The day-flag kernels with the inputs the stock-status glue builds: the flagged values as a
// numeric column (any type, byte order, stride; datetime64 counts of s/ms/us/ns), ISO date texts,
// civil dates, and the calendar (contiguous int64) marked with the keys.
#include <algorithm>
#include <chrono>
#include <string>

#include "fuzz_common.hpp"
#include "kernels/day_flags.hpp"

using namespace fuzz;
namespace k = norvane::kernels;

namespace {

constexpr __int128 kNsDay = 86400LL * 1000000000LL;
// The nanosecond timestamps hold INT64_MIN + 1 .. INT64_MAX (INT64_MIN is NaT); the midnights of
// whole days among them but the last one (2262-04-11, left to pandas) are taken.
constexpr __int128 kMinNs = static_cast<__int128>(INT64_MIN) + 1, kMaxNs = 106750 * kNsDay;

__int128 floor_div(__int128 a, __int128 b) {
    __int128 q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The midnight of the day holding `ns` (exact), when it is taken.
bool ref_midnight(__int128 ns, std::int64_t &out) {
    const __int128 m = floor_div(ns, kNsDay) * kNsDay;
    if (m < kMinNs || m > kMaxNs)
        return false;
    out = static_cast<std::int64_t>(m);
    return true;
}

bool ref_civil(std::int64_t y, int m, int d, std::int64_t &days) {
    using namespace std::chrono;
    if (m < 1 || d < 1)
        return false;
    const year_month_day ymd{year{static_cast<int>(y)}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok())
        return false;
    days = sys_days{ymd}.time_since_epoch().count();
    return true;
}

void check_civil(FuzzedDataProvider &in) {
    const std::int64_t y = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int64_t>(-32000, 32000)
                                            : in.ConsumeIntegral<std::int64_t>();
    const int m = in.ConsumeIntegralInRange<int>(-1, 14), d = in.ConsumeIntegralInRange<int>(-1, 33);
    std::int64_t got = 0, want = 0;
    const bool ok = k::civil_to_days(y, m, d, got);
    if (y >= -32000 && y <= 32000) {
        FUZZ_CHECK(ok == ref_civil(y, m, d, want));
        if (ok)
            FUZZ_CHECK(got == want);
    } else if (ok) {
        // Beyond the standard calendar's years: 400 years are 146097 days, whatever the year.
        const std::int64_t shift = (y > 0 ? -1 : 1) * ((y > 0 ? y : -y) / 400) * 400;
        std::int64_t near = 0;
        FUZZ_CHECK(k::civil_to_days(y + shift, m, d, near));
        FUZZ_CHECK(got - near == -shift / 400 * 146097);
    }
    std::int64_t ns = 0;
    if (ok && k::day_to_ns(got, ns)) {
        FUZZ_CHECK(static_cast<__int128>(got) * kNsDay == ns);
        std::int64_t back = 0;
        FUZZ_CHECK(k::normalise_ns(ns, back) && back == ns);
    } else if (ok) {
        const __int128 m2 = static_cast<__int128>(got) * kNsDay;
        FUZZ_CHECK(m2 < kMinNs || m2 > kMaxNs);
    }
}

void check_iso(FuzzedDataProvider &in) {
    std::string text;
    if (in.ConsumeBool()) {
        text = in.ConsumeRandomLengthString(14);
    } else {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", in.ConsumeIntegralInRange<int>(0, 9999),
                      in.ConsumeIntegralInRange<int>(0, 13), in.ConsumeIntegralInRange<int>(0, 32));
        text = buf;
        if (!text.empty() && in.ConsumeBool())
            text[in.ConsumeIntegralInRange<std::size_t>(0, text.size() - 1)] = in.ConsumeIntegral<char>();
    }
    // The text in a block of its own length (no terminator to lean on).
    std::unique_ptr<char[]> block(new char[text.size()]);
    std::memcpy(block.get(), text.data(), text.size());
    std::int64_t got = 0;
    const bool ok = k::parse_iso_day(block.get(), text.size(), got);
    bool digits = text.size() == 10 && text[4] == '-' && text[7] == '-';
    for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
        digits = digits && text[static_cast<std::size_t>(i)] >= '0' && text[static_cast<std::size_t>(i)] <= '9';
    std::int64_t days = 0, want = 0;
    const bool want_ok = digits && ref_civil(std::stoi(text.substr(0, 4)), std::stoi(text.substr(5, 2)),
                                             std::stoi(text.substr(8, 2)), days) &&
                         ref_midnight(static_cast<__int128>(days) * kNsDay, want);
    FUZZ_CHECK(ok == want_ok);
    if (ok)
        FUZZ_CHECK(got == want);
}

void check_column(FuzzedDataProvider &in) {
    // unit_ns as the glue gives it: 0 for plain numbers, or the nanoseconds of a datetime64 unit.
    static constexpr std::int64_t kUnits[] = {0, 0, 1, 1000, 1000000, 1000000000};
    const std::int64_t unit = kUnits[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kUnits) - 1)];
    const NumType type = unit ? NumType{NumKind::Int, 8, false} : pick_type(in);
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 40);
    const auto w = static_cast<std::size_t>(type.itemsize);
    Records rec = make_records(in, n, w, in.ConsumeBool() ? static_cast<std::ptrdiff_t>(w) : pick_stride(in, w));
    for (std::size_t i = 0; i < n; ++i)
        if (in.ConsumeBool()) {  // values near the ends of what a timestamp holds, or NaT
            static constexpr std::int64_t kNear[] = {INT64_MIN, INT64_MIN + 1, INT64_MAX, -9223286400000000000LL,
                                                     9223286400000000000LL, 0, -1};
            const std::int64_t step = in.ConsumeIntegralInRange<std::int64_t>(-2, 2) * (in.ConsumeBool() ? 1 : unit ? unit : 1);
            const std::int64_t v = static_cast<std::int64_t>(
                static_cast<std::uint64_t>(kNear[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kNear) - 1)]) +
                static_cast<std::uint64_t>(step));  // wrapping past the ends of int64
            write_value(type, rec.at(i), v, static_cast<double>(v));
        }
    const k::ColumnView c = column(rec, 0, type);
    std::vector<std::int64_t> out(n);
    std::vector<std::uint8_t> ok(n);
    k::normalise_column(c, n, unit, out.data(), ok.data());
    for (std::size_t i = 0; i < n; ++i) {
        const Value v = ref_at(rec, i, 0, type);
        std::int64_t want = 0;
        bool want_ok = false;
        if (unit) {
            if (v.i != INT64_MIN)
                want_ok = ref_midnight(floor_div(v.i, kNsDay / unit) * kNsDay, want);
        } else if (v.tag == Value::I) {
            want_ok = v.i != INT64_MIN && ref_midnight(v.i, want);
        } else if (v.tag == Value::U) {
            want_ok = v.u <= static_cast<std::uint64_t>(INT64_MAX) && ref_midnight(v.u, want);
        } else if (std::isfinite(v.f) && v.f == std::trunc(v.f) && std::fabs(v.f) < 9.2e18) {
            // An integral float counts nanoseconds (the glue leaves other floats to pandas).
            want_ok = ref_midnight(static_cast<__int128>(v.f), want);
        }
        FUZZ_CHECK(ok[i] == (want_ok ? 1 : 0));
        if (want_ok)
            FUZZ_CHECK(out[i] == want);
    }
}

void check_mark(FuzzedDataProvider &in) {
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 50), kk = in.ConsumeIntegralInRange<std::size_t>(0, 50);
    // Small values so that keys and calendar days meet often.
    auto pick = [&] {
        return in.ConsumeIntegralInRange<int>(0, 7) ? in.ConsumeIntegralInRange<std::int64_t>(-3, 20)
                                                    : in.ConsumeIntegral<std::int64_t>();
    };
    std::unique_ptr<std::int64_t[]> index(new std::int64_t[n]), keys(new std::int64_t[kk]);
    for (std::size_t i = 0; i < n; ++i)
        index[i] = pick();
    for (std::size_t j = 0; j < kk; ++j)
        keys[j] = pick();
    std::unique_ptr<std::uint8_t[]> flags(new std::uint8_t[n]);
    std::vector<std::int64_t> extras;
    k::mark_days(index.get(), n, keys.get(), kk, flags.get(), extras);
    std::vector<std::int64_t> want_extras;
    for (std::size_t i = 0; i < n; ++i)
        FUZZ_CHECK(flags[i] == (std::find(keys.get(), keys.get() + kk, index[i]) != keys.get() + kk));
    for (std::size_t j = 0; j < kk; ++j)
        if (std::find(index.get(), index.get() + n, keys[j]) == index.get() + n &&
            std::find(want_extras.begin(), want_extras.end(), keys[j]) == want_extras.end())
            want_extras.push_back(keys[j]);
    FUZZ_CHECK(extras == want_extras);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: check_civil(in); break;
    case 1: check_iso(in); break;
    case 2: check_column(in); break;
    default: check_mark(in); break;
    }
    return 0;
}
