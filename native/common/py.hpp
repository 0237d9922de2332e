// Talking to Python objects from the glue: calls, attribute reads and writes, truth tests,
// comparisons and unpacking, each with Python's own semantics and errors (a failed step throws
// nb::python_error with the Python exception set). Public C API only, so the same code builds for
// every supported interpreter.
//
// Which way, where (the rule every glue file follows):
//  - A name the module imported or created (an engine class, `pd`, a container) is read through
//    `globals[kName]` (names.hpp) each time code runs, never kept in C++: the engine and tests may
//    rebind it. A module body binds its names with `m.attr("name") = value`.
//  - On per-event and per-row paths (the live bridge's callbacks and accessors, loops over
//    records), and for every step whose Python semantics callers can see (truth tests,
//    comparisons, `in`, unpacking): the helpers below, with interned names (`Name`, `Keywords`)
//    and vectorcall.
//  - A call into a library object on a store's or query's path (pandas, numpy, h5py, filelock, the
//    store's own attributes), where the library's work dwarfs the call: nanobind's
//    `obj.attr("name")(args..., "kw"_a = value)`, the same getattr-then-call, read as the Python
//    it mirrors.
//  - A module the glue uses without binding it (numpy in the common layer, builtins) comes from
//    numpy_module() / builtins_module() (names.hpp), imported once at module import; nothing
//    imports at call time.
// Raising: errors.hpp. Releasing the GIL: gil.hpp. An output array is made by numpy at its final
// dtype (`np.empty` / `np.zeros`) and filled through record_view.hpp's array_data(..., writable);
// no C++-owned buffer is handed to numpy.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <utility>

#include <nanobind/nanobind.h>

#include "common/names.hpp"

namespace norvane {

namespace nb = nanobind;

// A new reference from the C API, or the pending Python error thrown.
inline nb::object steal_or_throw(PyObject *o) {
    if (!o)
        throw nb::python_error();
    return nb::steal(o);
}

// A fixed text as a str object (the name's interned string).
inline nb::handle lit(const Name &text) { return text.key(); }

// ---- Attributes ----

// obj.<name>
inline nb::object getattr(nb::handle obj, const Name &name) {
    return steal_or_throw(PyObject_GetAttr(obj.ptr(), name.key()));
}
// obj.<name> = value
inline void setattr(nb::handle obj, const Name &name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.key(), value.ptr()) != 0)
        throw nb::python_error();
}
// hasattr(obj, name): only AttributeError means "no"; any other error propagates.
bool hasattr(nb::handle obj, const Name &name);

// ---- Calls (vectorcall) ----

// fn(a, b, ...) positionally.
template <typename... A>
nb::object call(nb::handle fn, A... a) {
    PyObject *args[sizeof...(A) + 1] = {nullptr, nb::handle(a).ptr()...};
    return steal_or_throw(
        PyObject_Vectorcall(fn.ptr(), args + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// obj.<name>(a, b, ...)
template <typename... A>
nb::object call_method(nb::handle obj, const Name &name, A... a) {
    PyObject *args[sizeof...(A) + 1] = {obj.ptr(), nb::handle(a).ptr()...};
    return steal_or_throw(PyObject_VectorcallMethod(name.key(), args,
                                                    (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// The keyword names of a call, made once per call site (a tuple of interned strings kept for the
// life of the process):   static const Keywords kw{"calendar_dt", "trading_dt"};
template <std::size_t N>
class Keywords {
public:
    template <typename... S>
    constexpr Keywords(S... s) : names_{s...} {}
    PyObject *tuple() const {
        if (!tuple_) {
            PyObject *t = PyTuple_New(N);
            if (!t)
                throw nb::python_error();
            for (std::size_t i = 0; i < N; ++i) {
                PyObject *s = PyUnicode_InternFromString(names_[i]);
                if (!s) {
                    Py_DECREF(t);
                    throw nb::python_error();
                }
                PyTuple_SET_ITEM(t, i, s);
            }
            tuple_ = t;
        }
        return tuple_;
    }

private:
    std::array<const char *, N> names_;
    mutable PyObject *tuple_ = nullptr;
};
template <typename... S>
Keywords(S...) -> Keywords<sizeof...(S)>;

// fn(a..., k1=v1, ..., kN=vN): the last N arguments are the values of the keywords `kw`.
template <std::size_t N, typename... A>
nb::object call_kw(nb::handle fn, const Keywords<N> &kw, A... a) {
    static_assert(sizeof...(A) >= N, "one value per keyword");
    PyObject *args[sizeof...(A) + 1] = {nullptr, nb::handle(a).ptr()...};
    return steal_or_throw(PyObject_Vectorcall(
        fn.ptr(), args + 1, (sizeof...(A) - N) | PY_VECTORCALL_ARGUMENTS_OFFSET, kw.tuple()));
}

// ---- Tests and comparisons ----

// Python truth of v, as `if v:` tests it.
inline bool truthy(nb::handle v) {
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0)
        throw nb::python_error();
    return t != 0;
}
// Python truth of `a OP b` (op: Py_EQ, Py_NE, Py_LT, ...), as `if a OP b:` tests it: the rich
// comparison, then a truth test of its result (no identity shortcut).
bool compare(nb::handle a, nb::handle b, int op);
inline bool equals(nb::handle a, nb::handle b) { return compare(a, b, Py_EQ); }
// `key in container`.
bool contains(nb::handle container, nb::handle key);

// ---- Containers and values ----

// container[key]
inline nb::object get_item(nb::handle container, nb::handle key) {
    return steal_or_throw(PyObject_GetItem(container.ptr(), key.ptr()));
}
// container[key] = value
inline void set_item(nb::handle container, nb::handle key, nb::handle value) {
    if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) != 0)
        throw nb::python_error();
}
// The value under `key`, or a null object when absent. On an exact dict this is one lookup, so a
// concurrent clear() cannot fall between a membership test and the read; on anything else it is
// `key in container` followed by `container[key]`, as Python code would do it.
nb::object lookup(nb::handle container, nb::handle key);

// `a, b, ... = value` for `count` targets, with Python's errors.
void unpack(nb::handle value, int count, nb::object *out);
// `a, b = value`
std::pair<nb::object, nb::object> unpack2(nb::handle value);

// The pieces, each formatted by str(), joined into one text: f"{a}{b}{c}".
nb::str text(std::initializer_list<nb::handle> parts);

// The int v for v in [-1, 1000], created once (small numbers the glue passes often).
nb::handle py_int(long v);

}  // namespace norvane
