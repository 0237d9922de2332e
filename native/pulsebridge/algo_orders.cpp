// Algo broker answers: login and parent-order results forwarded as events, and the parent-order,
// child-order and child-trade updates kept as the engine's algo objects.
#include <cstddef>

#include "pulsebridge/pulsebridge.hpp"

namespace norvane::pulsebridge {

namespace {

const Name kClientSeqId{"client_seq_id"}, kTraderId{"trader_id"}, kErrorCode{"error_code"}, kErrorMsg{"error_msg"};
const Name kSysQuoteId{"sys_quote_id"}, kControlType{"control_type"}, kAlgoControlType{"algo_control_type"};
const Name kPause{"Pause"}, kResume{"Resume"}, kGet{"get"}, kFromVanta{"from_vanta"};

// Posts `ev` with the payload kw[i] = res.<fields[i]>, the fields read one by one in payload
// order (the SDK sees its attributes read in that order).
template <std::size_t N>
void post_fields(const Name &ev, const Keywords<N> &kw, nb::handle res, const Name *const (&fields)[N]) {
    nb::object values[N];
    PyObject *ptrs[N];
    for (std::size_t i = 0; i < N; ++i) {
        values[i] = getattr(res, *fields[i]);
        ptrs[i] = values[i].ptr();
    }
    post_event(make_event(ev, kw.tuple(), ptrs));
}

void on_algo_login(nb::handle, nb::handle res) {
    static const Name ev{"ALGO_LOGIN"};
    static const Keywords kw{"req_id", "algo_account", "code", "msg"};
    post_fields(ev, kw, res, {&kClientSeqId, &kTraderId, &kErrorCode, &kErrorMsg});
}

void on_create_res(nb::handle, nb::handle res) {
    static const Name ev{"PARENT_ORDER_CREATE"};
    static const Keywords kw{"req_id", "parent_order_id", "code", "msg"};
    post_fields(ev, kw, res, {&kClientSeqId, &kSysQuoteId, &kErrorCode, &kErrorMsg});
}

// Cancel, pause and resume answers: id, code and message.
void post_parent_result(const Name &ev, nb::handle res) {
    static const Keywords kw{"parent_order_id", "code", "msg"};
    post_fields(ev, kw, res, {&kSysQuoteId, &kErrorCode, &kErrorMsg});
}

void on_cancel_res(nb::handle, nb::handle res) {
    static const Name ev{"PARENT_ORDER_CANCEL"};
    post_parent_result(ev, res);
}

void on_control_res(nb::handle, nb::handle res) {
    static const Name evPause{"PARENT_ORDER_PAUSE"}, evResume{"PARENT_ORDER_RESUME"};
    // Imported on every call, so whatever the SDK module holds now is what is compared.
    nb::object control = import_from("pyvanta.enums", "AlgoControlType");
    const Name *ev = nullptr;
    // The SDK names the field differently for the two answers: pause reads control_type,
    // resume reads algo_control_type.
    if (equals(getattr(res, kControlType), getattr(control, kPause)))
        ev = &evPause;
    else if (equals(getattr(res, kAlgoControlType), getattr(control, kResume)))
        ev = &evResume;
    else
        return;
    post_parent_result(*ev, res);
}

// One update: the new engine object from the report and the one stored before (or None),
// stored under the report's sys_quote_id, and posted as a snapshot.
void update(nb::handle report, const Name &dict_name, const Name &class_name, const Name &event,
            const Keywords<1> &kw) {
    nb::object store = globals[dict_name];
    nb::object previous = nb::none();
    if (contains(store, getattr(report, kSysQuoteId)))
        previous = call_method(store, kGet, getattr(report, kSysQuoteId));
    nb::object current = call_method(globals[class_name], kFromVanta, report, previous);
    set_item(store, getattr(report, kSysQuoteId), current);
    post(event, kw, deepcopy(current));
}

void on_parent_update(nb::handle, nb::handle parent_order) {
    static const Name dict{"algo_parent_orders"}, cls{"AlgoParentOrder"}, ev{"PARENT_ORDER_UPDATE"};
    static const Keywords kw{"algo_parent_order"};
    update(parent_order, dict, cls, ev, kw);
}

void on_child_update(nb::handle, nb::handle child_order) {
    static const Name dict{"algo_child_orders"}, cls{"AlgoChildOrder"}, ev{"CHILD_ORDER_UPDATE"};
    static const Keywords kw{"algo_child_order"};
    update(child_order, dict, cls, ev, kw);
}

void on_child_trade(nb::handle, nb::handle child_trade) {
    static const Name dict{"algo_child_trades"}, cls{"AlgoChildTrade"}, ev{"CHILD_ORDER_TRADE"};
    static const Keywords kw{"algo_child_trade"};
    update(child_trade, dict, cls, ev, kw);
}

}  // namespace

void add_algo_methods(PyClass &cls) {
    cls.def("on_algo_login", &on_algo_login, arg("self"), arg("algo_login_res"))
        .def("on_create_algo_parent_order_res", &on_create_res, arg("self"), arg("create_parent_order_res"))
        .def("on_cancel_algo_parent_order_res", &on_cancel_res, arg("self"), arg("cancel_parent_order_res"))
        .def("on_control_algo_parent_order_res", &on_control_res, arg("self"), arg("control_parent_order_res"))
        .def("on_algo_parent_order_update", &on_parent_update, arg("self"), arg("parent_order"))
        .def("on_algo_child_order_update", &on_child_update, arg("self"), arg("child_order"))
        .def("on_algo_child_order_trade", &on_child_trade, arg("self"), arg("child_trade"));
}

}  // namespace norvane::pulsebridge
