// The trading day: daily timers armed with the SDK (re-checked every morning at 08:00 against the
// engine's calendar), the three day events they post, and the day switch that empties the
// per-day containers. The clock (`datetime`, `np`) is read from the module when code runs.
#include "pulsebridge/pulsebridge.hpp"

namespace norvane::pulsebridge {

namespace {

const Name kDatetime{"datetime"}, kTime{"time"}, kTimedelta{"timedelta"}, kNp{"np"}, kSystemLog{"system_log"};
const Name kNow{"now"}, kReplace{"replace"}, kTotalSeconds{"total_seconds"}, kDatetime64{"datetime64"};
const Name kCombine{"combine"}, kDate{"date"}, kInfo{"info"}, kClear{"clear"};
const Name kContext{"context"}, kConfig{"config"}, kBase{"base"}, kTradingCalendar{"trading_calendar"};
const Name kAddTimerInterval{"add_timer_interval"}, kCreateTimeListener{"create_time_listener"};
const Name kSetTimer{"set_timer"}, kSendDayEvent{"send_day_event"};
const Name kSendBeforeTrading{"send_before_trading_event"}, kSendOpenAuction{"send_open_auction_event"};
const Name kSendAfterTrading{"send_after_trading_event"};

// The clock comes from the module's datetime at each call, so replacing that module global changes
// every delay computed here.
nb::object now() { return call_method(globals[kDatetime], kNow); }

// int(time_diff.total_seconds() * 1000000000): the SDK's delay in nanoseconds.
nb::object delay_ns(nb::handle time_diff) {
    // A timedelta of 1.5 s gives 1.5 × 1000000000 = 1500000000.0, and PyNumber_Long truncates that
    // to 1500000000.
    nb::object ns = call_method(time_diff, kTotalSeconds) * nb::int_(1000000000);
    return steal_or_throw(PyNumber_Long(ns.ptr()));
}

void arm(nb::handle self, nb::handle delay, const Name &callback) {
    nb::object context = getattr(self, kContext);
    // The callback is looked up by name on self, so an override in a subclass is the one the timer
    // calls.
    call_method(context, kAddTimerInterval, delay, getattr(self, callback));
}

void set_timer(nb::handle self) {
    static const Keywords at_8am{"hour", "minute", "second", "microsecond"};
    static const Keywords one_day{"days"};
    // Today's events are armed before the rerun is scheduled.
    call_method(self, kCreateTimeListener);
    // Today's date is set to 08:00:00.000000, then one day is added, so the target is always
    // tomorrow. At 14:10 the delay is 17 h 50 min; at 07:00 it is 25 h.
    nb::object tomorrow_8am = call_kw(getattr(now(), kReplace), at_8am, py_int(8), py_int(0), py_int(0), py_int(0));
    tomorrow_8am = tomorrow_8am + call_kw(globals[kTimedelta], one_day, py_int(1));
    nb::object time_diff = tomorrow_8am - now();
    // set_timer is its own callback, so it runs again every morning and re-arms that day's events.
    arm(self, delay_ns(time_diff), kSetTimer);
}

nb::object trading_calendar(nb::handle self) {
    return getattr(getattr(getattr(self, kConfig), kBase), kTradingCalendar);
}

void create_time_listener(nb::handle self) {
    static const Name today{"today"}, day{"D"}, not_trading{" not trade day... "};
    // Today's date at day resolution, checked for membership in config.base.trading_calendar.
    nb::object current_date = call_method(globals[kNp], kDatetime64, lit(today), lit(day));
    if (!contains(trading_calendar(self), current_date)) {
        // On a day missing from the calendar nothing is armed. The 08:00 rerun was still armed by
        // the set_timer that called this, so the next day is checked anyway.
        call_method(globals[kSystemLog], kInfo, text({current_date, lit(not_trading), trading_calendar(self)}));
        return;
    }
    // The clock is read once, so every delay below is measured from the same instant.
    nb::object t = now();
    nb::object current_time = call_method(t, kTime);
    nb::object time = globals[kTime];
    nb::object datetime = globals[kDatetime];
    // Delay from now to hh:mm today.
    auto until = [&](int hour, int minute) {
        nb::object combine = getattr(datetime, kCombine);
        nb::object date = call_method(t, kDate);
        nb::object dt = call(combine, date, call(time, py_int(hour), py_int(minute), py_int(0)));
        // Once hh:mm has passed, the difference and the delay are negative.
        return delay_ns(dt - t);
    };
    auto before = [&](int hour, int minute) {
        return compare(current_time, call(time, py_int(hour), py_int(minute), py_int(0)), Py_LT);
    };

    // Before 09:00 the event waits until 09:00. Later in the day it fires 3 s (3000000000 ns)
    // after start-up.
    if (before(9, 0))
        arm(self, until(9, 0), kSendBeforeTrading);
    else
        arm(self, nb::int_(3000000000LL), kSendBeforeTrading);

    // Armed for 09:24 until 09:27, so a start in between gets a negative delay (fire at once).
    if (before(9, 27))
        arm(self, until(9, 24), kSendOpenAuction);

    // After 15:30 the after-trading event fires 20 s (20000000000 ns) after start-up.
    if (before(15, 30))
        arm(self, until(15, 30), kSendAfterTrading);
    else
        arm(self, nb::int_(20000000000LL), kSendAfterTrading);
}

void send_day_event(nb::handle, nb::handle type, nb::handle dt) {
    static const Keywords kw{"calendar_dt", "trading_dt"};
    // The same instant is posted as both calendar_dt and trading_dt.
    post(type, kw, dt, dt);
}

void send_named_day_event(nb::handle self, const Name &member) {
    nb::object method = getattr(self, kSendDayEvent);
    nb::object type = event_type(member);
    // Goes through the send_day_event attribute, so an override applies. The time posted is the
    // moment the timer fires.
    call(method, type, now());
}

const Name kOrdersDict{"orders_dict"};
// The per-day containers, in the order the day switch empties them.
const Name kDayContainers[] = {Name("orders_dict"),        Name("history_bar"),       Name("history_tick"),
                               Name("algo_parent_orders"), Name("algo_child_orders"), Name("algo_child_trades")};

// Empties the module container in place with its clear().
void clear(const Name &container) { call_method(globals[container], kClear); }

}  // namespace

void add_timer_methods(PyClass &cls) {
    cls.def("on_switch_day",
            [](nb::handle) {
                // A container missing from the module is not skipped: the lookup happens on every
                // switch.
                for (const Name &name : kDayContainers)
                    clear(name);
            },
            arg("self"))
        .def("create_time_listener", &create_time_listener, arg("self"))
        .def("send_day_event", &send_day_event, arg("self"), arg("event_type"), arg("dt"))
        .def("send_before_trading_event",
             [](nb::handle self) {
                 static const Name ev{"BEFORE_TRADING"};
                 send_named_day_event(self, ev);
             },
             arg("self"))
        .def("send_after_trading_event",
             [](nb::handle self) {
                 static const Name ev{"AFTER_TRADING"};
                 // The after-trading event is posted first, and orders_dict is cleared after it.
                 send_named_day_event(self, ev);
                 // Emptied only once the event is queued: the engine settles the day's orders from it.
                 clear(kOrdersDict);
             },
             arg("self"))
        .def("send_open_auction_event",
             [](nb::handle self) {
                 static const Name ev{"OPEN_AUCTION"};
                 send_named_day_event(self, ev);
             },
             arg("self"))
        .def("set_timer", &set_timer, arg("self"));
}

}  // namespace norvane::pulsebridge
