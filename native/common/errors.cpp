/*
 * Implements the error helpers. raise_error and raise_error_from set a Python error and then throw
 * nb::python_error, which carries the error that is currently set. set_python_error rethrows an
 * exception_ptr and sets the Python error chosen by its catch clauses, taken in order.
 * install_error_translators registers that same mapping with nanobind.
 */
#include "common/errors.hpp"

#include <new>
#include <stdexcept>

#include "kernels/data_error.hpp"

namespace norvane {

namespace {

// Maps each nanobind builtin exception kind to its Python type. Any kind not listed becomes
// RuntimeError.
PyObject *builtin_exception_type(const nb::builtin_exception &e) {
    switch (e.type()) {
    case nb::exception_type::stop_iteration: return PyExc_StopIteration;
    case nb::exception_type::index_error: return PyExc_IndexError;
    case nb::exception_type::key_error: return PyExc_KeyError;
    case nb::exception_type::value_error: return PyExc_ValueError;
    case nb::exception_type::type_error: return PyExc_TypeError;
    case nb::exception_type::buffer_error: return PyExc_BufferError;
    case nb::exception_type::import_error: return PyExc_ImportError;
    case nb::exception_type::attribute_error: return PyExc_AttributeError;
    default: return PyExc_RuntimeError;
    }
}

}  // namespace

void raise_error(PyObject *type, const char *format, ...) {
    va_list values;
    va_start(values, format);
    PyErr_FormatV(type, format, values);
    va_end(values);
    throw nb::python_error();
}

void raise_error_from(const nb::python_error &cause, PyObject *type, const char *format, ...) {
    va_list values;
    va_start(values, format);
    // If formatting fails, the formatting error is the one thrown instead.
    nb::object message = nb::steal(PyUnicode_FromFormatV(format, values));
    va_end(values);
    if (!message.is_valid())
        throw nb::python_error();
    // The exception instance is built by hand, rather than by PyErr_Format, so that its cause can
    // be attached before it is raised.
    nb::object error = nb::steal(PyObject_CallOneArg(type, message.ptr()));
    if (!error.is_valid()) {
        // A type that a message alone does not make (UnicodeDecodeError, say): the cause as it was.
        PyErr_Clear();
        throw nb::python_error(cause);
    }
    nb::object was = nb::borrow(cause.value());
    // Each setter consumes a reference, so `was` is increfed once per call and its own reference
    // stays valid. Both __cause__ and __context__ end up pointing to the caught error.
    PyException_SetCause(error.ptr(), was.inc_ref().ptr());  // both steal
    PyException_SetContext(error.ptr(), was.inc_ref().ptr());
    // Passing an instance makes it the raised value as it is, with its cause attached.
    PyErr_SetObject(type, error.ptr());
    throw nb::python_error();
}

void set_python_error(const std::exception_ptr &p) noexcept {
    try {
        // Clauses are tried from top to bottom. A specific type must stay above std::exception, or
        // it would be caught there and become RuntimeError.
        std::rethrow_exception(p);
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const nb::builtin_exception &e) {
        PyErr_SetString(builtin_exception_type(e), e.what());
    } catch (const kernels::DataError &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::bad_alloc &e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::domain_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::length_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::out_of_range &e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::range_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::overflow_error &e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "an unknown C++ exception was raised");
    }
}

nb::python_error current_python_error() {
    // Sets the translated error first, so that the nb::python_error built next captures it.
    set_python_error(std::current_exception());
    return nb::python_error();
}

void install_error_translators() {
    // The static flag makes repeated calls register only one translator.
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    // nanobind handles its own exception types before it asks a translator; every other C++
    // exception goes through the same table as inside a `with` block.
    nb::register_exception_translator([](const std::exception_ptr &p, void *) { set_python_error(p); });
}

}  // namespace norvane
