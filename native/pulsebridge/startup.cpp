// VantaStrategy construction, start-up (brokers, subscription, timers) and login.
#include "pulsebridge/pulsebridge.hpp"

namespace norvane::pulsebridge {

namespace {

const Name kSystemLog{"system_log"}, kInfo{"info"}, kDatetime{"datetime"}, kNow{"now"}, kDate{"date"};
const Name kConfig{"config"}, kBase{"base"}, kContext{"context"}, kInit{"__init__"};
const Name kMdType{"md_type"}, kOrderWay{"order_way"}, kAccounts{"accounts"}, kAlgoAccount{"algo_account"};
const Name kItems{"items"}, kSplit{"split"}, kUpper{"upper"};
const Name kMDType{"MDType"}, kVaMD{"VaMD"}, kAMD{"AMD"}, kAlgoType{"AlgoType"}, kATX{"ATX"};
const Name kMarketType{"MarketType"}, kSZSE{"SZSE"}, kSubscribeDataType{"SubscribeDataType"}, kBar{"Bar"};
const Name kAddMdBroker{"add_md_broker"}, kSetOrderWay{"set_order_way"}, kAddTdBroker{"add_td_broker"};
const Name kAddAlgoBroker{"add_algo_broker"}, kSubscribe{"subscribe"}, kSetTimer{"set_timer"};
const Name kGetVantaTdtype{"get_vanta_tdtype"}, kVantaParams{"vanta_params"};
const Name kLoggedIn{"logged_in"}, kOrderNum{"order_num"}, kBarCnt{"bar_cnt"}, kCurrentTradeDt{"current_trade_dt"};
const Name kFirstDt{"first_dt"};
const Name kFundAccountId{"fund_account_id"}, kErrorCode{"error_code"}, kClientSeqId{"client_seq_id"};
const Name kErrorMsg{"error_msg"}, kLOGIN{"LOGIN"};
const Name kStrVaMD{"VaMD"}, kStrUnderscore{"_"}, kStrATX{"ATX"}, kStrVantaMd{"vanta_md"}, kStrVantaTd{"vanta_td"};
const Name kStrVantaContext{"vanta_context"}, kStr1m{"1m"};

// The second part of `text.split("_")`, which must split into exactly two parts.
nb::object destination(nb::handle text) {
    // Keeps only the part after the underscore, so "acct_atx" gives "atx". Callers upper-case that
    // part before they compare it or look it up.
    return unpack2(call_method(text, kSplit, lit(kStrUnderscore))).second;
}

void init(nb::handle self, nb::handle config) {
    // Runs the base class's __init__ first, as Python's two-argument super(strategy_class(), self)
    // would. The counters and config are set only after it returns.
    nb::object base_init = getattr(call(nb::handle((PyObject *)&PySuper_Type), strategy_class(), self), kInit);
    call(base_init);
    setattr(self, kLoggedIn, Py_False);
    setattr(self, kOrderNum, py_int(0));
    setattr(self, kBarCnt, py_int(0));
    setattr(self, kCurrentTradeDt, py_int(0));
    // The date at construction time. It is read from the module's datetime when the call runs.
    setattr(self, kFirstDt, call_method(call_method(globals[kDatetime], kNow), kDate));
    setattr(self, kConfig, config);
}

// Registers the brokers on self.context and records the chosen types in the module's vanta_params.
// It then subscribes and arms the timers. The subscription reads back vanta_md, so it must come
// after the broker choice.
void initialize(nb::handle self, nb::handle /* config: the constructor's governs */) {
    call_method(globals[kSystemLog], kInfo, nb::str("VantaStrategy initialize..."));

    // Market-data broker: only the exact text "VaMD" picks VaMD.
    if (hasattr(getattr(getattr(self, kConfig), kBase), kMdType) &&
        equals(getattr(getattr(getattr(self, kConfig), kBase), kMdType), lit(kStrVaMD))) {
        // The broker added and the type recorded under "vanta_md" are the same member, so the
        // subscription below uses the registered broker. A missing md_type, or any other text such
        // as "vamd", falls back to AMD.
        call_method(getattr(self, kContext), kAddMdBroker, getattr(globals[kMDType], kVaMD));
        set_item(globals[kVantaParams], lit(kStrVantaMd), getattr(globals[kMDType], kVaMD));
    } else {
        call_method(getattr(self, kContext), kAddMdBroker, getattr(globals[kMDType], kAMD));
        set_item(globals[kVantaParams], lit(kStrVantaMd), getattr(globals[kMDType], kAMD));
    }

    // Without order_way in the config, set_order_way is never called and the context keeps its own
    // setting.
    if (hasattr(getattr(getattr(self, kConfig), kBase), kOrderWay))
        call_method(getattr(self, kContext), kSetOrderWay, getattr(getattr(getattr(self, kConfig), kBase), kOrderWay));

    // One trading broker per account; "vanta_td" keeps the last destination's type.
    nb::object items = call_method(getattr(getattr(getattr(self, kConfig), kBase), kAccounts), kItems);
    // PyIter_Next returns null both when the items run out and when iteration fails. The check
    // after the loop tells the two apart.
    nb::object iter = steal_or_throw(PyObject_GetIter(items.ptr()));
    while (PyObject *raw = PyIter_Next(iter.ptr())) {
        nb::object item = nb::steal(raw);
        // Only each item's value is used; the account key is ignored.
        nb::object value = unpack2(item).second;
        nb::object dest = destination(value);
        // For a value "acct_td1", get_vanta_tdtype receives "TD1".
        nb::object td = call(globals[kGetVantaTdtype], call_method(dest, kUpper));
        call_method(getattr(self, kContext), kAddTdBroker, td);
        nb::object td_again = call(globals[kGetVantaTdtype], call_method(dest, kUpper));
        set_item(globals[kVantaParams], lit(kStrVantaTd), td_again);
    }
    // A null from PyIter_Next with an error set is raised here and not taken as the end of the
    // accounts.
    if (PyErr_Occurred())
        throw nb::python_error();

    // Algo broker: only an ATX destination (any case) adds one.
    if (hasattr(getattr(getattr(self, kConfig), kBase), kAlgoAccount) &&
        !getattr(getattr(getattr(self, kConfig), kBase), kAlgoAccount).is_none()) {
        // The None check above keeps a null algo_account from reaching split. An account "x_atx"
        // is upper-cased to "ATX" and matches.
        nb::object dest = destination(getattr(getattr(getattr(self, kConfig), kBase), kAlgoAccount));
        if (equals(call_method(dest, kUpper), lit(kStrATX)))
            call_method(getattr(self, kContext), kAddAlgoBroker, getattr(globals[kAlgoType], kATX));
    }

    // The context is stored next to the broker choices, so anything holding vanta_params can reach
    // it.
    set_item(globals[kVantaParams], lit(kStrVantaContext), getattr(self, kContext));

    // Subscribes to SZSE 1m bars with the market-data type recorded above and an empty list.
    nb::object md = get_item(globals[kVantaParams], lit(kStrVantaMd));
    call_method(getattr(self, kContext), kSubscribe, md, getattr(globals[kMarketType], kSZSE),
                getattr(globals[kSubscribeDataType], kBar), nb::list(), lit(kStr1m));

    // set_timer checks today's calendar, arms today's day events and arms its own rerun for
    // tomorrow's 08:00.
    call_method(self, kSetTimer);
}

void on_login(nb::handle self, nb::handle login_res) {
    (void)self;
    // str() of each field lets values that are not strings, such as an integer error code, join
    // the log line.
    nb::object account = steal_or_throw(PyObject_Str(getattr(login_res, kFundAccountId).ptr()));
    nb::object code = steal_or_throw(PyObject_Str(getattr(login_res, kErrorCode).ptr()));
    nb::object line = nb::str("on_login fund_account_id:") + account + nb::str(", error_code:") + code;
    call_method(globals[kSystemLog], kInfo, line);
    // Posted whatever the error code: telling success from failure is the engine's business.
    static const Keywords kw{"rid", "account_id", "code", "msg"};
    nb::object rid = getattr(login_res, kClientSeqId);
    nb::object account_id = getattr(login_res, kFundAccountId);
    nb::object error_code = getattr(login_res, kErrorCode);
    nb::object msg = getattr(login_res, kErrorMsg);
    // The login result's fields go out under the keyword names: client_seq_id as rid,
    // fund_account_id as account_id, error_code as code, error_msg as msg.
    post(kLOGIN, kw, rid, account_id, error_code, msg);
}

}  // namespace

void add_startup_methods(PyClass &cls) {
    // on_initialize does nothing. initialize takes config only to match its signature.
    cls.def("__init__", &init, arg("self"), arg("config"))
        .def("initialize", &initialize, arg("self"), arg("config"))
        .def("on_initialize", [](nb::handle) {}, arg("self"))
        .def("on_login", &on_login, arg("self"), arg("login_res"));
}

}  // namespace norvane::pulsebridge
