"""The fill's computing, outside any lock: worker processes and the command's own process each take
an instrument, read its minute file once for all windows, from the first row any window needs, and
have the algo store compute each window's records from those rows (`AlgoStore._compute_bars`, the
computation of its own updates), from the date the store's freshness rule gives
(`AlgoStore._start_from`). Nothing here touches the shared caches."""
import contextlib
import dataclasses
import functools
import os
import sys
import time

from norvane_cli import host
from norvane_cli.algo_fill.report import blame
from norvane_cli.errors import CliError, describe, stop_if_interrupted
from norvane_cli.paths import check_minute_layout


@dataclasses.dataclass
class Computed:
    """A worker's answer for one (instrument, window)."""

    inst: object
    window: tuple
    start: object = None         # first trading date computed; None: the cache looked up to date
    records: object = None       # records from `start` on, or None when no bar lies in the window
    error: str = None


@dataclasses.dataclass
class InstrumentWork:
    """A worker's answer for one instrument: one Computed per window, and what it read."""

    inst: object
    minute_file: str
    minute_stat: tuple = None    # identity of the minute file that was read
    min_dates: object = None     # its trading dates
    windows: list = dataclasses.field(default_factory=list)
    seconds: float = 0.0         # time the worker took

    def minute_file_unchanged(self):
        """Whether the minute file is still the one that was read."""
        try:
            return _file_identity(self.minute_file) == self.minute_stat
        except OSError:
            return False


def _file_identity(path):
    st = os.stat(path)
    return st.st_ino, st.st_dev, st.st_size, st.st_mtime_ns


class Computer:
    """One process's store and the computation of one instrument's windows."""

    def __init__(self, scratch):
        quarrybin = host.quarrybin()
        # The store's own computation, on a private scratch folder that it never writes (its minute
        # files are given to it, not looked up).
        empty = os.path.join(scratch, "min")
        os.makedirs(empty, exist_ok=True)
        self.store = quarrybin.AlgoStore(os.path.join(scratch, "algo"), empty)
        # The store's read of minute rows, on one thread: the fill's processes are its parallelism.
        self.read_rows = functools.partial(quarrybin._read_rows, threads=1)

    def __call__(self, inst, minute_file, windows, cached):
        """`cached`: what each window's cache held when the fill began (the store's plan), which decides
        what to compute (only a hint: the locked step checks again)."""
        started = time.perf_counter()
        work = self._compute(inst, minute_file, windows, cached)
        work.seconds = time.perf_counter() - started
        return work

    def _compute(self, inst, minute_file, windows, cached):
        import h5py
        import numpy as np

        work = InstrumentWork(inst, str(minute_file))
        try:
            work.minute_stat = _file_identity(minute_file)
            with h5py.File(minute_file, "r") as h5:
                check_minute_layout(h5, minute_file)
                index = h5["index"][()]
                work.min_dates = np.asarray(index["date"])
                starts = [self.store._start_from(dates, work.min_dates) for dates in cached]
                firsts = {}
                for window, start in zip(windows, starts):
                    if start is not None:
                        kept = np.flatnonzero(work.min_dates >= start)
                        firsts[window] = int(index["line_no"][kept[0]])
                # One read of the rows every window needs (whole records: HDF5 copies them straight
                # through, faster than a subset of fields).
                low = min(firsts.values()) if firsts else None
                data = self.read_rows(h5["data"], low) if firsts else None
        except CliError as exc:
            work.windows = [Computed(inst, w, error=str(exc)) for w in windows]
            return work
        except Exception as exc:
            text = blame(exc, minute_file)
            work.windows = [Computed(inst, w, error=text) for w in windows]
            return work
        for window, start in zip(windows, starts):
            c = Computed(inst, window, start=start)
            if start is not None:
                row = firsts[window]
                try:
                    c.records = self.store._compute_bars(index, data[row - low:], row, start, window[0], window[1],
                                                         inst)
                except Exception as exc:
                    c.error = f"minute-bar file {minute_file}: {describe(exc)}"
            work.windows.append(c)
        return work


def compute_all(pool, n_workers, tasks, computer, merger, bar):
    """Computes every task, in the worker processes of `pool` (None: none) and in this one, handing each
    instrument's work to `merger` as it finishes; returns the seconds spent computing, summed over
    processes."""
    if pool is None:
        computed = 0.0
        for task in tasks:
            stop_if_interrupted()
            computed += _hand_over(computer(*task), merger, bar)
        return computed
    return _with_workers(pool, n_workers, tasks, computer, merger, bar)


def _hand_over(work, merger, bar):
    """Gives an instrument's finished work to the merger; the seconds it took to compute."""
    merger.add(work)
    bar.update(1)
    return work.seconds


def _with_workers(pool, n_workers, tasks, computer, merger, bar):
    """The workers and this process compute; this one also brings every finished dataset into the
    shared files. It computes only while the workers have enough queued, so their results wait for
    it at most one instrument, and it works while they start."""
    import concurrent.futures

    computed = 0.0
    queue = iter(tasks)
    remaining = len(tasks)
    pending = set()

    def feed():
        nonlocal remaining
        while remaining and len(pending) < 2 * n_workers:
            pending.add(pool.submit(_compute, *next(queue)))
            remaining -= 1

    def collect(done):
        nonlocal computed
        for fut in done:
            pending.discard(fut)
            computed += _hand_over(fut.result(), merger, bar)

    feed()
    while remaining or pending:
        stop_if_interrupted()
        collect([f for f in pending if f.done()])
        feed()
        if remaining:
            remaining -= 1
            computed += _hand_over(computer(*next(queue)), merger, bar)
        elif pending:
            merger.flush()  # nothing left to compute here: bring in what has arrived while waiting
            done, _ = concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED)
            collect(done)
    return computed


# ---------------------------------------------------------------------------------------------
# the worker processes

_computer = None


def _init_worker(scratch, parent):
    import signal

    global _computer
    # Ctrl-C reaches the whole process group: the command's process reports it, once. The worker
    # began with SIGINT blocked (see pool): one that came meanwhile is dropped here.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if hasattr(signal, "pthread_sigmask"):
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    _end_with(parent)
    # The command's output is the command's: a worker holding it open would keep a reader such as
    # `tee` waiting after the command ended. Its answers go back through the pool's pipes.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.dup2(devnull, 2)
    os.close(devnull)
    _computer = Computer(scratch)


def _end_with(parent):
    """Ends this worker when the command's process `parent` ends, however it ends (killed, out of
    memory, crashed): a worker left waiting on the pool's pipe would wait for ever. On Linux the
    kernel sends the signal; elsewhere, and as a second guard, a thread watches the parent."""
    import signal
    import threading

    if sys.platform.startswith("linux"):
        try:
            import ctypes

            libc = ctypes.CDLL(None, use_errno=True)
            PR_SET_PDEATHSIG = 1
            libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        except (OSError, AttributeError):
            pass
    if os.getppid() != parent:  # it ended before the signal was asked for
        os._exit(1)

    def watch():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(1)

    threading.Thread(target=watch, name="parent-watch", daemon=True).start()


def _compute(inst, minute_file, windows, cached):
    return _computer(inst, minute_file, windows, cached)


def _ready():
    return True


@contextlib.contextmanager
def pool(n, scratch):
    """A pool of `n` worker processes, started at once (None when n is 0). On Linux they are forked,
    which takes milliseconds where a fresh interpreter takes most of a second to import the engine:
    this happens first thing, while this process has no other thread and holds no HDF5 file and no
    lock. Elsewhere, or once a thread runs, they are spawned."""
    if n <= 0:
        yield None
        return
    import concurrent.futures
    import multiprocessing
    import threading

    fork = sys.platform.startswith("linux") and threading.active_count() == 1
    with concurrent.futures.ProcessPoolExecutor(
            max_workers=n, mp_context=multiprocessing.get_context("fork" if fork else "spawn"),
            initializer=_init_worker, initargs=(scratch, os.getpid())) as executor:
        with _sigint_held():
            executor.submit(_ready)  # starts the workers now
        try:
            yield executor
        except BaseException:
            executor.shutdown(wait=True, cancel_futures=True)  # what is queued is dropped, not computed
            raise


@contextlib.contextmanager
def _sigint_held():
    """Holds Ctrl-C back while the workers are started: a worker inherits the command's handler until
    its initializer ignores the signal (it would report the interrupt too), and an interrupt in the
    middle of the pool's start leaves a pool that cannot shut down. The command's process gets a
    held interrupt at the end of the block; the workers start with it blocked and drop it."""
    import signal

    if not hasattr(signal, "pthread_sigmask"):
        yield
        return
    held = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)
