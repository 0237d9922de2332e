// ChunkDecoder::decode and decode_chunks, with the inputs the chunk reader's glue builds: a filter
// pipeline of deflate, shuffle and fletcher32 in any order (or one the glue would not hand over),
// records of any size in chunks of any number of rows, stored chunks made as HDF5 writes them
// (then flipped, cut short, lengthened or replaced by the fuzzer's bytes), the rows wanted out of
// each, into heap blocks of exactly those rows. The reference is HDF5's own reading, written out
// independently: zlib's inflate() in a growing buffer as HDF5's deflate filter calls it, the
// shuffle and Fletcher-32 filters as HDF5's own undo them. Whenever the kernel answers, HDF5
// answers the same rows; a chunk made whole (not damaged) must decode. One difference is known
// and allowed: libdeflate reads the deflate codes that the format leaves unused (lengths 286 and
// 287, distances 30 and 31), which zlib refuses; a stream using them passes the kernel when its
// Adler-32 matches (a flipped bit that turns length code 285 into 287 changes nothing decoded).
// Such a chunk is checked against the same reference with libdeflate as its inflater.
#include <libdeflate.h>
#include <zlib.h>

#include <optional>

#include "fuzz_common.hpp"
#include "kernels/chunk_inflate.hpp"
#include "kernels/data_error.hpp"

using namespace fuzz;
using norvane::kernels::ChunkDecoder;
using norvane::kernels::ChunkFilter;
using norvane::kernels::ChunkJob;
using norvane::kernels::ChunkPipeline;
using norvane::kernels::DataError;

namespace {

using Bytes = std::vector<unsigned char>;

std::uint32_t ref_fletcher32(const unsigned char *p, std::size_t n) {
    // HDF5's Fletcher-32: big-endian words, sums folded every 360 words and at the end.
    std::uint32_t a = 0, b = 0;
    std::size_t words = n / 2, done = 0;
    for (std::size_t w = 0; w < words; ++w) {
        a += static_cast<std::uint32_t>(p[2 * w]) * 256u + p[2 * w + 1];
        b += a;
        if (++done == 360 || w + 1 == words) {
            done = 0;
            a = (a & 0xffff) + (a >> 16);
            b = (b & 0xffff) + (b >> 16);
        }
    }
    if (n % 2) {
        a += static_cast<std::uint32_t>(p[n - 1]) * 256u;
        b += a;
        a = (a & 0xffff) + (a >> 16);
        b = (b & 0xffff) + (b >> 16);
    }
    a = (a & 0xffff) + (a >> 16);
    b = (b & 0xffff) + (b >> 16);
    return b << 16 | a;
}

void ref_shuffle(Bytes &buf, std::size_t e, bool reverse) {
    const std::size_t n = e ? buf.size() / e : 0;
    if (e <= 1 || n <= 1)
        return;
    Bytes out(buf);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t b = 0; b < e; ++b) {
            if (reverse)
                out[j * e + b] = buf[b * n + j];
            else
                out[b * n + j] = buf[j * e + b];
        }
    buf = out;  // the remainder past n * e stays where it was
}

// HDF5's deflate filter, reading: inflate() with Z_SYNC_FLUSH into a buffer that doubles when full.
std::optional<Bytes> ref_inflate(const Bytes &in, std::size_t nalloc) {
    z_stream z{};
    Bytes out(std::max<std::size_t>(nalloc, 1));
    z.next_in = const_cast<Bytef *>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (inflateInit(&z) != Z_OK)
        return std::nullopt;
    for (;;) {
        const int status = inflate(&z, Z_SYNC_FLUSH);
        if (status == Z_STREAM_END)
            break;
        if (status != Z_OK || out.size() > (1u << 24)) {
            inflateEnd(&z);
            return std::nullopt;
        }
        if (z.avail_out == 0) {
            const std::size_t used = z.total_out;
            out.resize(out.size() * 2);
            z.next_out = out.data() + used;
            z.avail_out = static_cast<uInt>(out.size() - used);
        }
    }
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

// libdeflate's reading of a zlib stream of `want` bytes (the known difference above).
std::optional<Bytes> libdeflate_inflate(const Bytes &in, std::size_t want) {
    static libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    Bytes out(want);
    std::size_t in_used = 0, out_got = 0;
    if (libdeflate_zlib_decompress_ex(d, in.data(), in.size(), out.data(), want, &in_used, &out_got) !=
        LIBDEFLATE_SUCCESS)
        return std::nullopt;
    out.resize(out_got);
    return out;
}

// HDF5's reading of a stored chunk: the filters undone last to first. nullopt when HDF5 fails.
// With `permissive`, the deflate stage is libdeflate's (of the size the stage must have).
std::optional<Bytes> ref_read(const ChunkPipeline &p, Bytes buf, std::size_t chunk_bytes, bool permissive = false) {
    std::size_t sizes[4] = {chunk_bytes};  // the size before each filter, as written
    for (std::size_t i = 0; i < p.count; ++i)
        sizes[i + 1] = sizes[i] + (p.filters[i] == ChunkFilter::Fletcher32 ? 4 : 0);
    for (std::size_t k = p.count; k-- > 0;) {
        switch (p.filters[k]) {
        case ChunkFilter::Fletcher32: {
            if (buf.size() < 4)
                return std::nullopt;
            const std::size_t n = buf.size() - 4;
            const std::uint32_t stored = buf[n] | buf[n + 1] << 8 | buf[n + 2] << 16 | static_cast<std::uint32_t>(buf[n + 3]) << 24;
            const std::uint32_t sum = ref_fletcher32(buf.data(), n);
            unsigned char c[4];
            std::memcpy(c, &sum, 4);  // the pre-1.6.3 value: bytes swapped within each half
            std::swap(c[0], c[1]);
            std::swap(c[2], c[3]);
            std::uint32_t swapped;
            std::memcpy(&swapped, c, 4);
            if (stored != sum && stored != swapped)
                return std::nullopt;
            buf.resize(n);
            break;
        }
        case ChunkFilter::Shuffle:
            ref_shuffle(buf, p.shuffle_element, true);
            break;
        case ChunkFilter::Deflate: {
            auto out = permissive ? libdeflate_inflate(buf, sizes[k]) : ref_inflate(buf, chunk_bytes);
            if (!out)
                return std::nullopt;
            buf = std::move(*out);
            break;
        }
        }
    }
    return buf;
}

// The stored chunk as HDF5 writes it.
Bytes ref_write(const ChunkPipeline &p, Bytes buf, int level) {
    for (std::size_t i = 0; i < p.count; ++i) {
        switch (p.filters[i]) {
        case ChunkFilter::Shuffle:
            ref_shuffle(buf, p.shuffle_element, false);
            break;
        case ChunkFilter::Fletcher32: {
            const std::uint32_t sum = ref_fletcher32(buf.data(), buf.size());
            for (int b = 0; b < 4; ++b)
                buf.push_back(static_cast<unsigned char>(sum >> (8 * b)));
            break;
        }
        case ChunkFilter::Deflate: {
            uLongf n = compressBound(static_cast<uLong>(buf.size()));
            Bytes out(n);
            FUZZ_CHECK(compress2(out.data(), &n, buf.data(), static_cast<uLong>(buf.size()), level) == Z_OK);
            out.resize(n);
            buf = std::move(out);
            break;
        }
        }
    }
    return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::size_t itemsize = in.ConsumeIntegralInRange<std::size_t>(1, 40);
    const std::size_t chunk_rows = in.ConsumeIntegralInRange<std::size_t>(1, 64);
    const std::size_t chunk_bytes = itemsize * chunk_rows;

    // The pipeline: usually one the glue hands over (each filter at most once, any order).
    ChunkPipeline p;
    const std::size_t nfilters = in.ConsumeIntegralInRange<std::size_t>(0, 3);
    for (std::size_t i = 0; i < nfilters; ++i)
        p.filters[p.count++] = static_cast<ChunkFilter>(in.ConsumeIntegralInRange<int>(1, 3));
    p.shuffle_element = in.ConsumeBool() ? itemsize : in.ConsumeIntegralInRange<std::size_t>(0, 48);
    const bool decodable = norvane::kernels::decodable(p);

    // The chunk: made whole and then perhaps damaged, or the fuzzer's bytes as they are.
    const int how = in.ConsumeIntegralInRange<int>(0, 5);
    const int level = in.ConsumeIntegralInRange<int>(0, 9);
    Bytes raw = in.ConsumeBytes<unsigned char>(chunk_bytes);
    raw.resize(chunk_bytes, static_cast<unsigned char>(raw.size()));
    Bytes stored;
    bool whole = false;
    if (how == 5 || !decodable) {
        stored = in.ConsumeBytes<unsigned char>(in.ConsumeIntegralInRange<std::size_t>(0, 4096));
    } else {
        stored = ref_write(p, raw, level);
        whole = how == 0;
        if (how == 1 && !stored.empty())  // a flipped bit
            stored[in.ConsumeIntegralInRange<std::size_t>(0, stored.size() - 1)] ^=
                static_cast<unsigned char>(1u << in.ConsumeIntegralInRange<int>(0, 7));
        if (how == 2)  // cut short
            stored.resize(in.ConsumeIntegralInRange<std::size_t>(0, stored.size()));
        if (how == 3) {  // bytes after the end
            Bytes tail = in.ConsumeBytes<unsigned char>(in.ConsumeIntegralInRange<std::size_t>(0, 64));
            stored.insert(stored.end(), tail.begin(), tail.end());
        }
        if (how == 4 && !stored.empty())  // a byte the fuzzer chooses
            stored[in.ConsumeIntegralInRange<std::size_t>(0, stored.size() - 1)] = in.ConsumeIntegral<unsigned char>();
    }
    // In a heap block of exactly its size.
    std::unique_ptr<unsigned char[]> block(new unsigned char[stored.size() ? stored.size() : 1]);
    if (!stored.empty())
        std::memcpy(block.get(), stored.data(), stored.size());

    std::optional<Bytes> want;
    if (decodable)
        want = ref_read(p, stored, chunk_bytes);
    if (decodable && !want)  // HDF5 refuses it: libdeflate may still read it (see above)
        want = ref_read(p, stored, chunk_bytes, true);
    const bool hdf5_exact = want && want->size() == chunk_bytes;
    if (whole)
        FUZZ_CHECK(hdf5_exact && *want == raw);

    // A few row ranges of the chunk, some outside it.
    const std::size_t ranges = in.ConsumeIntegralInRange<std::size_t>(1, 4);
    std::vector<std::pair<std::size_t, std::size_t>> wanted;
    for (std::size_t r = 0; r < ranges; ++r) {
        const std::size_t first = in.ConsumeIntegralInRange<std::size_t>(0, chunk_rows + 1);
        wanted.emplace_back(first, in.ConsumeIntegralInRange<std::size_t>(0, chunk_rows + 1));
    }
    ChunkDecoder decoder;
    for (auto [first, count] : wanted) {
        const std::size_t out_size = count * itemsize;
        std::unique_ptr<unsigned char[]> out(new unsigned char[out_size ? out_size : 1]);
        ChunkJob job{block.get(), stored.size(), first, count, out.get()};
        bool answered = true;
        try {
            decoder.decode(p, itemsize, chunk_rows, job);
        } catch (const DataError &) {
            answered = false;
        }
        const bool inside = first <= chunk_rows && count <= chunk_rows - first;
        if (answered) {
            // HDF5 reads these very rows.
            FUZZ_CHECK(decodable && inside && hdf5_exact);
            FUZZ_CHECK(out_size == 0 || std::memcmp(out.get(), want->data() + first * itemsize, out_size) == 0);
        } else if (whole && inside) {
            FUZZ_CHECK(false);  // a chunk made as HDF5 makes it always decodes
        }
    }

    // The same chunk several times over, on two threads, into one block of all their rows.
    if (decodable && in.ConsumeBool()) {
        const std::size_t copies = in.ConsumeIntegralInRange<std::size_t>(1, 6);
        std::unique_ptr<unsigned char[]> out(new unsigned char[copies * chunk_bytes]);
        std::vector<ChunkJob> jobs;
        for (std::size_t c = 0; c < copies; ++c)
            jobs.push_back({block.get(), stored.size(), 0, chunk_rows, out.get() + c * chunk_bytes});
        bool answered = true;
        try {
            norvane::kernels::decode_chunks(p, itemsize, chunk_rows, jobs.data(), jobs.size(), 2);
        } catch (const DataError &) {
            answered = false;
        }
        if (answered)
            FUZZ_CHECK(hdf5_exact);
        if (whole)
            FUZZ_CHECK(answered);
        if (answered)
            for (std::size_t c = 0; c < copies; ++c)
                FUZZ_CHECK(std::memcmp(out.get() + c * chunk_bytes, want->data(), chunk_bytes) == 0);
    }
    return 0;
}
