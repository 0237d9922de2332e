// Account, position and order reports of the trading SDK, carried into the engine as events.
#include <optional>
#include <utility>

#include "pulsebridge/pulsebridge.hpp"

namespace norvane::pulsebridge {

namespace {

// Keys looked up in `globals` on each use; each string is used exactly as it stands.
const Name kOrdersDict{"orders_dict"};
const Name kEnvironment{"Environment"};
const Name kOrderStatusType{"OrderStatusType"};
const Name kORDER_STATUS{"ORDER_STATUS"};
const Name kTrade{"Trade"};
const Name kSystemLog{"system_log"};
const Name kUserSystemLog{"user_system_log"};
const Name kAsset{"Asset"};
const Name kPosition{"Position"};
const Name kPOSITION_DIRECTION{"POSITION_DIRECTION"};
const Name kExchange{"get_exchane_from_vanta_mdtype"};

// Event names handed to post together with keyword arguments.
const Name evQueryAccount{"QUERY_ACCOUNT"};
const Name evQueryPosition{"QUERY_POSITION"};
const Name evCreationPass{"ORDER_CREATION_PASS"};
const Name evTrade{"TRADE"};
const Name evCancellationPass{"ORDER_CANCELLATION_PASS"};
const Name evPendingCancel{"ORDER_PENDING_CANCEL"};
const Name evUnsolicitedUpdate{"ORDER_UNSOLICITED_UPDATE"};
const Name evCancellationReject{"ORDER_CANCELLATION_REJECT"};

// Attribute, method and member names, interned once.
namespace n {
const Name client_order_id{"client_order_id"}, security_id{"security_id"}, order_price{"order_price"},
    order_status{"order_status"}, order_qty{"order_qty"}, trade_qty{"trade_qty"},
    total_trade_value{"total_trade_value"}, error_msg{"error_msg"}, error_code{"error_code"},
    last_match_qty{"last_match_qty"}, last_match_price{"last_match_price"}, counter_order_id{"counter_order_id"},
    frozen_trade_value{"frozen_trade_value"};
const Name order_id{"order_id"}, side{"side"}, position_effect{"position_effect"}, market_code{"market_code"},
    price{"price"}, status{"status"}, secondary_order_id{"secondary_order_id"}, avg_price{"avg_price"},
    filled_quantity{"filled_quantity"}, unfilled_quantity{"unfilled_quantity"}, set_frozen_cash{"set_frozen_cash"},
    mark_rejected{"mark_rejected"}, info{"info"}, warning{"warning"}, from_create{"__from_create__"},
    get_instance{"get_instance"}, get_account{"get_account"}, set_state{"set_state"};
const Name fund_account_id{"fund_account_id"}, leaves_value{"leaves_value"}, available_t1{"available_t1"},
    frozen_all{"frozen_all"}, market_value{"market_value"}, total_asset{"total_asset"},
    init_leaves_value{"init_leaves_value"};
const Name market_id{"market_id"}, init_qty{"init_qty"}, leaves_qty{"leaves_qty"}, available_qty{"available_qty"},
    cost_price{"cost_price"}, last_price{"last_price"}, profit_loss{"profit_loss"}, LONG{"LONG"};
const Name quantity{"quantity"}, daily_pnl{"daily_pnl"};
const Name UnSend{"UnSend"}, Sended{"Sended"}, PartiallyFilled{"PartiallyFilled"}, Filled{"Filled"},
    PartiallyFilledPartiallyCancelled{"PartiallyFilledPartiallyCancelled"}, WaitCancelled{"WaitCancelled"},
    PartiallyFilledWaitCancelled{"PartiallyFilledWaitCancelled"}, Cancelled{"Cancelled"}, Reject{"Reject"};
const Name ACTIVE{"ACTIVE"}, FILLED{"FILLED"}, PARTIALLY_FILLED{"PARTIALLY_FILLED"}, CANCELLED{"CANCELLED"};
}  // namespace n

// Every zero test goes through Python's rich comparison, so whatever numeric type the SDK gives
// decides the result.
nb::handle zero() { return py_int(0); }

// The engine account that order events carry.
nb::object account_of(nb::handle engine_order) {
    // The environment is fetched anew on each call, and the account is picked by the order's
    // market_code.
    nb::object env = call_method(globals[kEnvironment], n::get_instance);
    return call_method(env, n::get_account, getattr(engine_order, n::market_code));
}

// The engine order registered under a report's client order id (`if id in orders_dict:
// order = orders_dict[id]`), with the account its events carry; nullopt when none is registered.
struct EngineOrder {
    nb::object order, account;
};
// A membership test and then an item lookup. The account is resolved only for a registered order;
// nullopt makes both callers do nothing further.
std::optional<EngineOrder> engine_order_of(nb::handle report) {
    nb::object orders = globals[kOrdersDict];
    nb::object client_order_id = getattr(report, n::client_order_id);
    if (!contains(orders, client_order_id))
        return std::nullopt;
    nb::object order = get_item(orders, client_order_id);
    nb::object account = account_of(order);
    return EngineOrder{std::move(order), std::move(account)};
}

void on_query_asset(nb::handle, nb::handle asset_res, nb::handle request_id, nb::handle code, nb::handle msg) {
    static const Name l0{"on_query_asset, "}, l1{", leaves_value:"}, l2{" code "}, l3{"  ms "};
    nb::object account = getattr(asset_res, n::fund_account_id);
    nb::object leaves = getattr(asset_res, n::leaves_value);
    call_method(globals[kSystemLog], n::info, text({lit(l0), account, lit(l1), leaves, lit(l2), code, lit(l3), msg}));
    // Any nonzero code, negative included, is a failure; the failure event carries the code and
    // msg but no asset.
    if (compare(code, zero(), Py_NE)) {
        static const Keywords kw{"rid", "account_id", "code", "msg"};
        nb::object account_id = getattr(asset_res, n::fund_account_id);
        post(evQueryAccount, kw, request_id, account_id, code, msg);
        return;
    }
    // Fields are read one by one, in the order given (C++ argument order is unspecified).
    nb::object account_id = getattr(asset_res, n::fund_account_id);
    // Asset's positional arguments, in this order. fields[0] reads fund_account_id a second time.
    const Name *names[7] = {&n::fund_account_id, &n::available_t1, &n::frozen_all,       &n::market_value,
                            &n::total_asset,     &n::leaves_value, &n::init_leaves_value};
    nb::object fields[7];
    for (int i = 0; i < 7; ++i)
        fields[i] = getattr(asset_res, *names[i]);
    nb::object asset = call(globals[kAsset], fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6]);
    static const Keywords kw{"rid", "account_id", "asset"};
    post(evQueryAccount, kw, request_id, account_id, asset);
}

// One engine position (long) from one SDK position.
nb::object position_of(nb::handle pos) {
    static const Name dot{"."};
    // The engine code is "<security_id>.<exchange>", with the exchange computed from market_id.
    nb::object code = getattr(pos, n::security_id) + lit(dot);
    code = code + call(globals[kExchange], getattr(pos, n::market_id));
    nb::object long_ = getattr(globals[kPOSITION_DIRECTION], n::LONG);
    // Built with init_qty; set_state then supplies the current quantities and prices.
    nb::object position = call(globals[kPosition], code, long_, getattr(pos, n::init_qty));
    // The state dict's keys and the position's attributes they come from, in the dict's order.
    const std::pair<const Name *, const Name *> fields[] = {
        {&n::quantity, &n::leaves_qty},         {&n::available_qty, &n::available_qty},
        {&n::avg_price, &n::cost_price},        {&n::last_price, &n::last_price},
        {&n::market_value, &n::market_value},   {&n::daily_pnl, &n::profit_loss}};
    // quantity is taken from leaves_qty and daily_pnl from profit_loss; the other keys keep their
    // own names or map to cost_price.
    nb::dict state;
    for (const auto &[key, attr] : fields)
        set_item(state, lit(*key), getattr(pos, *attr));
    call_method(position, n::set_state, state);
    return position;
}

void on_query_position(nb::handle, nb::handle result, nb::handle request_id, nb::handle code, nb::handle msg) {
    static const Name l0{"on_query_position: code:"}, l1{", msg:"}, l2{"on_query_position position do not add: "},
        l3{"  exception: "};
    // Code and message are formatted with str(): the SDK gives an int code, which plain
    // concatenation would refuse on every call.
    call_method(globals[kSystemLog], n::info, text({lit(l0), code, lit(l1), msg}));
    if (compare(code, zero(), Py_NE)) {
        static const Keywords kw{"rid", "code", "msg"};
        post(evQueryAccount, kw, request_id, code, msg);
        return;
    }
    // A result that is not exactly a list, or an empty list, posts nothing.
    if (!PyList_CheckExact(result.ptr()) || PyList_GET_SIZE(result.ptr()) == 0)
        return;
    nb::list positions;
    // Walk the list as a for loop does (its length read at each step).
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(result.ptr()); ++i) {
        // A new reference, so pos stays valid while position_of runs Python code.
        nb::object pos = nb::borrow(PyList_GET_ITEM(result.ptr(), i));
        try {
            positions.append(position_of(pos));
        } catch (nb::python_error &e) {
            // Only Exception subclasses are logged and skipped; KeyboardInterrupt, SystemExit and
            // the like propagate.
            if (!e.matches(PyExc_Exception))
                throw;
            // Read again for the warning; if this read raises, it propagates out of the callback.
            nb::object security_id = getattr(pos, n::security_id);
            call_method(globals[kUserSystemLog], n::warning, text({lit(l2), security_id, lit(l3), e.value()}));
        }
    }
    static const Keywords kw{"rid", "positions"};
    // Posted even when some entries were skipped, with only the positions built.
    post(evQueryPosition, kw, request_id, positions);
}

// One report applied to its engine order. The report's status is read afresh for every test,
// as the status table is walked.
struct OrderReport {
    // Borrowed handles: the object lives only inside on_order, where `found` holds the references.
    nb::handle report, engine_order, account;
    nb::object statuses = globals[kOrderStatusType];
    nb::object order_status = globals[kORDER_STATUS];

    bool is(const Name &member) const {
        nb::object status = getattr(report, n::order_status);
        return equals(status, getattr(statuses, member));
    }
    // Engine statuses come from ORDER_STATUS, while report statuses are tested against
    // OrderStatusType.
    void set_status(const Name &member) const { setattr(engine_order, n::status, getattr(order_status, member)); }
    void post_order(const Name &event) const {
        static const Keywords kw{"account", "order"};
        post(event, kw, account, deepcopy(engine_order));
    }

    // The fill part of a fill or cancel report: the engine trade and the order's cumulative view.
    void fill_step() const {
        // Only a positive last match creates a trade; a cancel report without a match goes
        // straight to its status step.
        if (!compare(getattr(report, n::last_match_qty), zero(), Py_GT))
            return;
        // Values read one by one, in keyword order (C++ argument order is unspecified).
        nb::object order_id = getattr(engine_order, n::order_id), price = getattr(report, n::last_match_price);
        nb::object amount = getattr(report, n::last_match_qty), side = getattr(engine_order, n::side);
        nb::object effect = getattr(engine_order, n::position_effect);
        nb::object code = getattr(engine_order, n::market_code), frozen_price = getattr(engine_order, n::price);
        static const Keywords trade_kw{"order_id", "price", "amount", "side", "position_effect", "market_code",
                                       "frozen_price"};
        nb::object trade = call_kw(getattr(globals[kTrade], n::from_create), trade_kw, order_id, price, amount, side,
                                   effect, code, frozen_price);
        nb::object trade_qty = getattr(report, n::trade_qty);
        // A report with a match but no cumulative quantity would divide by zero and lose the fill:
        // keep the previous average price and deliver the trade.
        if (compare(trade_qty, zero(), Py_NE)) {
            // Average price = cumulative value / cumulative quantity by true division; for
            // example, 1500 / 100 gives 15.0.
            nb::object value = getattr(report, n::total_trade_value);
            setattr(engine_order, n::avg_price, steal_or_throw(PyNumber_TrueDivide(value.ptr(), trade_qty.ptr())));
        }
        // Cumulative quantities. For example, order_qty 300 and trade_qty 100 leave 200 unfilled.
        setattr(engine_order, n::filled_quantity, getattr(report, n::trade_qty));
        nb::object order_qty = getattr(report, n::order_qty);
        setattr(engine_order, n::unfilled_quantity, order_qty - getattr(report, n::trade_qty));
        // Only fill statuses change the status here; cancel statuses are set by apply after this
        // step.
        if (is(n::Filled))
            set_status(n::FILLED);
        else if (is(n::PartiallyFilled))
            set_status(n::PARTIALLY_FILLED);
        static const Keywords kw{"account", "trade", "order"};
        // The order is deep-copied, so later changes to the engine order do not alter the posted
        // event.
        post(evTrade, kw, account, trade, deepcopy(engine_order));
    }

    void apply() const {
        // Secondary id and frozen cash are updated on every such report. ACTIVE and
        // ORDER_CREATION_PASS follow only for a positive counter id while the order is not already
        // ACTIVE, so repeated Sended reports post once.
        if (is(n::UnSend) || is(n::Sended)) {
            setattr(engine_order, n::secondary_order_id, getattr(report, n::counter_order_id));
            call_method(engine_order, n::set_frozen_cash, getattr(report, n::frozen_trade_value));
            if (truthy(getattr(report, n::counter_order_id)) &&
                compare(getattr(report, n::counter_order_id), zero(), Py_GT) &&
                compare(getattr(engine_order, n::status), getattr(order_status, n::ACTIVE), Py_NE)) {
                set_status(n::ACTIVE);
                post_order(evCreationPass);
            }
        } else if (is(n::PartiallyFilled) || is(n::Filled) || is(n::PartiallyFilledPartiallyCancelled) ||
                   is(n::WaitCancelled) || is(n::PartiallyFilledWaitCancelled) || is(n::Cancelled)) {
            // A fill in a cancel report posts TRADE before the cancellation event.
            fill_step();
            if (is(n::PartiallyFilledPartiallyCancelled) || is(n::Cancelled)) {
                set_status(n::CANCELLED);
                post_order(evCancellationPass);
            } else if (is(n::PartiallyFilledWaitCancelled) || is(n::WaitCancelled)) {
                // An order waiting to be cancelled becomes PARTIALLY_FILLED only if something has
                // filled; otherwise its status is left as it is.
                if (compare(getattr(engine_order, n::filled_quantity), zero(), Py_GT))
                    set_status(n::PARTIALLY_FILLED);
                post_order(evPendingCancel);
            }
        } else if (is(n::Reject)) {
            // Each part goes through str(): a non-string message must still reject the order.
            static const Name underscore{"_"};
            // The reason reads "<error_code>_<error_msg>".
            nb::object error_code = getattr(report, n::error_code);
            nb::str reason = text({error_code, lit(underscore), getattr(report, n::error_msg)});
            call_method(engine_order, n::mark_rejected, reason);
            call_method(engine_order, n::set_frozen_cash, getattr(report, n::frozen_trade_value));
            // Any other report status leaves the engine order untouched and posts nothing.
            post_order(evUnsolicitedUpdate);
        }
    }
};

void on_order(nb::handle, nb::handle order) {
    static const Name l0{"on_order:"}, l1{", symbol: "}, l2{", price:"}, l3{", status:"}, l4{", order_qty:"},
        l5{", trade_qty:"}, l6{", total_trade_value: "}, l7{", error_msg:"}, l8{", last_match_qty: "};
    // The report's fields are read one by one, in the order the line shows them.
    const Name *fields[9] = {&n::client_order_id, &n::security_id,       &n::order_price,
                             &n::order_status,    &n::order_qty,         &n::trade_qty,
                             &n::total_trade_value, &n::error_msg,      &n::last_match_qty};
    nb::object v[9];
    for (int i = 0; i < 9; ++i)
        v[i] = getattr(order, *fields[i]);
    nb::str line = text({lit(l0), v[0], lit(l1), v[1], lit(l2), v[2], lit(l3), v[3], lit(l4), v[4], lit(l5), v[5],
                         lit(l6), v[6], lit(l7), v[7], lit(l8), v[8]});
    call_method(globals[kSystemLog], n::info, line);
    // A report for an unregistered client order id is only logged.
    if (std::optional<EngineOrder> found = engine_order_of(order))
        OrderReport{order, found->order, found->account}.apply();
}

// Errors for unregistered orders are dropped; registered ones post a cancellation reject with a
// copy of the order.
void on_order_action_error(nb::handle, nb::handle error) {
    std::optional<EngineOrder> found = engine_order_of(error);
    if (!found)
        return;
    static const Keywords kw{"account", "order"};
    post(evCancellationReject, kw, found->account, deepcopy(found->order));
}

}  // namespace

// on_trade accepts and ignores trade reports; trades reach the engine only through on_order's
// fill_step.
void add_account_order_methods(PyClass &cls) {
    cls.def("on_query_asset", &on_query_asset, arg("self"), arg("asset_res"), arg("request_id"), arg("code"),
            arg("msg"))
        .def("on_query_position", &on_query_position, arg("self"), arg("query_position_res"), arg("request_id"),
             arg("code"), arg("msg"))
        .def("on_order", &on_order, arg("self"), arg("order"))
        .def("on_trade", [](nb::handle, nb::handle) {}, arg("self"), arg("trade"))
        .def("on_order_action_error", &on_order_action_error, arg("self"), arg("order_action_error"));
}

}  // namespace norvane::pulsebridge
