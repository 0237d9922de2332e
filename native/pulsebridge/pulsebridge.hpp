// Internal declarations of the live bridge module.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>

#include "common/names.hpp"
#include "common/py.hpp"
#include "common/pyclass.hpp"

namespace norvane::pulsebridge {

namespace nb = nanobind;

// The module's globals: every imported name and container is read from here when code runs.
extern Globals globals;

// Module containers and the four accessors (created once, at import).
void define_state(nb::module_ m);

// VantaStrategy's methods, by area.
void add_startup_methods(PyClass &cls);        // __init__, initialize, on_initialize, on_login
void add_market_data_methods(PyClass &cls);    // on_snapshot, on_tick_order, on_tick_trade, on_bar
void add_account_order_methods(PyClass &cls);  // on_query_asset, on_query_position, on_order, on_trade, ...
void add_algo_methods(PyClass &cls);           // algo login, parent-order results, updates
void add_timer_methods(PyClass &cls);          // set_timer, create_time_listener, day events, on_switch_day

// The VantaStrategy class once created (for super() in __init__); set by the module body.
nb::handle strategy_class();
void set_strategy_class(nb::handle cls);

// ---- Engine events ----

// `EVENT.<member>` as bound now.
nb::object event_type(const Name &member);

// Appends one engine event to `event_queue` (the module's producers are serialised; see event_queue.cpp).
void post_event(nb::handle event);

// Event(type, **payload), or Event(EVENT.<member>, **payload): the payload values in the order of
// the keyword names. `Event` is read before `EVENT`, as Python evaluates the call.
nb::object make_event(nb::handle type, PyObject *kwnames, PyObject *const *values);
nb::object make_event(const Name &member, PyObject *kwnames, PyObject *const *values);

// Event(type, k1=v1, ...) appended to the queue, the type given as an object or as the member
// name of `EVENT`; the payload's keyword names are made once per call site:
//   static const Keywords kw{"calendar_dt", "trading_dt"};
//   post(kBAR, kw, dt, dt);
template <typename Type, std::size_t N, typename... V>
void post(const Type &type, const Keywords<N> &kw, V... values) {
    static_assert(sizeof...(V) == N, "one value per keyword");
    PyObject *vals[N] = {nb::handle(values).ptr()...};
    post_event(make_event(type, kw.tuple(), vals));
}

// copy.deepcopy(obj): a stored object travels as a snapshot so a queued event never changes.
nb::object deepcopy(nb::handle obj);

}  // namespace norvane::pulsebridge
