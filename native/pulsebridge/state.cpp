// The module's shared live state and the engine's four readers of recent bars and ticks.
#include "pulsebridge/pulsebridge.hpp"

namespace norvane::pulsebridge {

namespace {

const Name kHistoryBar{"history_bar"}, kHistoryTick{"history_tick"}, kRB{"RB"};
const Keywords kRingBufferArgs{"capacity", "dtype"};

// history[market_code][-1], or None when the code has no history.
nb::object newest(const Name &container, nb::handle market_code) {
    nb::object history = lookup(globals[container], market_code);
    if (!history.is_valid())
        return nb::none();
    return get_item(history, py_int(-1));
}

// list(history[market_code])[count * -1:], or None when the code has no history.
//
// The history is copied first, in one step: copying a deque into a list runs no Python code once
// it has started, so an SDK thread's append lands wholly before or wholly after the copy. The
// start is computed after the copy (as Python evaluates the expression: the multiplication may run
// Python code), and the copy is cut in place rather than sliced into a second list.
nb::object newest_n(const Name &container, nb::handle market_code, nb::handle count) {
    nb::object history = lookup(globals[container], market_code);
    if (!history.is_valid())
        return nb::none();
    nb::object copy = steal_or_throw(PySequence_List(history.ptr()));
    nb::object start = steal_or_throw(PyNumber_Multiply(count.ptr(), py_int(-1).ptr()));
    // A slice start: None or anything with __index__ (clamped as a slice clamps it).
    Py_ssize_t begin = 0;
    if (!start.is_none()) {
        if (!PyIndex_Check(start.ptr())) {
            raise_error(PyExc_TypeError, "slice indices must be integers or None or have an __index__ method");
        }
        begin = PyNumber_AsSsize_t(start.ptr(), nullptr);
        if (begin == -1 && PyErr_Occurred())
            throw nb::python_error();
    }
    const Py_ssize_t n = PyList_GET_SIZE(copy.ptr());
    if (begin < 0)
        begin = begin + n < 0 ? 0 : begin + n;
    else if (begin > n)
        begin = n;
    if (begin > 0 && PyList_SetSlice(copy.ptr(), 0, begin, nullptr) != 0)
        throw nb::python_error();
    return copy;
}

}  // namespace

void define_state(nb::module_ m) {
    m.attr("vanta_params") = nb::dict();
    // Capacity 1000000 (not 2**20); the package's defaults otherwise, so a full buffer drops its oldest.
    m.attr("event_queue") = call_kw(globals[kRB], kRingBufferArgs, nb::int_(1000000),
                                    nb::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
    m.attr("history_bar") = nb::dict();
    m.attr("history_tick") = nb::dict();
    m.attr("orders_dict") = nb::dict();
    m.attr("algo_parent_orders") = nb::dict();
    m.attr("algo_child_orders") = nb::dict();
    m.attr("algo_child_trades") = nb::dict();

    def_function(m, "get_current_bar", [](nb::handle market_code) { return newest(kHistoryBar, market_code); },
                 arg("market_code"));
    def_function(m, "get_current_tick", [](nb::handle market_code) { return newest(kHistoryTick, market_code); },
                 arg("market_code"));
    def_function(m, "history_ticks",
                 [](nb::handle market_code, nb::handle count) { return newest_n(kHistoryTick, market_code, count); },
                 arg("market_code"), arg("count"));
    def_function(m, "history_bars",
                 [](nb::handle market_code, nb::handle count) { return newest_n(kHistoryBar, market_code, count); },
                 arg("market_code"), arg("count"));
}

}  // namespace norvane::pulsebridge
