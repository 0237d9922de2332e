#include "quarrybin/kernel_io.hpp"

namespace norvane::quarrybin {

unsigned char *writable_data(const RecordArrayView &view, const char *what) {
    nb::handle array = view.owner;
    const int writeable = PyObject_IsTrue(nb::object(array.attr("flags").attr("writeable")).ptr());
    if (writeable < 0)
        throw nb::python_error();
    if (!writeable) {
        PyErr_Format(PyExc_ValueError, "%s is read-only", what);
        throw nb::python_error();
    }
    if (view.length == 0)
        return nullptr;
    unsigned char *data = array_data(array, view.itemsize, /*writable=*/true, what);
    if (data != view.data) {
        PyErr_Format(PyExc_ValueError, "%s moved while being filled", what);
        throw nb::python_error();
    }
    return data;
}

}  // namespace norvane::quarrybin
