// Module-namespace lookups made when code runs, as Python does for globals: the engine and tests
// may rebind any name a module imported (a test clock, a patched class) and the module sees it.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "common/errors.hpp"

namespace norvane {

namespace nb = nanobind;

// An interned name, created on first use (under the GIL).
class Name {
public:
    explicit constexpr Name(const char *text) : text_(text) {}
    PyObject *key() const {
        if (!key_) {
            key_ = PyUnicode_InternFromString(text_);
            if (!key_)
                throw nb::python_error();
        }
        return key_;
    }
    const char *text() const { return text_; }

private:
    const char *text_;
    mutable PyObject *key_ = nullptr;  // interned string, kept for the life of the process
};

// The globals of one module. The module object lives for the life of the process (it is
// created once, see module_init), so its dict may be held borrowed.
class Globals {
public:
    void bind(nb::handle module) { dict_ = PyModule_GetDict(module.ptr()); }
    nb::handle dict() const { return dict_; }

    // The object bound to `name` now; NameError if the name was deleted.
    nb::object operator[](const Name &name) const {
        PyObject *v = PyDict_GetItemWithError(dict_, name.key());
        if (!v) {
            if (!PyErr_Occurred())
                raise_error(PyExc_NameError, "name '%s' is not defined", name.text());
            throw nb::python_error();
        }
        return nb::borrow(v);
    }
    void set(const Name &name, nb::handle value) const {
        if (PyDict_SetItem(dict_, name.key(), value.ptr()) != 0)
            throw nb::python_error();
    }

private:
    PyObject *dict_ = nullptr;
};

// One import statement of a module body, bound in the module's namespace as Python binds it:
//   {"os"}                             import os
//   {"numpy", {}, "np"}                import numpy as np (a dotted module: `from a import b as np`)
//   {"typing", {"List", "Tuple"}}      from typing import List, Tuple
//   {"gettext_mod", {"gettext"}, "_"}  from gettext_mod import gettext as _ (one name)
//   {"pyvanta.enums", {"*"}}           from pyvanta.enums import *
struct Import {
    std::string module;
    std::vector<const char *> names = {};
    const char *as = nullptr;
};
// Runs the statements in order; the first that fails raises its ImportError, as the body would.
void run_imports(nb::handle target_module, std::initializer_list<Import> statements);

// The pieces of an import, for the statements above. Run by module bodies only: code that runs
// later reads what they bound through `Globals`.

nb::object import_module(const char *dotted);
nb::object import_from(const char *module, const char *attr);
void import_star(nb::handle target_module, const char *module);

// Modules the glue uses without binding them in its own namespace (numpy in the common layer and
// in a module that imports only pandas, builtins): imported once, when a module body has run
// (`import_common_modules`, called by module_init), and held for the life of the process.
void import_common_modules();
nb::handle numpy_module();
nb::handle builtins_module();

}  // namespace norvane
