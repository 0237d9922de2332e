"""Load: the live bridge under four producer threads and a draining engine thread, and the algo
store under several processes sharing one algo directory.

Each test runs at full size when marked `slow` (`./dev load`, or NORVANE_LOAD=1) and scaled down in
the default suite: the same code with smaller numbers.
"""
import gc
import importlib
import multiprocessing
import os
import sys
import threading
import time
from types import SimpleNamespace

import numpy as np
import pytest

from norvane.tessel.const import ORDER_STATUS, SIDE
from norvane.tessel.environment import DataProxy, Environment
from norvane.tessel.model.instrument import Instrument
from norvane.tessel.model.order import Order
from pyvanta.enums import OrderStatusType

from support import PULSEBRIDGE, QUARRYBIN, load_workers
from support.algo_files import assert_bars_equal, make_minute_data, reference_algo_bars, write_minute_file
from support.bridge import bar, snapshot

SIZES = {
    # events in all, queue capacity
    "bridge": {"full": (3_000_000, 1_000_000), "scaled": (150_000, 30_000)},
    # processes, instruments, windows
    "algo": {"full": (8, 200, [(930, 1000), (1300, 1500)]), "scaled": (3, 24, [(930, 1000), (1300, 1500)])},
}
SIZE = [pytest.param("full", marks=pytest.mark.slow), "scaled"]


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# ---- The bridge: four SDK threads post, the engine drains ----
#
# What the module guarantees is that its own appends to the ring buffer never interleave: with
# every event coming from one of its posts, the buffer is a faithful log of the posts, and each
# producer's events stay in the order it posted them. The buffer is plain Python and the engine's
# pops are the engine's business, so here the engine drains only while every producer is between
# two callbacks (at a barrier); a pop that races an append could corrupt the buffer whatever the
# module does.

THREADS = 4
CODES = [f"{i:06d}" for i in range(50)]
SWITCH_EVERY = 10  # rounds between two day switches (the day's bars are released at a switch)


def allocated_blocks():
    """Live blocks of the interpreter's allocator (exact whatever memory the allocator keeps
    cached), or None when it does not count them (PYTHONMALLOC=malloc, the sanitizer runs)."""
    gc.collect()
    return sys.getallocatedblocks() or None


class Engine:
    """The engine side, run at each barrier while the producers wait: checks that the buffer holds
    exactly what was posted since the last look (less what a full buffer overwrote), drains part of
    it oldest first, checks each producer's order and switches the trading day now and then."""

    def __init__(self, pb, queue, capacity, progress, rounds, stop_draining_at, order):
        self.pb, self.queue, self.capacity, self.progress = pb, queue, capacity, progress
        self.rounds, self.stop_draining_at, self.order = rounds, stop_draining_at, order
        self.rng = np.random.default_rng(5)
        self.round = 0
        self.seen_posted = 0   # events posted up to the last look
        self.expected_len = 0  # the buffer's length after the last look
        self.last = {}         # producer -> newest sequence number drained
        self.drained = 0
        self.overwritten = 0
        self.blocks_filled = None
        self.errors = []

    def __call__(self):
        try:
            self.round += 1
            posted = sum(self.progress)
            new = posted - self.seen_posted
            self.overwritten += max(0, self.expected_len + new - self.capacity)
            self.expected_len = min(self.capacity, self.expected_len + new)
            self.seen_posted = posted
            assert len(self.queue) == self.expected_len, (len(self.queue), self.expected_len)
            if self.round < self.stop_draining_at:
                # Between none and one and a half rounds' worth: the buffer fills and wraps while
                # the engine drains, too.
                for _ in range(min(len(self.queue), int(self.rng.integers(0, 1.5 * new + 1)))):
                    producer, seq = self.queue.popleft().stamp
                    assert seq > self.last.get(producer, -1), f"producer {producer}: {seq} after {self.last}"
                    self.last[producer] = seq
                    self.drained += 1
                self.expected_len = len(self.queue)
            if self.round % SWITCH_EVERY == 0:
                self.pb.VantaStrategy.on_switch_day(None)
                self.pb.orders_dict["c1"] = self.order
                # Once every slot of the buffer has been written, live memory must stay flat.
                if self.blocks_filled is None and posted > 1.2 * self.capacity:
                    self.blocks_filled = allocated_blocks()
        except BaseException as exc:
            self.errors.append(exc)
            raise


@pytest.fixture
def bridge_under_load():
    pb = importlib.import_module(PULSEBRIDGE)
    saved = (pb.event_queue, pb.Event, Environment.get_instance(), pb.system_log.level)
    env = Environment()
    env.data_proxy = DataProxy({code + ".SH": Instrument(code + ".SH") for code in CODES})
    env.set_universe(["one"])  # every bar completes its bar time: one event per bar
    env._accounts["600000.SH"] = SimpleNamespace(name="stock account")
    Environment.set_instance(env)
    pb.system_log.setLevel("WARNING")  # on_order logs every report at info level
    for name in ("history_bar", "history_tick", "orders_dict"):
        getattr(pb, name).clear()
    try:
        yield pb
    finally:
        pb.event_queue, pb.Event = saved[0], saved[1]
        Environment.set_instance(saved[2])
        pb.system_log.setLevel(saved[3])
        for name in ("history_bar", "history_tick", "orders_dict"):
            getattr(pb, name).clear()


@pytest.mark.parametrize("size", SIZE)
def test_bridge_under_four_producers_and_a_draining_engine(bridge_under_load, size):
    pb = bridge_under_load
    total, capacity = SIZES["bridge"][size]
    burst = 250  # callbacks per producer between two looks of the engine; each posts one event
    rounds = total // (THREADS * burst)
    rounds -= rounds % SWITCH_EVERY  # the last round switches the day
    queue = pb.event_queue = pb.RB(capacity=capacity, dtype=object)  # as the module makes its own
    real_event = pb.Event
    local = threading.local()

    class StampedEvent(real_event):
        """The engine's event, stamped with its producer and its number there."""

        __slots__ = ()

        def __init__(self, event_type, **payload):
            super().__init__(event_type, **payload)
            self.stamp = (local.producer, local.posted)
            local.posted += 1

        def __del__(self):
            """Python code run when the buffer lets go of an old event, as any finaliser may: a
            producer can lose the GIL there, in the middle of the buffer's append."""

    pb.Event = StampedEvent
    order = Order(1, "600000.SH", SIDE.BUY, 300, 10.0, position_effect="OPEN")
    order.status = ORDER_STATUS.ACTIVE
    pb.orders_dict["c1"] = order
    # One report that always posts one event (pending cancel, no fill).
    report = SimpleNamespace(client_order_id="c1", security_id="600000", order_price=10.0,
                             order_status=OrderStatusType.WaitCancelled, order_qty=300, trade_qty=0,
                             total_trade_value=0.0, error_msg="", error_code=0, last_match_qty=0,
                             last_match_price=0.0, counter_order_id=0, frozen_trade_value=0.0)
    snaps = [snapshot(security_id=code) for code in CODES]

    progress = [0] * THREADS  # events posted so far, per producer
    # The engine falls behind for the last stretch: the buffer must then keep the newest events.
    stop_draining_at = rounds - int(1.5 * capacity / (THREADS * burst)) - 1
    engine = Engine(pb, queue, capacity, progress, rounds, stop_draining_at, order)
    look = threading.Barrier(THREADS, action=engine)
    errors = []

    def produce(producer):
        try:
            local.producer, local.posted = producer, 0
            strategy = pb.VantaStrategy.__new__(pb.VantaStrategy)  # one bar counter per SDK thread
            pb.strategy.VantaStrategy.__init__(strategy)
            strategy.bar_cnt, strategy.current_trade_dt = 0, 0
            look.wait()
            i = 0
            for _ in range(rounds):
                for _ in range(burst):
                    k = i % 20
                    if k == 0:
                        strategy.on_order(report)
                    elif k < 6:
                        strategy.on_bar(bar(security_id=CODES[i % len(CODES)], end_time=20240102093100000))
                    else:
                        strategy.on_snapshot(snaps[i % len(CODES)])
                    i += 1
                    progress[producer] = local.posted
                look.wait()
        except threading.BrokenBarrierError:
            pass  # another thread failed: its error is the one reported
        except BaseException as exc:
            errors.append(exc)
            look.abort()

    producers = [threading.Thread(target=produce, args=(p,)) for p in range(THREADS)]
    rss_start = rss_bytes()
    switch_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # threads switch often, also inside the buffer's append
    began = time.perf_counter()
    try:
        for t in producers:
            t.start()
        for t in producers:
            t.join()
    finally:
        sys.setswitchinterval(switch_interval)
    elapsed = time.perf_counter() - began
    assert errors == [] and engine.errors == []  # nothing raised, on either side
    assert engine.round == rounds + 1

    # Every post is accounted for: drained, overwritten by a full buffer, or still queued.
    posted = sum(progress)
    assert progress == [rounds * burst] * THREADS  # one event per callback
    assert len(queue) == capacity and engine.drained + engine.overwritten + capacity == posted
    assert engine.overwritten > 0 and engine.drained > 0
    # The buffer holds each producer's newest events, in order, after everything the engine drained.
    kept = list(queue)
    assert len({id(e) for e in kept}) == capacity
    for producer in range(THREADS):
        mine = [e.stamp[1] for e in kept if e.stamp[0] == producer]
        assert mine == list(range(progress[producer] - len(mine), progress[producer]))
        assert engine.last.get(producer, -1) < progress[producer] - len(mine)

    # Memory: the histories are bounded (60 ticks per code, bars until the day switch) and the
    # buffer by its capacity, so the live blocks after the last switch match those after an
    # earlier one once the buffer was full (a leak of one block per event would add ~`posted`).
    assert all(len(h) <= 60 for h in pb.history_tick.values())
    blocks_end = allocated_blocks()
    if blocks_end is not None:
        assert engine.blocks_filled is not None
        growth = blocks_end - engine.blocks_filled
        assert growth < 0.05 * (posted - 1.2 * capacity), (engine.blocks_filled, blocks_end)
    print(f"\nbridge load ({size}): {posted} events in {elapsed:.1f} s ({posted / elapsed:,.0f} events/s), "
          f"drained {engine.drained}, overwritten {engine.overwritten}; live blocks "
          f"{engine.blocks_filled} once the queue was full, {blocks_end} at the end; "
          f"RSS {rss_start >> 20} MiB at start, {rss_bytes() >> 20} MiB at the end")


# ---- The algo store: processes sharing one algo directory ----

@pytest.mark.parametrize("size", SIZE)
def test_algo_store_under_many_processes(tmp_path, size):
    processes, n_codes, windows = SIZES["algo"][size]
    codes = [f"{600000 + i}.SH" for i in range(n_codes)]
    min_dir, algo_dir = tmp_path / "min", tmp_path / "algo"
    for i, code in enumerate(codes):
        data, index = make_minute_data(4, seed=i, flat_days=(1,) if i % 7 == 0 else (),
                                       empty_days=(2,) if i % 11 == 0 else ())
        write_minute_file(str(min_dir / f"{code}.h5"), data, index)

    quarrybin = importlib.import_module(QUARRYBIN)
    ctx = multiprocessing.get_context("spawn")
    out = ctx.Queue()
    start = ctx.Barrier(processes + 1)
    workers = [ctx.Process(target=load_workers.algo_query_worker,
                           args=(seed, str(algo_dir), str(min_dir), codes, windows, start, out))
               for seed in range(processes)]
    for p in workers:
        p.start()
    start.wait(300)  # every worker has imported the module: they begin together
    began = time.perf_counter()
    results = [out.get(timeout=600) for _ in workers]
    elapsed = time.perf_counter() - began
    for p in workers:
        p.join(60)
        assert p.exitcode == 0
    errors = [r[2] for r in results if r[0] != "ok"]
    assert not errors, errors[0]

    # A fresh computation: a new store over a new, empty algo directory, one query at a time.
    fresh = quarrybin.AlgoStore(str(tmp_path / "fresh"), str(min_dir))
    expected = {(c, w): fresh.get_bars(load_workers.Instrument(c), *w) for c in codes for w in windows}
    for _, _, got in results:
        assert set(got) == set(expected)
        for key, raw in got.items():
            assert raw == expected[key].tobytes(), key
    # What the processes left on disk is the same, and the computation agrees with pandas.
    import h5py

    for w in windows:
        with h5py.File(algo_dir / "algo_{}_{}.h5".format(*w), "r") as h5:
            assert sorted(h5) == sorted(codes)
            for code in codes:
                assert h5[code][()].tobytes() == expected[(code, w)].tobytes()
    for code in codes[:3]:
        bars = expected[(code, windows[0])]
        assert_bars_equal(bars, reference_algo_bars(str(min_dir / f"{code}.h5"), int(bars["date"][0]), *windows[0]),
                          rtol=1e-12)
    print(f"\nalgo load ({size}): {processes} processes x {n_codes} instruments x {len(windows)} windows "
          f"in {elapsed:.1f} s")
