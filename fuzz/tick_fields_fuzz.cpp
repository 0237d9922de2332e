// fill_tick_fields, with the inputs the HDF5 tick glue builds: fields of the record array read
// from the file (any numeric types, byte orders, offsets, one stride), their scales, a zeroed
// result record array of the tick layout (uint32 / float64 fields in either byte order), and the
// kept rows in their sorted order.
#include "fuzz_common.hpp"
#include "kernels/tick_fields.hpp"

using namespace fuzz;
using norvane::kernels::TickFieldCopy;

namespace {

template <class U>
U stored(const unsigned char *p, bool swap) {
    U v;
    std::memcpy(&v, p, sizeof v);
    if (swap) {
        if constexpr (sizeof(U) == 4)
            v = __builtin_bswap32(v);
        else
            v = __builtin_bswap64(v);
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::size_t src_rows = in.ConsumeIntegralInRange<std::size_t>(0, 60);
    const std::size_t ncopies = in.ConsumeIntegralInRange<std::size_t>(0, 8);

    struct Field {
        NumType type;
        std::size_t src_offset, dst_offset;
        TickFieldCopy::Dst dst;
        bool dst_swap;
        double scale;
    };
    std::vector<Field> fields;
    std::size_t src_itemsize = in.ConsumeIntegralInRange<std::size_t>(1, 40);
    std::size_t packed = 0;  // the file's own layout: fields back to back
    const bool file_layout = in.ConsumeBool();
    std::size_t dst_itemsize = 0;
    for (std::size_t f = 0; f < ncopies; ++f) {
        Field x{};
        // The usual file types (float64, uint32) most of the time, so that byte copies merge.
        if (in.ConsumeBool())
            x.type = in.ConsumeBool() ? NumType{NumKind::Float, 8, false} : NumType{NumKind::UInt, 4, false};
        else
            x.type = pick_type(in);
        const auto width = static_cast<std::size_t>(x.type.itemsize);
        if (file_layout) {
            x.src_offset = packed;
            packed += width;
            src_itemsize = std::max(src_itemsize, packed);
        } else {
            src_itemsize = std::max(src_itemsize, width);
            x.src_offset = in.ConsumeIntegralInRange<std::size_t>(0, src_itemsize - width);
        }
        x.dst = in.ConsumeBool() ? TickFieldCopy::Dst::Float64 : TickFieldCopy::Dst::UInt32;
        x.dst_swap = in.ConsumeIntegralInRange<int>(0, 7) == 0;
        x.dst_offset = dst_itemsize;
        dst_itemsize += x.dst == TickFieldCopy::Dst::Float64 ? 8 : 4;
        static constexpr double kScales[] = {1.0, 1.0, 1.0, 10.0, 100.0, 10000.0, 0.5, -3.0, 0.0};
        x.scale = in.ConsumeIntegralInRange<int>(0, 15) == 0
                      ? in.ConsumeFloatingPoint<double>()
                      : kScales[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kScales) - 1)];
        fields.push_back(x);
    }
    const std::size_t dst_record = dst_itemsize + in.ConsumeIntegralInRange<std::size_t>(0, 3);
    const std::ptrdiff_t stride =
        in.ConsumeBool() ? static_cast<std::ptrdiff_t>(src_itemsize) : pick_stride(in, src_itemsize);
    // The kept rows: each below the source length, in any order (a repeat is allowed by the kernel).
    std::vector<std::size_t> rows;
    if (src_rows > 0) {
        const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, src_rows + 4);
        for (std::size_t i = 0; i < count; ++i)
            rows.push_back(in.ConsumeBool() ? i % src_rows : in.ConsumeIntegralInRange<std::size_t>(0, src_rows - 1));
    }
    Records src = make_records(in, src_rows, src_itemsize, stride);
    const std::size_t dst_size = rows.size() * dst_record;
    std::unique_ptr<unsigned char[]> dst(new unsigned char[dst_size]());

    std::vector<TickFieldCopy> copies;
    for (const Field &x : fields) {
        TickFieldCopy c;
        c.src = column(src, x.src_offset, x.type);
        c.dst = x.dst;
        c.dst_swap = x.dst_swap;
        c.dst_offset = x.dst_offset;
        c.scale = x.scale;
        copies.push_back(c);
    }
    norvane::kernels::fill_tick_fields(dst.get(), static_cast<std::ptrdiff_t>(dst_record), rows.data(), rows.size(),
                                       copies.data(), copies.size());

    for (std::size_t i = 0; i < rows.size(); ++i) {
        const unsigned char *out = dst.get() + i * dst_record;
        for (const Field &x : fields) {
            // float64(value) / scale, stored as the field's type.
            double v = ref_double(ref_at(src, rows[i], x.src_offset, x.type));
            if (x.scale != 1.0)
                v /= x.scale;
            if (x.dst == TickFieldCopy::Dst::Float64)
                FUZZ_CHECK(same(std::bit_cast<double>(stored<std::uint64_t>(out + x.dst_offset, x.dst_swap)), v));
            else
                FUZZ_CHECK(stored<std::uint32_t>(out + x.dst_offset, x.dst_swap) ==
                           static_cast<std::uint32_t>(ref_float_to_u64(v)));
        }
        for (std::size_t b = dst_itemsize; b < dst_record; ++b)
            FUZZ_CHECK(out[b] == 0);
    }
    return 0;
}
