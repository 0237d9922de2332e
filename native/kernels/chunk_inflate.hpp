// Decoding one stored chunk of a chunked HDF5 dataset, as HDF5's own filters decode it on read,
// and copying the rows wanted out of it. The pipelines decoded are ordered sets of deflate, shuffle
// and fletcher32 (HDF5's filters 1, 2 and 3); the glue sends every other dataset to h5py's read.
// Pure C++ (and libdeflate): no Python.
//
// What each filter undoes, in the reverse of the pipeline's (writing) order:
//   deflate     a zlib stream (header and Adler-32 checked) that must inflate to exactly the size
//               the stage had when written; bytes after the end of the stream are ignored, as
//               zlib's inflate() in HDF5 ignores them
//   shuffle     the byte transposition of elements of `shuffle_element` bytes; a trailing
//               remainder of fewer bytes stays as it is, and nothing moves when the element is one
//               byte or the buffer holds fewer than two elements
//   fletcher32  HDF5's Fletcher-32 of the bytes before the last four, which hold it (little-endian);
//               the byte-pair-swapped value of HDF5 releases before 1.6.3 is accepted too
// Anything else (a stream that does not inflate to that size, a wrong checksum, a chunk whose
// stages do not come out at the chunk's size) throws DataError: the glue then lets h5py read the
// same rows, which gives HDF5's own answer or raises HDF5's own error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct libdeflate_decompressor;

namespace norvane::kernels {

// HDF5's filter ids.
enum class ChunkFilter : std::uint8_t { Deflate = 1, Shuffle = 2, Fletcher32 = 3 };

// A dataset's filter pipeline in HDF5's order (the order of H5Pget_filter, the order of writing).
struct ChunkPipeline {
    ChunkFilter filters[3] = {};
    std::size_t count = 0;
    std::size_t shuffle_element = 0;  // shuffle's element size (its first client value), > 0
};

// True when the pipeline is one this kernel decodes: at most one of each filter, a shuffle
// element of at least one byte.
bool decodable(const ChunkPipeline &pipeline);

// One stored chunk and the rows wanted out of it.
struct ChunkJob {
    const unsigned char *stored = nullptr;  // the chunk as stored in the file
    std::size_t stored_size = 0;
    std::size_t first = 0;                  // the first row wanted, counted from the chunk's first row
    std::size_t count = 0;                  // the number of rows wanted
    unsigned char *out = nullptr;           // where the first wanted row goes; rows `itemsize` apart
};

// A decoder's working memory (a libdeflate decompressor and two buffers), reused from chunk to
// chunk; one per thread.
class ChunkDecoder {
public:
    ChunkDecoder();
    ~ChunkDecoder();
    ChunkDecoder(const ChunkDecoder &) = delete;
    ChunkDecoder &operator=(const ChunkDecoder &) = delete;

    // Decodes `job.stored` into a chunk of `chunk_rows` records of `itemsize` bytes through
    // `pipeline` (decodable) and copies its rows [first, first + count) to `job.out`. DataError when
    // the stored bytes are not such a chunk, or the rows lie outside it; `job.out` may then hold
    // part of the rows.
    void decode(const ChunkPipeline &pipeline, std::size_t itemsize, std::size_t chunk_rows, const ChunkJob &job);

private:
    libdeflate_decompressor *inflater_;
    std::vector<unsigned char> a_, b_;
};

// Decodes `count` chunks (as ChunkDecoder::decode does each) on `threads` threads, the calling one
// included (fewer when fewer chunks, or when no more threads can be started). The jobs' rows must
// not overlap. The first DataError (or other exception) met is thrown once every thread has stopped;
// the other threads stop at their next chunk.
void decode_chunks(const ChunkPipeline &pipeline, std::size_t itemsize, std::size_t chunk_rows, const ChunkJob *jobs,
                   std::size_t count, unsigned threads);

// HDF5's Fletcher-32 checksum: sums of big-endian 16-bit words, an odd last
// byte as the high byte of a word.
std::uint32_t hdf5_fletcher32(const unsigned char *data, std::size_t size);

// Undoes HDF5's shuffle of `size` bytes with elements of `element` bytes, from `src` into `dst`
// (separate buffers of `size` bytes each).
void unshuffle(const unsigned char *src, std::size_t size, std::size_t element, unsigned char *dst);

}  // namespace norvane::kernels
