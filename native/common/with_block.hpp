// `with manager as value: body` from C++, with the with statement's semantics: __exit__ runs on
// every exit and sees the exception the body raised, and may suppress it.
#pragma once

#include <utility>

#include <nanobind/nanobind.h>

#include "common/errors.hpp"

namespace norvane {

namespace nb = nanobind;

// Runs `body(value)` inside the context manager and returns the body's result, or None when
// __exit__ suppressed the body's exception. A C++ exception of the body reaches __exit__ as the
// Python error it surfaces as (common/errors.hpp). An error of __exit__ itself, or of the truth
// test of its result, replaces the body's error, which becomes its __context__.
template <class Body>
nb::object with_block(nb::handle manager, Body &&body) {
    // Looked up on the type, as the with statement does.
    nb::handle type = manager.type();
    nb::object enter = type.attr("__enter__");
    nb::object exit = type.attr("__exit__");
    nb::object value = enter(manager);
    nb::object result;
    try {
        result = std::forward<Body>(body)(value);
    } catch (...) {
        nb::python_error error = current_python_error();
        int suppress;
        try {
            nb::object tb = error.traceback();
            nb::object answer = exit(manager, error.type(), error.value(), tb.is_valid() ? tb : nb::none());
            suppress = PyObject_IsTrue(answer.ptr());
            if (suppress < 0)
                throw nb::python_error();
        } catch (nb::python_error &raised) {
            if (PyObject *context = PyException_GetContext(raised.value().ptr()))
                Py_DECREF(context);
            else
                PyException_SetContext(raised.value().ptr(), error.value().inc_ref().ptr());
            throw;
        }
        if (suppress)
            return nb::none();
        throw std::move(error);
    }
    exit(manager, nb::none(), nb::none(), nb::none());
    return result;
}

}  // namespace norvane
