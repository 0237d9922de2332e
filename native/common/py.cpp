/*
 * Implements the py.hpp helpers that need more than one C API step. Each helper turns a failed C
 * call into nb::python_error and raises the same exception type and message text that Python
 * would.
 */
#include "common/py.hpp"

#include <stdexcept>

namespace norvane {

bool hasattr(nb::handle obj, const Name &name) {
    PyObject *v = PyObject_GetAttr(obj.ptr(), name.key());
    if (v) {
        Py_DECREF(v);
        return true;
    }
    // Only an AttributeError means "absent"; any other error raised by a property or `__getattr__`
    // is passed to the caller.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return false;
    }
    throw nb::python_error();
}

bool compare(nb::handle a, nb::handle b, int op) {
    // The result is truth-tested, so an object that returns something other than a bool (a numpy
    // array, for example) gets its own truth rules, including any error they raise.
    nb::object r = steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), op));
    return truthy(r);
}

bool contains(nb::handle container, nb::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

nb::object lookup(nb::handle container, nb::handle key) {
    // An exact dict needs one lookup, which also tells an error apart from a missing key. A dict
    // subclass or any other mapping goes through `in` and `[]`, so overrides of `__contains__` and
    // `__getitem__` are honoured.
    if (PyDict_CheckExact(container.ptr())) {
        PyObject *v = PyDict_GetItemWithError(container.ptr(), key.ptr());
        if (!v) {
            if (PyErr_Occurred())
                throw nb::python_error();
            return nb::object();
        }
        return nb::borrow(v);
    }
    if (!contains(container, key))
        return nb::object();
    return get_item(container, key);
}

void unpack(nb::handle value, int count, nb::object *out) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise_error(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        }
        throw nb::python_error();
    }
    nb::object iter = nb::steal(it);
    // `out` must have room for `count` objects; slots filled before an error keep their values.
    for (int i = 0; i < count; ++i) {
        PyObject *v = PyIter_Next(it);
        if (!v) {
            if (PyErr_Occurred())
                throw nb::python_error();
            // For example, with count 2 and an iterator that yields one item, i is 1, giving
            // "expected 2, got 1".
            raise_error(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", count, i);
        }
        out[i] = nb::steal(v);
    }
    // One more pull checks for surplus items, so one extra item is consumed, as Python's unpacking
    // also does.
    PyObject *extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        raise_error(PyExc_ValueError, "too many values to unpack (expected %d)", count);
    }
    // PyIter_Next also returns null when it fails, so a null here is the normal end only if no
    // error is pending.
    if (PyErr_Occurred())
        throw nb::python_error();
}

std::pair<nb::object, nb::object> unpack2(nb::handle value) {
    nb::object items[2];
    unpack(value, 2, items);
    return {std::move(items[0]), std::move(items[1])};
}

nb::str text(std::initializer_list<nb::handle> parts) {
    nb::object pieces = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(parts.size())));
    Py_ssize_t i = 0;
    for (nb::handle p : parts) {
        PyObject *s = PyObject_Str(p.ptr());
        if (!s)
            throw nb::python_error();
        // The tuple takes over each string, so a throw on a later piece frees the earlier ones
        // with the tuple.
        PyTuple_SET_ITEM(pieces.ptr(), i++, s);
    }
    static const Name empty{""};
    return nb::steal<nb::str>(steal_or_throw(PyUnicode_Join(empty.key(), pieces.ptr())).release());
}

nb::handle py_int(long v) {
    // A value v is stored at index v+1: -1 goes to slot 0 and 1000 to slot 1001, hence 1002 slots.
    // A value outside that range throws a C++ std::out_of_range, not a Python exception.
    static PyObject *cache[1002] = {};  // strong references, kept for the life of the process
    if (v < -1 || v > 1000)
        throw std::out_of_range("py_int");
    PyObject *&slot = cache[v + 1];
    if (!slot) {
        slot = PyLong_FromLong(v);
        if (!slot)
            throw nb::python_error();
    }
    return slot;
}

}  // namespace norvane
