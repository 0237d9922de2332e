"""Generated bad SDK objects against every callback and accessor of the live bridge.

Each SDK object starts from a valid report and has some attributes replaced by odd values (None,
text where a number is expected, huge ints, NaN, values whose every operation raises), removed,
or turned into properties that raise. Every call is run twice: through the module, and through a
plain-Python model of the same steps over containers of its own. Both must end alike: the same
exception (type and message), or the same events, containers, strategy counters and log lines.
The module's containers are also checked for damage: complete history dicts, no event twice.
"""
import copy
import datetime
import enum
import importlib
import math
from collections import deque
from types import SimpleNamespace

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from numpy_ringbuffer import RingBuffer

from norvane.tessel.const import ORDER_STATUS, POSITION_DIRECTION, SIDE
from norvane.tessel.core.events import EVENT, Event
from norvane.tessel.environment import DataProxy, Environment
from norvane.tessel.model.algo_child_order import AlgoChildOrder
from norvane.tessel.model.algo_child_trade import AlgoChildTrade
from norvane.tessel.model.algo_parent_order import AlgoParentOrder
from norvane.tessel.model.instrument import Instrument
from norvane.tessel.model.l2_order import L2Order
from norvane.tessel.model.l2_transaction import L2Transaction
from norvane.tessel.model.order import Order
from norvane.tessel.model.tick import TickObject
from norvane.tessel.model.trade import Trade
from norvane.tessel.portfolio.account import Asset
from norvane.tessel.portfolio.position import Position
from norvane.tessel.utils.datetime_func import convert_int_to_datetime, convert_int_to_whole_date
from norvane.tessel.utils.trade_func import (get_exchane_from_vanta_mdtype, get_l2order_type_from_vanta,
                                             get_order_type_from_vanta_l2_order, get_side_from_vanta_l2_order,
                                             get_trade_type_from_vanta)
from pyvanta.enums import AlgoControlType, OrderStatusType

from support import PULSEBRIDGE
from support.bridge import T0, bar_time_complete
from support.bridge import bar as bar_fields
from support.bridge import snapshot as snapshot_fields
from support.bridge import tick_order as tick_order_fields
from support.bridge import tick_trade as tick_trade_fields

pytestmark = pytest.mark.fuzz

TICK_KEYS = ["market_code", "datetime", "open_price", "close_price", "high_price", "low_price", "total_turnover",
             "volume", "prev_close", "ask_vols", "asks", "bid_vols", "bids", "high_limited", "last_price",
             "low_limited", "open_interest", "prev_settlement", "iopv", "trading_phase_code"]
BAR_KEYS = ["market_code", "orig_time", "open_price", "close_price", "high_price", "low_price", "total_turnover",
            "volume", "prev_close"]
CONTAINERS = ("history_bar", "history_tick", "orders_dict", "algo_parent_orders", "algo_child_orders",
              "algo_child_trades")
# A third of the profile's examples per test (there are many tests): a few seconds in the suite.
FUZZ = settings(max_examples=max(20, settings.default.max_examples // 3),
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])


# ---- Odd values ----

class Boom(Exception):
    pass


class Weird:
    """A value every operation of which raises (comparison, hashing, str, truth, arithmetic, index)."""

    def __init__(self, tag):
        self.tag = tag

    def _raise(self, *args, **kwargs):
        raise Boom(f"weird value {self.tag}")

    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = _raise
    __hash__ = __str__ = __bool__ = __index__ = __int__ = __float__ = __len__ = __iter__ = _raise
    __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = __truediv__ = __rtruediv__ = _raise
    __format__ = _raise

    def __repr__(self):
        return f"Weird({self.tag})"


class TextOfWeird(str):
    """Text whose concatenation gives a value that cannot be a dict key."""

    def __add__(self, other):
        return Weird("sum")


class EqualToAll:
    """Equal to everything (an SDK status that matches every member)."""

    def __eq__(self, other):
        return True

    __hash__ = object.__hash__

    def __repr__(self):
        return "EqualToAll()"


class NanLike:
    """Equal to nothing, not even itself."""

    def __eq__(self, other):
        return False

    def __ne__(self, other):
        return True

    __hash__ = object.__hash__

    def __repr__(self):
        return "NanLike()"


ODD = [None, "", "600000", "x" * 300, "\x00", b"bytes", 0, 1, -1, 2, 3, 1000, 2**31, 2**63, 2**64 + 1, -2**70,
       10**30, 0.0, -0.0, 1.5, 1e300, math.nan, math.inf, -math.inf, True, False, [], [1, 2], {}, (1,),
       np.int64(1), np.int64(-5), np.float64("nan"), np.uint64(2**64 - 1), np.bool_(True), complex(1, 1),
       datetime.date(2024, 1, 2), Weird("a"), TextOfWeird("600000"), EqualToAll(), NanLike(),
       OrderStatusType.Filled, OrderStatusType.Reject, AlgoControlType.Pause, AlgoControlType.Resume, object()]
MISSING, RAISING = "<missing>", "<raising>"
# Drawn by position: hypothesis never compares or hashes the odd values themselves.
odd_values = st.one_of(st.integers(0, len(ODD) - 1).map(ODD.__getitem__), st.integers(), st.floats(),
                       st.text(max_size=4))
modes = st.one_of(st.just(MISSING), st.just(RAISING), odd_values)


def raising_property(name):
    def read(self):
        raise Boom(f"reading {name}")

    return property(read)


class Plain:
    """An SDK object with instance attributes (one type for every example: the module's attribute
    cache sees many objects of one type)."""


class Lazy:
    """An SDK object that serves its fields through __getattr__."""

    def __init__(self, fields):
        self.__dict__["_fields"] = fields

    def __getattr__(self, name):
        try:
            return self.__dict__["_fields"][name]
        except KeyError:
            raise AttributeError(name) from None


class Recording(Lazy):
    """A Lazy SDK object that records the order in which its fields are read."""

    def __init__(self, fields):
        super().__init__(fields)
        self.__dict__["_reads"] = []

    def __getattr__(self, name):
        if not name.startswith("_"):  # (hypothesis asks for its own hooks when it prints one)
            self.__dict__["_reads"].append(name)
        return super().__getattr__(name)


def sdk_object(kind, base, overrides):
    """`base` with the overrides applied: an odd value, a missing attribute or a raising property."""
    fields = {k: v for k, v in base.items()}
    raising = []
    for name, mode in overrides.items():
        if mode is MISSING:
            fields.pop(name, None)
        elif mode is RAISING:
            fields.pop(name, None)
            raising.append(name)
        else:
            fields[name] = mode
    carrier = {"plain": Plain, "namespace": SimpleNamespace, "lazy": Lazy, "recording": Recording}[kind]
    if raising:
        carrier = type("Raising" + carrier.__name__, (carrier,), {n: raising_property(n) for n in raising})
    if kind in ("lazy", "recording"):
        return carrier(fields)
    obj = carrier()
    for name, value in fields.items():
        setattr(obj, name, value)
    return obj


def reports(base):
    """SDK objects derived from the valid report `base` (a dict)."""
    return st.builds(sdk_object, st.sampled_from(["plain", "namespace", "lazy", "recording"]), st.just(base),
                     st.dictionaries(st.sampled_from(sorted(base)), modes, max_size=3))


# ---- Comparing outcomes ----

def canon(x, depth=0):
    """A comparable picture of a value: plain values by value, model objects by their fields, odd
    values by identity (deep copies of them by type and tag)."""
    if depth > 12:
        return ("deep",)
    t = type(x)
    if x is None or t in (bool, int, str, bytes, complex) or isinstance(x, enum.Enum):
        return (t.__name__, x)
    if t is float:
        return ("float", repr(x))
    if t in (datetime.datetime, datetime.date):
        return (t.__name__, x.isoformat())
    if isinstance(x, np.generic):
        return ("np", t.__name__, repr(x))
    if t in (list, tuple):
        return (t.__name__, [canon(v, depth + 1) for v in x])
    if t is deque:
        return ("deque", x.maxlen, [canon(v, depth + 1) for v in x])
    if t is dict:
        return ("dict", [(canon(k, depth + 1), canon(v, depth + 1)) for k, v in x.items()])
    if t is Event:
        return ("Event", x.event_type, canon(vars(x), depth + 1))
    if t is Weird:
        return ("Weird", x.tag)
    if t.__module__.startswith(("norvane", "pyvanta")) or t in (Plain, SimpleNamespace, Lazy, Recording) or \
            (t.__bases__ and t.__bases__[0] in (Plain, SimpleNamespace, Lazy, Recording)):
        return (t.__qualname__, canon({k: v for k, v in vars(x).items() if k != "_reads"}, depth + 1))
    return ("type", t.__qualname__)


def outcome(fn):
    try:
        return ("ok", canon(fn()))
    except Exception as exc:  # every failure must be an ordinary Python exception
        return ("raised", type(exc).__name__, str(exc))


class Recorder:
    def __init__(self):
        self.lines = []

    def info(self, text):
        self.lines.append(("info", canon(text)))

    def warning(self, text):
        self.lines.append(("warning", canon(text)))


# ---- The model: the callbacks' steps in plain Python over its own containers ----

class Model:
    def __init__(self, start):
        for name in CONTAINERS:
            setattr(self, name, start[name]())
        self.events = []
        self.system_log = Recorder()
        self.user_system_log = Recorder()

    def post(self, event_type, **payload):
        self.events.append(Event(event_type, **payload))

    @staticmethod
    def dt(value):
        return convert_int_to_datetime(value / 1000)

    @staticmethod
    def code(obj):
        return obj.security_id + "." + get_exchane_from_vanta_mdtype(obj.market_type)

    @staticmethod
    def text(*parts):
        return "".join([str(p) for p in parts])

    # market data
    def on_snapshot(self, s, snap):
        dt = self.dt(snap.orig_time)
        code = self.code(snap)
        tick = {"market_code": code, "datetime": dt}
        for key, attr in zip(TICK_KEYS[2:], ["open_price", "close_price", "high_price", "low_price",
                                             "total_value_trade", "total_volume_trade", "pre_close_price",
                                             "ask_volume", "ask_price", "bid_volume", "bid_price", "high_limited",
                                             "last_price", "low_limited", "open_interest", "prev_settlement",
                                             "iopv", "trading_phase_code"]):
            tick[key] = getattr(snap, attr)
        if code not in self.history_tick:
            self.history_tick[code] = deque(maxlen=60)
        self.history_tick[code].append(tick)
        instrument = Environment.get_instance().data_proxy.instruments(code)
        self.post(EVENT.TICK, calendar_dt=dt, trading_dt=dt, tick=TickObject(instrument, tick))

    def on_tick_order(self, s, o):
        dt = self.dt(o.order_time)
        code = self.code(o)
        side = get_side_from_vanta_l2_order(chr(o.side), o.market_type)
        l2 = L2Order.__from_create__(
            o.biz_index, code, dt, side, o.order_price, o.order_volume,
            get_order_type_from_vanta_l2_order(chr(o.order_type), o.market_type), o.orig_order_no,
            get_l2order_type_from_vanta(chr(o.order_type), o.market_type))
        self.post(EVENT.L2_ORDER, calendar_dt=dt, trading_dt=dt, l2_order=l2)

    def on_tick_trade(self, s, t):
        dt = self.dt(t.trade_time)
        code = self.code(t)
        side = SIDE.BUY if t.bid_appl_seq_num > t.offer_appl_seq_num else SIDE.SELL
        l2 = L2Transaction.__from_create__(
            t.biz_index, code, dt, side, t.trade_price, t.trade_volume, t.value_trade,
            get_trade_type_from_vanta(chr(t.trade_type)), t.bid_appl_seq_num, t.offer_appl_seq_num)
        self.post(EVENT.L2_TRANSACTION, calendar_dt=dt, trading_dt=dt, l2_transaction=l2)

    def on_bar(self, s, b):
        code = self.code(b)
        entry = {"market_code": code, "orig_time": self.dt(b.end_time)}
        for key, attr in zip(BAR_KEYS[2:], ["open", "close", "high", "low", "amount", "volume", "prev_close"]):
            entry[key] = getattr(b, attr)
        if code not in self.history_bar:
            self.history_bar[code] = deque()
        self.history_bar[code].append(entry)
        if bar_time_complete(s, b.end_time, Environment):
            calendar_dt = convert_int_to_whole_date(int(s.current_trade_dt))
            self.post(EVENT.BAR, calendar_dt=calendar_dt, trading_dt=calendar_dt)
            s.bar_cnt = 0

    # login, account and orders
    def on_login(self, s, r):
        self.system_log.info("on_login fund_account_id:" + str(r.fund_account_id) + ", error_code:" +
                             str(r.error_code))
        self.post(EVENT.LOGIN, rid=r.client_seq_id, account_id=r.fund_account_id, code=r.error_code,
                  msg=r.error_msg)

    def on_query_asset(self, s, a, request_id, code, msg):
        self.system_log.info(self.text("on_query_asset, ", a.fund_account_id, ", leaves_value:", a.leaves_value,
                                       " code ", code, "  ms ", msg))
        if code != 0:
            self.post(EVENT.QUERY_ACCOUNT, rid=request_id, account_id=a.fund_account_id, code=code, msg=msg)
            return
        account_id = a.fund_account_id
        asset = Asset(a.fund_account_id, a.available_t1, a.frozen_all, a.market_value, a.total_asset,
                      a.leaves_value, a.init_leaves_value)
        self.post(EVENT.QUERY_ACCOUNT, rid=request_id, account_id=account_id, asset=asset)

    def on_query_position(self, s, result, request_id, code, msg):
        self.system_log.info(self.text("on_query_position: code:", code, ", msg:", msg))
        if code != 0:
            self.post(EVENT.QUERY_ACCOUNT, rid=request_id, code=code, msg=msg)
            return
        if type(result) is list and result:
            positions = []
            for pos in result:
                try:
                    market_code = pos.security_id + "." + get_exchane_from_vanta_mdtype(pos.market_id)
                    position = Position(market_code, POSITION_DIRECTION.LONG, pos.init_qty)
                    position.set_state({"quantity": pos.leaves_qty, "available_qty": pos.available_qty,
                                        "avg_price": pos.cost_price, "last_price": pos.last_price,
                                        "market_value": pos.market_value, "daily_pnl": pos.profit_loss})
                except Exception as exc:
                    self.user_system_log.warning(self.text("on_query_position position do not add: ",
                                                           pos.security_id, "  exception: ", exc))
                else:
                    positions.append(position)
            self.post(EVENT.QUERY_POSITION, rid=request_id, positions=positions)

    def on_order(self, s, r):
        self.system_log.info(self.text(
            "on_order:", r.client_order_id, ", symbol: ", r.security_id, ", price:", r.order_price, ", status:",
            r.order_status, ", order_qty:", r.order_qty, ", trade_qty:", r.trade_qty, ", total_trade_value: ",
            r.total_trade_value, ", error_msg:", r.error_msg, ", last_match_qty: ", r.last_match_qty))
        cid = r.client_order_id
        if cid not in self.orders_dict:
            return
        order = self.orders_dict[cid]
        account = Environment.get_instance().get_account(order.market_code)
        S = OrderStatusType

        def post(event, **extra):
            self.post(event, account=account, **extra, order=copy.deepcopy(order))

        if r.order_status == S.UnSend or r.order_status == S.Sended:
            order.secondary_order_id = r.counter_order_id
            order.set_frozen_cash(r.frozen_trade_value)
            if r.counter_order_id and r.counter_order_id > 0 and order.status != ORDER_STATUS.ACTIVE:
                order.status = ORDER_STATUS.ACTIVE
                post(EVENT.ORDER_CREATION_PASS)
        elif (r.order_status == S.PartiallyFilled or r.order_status == S.Filled or
              r.order_status == S.PartiallyFilledPartiallyCancelled or r.order_status == S.WaitCancelled or
              r.order_status == S.PartiallyFilledWaitCancelled or r.order_status == S.Cancelled):
            if r.last_match_qty > 0:
                trade = Trade.__from_create__(order_id=order.order_id, price=r.last_match_price,
                                              amount=r.last_match_qty, side=order.side,
                                              position_effect=order.position_effect, market_code=order.market_code,
                                              frozen_price=order.price)
                trade_qty = r.trade_qty
                if trade_qty != 0:  # no cumulative quantity: the average price is kept
                    order.avg_price = r.total_trade_value / trade_qty
                order.filled_quantity = r.trade_qty
                order.unfilled_quantity = r.order_qty - r.trade_qty
                if r.order_status == S.Filled:
                    order.status = ORDER_STATUS.FILLED
                elif r.order_status == S.PartiallyFilled:
                    order.status = ORDER_STATUS.PARTIALLY_FILLED
                self.post(EVENT.TRADE, account=account, trade=trade, order=copy.deepcopy(order))
            if r.order_status == S.PartiallyFilledPartiallyCancelled or r.order_status == S.Cancelled:
                order.status = ORDER_STATUS.CANCELLED
                post(EVENT.ORDER_CANCELLATION_PASS)
            elif r.order_status == S.PartiallyFilledWaitCancelled or r.order_status == S.WaitCancelled:
                if order.filled_quantity > 0:
                    order.status = ORDER_STATUS.PARTIALLY_FILLED
                post(EVENT.ORDER_PENDING_CANCEL)
        elif r.order_status == S.Reject:
            reason = self.text(r.error_code, "_", r.error_msg)  # any code and message make a reason
            order.mark_rejected(reason)
            order.set_frozen_cash(r.frozen_trade_value)
            post(EVENT.ORDER_UNSOLICITED_UPDATE)

    def on_trade(self, s, t):
        pass

    def on_order_action_error(self, s, e):
        cid = e.client_order_id
        if cid not in self.orders_dict:
            return
        order = self.orders_dict[cid]
        account = Environment.get_instance().get_account(order.market_code)
        self.post(EVENT.ORDER_CANCELLATION_REJECT, account=account, order=copy.deepcopy(order))

    # algo
    def on_algo_login(self, s, r):
        self.post(EVENT.ALGO_LOGIN, req_id=r.client_seq_id, algo_account=r.trader_id, code=r.error_code,
                  msg=r.error_msg)

    def on_create_algo_parent_order_res(self, s, r):
        self.post(EVENT.PARENT_ORDER_CREATE, req_id=r.client_seq_id, parent_order_id=r.sys_quote_id,
                  code=r.error_code, msg=r.error_msg)

    def on_cancel_algo_parent_order_res(self, s, r):
        self.post(EVENT.PARENT_ORDER_CANCEL, parent_order_id=r.sys_quote_id, code=r.error_code, msg=r.error_msg)

    def on_control_algo_parent_order_res(self, s, r):
        if r.control_type == AlgoControlType.Pause:
            event = EVENT.PARENT_ORDER_PAUSE
        elif r.algo_control_type == AlgoControlType.Resume:
            event = EVENT.PARENT_ORDER_RESUME
        else:
            return
        self.post(event, parent_order_id=r.sys_quote_id, code=r.error_code, msg=r.error_msg)

    def _update(self, report, store, cls, event, keyword):
        existing = store.get(report.sys_quote_id) if report.sys_quote_id in store else None
        current = cls.from_vanta(report, existing)
        store[report.sys_quote_id] = current
        self.post(event, **{keyword: copy.deepcopy(current)})

    def on_algo_parent_order_update(self, s, r):
        self._update(r, self.algo_parent_orders, AlgoParentOrder, EVENT.PARENT_ORDER_UPDATE, "algo_parent_order")

    def on_algo_child_order_update(self, s, r):
        self._update(r, self.algo_child_orders, AlgoChildOrder, EVENT.CHILD_ORDER_UPDATE, "algo_child_order")

    def on_algo_child_order_trade(self, s, r):
        self._update(r, self.algo_child_trades, AlgoChildTrade, EVENT.CHILD_ORDER_TRADE, "algo_child_trade")


# ---- Fixtures: the module under test over fresh containers, the same start for the model ----

def starting_state(filled_quantity=0, status=ORDER_STATUS.ACTIVE, ticks=2):
    """Factories of each container's starting content (called once per side)."""

    def orders():
        order = Order(1, "600000.SH", SIDE.BUY, 300, 10.0, position_effect="OPEN")
        order.status = status
        order.filled_quantity = filled_quantity
        return {"c1": order}

    def bars():
        return {"600000.SH": deque([{k: i for k in BAR_KEYS} for i in range(3)])}

    def tick_history():
        return {"600000.SH": deque(({k: i for k in TICK_KEYS} for i in range(ticks)), maxlen=60)}

    return {"history_bar": bars, "history_tick": tick_history, "orders_dict": orders,
            "algo_parent_orders": lambda: {"Q1": AlgoParentOrder(sys_quote_id="Q1", qty=5)},
            "algo_child_orders": dict, "algo_child_trades": lambda: {"Q1": AlgoChildTrade(sys_quote_id="Q1")}}


class Harness:
    def __init__(self, pb):
        self.pb = pb

    def reset(self, start):
        pb = self.pb
        for name in CONTAINERS:
            container = getattr(pb, name)
            container.clear()
            container.update(start[name]())
        self.queue = pb.event_queue = RingBuffer(capacity=1000, dtype=object)
        pb.system_log = Recorder()
        pb.user_system_log = Recorder()

    def strategy(self, bar_cnt=0, current_trade_dt=0):
        pb = self.pb
        s = pb.VantaStrategy.__new__(pb.VantaStrategy)
        pb.strategy.VantaStrategy.__init__(s)
        s.bar_cnt, s.current_trade_dt = bar_cnt, current_trade_dt
        return s

    def check_containers(self):
        """No damage, whatever the call did: complete history dicts in their deques, no event twice."""
        pb = self.pb
        for code, history in pb.history_tick.items():
            assert type(history) is deque and history.maxlen == 60
            assert all(type(t) is dict and list(t) == TICK_KEYS for t in history)
        for code, history in pb.history_bar.items():
            assert type(history) is deque and history.maxlen is None
            assert all(type(b) is dict and list(b) == BAR_KEYS for b in history)
        events = list(self.queue)
        assert len({id(e) for e in events}) == len(events)
        assert all(type(e) is Event for e in events)


@pytest.fixture(scope="module")
def harness():
    pb = importlib.import_module(PULSEBRIDGE)
    saved = {name: dict(getattr(pb, name)) for name in CONTAINERS}
    saved_queue, saved_logs = pb.event_queue, (pb.system_log, pb.user_system_log)
    saved_env = Environment.get_instance()
    env = Environment()
    env.data_proxy = DataProxy({code: Instrument(code) for code in ("600000.SH", "000001.SZ")})
    env.set_universe(["a", "b"])
    env._accounts["600000.SH"] = SimpleNamespace(name="stock account")
    Environment.set_instance(env)
    try:
        yield Harness(pb)
    finally:
        Environment.set_instance(saved_env)
        pb.event_queue = saved_queue
        pb.system_log, pb.user_system_log = saved_logs
        for name in CONTAINERS:
            getattr(pb, name).clear()
            getattr(pb, name).update(saved[name])


def run_both(harness, method, args, start=None, counters=(0, 0)):
    """Calls `method` on the module and on the model from the same start; both must end alike."""
    start = start or starting_state()
    harness.reset(start)
    strategy = harness.strategy(*counters)
    recorders = [a for a in args if isinstance(a, Recording)]
    got = outcome(lambda: getattr(strategy, method)(*args))
    got_reads = [list(r._reads) for r in recorders]
    for r in recorders:
        r._reads.clear()
    harness.check_containers()
    pb = harness.pb
    got_state = {
        "events": canon(list(harness.queue)),
        "containers": {name: canon(getattr(pb, name)) for name in CONTAINERS},
        "counters": canon((strategy.bar_cnt, strategy.current_trade_dt)),
        "logs": (pb.system_log.lines, pb.user_system_log.lines),
    }
    model = Model(start)
    s = SimpleNamespace(bar_cnt=counters[0], current_trade_dt=counters[1])
    expected = outcome(lambda: getattr(model, method)(s, *args))
    expected_state = {
        "events": canon(model.events),
        "containers": {name: canon(getattr(model, name)) for name in CONTAINERS},
        "counters": canon((s.bar_cnt, s.current_trade_dt)),
        "logs": (model.system_log.lines, model.user_system_log.lines),
    }
    assert got == expected
    assert got_state == expected_state
    assert got_reads == [r._reads for r in recorders]  # fields read as Python reads them, in order
    return got


# ---- The callbacks ----

SNAPSHOT = vars(snapshot_fields())
BAR = vars(bar_fields())
TICK_ORDER = vars(tick_order_fields())
TICK_TRADE = vars(tick_trade_fields())
LOGIN = dict(fund_account_id="1001", error_code=0, client_seq_id=7, error_msg="")
ASSET = dict(fund_account_id="1001", available_t1=1.0, frozen_all=2.0, market_value=3.0, total_asset=4.0,
             leaves_value=5.0, init_leaves_value=6.0)
POSITION = dict(security_id="600000", market_id=1, init_qty=100, leaves_qty=100, available_qty=50, cost_price=9.5,
                last_price=10.0, market_value=1000.0, profit_loss=50.0)
ORDER = dict(client_order_id="c1", security_id="600000", order_price=10.0, order_status=OrderStatusType.Filled,
             order_qty=300, trade_qty=100, total_trade_value=1000.0, error_msg="", error_code=0, last_match_qty=100,
             last_match_price=10.0, counter_order_id=55, frozen_trade_value=3000.0)
ALGO_RESULT = dict(client_seq_id=3, trader_id="T1", sys_quote_id="Q1", error_code=0, error_msg="",
                   control_type=AlgoControlType.Pause, algo_control_type=AlgoControlType.Resume)
ALGO_UPDATE = dict(sys_quote_id="Q1", qty=10, price=9.9, status="working")

ONE_ARG = [
    ("on_snapshot", SNAPSHOT), ("on_tick_order", TICK_ORDER), ("on_tick_trade", TICK_TRADE), ("on_bar", BAR),
    ("on_login", LOGIN), ("on_trade", ORDER), ("on_order_action_error", dict(client_order_id="c1")),
    ("on_algo_login", ALGO_RESULT), ("on_create_algo_parent_order_res", ALGO_RESULT),
    ("on_cancel_algo_parent_order_res", ALGO_RESULT), ("on_control_algo_parent_order_res", ALGO_RESULT),
    ("on_algo_parent_order_update", ALGO_UPDATE), ("on_algo_child_order_update", ALGO_UPDATE),
    ("on_algo_child_order_trade", ALGO_UPDATE),
]


@pytest.mark.parametrize("method, base", ONE_ARG, ids=[m for m, _ in ONE_ARG])
@FUZZ
@given(data=st.data())
def test_one_report_callbacks(harness, method, base, data):
    report = data.draw(reports(base), label="report")
    counters = data.draw(st.sampled_from([(0, 0), (1, T0 // 1000 * 1.0), (1, 5.0)]), label="counters")
    # A full tick history for snapshots: the new tick must push out the oldest.
    start = starting_state(ticks=60 if method == "on_snapshot" else 2)
    run_both(harness, method, (report,), start=start, counters=counters)


@FUZZ
@given(report=reports(ORDER),
       status=st.sampled_from(list(OrderStatusType)) | modes,
       filled=st.sampled_from([0, 5]), engine_status=st.sampled_from([ORDER_STATUS.ACTIVE, ORDER_STATUS.PENDING_NEW]))
def test_order_reports(harness, report, status, filled, engine_status):
    # The status is drawn apart, so every branch of the status table meets the odd fields.
    if status is not MISSING and status is not RAISING and isinstance(report, (Plain, SimpleNamespace)) \
            and "order_status" not in type(report).__dict__:
        report.order_status = status
    run_both(harness, "on_order", (report,), start=starting_state(filled, engine_status))


@FUZZ
@given(asset=reports(ASSET), request_id=odd_values, code=st.sampled_from([0, 0, 1]) | odd_values, msg=odd_values)
def test_query_asset(harness, asset, request_id, code, msg):
    run_both(harness, "on_query_asset", (asset, request_id, code, msg))


@FUZZ
@given(result=st.one_of(st.lists(reports(POSITION), max_size=3), odd_values,
                        st.tuples(reports(POSITION))),
       code=st.sampled_from([0, 0, 2]) | odd_values, msg=odd_values)
def test_query_position(harness, result, code, msg):
    run_both(harness, "on_query_position", (result, 11, code, msg))


# ---- The accessors ----

@FUZZ
@given(market_code=st.sampled_from(["600000.SH", "000001.SZ"]) | odd_values,
       count=st.one_of(st.integers(), st.sampled_from([0, 1, -1, 59, 60, 61, 2**63, -2**63 - 1, 2**100])
                       | odd_values))
def test_accessors(harness, market_code, count):
    pb = harness.pb
    start = starting_state()
    harness.reset(start)
    model = Model(start)

    def newest(history):
        return history[market_code][-1] if market_code in history else None

    def newest_n(history):
        return list(history[market_code])[count * -1:] if market_code in history else None

    for name, fn in [("get_current_bar", lambda h: newest(h.history_bar)),
                     ("get_current_tick", lambda h: newest(h.history_tick)),
                     ("history_bars", lambda h: newest_n(h.history_bar)),
                     ("history_ticks", lambda h: newest_n(h.history_tick))]:
        args = (market_code,) if name.startswith("get_") else (market_code, count)
        assert outcome(lambda: getattr(pb, name)(*args)) == outcome(lambda: fn(model))
    harness.check_containers()
    assert canon(pb.history_tick) == canon(model.history_tick)


# ---- Start-up and timers with odd configurations ----

CONFIG = dict(accounts={"stock": "1001_ATP"}, md_type="VaMD", order_way=1, algo_account="9_ATX",
              trading_calendar=[np.datetime64("2024-01-02")])


class Context:
    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return lambda *args: self.calls.append((name, args))


@FUZZ
@given(base=reports(CONFIG), accounts=st.one_of(st.just({"stock": "1001_ATP"}), odd_values,
                                                 st.dictionaries(st.text(max_size=2), odd_values, max_size=2)))
def test_initialize_and_time_listener_with_odd_configuration(harness, base, accounts):
    pb = harness.pb
    harness.reset(starting_state())
    if isinstance(base, (Plain, SimpleNamespace)) and "accounts" not in type(base).__dict__:
        base.accounts = accounts
    strategy = harness.strategy()
    strategy.config = SimpleNamespace(base=base)
    strategy.context = Context()
    saved_params = dict(pb.vanta_params)
    try:
        for call in (lambda: strategy.initialize(None), strategy.create_time_listener):
            try:
                call()
            except Exception:
                pass  # any ordinary exception is a fine answer here; the checks below are what matters
        harness.check_containers()
        # Every timer armed got an int delay and one of the strategy's own methods.
        for name, args in strategy.context.calls:
            if name == "add_timer_interval":
                assert type(args[0]) is int and args[1].__self__ is strategy
    finally:
        pb.vanta_params.clear()
        pb.vanta_params.update(saved_params)


@FUZZ
@given(event_type=st.sampled_from(list(EVENT)) | odd_values, dt=odd_values)
def test_day_event_posts_exactly_one_event(harness, event_type, dt):
    harness.reset(starting_state())
    strategy = harness.strategy()
    strategy.send_day_event(event_type, dt)
    (event,) = list(harness.queue)
    assert event.event_type is event_type and list(vars(event)) == ["calendar_dt", "trading_dt"]
    assert event.calendar_dt is dt and event.trading_dt is dt


# ---- Regression cases kept from the generated runs ----

def test_regression_tick_order_reads_side_before_market_type(harness):
    # The side's character code was read after the market type (two reads as arguments of one call).
    report = sdk_object("recording", TICK_ORDER, {})
    run_both(harness, "on_tick_order", (report,))
    report._reads.clear()
    harness.strategy().on_tick_order(report)
    assert report._reads[:5] == ["order_time", "security_id", "market_type", "side", "market_type"]


def test_regression_history_copied_before_an_odd_count_is_multiplied(harness):
    # `list(history)[count * -1:]` copies first: a count whose multiplication empties the history
    # still slices the copy (the module multiplied first and then failed on the emptied deque).
    pb = harness.pb
    harness.reset(starting_state(ticks=5))

    class Count:
        def __mul__(self, other):
            pb.history_tick["600000.SH"].clear()
            return -2

    got = pb.history_ticks("600000.SH", Count())
    assert [t["open_price"] for t in got] == [3, 4]
