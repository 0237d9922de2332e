#include "kernels/chunk_inflate.hpp"

#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include <libdeflate.h>

#include "kernels/data_error.hpp"

namespace norvane::kernels {

namespace {

// Transposes an 8 x 8 byte matrix held as eight words (row i: m[i], column j: byte j of the word
// in memory order), in three rounds of block swaps.
inline void transpose8x8(std::uint64_t m[8]) {
    for (int i = 0; i < 8; i += 2) {
        const std::uint64_t t = ((m[i] >> 8) ^ m[i + 1]) & 0x00FF00FF00FF00FFull;
        m[i + 1] ^= t;
        m[i] ^= t << 8;
    }
    for (int i : {0, 1, 4, 5}) {
        const std::uint64_t t = ((m[i] >> 16) ^ m[i + 2]) & 0x0000FFFF0000FFFFull;
        m[i + 2] ^= t;
        m[i] ^= t << 16;
    }
    for (int i = 0; i < 4; ++i) {
        const std::uint64_t t = ((m[i] >> 32) ^ m[i + 4]) & 0x00000000FFFFFFFFull;
        m[i + 4] ^= t;
        m[i] ^= t << 32;
    }
}

// Rows [first, first + count) of a shuffled buffer of `n` elements of `element` bytes: byte b of
// element r lies at src[b * n + r]; the rows go to dst, `element` bytes apart.
void unshuffle_rows(const unsigned char *src, std::size_t n, std::size_t element, std::size_t first,
                    std::size_t count, unsigned char *dst) {
    std::size_t b0 = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Eight byte lanes of eight elements at a time.
        for (; b0 + 8 <= element; b0 += 8) {
            const unsigned char *lane = src + b0 * n + first;
            std::size_t r = 0;
            for (; r + 8 <= count; r += 8) {
                std::uint64_t m[8];
                for (std::size_t k = 0; k < 8; ++k)
                    std::memcpy(&m[k], lane + k * n + r, 8);
                transpose8x8(m);
                for (std::size_t j = 0; j < 8; ++j)
                    std::memcpy(dst + (r + j) * element + b0, &m[j], 8);
            }
            for (; r < count; ++r)
                for (std::size_t k = 0; k < 8; ++k)
                    dst[r * element + b0 + k] = lane[k * n + r];
        }
    }
    for (; b0 < element; ++b0) {
        const unsigned char *lane = src + b0 * n + first;
        for (std::size_t r = 0; r < count; ++r)
            dst[r * element + b0] = lane[r];
    }
}

[[noreturn]] void damaged(const std::string &what) { throw DataError("damaged chunk: " + what); }

}  // namespace

bool decodable(const ChunkPipeline &pipeline) {
    if (pipeline.count > 3)
        return false;
    bool seen[4] = {};
    for (std::size_t i = 0; i < pipeline.count; ++i) {
        const auto id = static_cast<unsigned>(pipeline.filters[i]);
        if (id < 1 || id > 3 || seen[id])
            return false;
        seen[id] = true;
        if (pipeline.filters[i] == ChunkFilter::Shuffle && pipeline.shuffle_element == 0)
            return false;
    }
    return true;
}

std::uint32_t hdf5_fletcher32(const unsigned char *data, std::size_t size) {
    std::size_t words = size / 2;
    std::uint32_t sum1 = 0, sum2 = 0;
    // 360 words at most between reductions: the largest count that cannot overflow.
    while (words) {
        std::size_t block = words > 360 ? 360 : words;
        words -= block;
        do {
            sum1 += (static_cast<std::uint32_t>(data[0]) << 8) | data[1];
            data += 2;
            sum2 += sum1;
        } while (--block);
        sum1 = (sum1 & 0xffff) + (sum1 >> 16);
        sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    }
    if (size % 2) {
        sum1 += static_cast<std::uint32_t>(data[0]) << 8;
        sum2 += sum1;
        sum1 = (sum1 & 0xffff) + (sum1 >> 16);
        sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    }
    sum1 = (sum1 & 0xffff) + (sum1 >> 16);
    sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    return (sum2 << 16) | sum1;
}

void unshuffle(const unsigned char *src, std::size_t size, std::size_t element, unsigned char *dst) {
    if (size == 0)
        return;
    const std::size_t n = element ? size / element : 0;
    if (element <= 1 || n <= 1) {
        std::memcpy(dst, src, size);
        return;
    }
    unshuffle_rows(src, n, element, 0, n, dst);
    const std::size_t done = n * element;
    std::memcpy(dst + done, src + done, size - done);  // the remainder is stored as it is
}

ChunkDecoder::ChunkDecoder() : inflater_(libdeflate_alloc_decompressor()) {
    if (!inflater_)
        throw std::bad_alloc();
}

ChunkDecoder::~ChunkDecoder() { libdeflate_free_decompressor(inflater_); }

void ChunkDecoder::decode(const ChunkPipeline &pipeline, std::size_t itemsize, std::size_t chunk_rows,
                          const ChunkJob &job) {
    if (!decodable(pipeline))
        throw DataError("chunk filter pipeline that this reader does not decode");
    std::size_t chunk_bytes = 0;
    if (itemsize == 0 || chunk_rows == 0 || __builtin_mul_overflow(itemsize, chunk_rows, &chunk_bytes))
        throw DataError("chunk size out of range");
    if (job.first > chunk_rows || job.count > chunk_rows - job.first)
        throw DataError("rows outside their chunk");
    if (job.count && !job.out)
        throw DataError("no room for the rows of a chunk");
    if (job.stored_size && !job.stored)
        throw DataError("chunk without its bytes");

    // before[i]: the size of the data when filter i was applied in writing (so the size that
    // undoing filter i must give back); only fletcher32 changes it by a known amount.
    std::size_t before[4] = {chunk_bytes, 0, 0, 0};
    for (std::size_t i = 0; i < pipeline.count; ++i) {
        before[i + 1] = before[i];
        if (pipeline.filters[i] == ChunkFilter::Fletcher32 && __builtin_add_overflow(before[i], 4, &before[i + 1]))
            throw DataError("chunk size out of range");
    }
    const bool whole = job.first == 0 && job.count == chunk_rows;
    const unsigned char *cur = job.stored;
    std::size_t size = job.stored_size;
    // A buffer of `n` bytes that is not the one `cur` points into.
    auto scratch = [&](std::size_t n) {
        std::vector<unsigned char> &buf = cur == a_.data() && !a_.empty() ? b_ : a_;
        if (buf.size() < n)
            buf.resize(n);
        return buf.data();
    };
    for (std::size_t k = pipeline.count; k-- > 0;) {
        switch (pipeline.filters[k]) {
        case ChunkFilter::Fletcher32: {
            if (size < 4)
                damaged("shorter than its Fletcher-32 checksum");
            size -= 4;
            const unsigned char *s = cur + size;
            const std::uint32_t stored = static_cast<std::uint32_t>(s[0]) | static_cast<std::uint32_t>(s[1]) << 8 |
                                         static_cast<std::uint32_t>(s[2]) << 16 |
                                         static_cast<std::uint32_t>(s[3]) << 24;
            const std::uint32_t sum = hdf5_fletcher32(cur, size);
            // The checksum of releases before HDF5 1.6.3: its bytes swapped within each half.
            const std::uint32_t swapped = ((sum & 0x00ff00ffu) << 8) | ((sum >> 8) & 0x00ff00ffu);
            if (stored != sum && stored != swapped)
                damaged("Fletcher-32 checksum mismatch");
            break;
        }
        case ChunkFilter::Deflate: {
            const std::size_t want = before[k];
            // The last stage of a whole chunk inflates straight into the rows' place.
            const bool direct = k == 0 && whole;
            unsigned char *dst = direct ? job.out : scratch(want);
            std::size_t in_used = 0, out_got = 0;
            const libdeflate_result r =
                libdeflate_zlib_decompress_ex(inflater_, cur, size, dst, want, &in_used, &out_got);
            if (r != LIBDEFLATE_SUCCESS)
                damaged(r == LIBDEFLATE_INSUFFICIENT_SPACE ? "inflates to more than its size" : "not a zlib stream");
            if (out_got != want)
                damaged("inflates to " + std::to_string(out_got) + " bytes, not " + std::to_string(want));
            if (direct)
                return;
            cur = dst;
            size = want;
            break;
        }
        case ChunkFilter::Shuffle: {
            const std::size_t element = pipeline.shuffle_element;
            const std::size_t n = size / element;
            if (element <= 1 || n <= 1)
                break;  // HDF5 leaves such a buffer as it is
            if (k == 0 && element == itemsize && size == chunk_bytes) {
                // The last stage: only the wanted rows, straight into their place.
                unshuffle_rows(cur, n, element, job.first, job.count, job.out);
                return;
            }
            unsigned char *dst = scratch(size);
            unshuffle(cur, size, element, dst);
            cur = dst;
            break;
        }
        }
    }
    if (size != chunk_bytes)
        damaged("holds " + std::to_string(size) + " bytes, not " + std::to_string(chunk_bytes));
    if (job.count)
        std::memcpy(job.out, cur + job.first * itemsize, job.count * itemsize);
}

void decode_chunks(const ChunkPipeline &pipeline, std::size_t itemsize, std::size_t chunk_rows, const ChunkJob *jobs,
                   std::size_t count, unsigned threads) {
    if (count == 0)
        return;
    if (threads > count)
        threads = static_cast<unsigned>(count);
    if (threads <= 1) {
        ChunkDecoder decoder;
        for (std::size_t i = 0; i < count; ++i)
            decoder.decode(pipeline, itemsize, chunk_rows, jobs[i]);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex error_mutex;
    auto work = [&]() noexcept {
        try {
            ChunkDecoder decoder;
            while (!failed.load(std::memory_order_relaxed)) {
                const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
                if (i >= count)
                    break;
                decoder.decode(pipeline, itemsize, chunk_rows, jobs[i]);
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(error_mutex);
            if (!error)
                error = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(threads - 1);
    for (unsigned t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error &) {
            break;  // no more threads to be had: the others do the work
        }
    }
    work();
    for (std::thread &t : helpers)
        t.join();
    if (error)
        std::rethrow_exception(error);
}

}  // namespace norvane::kernels
