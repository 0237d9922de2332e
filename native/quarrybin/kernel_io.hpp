// What the glue hands a kernel besides its input views: the memory of an output array to write,
// taken only from an array that allows writing, and the GIL, released only when that pays.
#pragma once

#include <cstddef>

#include <nanobind/nanobind.h>

#include "common/gil.hpp"
#include "common/record_view.hpp"

namespace norvane::quarrybin {

namespace nb = nanobind;

// The memory of `view`'s array for a kernel to write: ValueError naming `what` when the array is
// read-only (it stays read-only), so that nothing is ever written through a read-only view.
unsigned char *writable_data(const RecordArrayView &view, const char *what);

// Releases the GIL for a kernel only when the kernel is long enough to pay for the hand-over: a
// release wakes a thread waiting for the GIL, and when that thread takes it the caller waits until
// it is handed back. Below ~50 us of work that costs more than the other threads gain, so short
// kernels keep the GIL. Sizes from which a kernel runs for about that long (rough costs measured
// with the kernels alone):
constexpr std::size_t kReleaseFromRows = 4096;    // one pass over a few columns: ~10-20 ns a row
constexpr std::size_t kReleaseFromValues = 4096;  // field conversions, rows x fields: ~10-15 ns each
constexpr std::size_t kReleaseFromTicks = 512;    // tick sort, record moves, 28-field rows: ~100-200 ns a row
constexpr std::size_t kReleaseFromInflatedBytes = 64 * 1024;  // chunks inflated: ~1 ns a byte

}  // namespace norvane::quarrybin
