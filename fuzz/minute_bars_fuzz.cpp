// fill_minute_bars and bar_time_to_date, with the inputs the minute-bar glue builds: a source
// record array (any numeric field types, byte orders, offsets, stride) and a fresh contiguous
// result record array whose fields are packed in the order asked for.
#include "fuzz_common.hpp"
#include "kernels/minute_bars.hpp"

using namespace fuzz;
using norvane::kernels::BarFieldCopy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::size_t rows = in.ConsumeIntegralInRange<std::size_t>(0, 40);
    const std::size_t nfields = in.ConsumeIntegralInRange<std::size_t>(0, 7);

    // The source fields: at any offset inside a record of any size (fields may overlap, as a
    // record type with explicit offsets allows).
    struct Field {
        BarFieldCopy::Op op;
        NumType type;
        std::size_t size;        // bytes of a byte copy
        std::size_t src_offset;
        std::size_t dst_offset;
    };
    std::vector<Field> fields;
    std::size_t src_itemsize = in.ConsumeIntegralInRange<std::size_t>(1, 48);
    std::size_t dst_itemsize = 0;
    for (std::size_t f = 0; f < nfields; ++f) {
        Field x{};
        x.op = static_cast<BarFieldCopy::Op>(in.ConsumeIntegralInRange<int>(0, 3));
        x.type = pick_type(in);
        x.size = x.op == BarFieldCopy::Op::Bytes ? in.ConsumeIntegralInRange<std::size_t>(1, 17)
                                                 : static_cast<std::size_t>(x.type.itemsize);
        if (x.op != BarFieldCopy::Op::FillNaN) {
            src_itemsize = std::max(src_itemsize, x.size);
            x.src_offset = in.ConsumeIntegralInRange<std::size_t>(0, src_itemsize - x.size);
        }
        x.dst_offset = dst_itemsize;
        dst_itemsize += x.op == BarFieldCopy::Op::Bytes ? x.size : 8;
        fields.push_back(x);
    }
    const std::ptrdiff_t src_stride = pick_stride(in, src_itemsize);
    // The result: a fresh array (np.empty) of the packed record type, possibly with a padding byte
    // pattern left around the fields.
    const std::size_t dst_record = dst_itemsize + in.ConsumeIntegralInRange<std::size_t>(0, 3);
    Records src = make_records(in, rows, src_itemsize, src_stride);
    const std::size_t dst_size = rows * dst_record;
    std::unique_ptr<unsigned char[]> dst(new unsigned char[dst_size]);
    std::memset(dst.get(), 0xA5, dst_size);

    std::vector<BarFieldCopy> copies;
    for (const Field &x : fields) {
        BarFieldCopy c;
        c.op = x.op;
        c.dst_offset = x.dst_offset;
        if (x.op != BarFieldCopy::Op::FillNaN) {
            c.src = column(src, x.src_offset, x.type);
            if (x.op == BarFieldCopy::Op::Bytes)
                c.src.itemsize = static_cast<int>(x.size);
        }
        copies.push_back(c);
    }
    norvane::kernels::fill_minute_bars(dst.get(), static_cast<std::ptrdiff_t>(dst_record), rows, copies.data(),
                                       copies.size());

    for (std::size_t r = 0; r < rows; ++r) {
        const unsigned char *out = dst.get() + r * dst_record;
        for (const Field &x : fields) {
            const unsigned char *got = out + x.dst_offset;
            switch (x.op) {
            case BarFieldCopy::Op::Bytes:
                FUZZ_CHECK(std::memcmp(got, src.at(r) + x.src_offset, x.size) == 0);
                break;
            case BarFieldCopy::Op::ToFloat64: {
                double v;
                std::memcpy(&v, got, 8);
                FUZZ_CHECK(same(v, ref_double(ref_at(src, r, x.src_offset, x.type))));
                break;
            }
            case BarFieldCopy::Op::ToUInt64: {
                std::uint64_t v;
                std::memcpy(&v, got, 8);
                FUZZ_CHECK(v == ref_u64(ref_at(src, r, x.src_offset, x.type)));
                break;
            }
            case BarFieldCopy::Op::FillNaN: {
                double v;
                std::memcpy(&v, got, 8);
                FUZZ_CHECK(std::isnan(v));
                break;
            }
            }
        }
        // Padding after the fields is left alone.
        for (std::size_t b = dst_itemsize; b < dst_record; ++b)
            FUZZ_CHECK(out[b] == 0xA5);
    }

    // The first / last date of a file: the `datetime` value / 1000000, truncated toward zero.
    if (rows > 0 && !fields.empty() && fields[0].op != BarFieldCopy::Op::FillNaN &&
        fields[0].op != BarFieldCopy::Op::Bytes) {
        const Field &x = fields[0];
        const ColumnView c = column(src, x.src_offset, x.type);
        for (std::size_t r : {std::size_t{0}, rows - 1}) {
            const double got = norvane::kernels::bar_time_to_date(norvane::kernels::read_scalar(c, r));
            FUZZ_CHECK(same(got, std::trunc(ref_double(ref_at(src, r, x.src_offset, x.type)) / 1000000.0)));
        }
    }
    return 0;
}
