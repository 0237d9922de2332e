// Shared pieces of the kernel fuzz harnesses: strided columns laid out in buffers of exactly the
// size their glue would hand over (so AddressSanitizer sees any read past them), a reference
// reader written independently of the kernels' one, and a check that aborts with its line.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "kernels/numeric_column.hpp"

#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace fuzz {

using norvane::kernels::ColumnView;
using norvane::kernels::NumKind;

// A numeric type as numpy names it: kind, itemsize and byte order.
struct NumType {
    NumKind kind = NumKind::Float;
    int itemsize = 8;
    bool swap = false;
};

inline NumType pick_type(FuzzedDataProvider &in) {
    static constexpr struct {
        NumKind kind;
        int size;
    } kTypes[] = {{NumKind::Bool, 1}, {NumKind::Int, 1},   {NumKind::Int, 2},   {NumKind::Int, 4},
                  {NumKind::Int, 8},  {NumKind::UInt, 1},  {NumKind::UInt, 2},  {NumKind::UInt, 4},
                  {NumKind::UInt, 8}, {NumKind::Float, 2}, {NumKind::Float, 4}, {NumKind::Float, 8},
                  {NumKind::Float, static_cast<int>(sizeof(long double))}};
    const auto &t = kTypes[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kTypes) - 1)];
    NumType out{t.kind, t.size, false};
    // One-byte types have no byte order; the glue refuses a byte-swapped long double.
    const bool long_double = t.kind == NumKind::Float && t.size == static_cast<int>(sizeof(long double));
    if (t.size > 1 && !long_double)
        out.swap = in.ConsumeBool();
    return out;
}

// A value as read, by the reference reader.
struct Value {
    enum Tag { I, U, F } tag = F;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0.0;
};

inline double ref_half(std::uint16_t h) {
    const int exp = (h >> 10) & 31, mant = h & 1023;
    const double sign = (h & 0x8000) ? -1.0 : 1.0;
    if (exp == 31)
        return mant ? NAN : sign * INFINITY;
    if (exp == 0)
        return sign * (mant / 1024.0) * std::pow(2.0, -14);
    return sign * (1.0 + mant / 1024.0) * std::pow(2.0, exp - 15);
}

// Reads one element byte by byte: stored least significant byte first unless the type's byte
// order is the other one than this machine's.
inline Value ref_read(const NumType &t, const unsigned char *p) {
    constexpr bool little = std::endian::native == std::endian::little;
    Value v;
    if (t.kind == NumKind::Float && t.itemsize == static_cast<int>(sizeof(long double)) && t.itemsize > 8) {
        long double x;
        std::memcpy(&x, p, sizeof x);
        v.tag = Value::F;
        v.f = static_cast<double>(x);
        return v;
    }
    const bool lsb_first = little != t.swap;
    std::uint64_t bits = 0;
    for (int k = 0; k < t.itemsize; ++k) {
        const unsigned byte = p[lsb_first ? k : t.itemsize - 1 - k];
        bits |= static_cast<std::uint64_t>(byte) << (8 * k);
    }
    switch (t.kind) {
    case NumKind::Bool:
        v.tag = Value::U;
        v.u = bits != 0;
        break;
    case NumKind::UInt:
        v.tag = Value::U;
        v.u = bits;
        break;
    case NumKind::Int: {
        const int shift = 64 - 8 * t.itemsize;
        v.tag = Value::I;
        v.i = static_cast<std::int64_t>(bits << shift) >> shift;
        break;
    }
    case NumKind::Float:
        v.tag = Value::F;
        if (t.itemsize == 2)
            v.f = ref_half(static_cast<std::uint16_t>(bits));
        else if (t.itemsize == 4)
            v.f = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        else
            v.f = std::bit_cast<double>(bits);
        break;
    }
    return v;
}

inline double ref_double(const Value &v) {
    return v.tag == Value::I ? static_cast<double>(v.i) : v.tag == Value::U ? static_cast<double>(v.u) : v.f;
}

// numpy's float-to-integer cast as the kernels define it on every input: truncation toward zero,
// the value's 64-bit pattern (uint64 above int64's range), INT64_MIN's pattern when out of range.
inline std::uint64_t ref_float_to_u64(double f) {
    if (std::isnan(f))
        return 1ULL << 63;
    const double t = std::trunc(f);
    if (t >= -0x1p63 && t < 0x1p63)
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(t));
    if (t >= 0x1p63 && t < 0x1p64)
        return static_cast<std::uint64_t>(t);
    return 1ULL << 63;
}

inline std::uint64_t ref_u64(const Value &v) {
    return v.tag == Value::I ? static_cast<std::uint64_t>(v.i) : v.tag == Value::U ? v.u : ref_float_to_u64(v.f);
}

// The int64 cast: a float outside int64's range (2**63 and up included) gives INT64_MIN.
inline std::int64_t ref_i64(const Value &v) {
    if (v.tag == Value::F && !(std::trunc(v.f) >= -0x1p63 && std::trunc(v.f) < 0x1p63))
        return INT64_MIN;
    return static_cast<std::int64_t>(ref_u64(v));
}

// Same double, NaN matching any NaN.
inline bool same(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Stores a value in an element of type t: an integer's low bytes, a float rounded to the type
// (a half float is left as it is).
inline void write_value(const NumType &t, unsigned char *p, std::int64_t i, double f) {
    constexpr bool little = std::endian::native == std::endian::little;
    std::uint64_t bits;
    if (t.kind == NumKind::Float) {
        if (t.itemsize == 8) {
            bits = std::bit_cast<std::uint64_t>(f);
        } else if (t.itemsize == 4) {
            bits = std::bit_cast<std::uint32_t>(static_cast<float>(f));
        } else if (t.itemsize == 2) {
            return;
        } else {
            const long double x = f;
            std::memcpy(p, &x, sizeof x);
            return;
        }
    } else {
        bits = t.kind == NumKind::Bool ? (i != 0) : static_cast<std::uint64_t>(i);
    }
    const bool lsb_first = little != t.swap;
    for (int k = 0; k < t.itemsize; ++k)
        p[lsb_first ? k : t.itemsize - 1 - k] = static_cast<unsigned char>(bits >> (8 * k));
}

// A one-dimensional record array: `rows` records of `itemsize` bytes, `stride` bytes apart
// (negative for a reversed view, 0 for a broadcast one, smaller than a record for an overlapping
// view), in a heap block of exactly the bytes the records span.
struct Records {
    std::size_t rows = 0;
    std::size_t itemsize = 0;
    std::ptrdiff_t stride = 0;
    std::unique_ptr<unsigned char[]> block;
    std::size_t block_size = 0;
    unsigned char *first = nullptr;  // record 0

    unsigned char *at(std::size_t row) { return first + static_cast<std::ptrdiff_t>(row) * stride; }
};

// The stride of a view of records of `itemsize` bytes: usually contiguous, sometimes reversed,
// spaced, overlapping or broadcast.
inline std::ptrdiff_t pick_stride(FuzzedDataProvider &in, std::size_t itemsize) {
    const auto r = static_cast<std::ptrdiff_t>(itemsize);
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: return -r;
    case 1: return r + in.ConsumeIntegralInRange<std::ptrdiff_t>(1, 24);
    case 2: return -r - in.ConsumeIntegralInRange<std::ptrdiff_t>(1, 24);
    case 3: return in.ConsumeIntegralInRange<std::ptrdiff_t>(-r, r);  // overlapping or broadcast
    default: return r;
    }
}

// Lays out the records and fills every byte of the block from the input (zeros once it runs out).
inline Records make_records(FuzzedDataProvider &in, std::size_t rows, std::size_t itemsize, std::ptrdiff_t stride) {
    Records r;
    r.rows = rows;
    r.itemsize = itemsize;
    r.stride = stride;
    const std::size_t span = static_cast<std::size_t>(stride < 0 ? -stride : stride);
    r.block_size = rows == 0 ? 0 : (rows - 1) * span + itemsize;
    r.block.reset(new unsigned char[r.block_size]);
    std::memset(r.block.get(), 0, r.block_size);
    const std::vector<unsigned char> bytes = in.ConsumeBytes<unsigned char>(r.block_size);
    if (!bytes.empty())
        std::memcpy(r.block.get(), bytes.data(), bytes.size());
    r.first = r.block.get() + (stride < 0 && rows > 0 ? (rows - 1) * span : 0);
    return r;
}

// The column of a field at `offset` of each record, as the glue builds it.
inline ColumnView column(Records &r, std::size_t offset, const NumType &t) {
    ColumnView c;
    c.data = r.first + offset;
    c.stride = r.stride;
    c.itemsize = t.itemsize;
    c.kind = t.kind;
    c.swap = t.swap;
    return c;
}

inline Value ref_at(Records &r, std::size_t row, std::size_t offset, const NumType &t) {
    return ref_read(t, r.at(row) + offset);
}

}  // namespace fuzz
