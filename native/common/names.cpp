/*
 * Runs a module body's import statements and binds their results in that module's namespace, the
 * way Python binds them. run_imports picks one of three helpers from each Import's shape:
 * import_module for a plain import, import_from for a name taken from a module, and import_star
 * for `*`. numpy and builtins are imported once, after a body has run, and kept for the glue to
 * reach. Any failure propagates as nb::python_error with the Python exception set.
 */
#include "common/names.hpp"

namespace norvane {

namespace {
// Both stay null until import_common_modules runs, so numpy_module() and builtins_module() return
// a null handle before any module body has finished.
PyObject *numpy = nullptr, *builtins = nullptr;  // strong references, for the life of the process
}  // namespace

nb::object import_module(const char *dotted) { return nb::module_::import_(dotted); }

void import_common_modules() {
    // Each module's exec calls this, so the null checks make sure each module is imported only
    // once per process.
    if (!numpy)
        numpy = import_module("numpy").release().ptr();
    if (!builtins)
        builtins = import_module("builtins").release().ptr();
}
nb::handle numpy_module() { return numpy; }
nb::handle builtins_module() { return builtins; }

nb::object import_from(const char *module, const char *attr) {
    nb::object fromlist = nb::make_tuple(nb::str(attr));
    // With a non-empty fromlist and level 0, this returns the named module itself (for "a.b" that
    // is b, not a), which is what the attribute read needs.
    PyObject *m = PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0);
    if (!m)
        throw nb::python_error();
    nb::object mod = nb::steal(m);
    PyObject *v = PyObject_GetAttrString(mod.ptr(), attr);
    if (!v) {
        // As `from x import y` does: a submodule not yet imported is imported now.
        PyErr_Clear();
        // For example, module "pkg" and attr "sub" try "pkg.sub"; if that import fails too, its
        // error is replaced by the ImportError text of `from pkg import sub`.
        std::string sub = std::string(module) + "." + attr;
        PyObject *s = PyImport_ImportModule(sub.c_str());
        if (!s) {
            PyErr_Clear();
            raise_error(PyExc_ImportError, "cannot import name '%s' from '%s'", attr, module);
        }
        return nb::steal(s);
    }
    return nb::steal(v);
}

void import_star(nb::handle target_module, const char *module) {
    nb::object mod = import_module(module);
    nb::object names;
    if (nb::hasattr(mod, "__all__")) {
        names = mod.attr("__all__");
    } else {
        nb::list public_names;
        // Without `__all__`, every dict key that does not start with an underscore is exported,
        // including names the module itself imported, as Python's star import does.
        for (nb::handle key : nb::borrow<nb::dict>(mod.attr("__dict__")).keys()) {
            nb::str k = nb::borrow<nb::str>(key);
            if (k.c_str()[0] != '_')
                public_names.append(k);
        }
        names = public_names;
    }
    for (nb::handle n : names)
        nb::setattr(target_module, n, nb::getattr(mod, n));
}

void run_imports(nb::handle target_module, std::initializer_list<Import> statements) {
    for (const Import &s : statements) {
        const char *module = s.module.c_str();
        // Importing the full dotted path loads every package on the way, so the second import of
        // the top name finds it already loaded; for "a.b" the name bound is "a".
        if (s.names.empty() && !s.as) {  // import a.b: binds a
            import_module(module);
            std::string top = s.module.substr(0, s.module.find('.'));
            nb::setattr(target_module, top.c_str(), import_module(top.c_str()));
        } else if (s.names.empty()) {  // import a.b as c: c = a.b, read as `from a import b`
            // For example, "os.path" gives dot 2, so the name is read as `from os import path`; an
            // undotted name is imported directly.
            const std::size_t dot = s.module.rfind('.');
            nb::object value = dot == std::string::npos
                                   ? import_module(module)
                                   : import_from(s.module.substr(0, dot).c_str(), module + dot + 1);
            nb::setattr(target_module, s.as, value);
        } else if (s.names.size() == 1 && std::string(s.names[0]) == "*") {
            import_star(target_module, module);
        } else {
            // When `as` is set, every name is bound under it, so more than one name would leave
            // only the last one bound.
            for (const char *name : s.names)
                nb::setattr(target_module, s.as ? s.as : name, import_from(module, name));
        }
    }
}

}  // namespace norvane
