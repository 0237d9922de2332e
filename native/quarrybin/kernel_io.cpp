/*
 * Gives a kernel the base address of a record view's array to write, once numpy's writeable flag
 * allows it; an empty view yields nullptr.
 */
#include "quarrybin/kernel_io.hpp"

#include "common/errors.hpp"

namespace norvane::quarrybin {

unsigned char *writable_data(const RecordArrayView &view, const char *what) {
    nb::handle array = view.owner;
    const int writeable = PyObject_IsTrue(nb::object(array.attr("flags").attr("writeable")).ptr());
    if (writeable < 0)
        throw nb::python_error();
    if (!writeable) {
        raise_error(PyExc_ValueError, "%s is read-only", what);
    }
    if (view.length == 0)
        return nullptr;
    unsigned char *data = array_data(array, view.itemsize, /*writable=*/true, what);
    // The view's captured pointer and the array's current one must agree, or the view's offsets
    // would address other memory.
    if (data != view.data) {
        raise_error(PyExc_ValueError, "%s moved while being filled", what);
    }
    return data;
}

}  // namespace norvane::quarrybin
