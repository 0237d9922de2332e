// tick_window_order and permute_records, with the inputs the HDF5 tick glue builds: the `date`
// and `time` fields of a record array (any numeric types, byte orders, offsets, stride), the
// trading-day window, and the day's records reordered in place by the order found.
#include <algorithm>
#include <numeric>

#include "fuzz_common.hpp"
#include "kernels/data_error.hpp"
#include "kernels/tick_fields.hpp"  // permute_records
#include "kernels/tick_window_sort.hpp"

using namespace fuzz;

namespace {

// Numeric order within one column type: NaN after everything (all NaNs equal), -0.0 == 0.0.
int compare(const Value &a, const Value &b) {
    switch (a.tag) {
    case Value::I: return a.i < b.i ? -1 : a.i > b.i;
    case Value::U: return a.u < b.u ? -1 : a.u > b.u;
    default:
        if (std::isnan(a.f) || std::isnan(b.f))
            return std::isnan(a.f) - std::isnan(b.f);
        return a.f < b.f ? -1 : a.f > b.f;
    }
}

// lower <= value <= upper as an element-wise comparison of the column with the two bounds gives
// it: integers exactly, floats against the bounds as float64.
bool in_window(const Value &v, std::int64_t lower, std::int64_t upper) {
    switch (v.tag) {
    case Value::I: return lower <= v.i && v.i <= upper;
    case Value::U:
        return (lower < 0 || v.u >= static_cast<std::uint64_t>(lower)) &&
               (upper >= 0 && v.u <= static_cast<std::uint64_t>(upper));
    default: return static_cast<double>(lower) <= v.f && v.f <= static_cast<double>(upper);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::size_t rows = in.ConsumeIntegralInRange<std::size_t>(0, 300);
    const NumType date_type = pick_type(in), time_type = pick_type(in);
    const std::size_t itemsize = in.ConsumeIntegralInRange<std::size_t>(
        static_cast<std::size_t>(std::max(date_type.itemsize, time_type.itemsize)), 40);
    const std::size_t date_off = in.ConsumeIntegralInRange<std::size_t>(0, itemsize - date_type.itemsize);
    const std::size_t time_off = in.ConsumeIntegralInRange<std::size_t>(0, itemsize - time_type.itemsize);
    // The glue's window, or any other.
    std::int64_t lower = 91500000, upper = 150003000;
    if (in.ConsumeBool()) {
        lower = in.ConsumeIntegral<std::int64_t>();
        upper = in.ConsumeIntegral<std::int64_t>();
    }
    const bool contiguous = in.ConsumeBool();  // as h5py hands it: the in-place reorder applies
    const std::ptrdiff_t stride = contiguous ? static_cast<std::ptrdiff_t>(itemsize) : pick_stride(in, itemsize);
    Records rec = make_records(in, rows, itemsize, stride);
    const ColumnView date = column(rec, date_off, date_type), time = column(rec, time_off, time_type);

    const std::vector<std::size_t> order = norvane::kernels::tick_window_order(date, time, rows, lower, upper);

    std::vector<std::size_t> expected;
    for (std::size_t r = 0; r < rows; ++r)
        if (in_window(ref_at(rec, r, time_off, time_type), lower, upper))
            expected.push_back(r);
    std::stable_sort(expected.begin(), expected.end(), [&](std::size_t a, std::size_t b) {
        const int by_date = compare(ref_at(rec, a, date_off, date_type), ref_at(rec, b, date_off, date_type));
        if (by_date)
            return by_date < 0;
        return compare(ref_at(rec, a, time_off, time_type), ref_at(rec, b, time_off, time_type)) < 0;
    });
    FUZZ_CHECK(order == expected);

    if (!contiguous)
        return 0;
    // The in-place reorder of the whole day (all rows kept), or a damaged order, which must be
    // refused before any record moves.
    std::vector<std::size_t> perm(rows);
    std::iota(perm.begin(), perm.end(), 0);
    if (order.size() == rows)
        perm = order;
    const bool damage = rows > 0 && in.ConsumeBool();
    if (damage) {
        const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, rows - 1);
        perm[at] = in.ConsumeBool() ? perm[in.ConsumeIntegralInRange<std::size_t>(0, rows - 1)]
                                    : rows + in.ConsumeIntegralInRange<std::size_t>(0, 2);
    }
    std::vector<bool> seen(rows);
    bool is_perm = true;
    for (std::size_t p : perm) {
        is_perm = is_perm && p < rows && !seen[p];
        if (p < rows)
            seen[p] = true;
    }
    const std::vector<unsigned char> before(rec.block.get(), rec.block.get() + rec.block_size);
    bool refused = false;
    try {
        norvane::kernels::permute_records(rec.block.get(), itemsize, perm.data(), rows);
    } catch (const norvane::kernels::DataError &) {
        refused = true;
    }
    FUZZ_CHECK(refused == !is_perm);
    if (refused) {
        FUZZ_CHECK(std::memcmp(before.data(), rec.block.get(), rec.block_size) == 0);
        return 0;
    }
    for (std::size_t i = 0; i < rows; ++i)
        FUZZ_CHECK(std::memcmp(rec.block.get() + i * itemsize, before.data() + perm[i] * itemsize, itemsize) == 0);
    return 0;
}
