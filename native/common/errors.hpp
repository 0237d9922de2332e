// Error translation between C++ and Python, in one place: what a C++ exception becomes when it
// leaves a compiled function, and inside a `with` block before the block's __exit__ sees it.
#pragma once

#include <exception>

#include <nanobind/nanobind.h>

namespace norvane {

namespace nb = nanobind;

// Sets the Python error that `p` surfaces as:
//   nb::python_error                       -> that Python error, as it was
//   nanobind's nb::value_error, ...        -> their Python twins
//   kernels::DataError                     -> ValueError
//   std::bad_alloc                         -> MemoryError
//   std::domain_error, invalid_argument,
//   length_error, range_error              -> ValueError
//   std::out_of_range                      -> IndexError
//   std::overflow_error                    -> OverflowError
//   any other std::exception               -> RuntimeError
//   anything else                          -> SystemError
// (nanobind's own table at the module boundary, plus the kernels' DataError.)
void set_python_error(const std::exception_ptr &p) noexcept;

// The exception being handled (call inside a catch block) as a Python error, translated as above.
nb::python_error current_python_error();

// Registers the table above as the module's exception translator (once per binary).
void install_error_translators();

}  // namespace norvane
