// date_to_number / time_to_number: dates and times of day as the numbers the stores key by.
#include <nanobind/nanobind.h>

#include "common/names.hpp"
#include "common/py.hpp"
#include "common/pyclass.hpp"
#include "kernels/numbering.hpp"
#include "quarrybin/quarrybin.hpp"

namespace norvane::quarrybin {

namespace {

const Name kYear{"year"}, kMonth{"month"}, kDay{"day"};
const Name kHour{"hour"}, kMinute{"minute"}, kSecond{"second"}, kMicrosecond{"microsecond"};

// Exact ints that fit a long long go to the native fast paths (which take the ones small enough);
// anything else goes through Python arithmetic so that the result is exactly what the expression
// gives in Python.
bool exact_int(nb::handle v, long long &out) {
    if (!PyLong_CheckExact(v.ptr()))
        return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    return !overflow;
}

nb::object date_to_number(nb::handle dt) {
    nb::object y = getattr(dt, kYear), m = getattr(dt, kMonth), d = getattr(dt, kDay);
    long long yi, mi, di, number;
    if (exact_int(y, yi) && exact_int(m, mi) && exact_int(d, di) && kernels::date_number(yi, mi, di, number))
        return nb::steal(PyLong_FromLongLong(number));
    return y * nb::int_(10000) + m * nb::int_(100) + d;
}

nb::object time_to_number(nb::handle dt) {
    nb::object h = getattr(dt, kHour), mi = getattr(dt, kMinute), s = getattr(dt, kSecond), us = getattr(dt, kMicrosecond);
    long long hv, mv, sv, uv;
    double number;
    if (exact_int(h, hv) && exact_int(mi, mv) && exact_int(s, sv) && exact_int(us, uv) &&
        kernels::time_number(hv, mv, sv, uv, number))
        return nb::steal(PyFloat_FromDouble(number));
    nb::object whole = h * nb::int_(10000000) + mi * nb::int_(100000) + s * nb::int_(1000);
    PyObject *frac = PyNumber_TrueDivide(us.ptr(), nb::int_(1000).ptr());
    if (!frac)
        throw nb::python_error();
    return whole + nb::steal(frac);
}

}  // namespace

void define_numbering(nb::module_ m) {
    nb::object lru = globals[Name("lru_cache")](1024);
    m.attr("date_to_number") = lru(function(m, "date_to_number", &date_to_number, arg("dt")));
    m.attr("time_to_number") = lru(function(m, "time_to_number", &time_to_number, arg("dt")));
}

}  // namespace norvane::quarrybin
