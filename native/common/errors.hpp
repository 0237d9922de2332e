// Errors between C++ and Python, in one place: how the glue raises, and what a C++ exception
// becomes when it leaves a compiled function, and inside a `with` block before the block's
// __exit__ sees it.
//
// How to raise:
//  - a Python exception with a text of our own (a type or value check, a bad file):
//    raise_error(PyExc_ValueError, "field '%s' ...", name), with PyErr_Format's formats;
//  - the same in front of a Python error caught from a call, which becomes its cause (as
//    `raise X(...) from err`): raise_error_from(err, PyExc_OSError, "algo file %S: ...", path);
//  - a Python error already set by a failed C API call: throw nb::python_error();
//  - kernels throw kernels::DataError or a standard exception, which crosses by the table below;
//    the glue does not catch them to re-raise them by hand. The glue throws a standard exception
//    only for a broken internal invariant, which no input can cause.
#pragma once

#include <cstdarg>

#include <exception>

#include <nanobind/nanobind.h>

namespace norvane {

namespace nb = nanobind;

// Raises `type` with the message PyErr_Format makes of `format` and the values: sets the error
// and throws nb::python_error.
[[noreturn]] void raise_error(PyObject *type, const char *format, ...);

// raise_error, the new exception's __cause__ (and __context__) being `cause`; `cause` itself when
// `type` cannot be made from a message alone.
[[noreturn]] void raise_error_from(const nb::python_error &cause, PyObject *type, const char *format, ...);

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
