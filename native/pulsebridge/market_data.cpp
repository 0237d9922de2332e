// Market-data callbacks: snapshots, tick-by-tick orders and trades, and one-minute bars.
//
// Each callback reads the SDK object, builds the engine's objects, keeps snapshots and bars in the
// per-code histories and posts its event. The history update (look up or create the code's deque,
// append) runs no Python code, so under the GIL it is one step for every other thread.
#include <climits>
#include <iterator>

#include "pulsebridge/pulsebridge.hpp"

namespace norvane::pulsebridge {

namespace {

const Name kConvertIntToDatetime{"convert_int_to_datetime"}, kConvertIntToWholeDate{"convert_int_to_whole_date"};
const Name kGetExchange{"get_exchane_from_vanta_mdtype"}, kGetSide{"get_side_from_vanta_l2_order"};
const Name kGetOrderType{"get_order_type_from_vanta_l2_order"}, kGetL2OrderType{"get_l2order_type_from_vanta"};
const Name kGetTradeType{"get_trade_type_from_vanta"};
const Name kEnvironment{"Environment"}, kTickObject{"TickObject"}, kL2Order{"L2Order"};
const Name kL2Transaction{"L2Transaction"}, kSIDE{"SIDE"}, kDeque{"deque"};
const Name kHistoryTick{"history_tick"}, kHistoryBar{"history_bar"};
const Name kGetInstance{"get_instance"}, kDataProxy{"data_proxy"}, kInstruments{"instruments"};
const Name kGetUniverse{"get_universe"}, kFromCreate{"__from_create__"}, kBUY{"BUY"}, kSELL{"SELL"};
const Name kAppend{"append"};
const Name kTICK{"TICK"}, kL2_ORDER{"L2_ORDER"}, kL2_TRANSACTION{"L2_TRANSACTION"}, kBAR{"BAR"};
const Name kBarCnt{"bar_cnt"}, kCurrentTradeDt{"current_trade_dt"};
const Name kDot{"."};

// SDK object attributes.
const Name kSecurityId{"security_id"}, kMarketType{"market_type"};
const Name kOrigTime{"orig_time"};
const Name kOrderTime{"order_time"}, kTradeTime{"trade_time"}, kEndTime{"end_time"};
const Name kBizIndex{"biz_index"}, kSide{"side"}, kOrderPrice{"order_price"}, kOrderVolume{"order_volume"};
const Name kOrderType{"order_type"}, kOrigOrderNo{"orig_order_no"};
const Name kBidSeq{"bid_appl_seq_num"}, kOfferSeq{"offer_appl_seq_num"}, kTradePrice{"trade_price"};
const Name kTradeVolume{"trade_volume"}, kValueTrade{"value_trade"}, kTradeType{"trade_type"};

// Tick dict: dict key and snapshot attribute, in the dict's key order (after market_code, datetime).
struct Field {
    Name key;
    Name attr;
};
const Field kTickFields[] = {
    {Name("open_price"), Name("open_price")},
    {Name("close_price"), Name("close_price")},
    {Name("high_price"), Name("high_price")},
    {Name("low_price"), Name("low_price")},
    {Name("total_turnover"), Name("total_value_trade")},
    {Name("volume"), Name("total_volume_trade")},
    {Name("prev_close"), Name("pre_close_price")},
    {Name("ask_vols"), Name("ask_volume")},
    {Name("asks"), Name("ask_price")},
    {Name("bid_vols"), Name("bid_volume")},
    {Name("bids"), Name("bid_price")},
    {Name("high_limited"), Name("high_limited")},
    {Name("last_price"), Name("last_price")},
    {Name("low_limited"), Name("low_limited")},
    {Name("open_interest"), Name("open_interest")},
    {Name("prev_settlement"), Name("prev_settlement")},
    {Name("iopv"), Name("iopv")},
    {Name("trading_phase_code"), Name("trading_phase_code")},
};
// Bar dict, after market_code and orig_time.
const Field kBarFields[] = {
    {Name("open_price"), Name("open")},     {Name("close_price"), Name("close")},
    {Name("high_price"), Name("high")},     {Name("low_price"), Name("low")},
    {Name("total_turnover"), Name("amount")}, {Name("volume"), Name("volume")},
    {Name("prev_close"), Name("prev_close")},
};
const Name kMarketCodeKey{"market_code"}, kDatetimeKey{"datetime"}, kOrigTimeKey{"orig_time"};

void dict_set(nb::handle d, const Name &key, nb::handle value) {
    if (PyDict_SetItem(d.ptr(), key.key(), value.ptr()) != 0)
        throw nb::python_error();
}

// convert_int_to_datetime(<sdk time> / 1000): true division, so the engine always gets a float.
nb::object event_time(nb::handle sdk_object, const Name &time_attr) {
    nb::object t = getattr(sdk_object, time_attr);
    nb::object seconds = steal_or_throw(PyNumber_TrueDivide(t.ptr(), py_int(1000).ptr()));
    return call(globals[kConvertIntToDatetime], seconds);
}

// a + b, as Python adds: two exact strs are joined directly, anything else goes through the
// number protocol (an str subclass may define __add__ or __radd__).
nb::object add(nb::handle a, nb::handle b) {
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr()))
        return steal_or_throw(PyUnicode_Concat(a.ptr(), b.ptr()));
    return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr()));
}

// security_id + "." + get_exchane_from_vanta_mdtype(market_type)
nb::object market_code(nb::handle sdk_object) {
    nb::object head = add(getattr(sdk_object, kSecurityId), kDot.key());
    nb::object suffix = call(globals[kGetExchange], getattr(sdk_object, kMarketType));
    return add(head, suffix);
}

// chr(value): an integer character code to a one-character string.
nb::object to_char(nb::handle value) {
    nb::object index = steal_or_throw(PyNumber_Index(value.ptr()));
    int overflow = 0;
    long code = PyLong_AsLongAndOverflow(index.ptr(), &overflow);
    if (code == -1 && PyErr_Occurred())
        throw nb::python_error();
    if (overflow || code < INT_MIN || code > INT_MAX) {
        raise_error(PyExc_OverflowError, "Python int too large to convert to C int");
    }
    return steal_or_throw(PyUnicode_FromOrdinal(static_cast<int>(code)));
}

nb::object new_tick_deque() {
    static const Keywords kw{"maxlen"};
    return call_kw(globals[kDeque], kw, py_int(60));
}
nb::object new_bar_deque() { return call(globals[kDeque]); }

// history[code].append(entry), creating the code's deque first when it has none. On the module's
// dict the deque is made before the insert-if-absent, and the insert and the append run no Python
// code: no other thread sees the code without its entry, and two threads reporting a new code at
// once share one deque.
void append_history(const Name &container, nb::handle code, nb::handle entry, nb::object (*make_deque)()) {
    nb::object history = globals[container];
    if (PyDict_CheckExact(history.ptr())) {
        nb::object d = lookup(history, code);
        if (!d.is_valid()) {
            nb::object fresh = make_deque();
            PyObject *kept = PyDict_SetDefault(history.ptr(), code.ptr(), fresh.ptr());
            if (!kept)
                throw nb::python_error();
            d = nb::borrow(kept);
        }
        call_method(d, kAppend, entry);
        return;
    }
    if (!contains(history, code))
        set_item(history, code, make_deque());
    call_method(get_item(history, code), kAppend, entry);
}

// A new dict holding the keys of a tick or bar dict (values None until set), copied from a
// template made once: the copy is allocated at its final size, where inserting twenty keys into
// an empty dict would grow it three times on the way. The template never leaves this function.
nb::object new_entry(const Name &first, const Name &second, const Field *fields, std::size_t n) {
    nb::object shape = steal_or_throw(PyDict_New());
    dict_set(shape, first, Py_None);
    dict_set(shape, second, Py_None);
    for (std::size_t i = 0; i < n; ++i)
        dict_set(shape, fields[i].key, Py_None);
    return shape;
}
nb::object new_tick_dict() {
    static PyObject *shape = new_entry(kMarketCodeKey, kDatetimeKey, kTickFields, std::size(kTickFields)).release().ptr();
    return steal_or_throw(PyDict_Copy(shape));
}
nb::object new_bar_dict() {
    static PyObject *shape = new_entry(kMarketCodeKey, kOrigTimeKey, kBarFields, std::size(kBarFields)).release().ptr();
    return steal_or_throw(PyDict_Copy(shape));
}

void on_snapshot(nb::handle, nb::handle snapshot) {
    nb::object dt = event_time(snapshot, kOrigTime);
    nb::object code = market_code(snapshot);

    nb::object tick = new_tick_dict();
    dict_set(tick, kMarketCodeKey, code);
    dict_set(tick, kDatetimeKey, dt);
    for (const Field &f : kTickFields)
        dict_set(tick, f.key, getattr(snapshot, f.attr));

    append_history(kHistoryTick, code, tick, &new_tick_deque);

    nb::object tick_cls = globals[kTickObject];
    nb::object env = call_method(globals[kEnvironment], kGetInstance);
    nb::object instrument = call_method(getattr(env, kDataProxy), kInstruments, code);
    nb::object tick_object = call(tick_cls, instrument, tick);
    static const Keywords kw{"calendar_dt", "trading_dt", "tick"};
    post(kTICK, kw, dt, dt, tick_object);
}

void on_tick_order(nb::handle, nb::handle order) {
    nb::object dt = event_time(order, kOrderTime);
    nb::object code = market_code(order);
    // One statement per read: the SDK object's fields are read in Python's order (side, then
    // market type), which a call with both reads as arguments would leave unspecified.
    nb::object side_char = to_char(getattr(order, kSide));
    nb::object side = call(globals[kGetSide], side_char, getattr(order, kMarketType));

    nb::object from_create = getattr(globals[kL2Order], kFromCreate);
    nb::object biz_index = getattr(order, kBizIndex);
    nb::object price = getattr(order, kOrderPrice);
    nb::object volume = getattr(order, kOrderVolume);
    nb::object order_type_char = to_char(getattr(order, kOrderType));
    nb::object order_type = call(globals[kGetOrderType], order_type_char, getattr(order, kMarketType));
    nb::object orig_order_no = getattr(order, kOrigOrderNo);
    nb::object kind_char = to_char(getattr(order, kOrderType));
    nb::object kind = call(globals[kGetL2OrderType], kind_char, getattr(order, kMarketType));
    nb::object l2_order = call(from_create, biz_index, code, dt, side, price, volume, order_type, orig_order_no, kind);

    static const Keywords kw{"calendar_dt", "trading_dt", "l2_order"};
    post(kL2_ORDER, kw, dt, dt, l2_order);
}

void on_tick_trade(nb::handle, nb::handle trade) {
    nb::object dt = event_time(trade, kTradeTime);
    nb::object code = market_code(trade);
    // Equal sequence numbers count as a sell.
    nb::object bid_seq = getattr(trade, kBidSeq);
    nb::object offer_seq = getattr(trade, kOfferSeq);
    int buy = PyObject_RichCompareBool(bid_seq.ptr(), offer_seq.ptr(), Py_GT);
    if (buy < 0)
        throw nb::python_error();
    nb::object side = getattr(globals[kSIDE], buy ? kBUY : kSELL);

    nb::object from_create = getattr(globals[kL2Transaction], kFromCreate);
    nb::object biz_index = getattr(trade, kBizIndex);
    nb::object price = getattr(trade, kTradePrice);
    nb::object volume = getattr(trade, kTradeVolume);
    nb::object value = getattr(trade, kValueTrade);
    nb::object trade_type = call(globals[kGetTradeType], to_char(getattr(trade, kTradeType)));
    nb::object bid = getattr(trade, kBidSeq);
    nb::object offer = getattr(trade, kOfferSeq);
    nb::object l2_trade = call(from_create, biz_index, code, dt, side, price, volume, value, trade_type, bid, offer);

    static const Keywords kw{"calendar_dt", "trading_dt", "l2_transaction"};
    post(kL2_TRANSACTION, kw, dt, dt, l2_trade);
}

// count == size, for a count as the bridge keeps it (an int) without making an int of the size.
bool count_equals(nb::handle count, Py_ssize_t size) {
    if (PyLong_CheckExact(count.ptr())) {
        int overflow = 0;
        const long long c = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
        return !overflow && c == size;
    }
    return equals(count, steal_or_throw(PyLong_FromSsize_t(size)));
}

void on_bar(nb::handle self, nb::handle bar) {
    nb::object code = market_code(bar);

    nb::object entry = new_bar_dict();
    dict_set(entry, kMarketCodeKey, code);
    dict_set(entry, kOrigTimeKey, event_time(bar, kEndTime));  // a datetime, despite the key
    for (const Field &f : kBarFields)
        dict_set(entry, f.key, getattr(bar, f.attr));

    append_history(kHistoryBar, code, entry, &new_bar_deque);

    // Count the bars of one bar time; the first bar of a new time restarts the count at 1.
    nb::object t = steal_or_throw(PyNumber_TrueDivide(getattr(bar, kEndTime).ptr(), py_int(1000).ptr()));
    nb::object counting = getattr(self, kCurrentTradeDt);
    if (equals(counting, py_int(0)) || equals(counting, t))
        setattr(self, kBarCnt, steal_or_throw(PyNumber_InPlaceAdd(getattr(self, kBarCnt).ptr(), py_int(1).ptr())));
    else
        setattr(self, kBarCnt, py_int(1));
    setattr(self, kCurrentTradeDt, t);

    // Complete once every instrument of the universe (asked afresh) has reported this bar time.
    nb::object count = getattr(self, kBarCnt);
    nb::object universe = call_method(call_method(globals[kEnvironment], kGetInstance), kGetUniverse);
    const Py_ssize_t size = PyObject_Size(universe.ptr());
    if (size < 0)
        throw nb::python_error();
    if (count_equals(count, size)) {
        nb::object whole = steal_or_throw(PyNumber_Long(getattr(self, kCurrentTradeDt).ptr()));
        nb::object calendar_dt = call(globals[kConvertIntToWholeDate], whole);
        static const Keywords kw{"calendar_dt", "trading_dt"};
        post(kBAR, kw, calendar_dt, calendar_dt);
        setattr(self, kBarCnt, py_int(0));
    }
}

}  // namespace

void add_market_data_methods(PyClass &cls) {
    cls.def("on_snapshot", &on_snapshot, arg("self"), arg("snapshot"))
        .def("on_tick_order", &on_tick_order, arg("self"), arg("tick_order"))
        .def("on_tick_trade", &on_tick_trade, arg("self"), arg("tick_trade"))
        .def("on_bar", &on_bar, arg("self"), arg("bar"));
}

}  // namespace norvane::pulsebridge
