// Classes that behave like Python classes with compiled method bodies.
//
// A class is made at import with type(name, bases, namespace): instances are ordinary Python
// objects (instance dict, any attribute, subclassable, may derive from a Python base class such
// as the SDK's strategy). Methods are compiled functions (common/function.hpp) that bind like
// Python functions and take their arguments as a `def` of the same signature; memoised methods
// are the module's `lru_cache(maxsize)` applied to the compiled function at class creation, keyed
// (as in Python) by the instance and the arguments. Method bodies reach attributes and other
// methods through `self`, so instance attributes and subclass overrides are honoured.
#pragma once

#include <initializer_list>

#include <nanobind/nanobind.h>

#include "common/function.hpp"
#include "common/names.hpp"
#include "common/py.hpp"

namespace norvane {

namespace nb = nanobind;

// A parameter as Python declares it: any object, None included. Give a default with
// `arg("x") = value`.
inline auto arg(const char *name) { return nb::arg(name).none(); }

class PyClass {
public:
    // `module` is the defining module: its __name__ becomes __module__, and its current
    // `lru_cache` is used for memoised methods.
    PyClass(nb::handle module, const char *name, nb::tuple bases = nb::tuple());

    // A method: `self` is its first parameter, e.g. def("get", &get, arg("self"), arg("code")).
    template <typename F, typename... Extra>
    PyClass &def(const char *name, F &&f, const Extra &...extra) {
        ns_[name] = method(name, std::forward<F>(f), extra...);
        return *this;
    }

    // A method memoised with the module's `lru_cache(maxsize)`; maxsize None means unbounded.
    template <typename F, typename... Extra>
    PyClass &def_memo(const char *name, nb::handle maxsize, F &&f, const Extra &...extra) {
        ns_[name] = memoise(maxsize, method(name, std::forward<F>(f), extra...));
        return *this;
    }

    template <typename F, typename... Extra>
    PyClass &def_static(const char *name, F &&f, const Extra &...extra) {
        nb::object fn = method(name, std::forward<F>(f), extra...);
        ns_[name] = steal_or_throw(PyStaticMethod_New(fn.ptr()));
        return *this;
    }

    // A class attribute (or any Python object, such as a Python function, as a method).
    PyClass &attr(const char *name, nb::handle value) {
        ns_[name] = value;
        return *this;
    }
    PyClass &doc(const char *text) {
        ns_["__doc__"] = nb::str(text);
        return *this;
    }

    // Puts these names first in the class namespace, in this order (the order a class body
    // would have defined them), whichever order the pieces were added in.
    PyClass &order(std::initializer_list<const char *> names);

    // Creates the class, binds it in the module under its name and returns it.
    nb::object finish();

    nb::object memoise(nb::handle maxsize, nb::handle fn) const;

private:
    // The compiled function `name` of this class, with the qualified name a Python method has.
    template <typename F, typename... Extra>
    nb::object method(const char *name, F &&f, const Extra &...extra) const {
        return make_function(module_, name, qualname(name), std::forward<F>(f), extra...);
    }
    nb::str qualname(const char *name) const;

    nb::object module_;
    nb::str name_;
    nb::tuple bases_;
    nb::dict ns_;
};

}  // namespace norvane
