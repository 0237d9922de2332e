/*
 * Builds a class as a Python class statement would. The namespace dict collects the methods and
 * attributes added, order can rearrange it, and finish passes it to type() and binds the result in
 * the defining module. The constructor fills in `__module__` and `__qualname__` first, so those
 * two keys always come before any member.
 */
#include "common/pyclass.hpp"

namespace norvane {

PyClass::PyClass(nb::handle module, const char *name, nb::tuple bases)
    : module_(nb::borrow(module)), name_(name), bases_(bases) {
    ns_["__module__"] = module_.attr("__name__");
    ns_["__qualname__"] = name_;
}

// For example, class "Book" and method "get" give "Book.get".
nb::str PyClass::qualname(const char *name) const { return nb::str("{}.{}").format(name_, nb::str(name)); }

nb::object PyClass::memoise(nb::handle maxsize, nb::handle fn) const {
    // The module's `lru_cache` as bound now (at class creation), as a Python class body would.
    nb::object lru_cache = module_.attr("lru_cache");
    return lru_cache(maxsize)(fn);
}

PyClass &PyClass::order(std::initializer_list<const char *> names) {
    nb::dict ordered;
    for (const char *key : {"__module__", "__qualname__", "__doc__"})
        if (ns_.contains(key))
            ordered[key] = ns_[key];
    for (const char *name : names) {
        if (!ns_.contains(name)) {
            // A listed name that was never added raises an error instead of being skipped. Listing
            // a name twice keeps its first position.
            raise_error(PyExc_RuntimeError, "class %s has no member %s to order", nb::str(name_).c_str(), name);
        }
        ordered[name] = ns_[name];
    }
    // Members not listed keep their insertion order after the listed ones.
    for (auto [key, value] : ns_)
        if (!ordered.contains(key))
            ordered[key] = value;
    ns_ = ordered;
    return *this;
}

nb::object PyClass::finish() {
    nb::object cls = nb::handle(reinterpret_cast<PyObject *>(&PyType_Type))(name_, bases_, ns_);
    // Any earlier binding of the same name in the module is replaced.
    nb::setattr(module_, name_, cls);
    return cls;
}

}  // namespace norvane
