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
    // A writable buffer of a same-size void view (a datetime field makes the array's own export
    // fail); records holding Python objects refuse a byte view and give their address through
    // the array interface, whose flag says whether the memory may be written.
    unsigned char *data = nullptr;
    nb::object bytes;
    if (view.itemsize > 0) {
        nb::object np = nb::module_::import_("numpy");
        try {
            bytes = array.attr("view")(np.attr("dtype")(nb::str("V{}").format(view.itemsize)));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_TypeError))
                throw;
        }
    }
    if (bytes.is_valid()) {
        Py_buffer buf;
        if (PyObject_GetBuffer(bytes.ptr(), &buf, PyBUF_WRITABLE | PyBUF_STRIDES) != 0)
            throw nb::python_error();
        data = static_cast<unsigned char *>(buf.buf);  // owned by the array, kept alive by the view
        PyBuffer_Release(&buf);
    } else {
        nb::tuple address = nb::borrow<nb::tuple>(nb::borrow<nb::dict>(array.attr("__array_interface__"))["data"]);
        if (PyObject_IsTrue(nb::object(address[1]).ptr()) != 0) {
            PyErr_Format(PyExc_ValueError, "%s is read-only", what);
            throw nb::python_error();
        }
        data = reinterpret_cast<unsigned char *>(nb::cast<std::uintptr_t>(address[0]));
    }
    if (data != view.data) {
        PyErr_Format(PyExc_ValueError, "%s moved while being filled", what);
        throw nb::python_error();
    }
    return data;
}

}  // namespace norvane::quarrybin
