"""Where the stores' glue hands arrays to the compiled kernels: results are written only into
arrays that allow it, and the GIL is handed to other threads only for kernels long enough to pay."""
import functools
import sys
import threading
import types

import numpy as np
import pytest

from support.algo_files import SIX, make_minute_data
from support.minute_files import minute_bars, write_minute_file
from support.tick_files import ticks, write_tick_file

CODE = "600000.SH"
DAY = 20240102


class Inst:
    market_code = CODE
    contract_multiplier = 1.0


class ReadOnlyNumpy:
    """numpy, except that `empty` and `zeros` hand out read-only arrays over immutable bytes."""

    def __init__(self):
        self.buffers = []

    def __getattr__(self, name):
        return getattr(np, name)

    def empty(self, shape, dtype=float, **kwargs):
        dtype = np.dtype(kwargs.get("dtype", dtype))
        shape = (shape,) if np.ndim(shape) == 0 else tuple(shape)
        self.buffers.append(bytes(int(np.prod(shape)) * dtype.itemsize))
        return np.frombuffer(self.buffers[-1], dtype).reshape(shape)

    zeros = empty


def minute_bar_call(quarrybin, tmp_path):
    write_minute_file(tmp_path / f"{CODE}.h5", minute_bars([DAY], 4))
    store = quarrybin.H5MinBarStore(str(tmp_path))
    store._get_index(CODE)  # the index memo is built with the real numpy
    return lambda: store.get_minute_bar(CODE, DAY, ["close", "volume"])


def h5_ticks_call(quarrybin, tmp_path):
    write_tick_file(tmp_path / f"{CODE}.h5", {DAY: ticks(DAY, 5, dtype=[("date", "<u4"), ("time", "<u4")])})
    return lambda: quarrybin.H5TicksLoader(str(tmp_path)).get_ticks_by_date(CODE, DAY)


def client_ticks_call(quarrybin, tmp_path, monkeypatch):
    import norvane.tessel.zered as varorize
    column = (np.arange(3, dtype="<f8").tobytes(), "<f8")
    answer = [("X", {name: column for name in quarrybin.OrvdataTicksLoader.FIELD_NAMES})]
    monkeypatch.setattr(varorize, "_price_source", lambda *a, **k: answer)
    return lambda: quarrybin.OrvdataTicksLoader().get_data_by_client(CODE, DAY)


def algo_bars_call(quarrybin, tmp_path):
    data, index = make_minute_data(1, seed=1)
    store = quarrybin.AlgoStore(str(tmp_path / "algo"), str(tmp_path / "min"))
    return lambda: store._compute_bars(index, data[SIX], 0, 0, 930, 1500, Inst())


@pytest.mark.parametrize("make_call", [minute_bar_call, h5_ticks_call, client_ticks_call, algo_bars_call])
def test_results_are_never_written_into_read_only_arrays(quarrybin, tmp_path, monkeypatch, make_call):
    """The result arrays once got their kernel's output through a cast-away const pointer, whatever
    their writeable flag: here, into the memory of immutable bytes objects."""
    args = (quarrybin, tmp_path, monkeypatch)[:make_call.__code__.co_argcount]
    call = make_call(*args)
    frozen = ReadOnlyNumpy()
    monkeypatch.setattr(quarrybin, "np", frozen)
    with pytest.raises(ValueError, match="read-only"):
        call()
    assert frozen.buffers and not any(any(b) for b in frozen.buffers)


def column(values):
    """A table column whose to_numpy() runs no Python code."""
    return types.SimpleNamespace(to_numpy=functools.partial(np.asarray, values))


def handovers_during_calls(call, watched, calls=10):
    """How often another thread ran while `call` held a reference to `watched` (the kernel's input).
    A thread that wants the GIL asks for it within microseconds here, so a release of the GIL while
    it waits hands the GIL over at once."""
    resting = sys.getrefcount(watched)
    seen, stop, started = [0], threading.Event(), threading.Event()

    def other():
        started.set()
        while not stop.is_set():
            if sys.getrefcount(watched) > resting:
                seen[0] += 1

    saved = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    thread = threading.Thread(target=other)
    try:
        thread.start()
        started.wait()
        for _ in range(calls):
            call()
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(saved)
    return seen[0]


@pytest.mark.parametrize("rows, hands_over", [(10, False), (240, False), (50_000, True)])
def test_gil_is_released_only_around_long_kernels(quarrybin, tmp_path, rows, hands_over):
    """A day's bars take the kernel a few microseconds: releasing the GIL for that once made every
    call hand the GIL to a waiting thread and wait to get it back."""
    store = quarrybin.AlgoStore(str(tmp_path / "algo"), str(tmp_path / "min"))
    watched = np.ones(rows)
    table = {"volume": column(watched), "total_turnover": column(np.full(rows, 10.0)),
             # Runs in C for milliseconds with the GIL held, so the other thread is waiting for it.
             "high_price": types.SimpleNamespace(to_numpy=functools.partial(max, [np.ones(rows)] * 300_000, key=len)),
             "low_price": column(np.ones(rows))}
    handovers = handovers_during_calls(lambda: store._calc_vwap(table, 1.0), watched)
    assert (handovers > 0) == hands_over, handovers
