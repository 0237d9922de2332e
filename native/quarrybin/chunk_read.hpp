// The stores' one way of reading rows of a one-dimensional HDF5 dataset: what `ds[start:stop]` or
// `ds[()]` gives, byte for byte, read faster where the dataset allows it.
//
// A chunked dataset whose filters are deflate, shuffle and fletcher32 (any of them, each at most
// once), whose file type is the very type h5py reads it as (so HDF5 copies its records unchanged)
// and holds no object: the chunks covering the rows are fetched through h5py's own
// `DatasetID.read_direct_chunk` (with the GIL: HDF5 is not thread-safe), then inflated with
// libdeflate, unshuffled, checked and copied into the result without the GIL, on several threads
// for large reads (kernels/chunk_inflate). Every other dataset, a chunk stored with a filter
// skipped, a chunk never written (the fill value), or a chunk the kernel cannot decode, is read
// by h5py's own read of the same rows, so the answer, or the error, is HDF5's own. An error of
// that read names the file and the dataset; its type is h5py's.
//
// Threads: NORVANE_READ_THREADS (a whole number; at most kMaxReadThreads) when set, else the usable
// cores up to kDefaultReadThreads; a read uses fewer when it has less work (one per
// kReadBytesPerThread of inflated rows).
#pragma once

#include <cstddef>

#include <nanobind/nanobind.h>

#include "kernels/chunk_inflate.hpp"

namespace norvane::quarrybin {

namespace nb = nanobind;

constexpr unsigned kMaxReadThreads = 64;
constexpr unsigned kDefaultReadThreads = 8;
constexpr std::size_t kReadBytesPerThread = 256 * 1024;  // ~0.2 ms of inflating

// The threads a large read uses now: from NORVANE_READ_THREADS, else from the cores. ValueError
// for a value of the variable that is no whole number of at least 1.
unsigned read_threads();

class DatasetReader {
public:
    // `dataset`: an h5py dataset of an open file (anything else is read by its own indexing).
    // `threads`: 0 for read_threads().
    explicit DatasetReader(nb::handle dataset, unsigned threads = 0);

    // dataset[start:stop], start and stop None or integers, as a slice takes them.
    nb::object rows(nb::handle start, nb::handle stop);
    // dataset[()]
    nb::object whole();

    // The number of rows (len(dataset)).
    std::size_t length();
    // Whether the last read found a chunk never written among the ones it covers (its rows are
    // the dataset's fill value, read by h5py).
    bool met_unwritten_chunk() const { return unwritten_; }

private:
    nb::object read(nb::handle start, nb::handle stop, bool whole);
    nb::object fallback(nb::handle start, nb::handle stop, bool whole);

    nb::object dataset_;
    nb::object dsid_;    // set when the fast path applies
    nb::object dtype_;
    kernels::ChunkPipeline pipeline_;
    std::size_t itemsize_ = 0;
    std::size_t chunk_rows_ = 0;
    std::size_t length_ = 0;
    unsigned threads_ = 0;
    bool writable_ = false;  // the file is open for writing
    int all_written_ = -1;   // whether the chunk index holds every chunk (-1: not asked yet)
    bool unwritten_ = false;
};

}  // namespace norvane::quarrybin
