// pulsebridge: the bridge from the live-trading SDK to the engine.
#include "common/module_init.hpp"
#include "common/names.hpp"
#include "pulsebridge/pulsebridge.hpp"

namespace norvane::pulsebridge {

Globals globals;

namespace {

PyObject *g_strategy_class = nullptr;  // strong reference, for the life of the process

void body(nb::module_ m) {
    // Bound before anything else runs, because every later step here and every callback reads
    // imported names and containers through `globals` rather than holding its own references.
    globals.bind(m);
    m.attr("__doc__") =
        "Bridge from the live-trading SDK to the engine.\n\n"
        "VantaStrategy, a subclass of the SDK's strategy class, registers the brokers, subscribes to "
        "one-minute bars, turns the SDK's market-data, account, order and algo-order callbacks into engine "
        "events on the shared event_queue and schedules the trading-day events with the SDK's timers. "
        "get_current_bar, get_current_tick, history_bars and history_ticks read the recent bars and ticks "
        "kept per instrument.";
    // Must run before the class is built: the base class below is read from `globals` under the
    // "strategy" alias registered by the pyvanta.strategy entry, and the callbacks look up names
    // such as Event, deque and copy here each time they run.
    run_imports(m, {
        {"norvane.tessel.environment", {"Environment"}},
        {"norvane.tessel.core.events", {"EVENT", "Event"}},
        {"norvane.tessel.model.tick", {"TickObject"}},
        {"norvane.tessel.model.trade", {"Trade"}},
        {"norvane.tessel.model.l2_order", {"L2Order"}},
        {"norvane.tessel.model.l2_transaction", {"L2Transaction"}},
        {"norvane.tessel.utils.datetime_func", {"convert_int_to_whole_date", "convert_int_to_datetime"}},
        {"norvane.tessel.utils.trade_func",
         {"get_exchane_from_vanta_mdtype", "get_vanta_tdtype", "get_side_from_vanta_l2_order",
          "get_order_type_from_vanta_l2_order", "get_trade_type_from_vanta", "get_l2order_type_from_vanta"}},
        {"norvane.tessel.utils.logger", {"system_log", "user_system_log"}},
        {"norvane.tessel.model.algo_parent_order", {"AlgoParentOrder"}},
        {"norvane.tessel.model.algo_child_order", {"AlgoChildOrder"}},
        {"norvane.tessel.model.algo_child_trade", {"AlgoChildTrade"}},
        {"norvane.tessel.const", {"ORDER_STATUS", "POSITION_DIRECTION", "SIDE"}},
        {"norvane.tessel.portfolio.account", {"Asset"}},
        {"norvane.tessel.portfolio.position", {"Position"}},
        {"numpy_ringbuffer", {"RingBuffer"}, "RB"},
        {"numpy", {}, "np"},
        {"collections", {"deque"}},
        {"copy"},
        {"datetime", {"datetime", "time", "timedelta"}},
        {"pyvanta.strategy", {}, "strategy"},
        {"pyvanta.enums", {"*"}},
    });

    // The containers and accessors exist before any callback can be registered or fire, so the
    // history updates always find their dicts.
    define_state(m);

    static const Name kStrategy{"strategy"}, kVantaStrategy{"VantaStrategy"};
    // The class has a single base, VantaStrategy read from the pyvanta.strategy module, so the SDK
    // sees it as one of its own strategies.
    PyClass cls(m, "VantaStrategy", nb::make_tuple(getattr(globals[kStrategy], kVantaStrategy)));
    add_startup_methods(cls);
    add_market_data_methods(cls);
    add_account_order_methods(cls);
    add_algo_methods(cls);
    add_timer_methods(cls);
    cls.order({"__init__", "initialize", "on_initialize", "on_switch_day", "on_snapshot", "on_tick_order",
               "on_tick_trade", "on_bar", "on_login", "on_query_asset", "on_query_position", "on_order", "on_trade",
               "on_order_action_error", "on_algo_login", "on_create_algo_parent_order_res",
               "on_cancel_algo_parent_order_res", "on_control_algo_parent_order_res", "on_algo_parent_order_update",
               "on_algo_child_order_update", "on_algo_child_order_trade", "create_time_listener", "send_day_event",
               "send_before_trading_event", "send_after_trading_event", "send_open_auction_event", "set_timer"});
    // The finished class is kept so `__init__` can pass it to super(); until this line
    // `strategy_class()` returns a null handle.
    set_strategy_class(cls.finish());
}

}  // namespace

// Returns a borrowed handle; the module keeps the only reference it owns.
nb::handle strategy_class() { return g_strategy_class; }

void set_strategy_class(nb::handle cls) {
    // Taking the new reference before dropping the old one keeps a class alive when it is set
    // again to itself; with the order reversed, its count could reach zero first. The X forms also
    // accept a null handle.
    Py_XINCREF(cls.ptr());
    Py_XDECREF(g_strategy_class);
    g_strategy_class = cls.ptr();
}

}  // namespace norvane::pulsebridge

NORVANE_MODULE(pulsebridge, norvane::pulsebridge::body)
