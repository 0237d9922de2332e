// The native fast paths of date_to_number / time_to_number, with the parts the glue reads from a
// date or time (any ints that fit a long long): when a fast path answers, its number must be the
// one the Python expression gives, computed here exactly.
#include <cmath>

#include "fuzz_common.hpp"
#include "kernels/numbering.hpp"

namespace k = norvane::kernels;

namespace {

long long part(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return in.ConsumeIntegral<long long>();
    case 1: {  // near a power of two, where the fast paths stop
        const int bit = in.ConsumeIntegralInRange<int>(0, 62);
        const long long v = (1LL << bit) + in.ConsumeIntegralInRange<long long>(-3, 3);
        return in.ConsumeBool() ? -v : v;
    }
    default: return in.ConsumeIntegralInRange<long long>(-100000, 10000000);
    }
}

// Python's int + float: the int converted to the nearest float (correctly rounded, as the
// conversion of an __int128 is), then added.
double python_int_plus(__int128 whole, double frac) { return static_cast<double>(whole) + frac; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool()) {
        const long long y = part(in), m = part(in), d = part(in);
        long long got = 0;
        if (k::date_number(y, m, d, got))
            FUZZ_CHECK(static_cast<__int128>(got) == static_cast<__int128>(y) * 10000 + static_cast<__int128>(m) * 100 + d);
        else  // refused only where a part is large
            FUZZ_CHECK(!(k::small_part(y) && k::small_part(m) && k::small_part(d)));
        return 0;
    }
    const long long h = part(in), mi = part(in), s = part(in), us = part(in);
    double got = 0;
    const __int128 whole = static_cast<__int128>(h) * 10000000 + static_cast<__int128>(mi) * 100000 +
                           static_cast<__int128>(s) * 1000;
    if (k::time_number(h, mi, s, us, got)) {
        // us / 1000 as Python's true division: correctly rounded (us is exact as a double here).
        FUZZ_CHECK(us > -(1LL << 53) && us < (1LL << 53));
        FUZZ_CHECK(got == python_int_plus(whole, static_cast<double>(us) / 1000.0));
    } else {
        // The usual times always take the fast path.
        FUZZ_CHECK(!(h >= 0 && h < 24 && mi >= 0 && mi < 60 && s >= 0 && s < 62 && us >= 0 && us < 1000000));
    }
    return 0;
}
