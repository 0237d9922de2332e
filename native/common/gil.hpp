// The glue's one way to let other Python threads run while C++ works: GilRelease. Every release
// states in a one-line comment why it is safe (what the code without the GIL reads and writes:
// memory kept alive by objects the caller holds, C++ buffers, never a Python object).
#pragma once

#include <Python.h>

namespace norvane {

// Releases the GIL for the scope when `release` is true, and takes it back on every exit. A
// kernel's caller passes whether the work is long enough to pay for the hand-over (see the sizes
// in quarrybin/kernel_io.hpp): a release wakes a waiting thread, and once that thread has the GIL
// the caller waits for it back.
class GilRelease {
public:
    explicit GilRelease(bool release = true) : state_(release ? PyEval_SaveThread() : nullptr) {}
    ~GilRelease() {
        if (state_)
            PyEval_RestoreThread(state_);
    }
    GilRelease(const GilRelease &) = delete;
    GilRelease &operator=(const GilRelease &) = delete;

private:
    PyThreadState *state_;
};

}  // namespace norvane
