"""`algo-bars`: fills the daily VWAP/TWAP caches of many instruments and windows.

The work of one instrument is done outside any lock, in a worker process: its minute file is read
once for all windows, from the first row any window needs, and the algo store computes each
window's records from those rows (`AlgoStore._compute_bars`, the computation of its own updates).
What a worker needs to compute is decided from an unlocked look at the shared caches; nothing it
does touches them.

The main process then brings the finished datasets into the shared algo files, a batch per file at
a time, through the store (`AlgoStore._bring_in`): one short step under the file's lock, in the
order of the store's query, with its own checks and crash-safe writes. It checks each dataset
again (skipping one that another process brought up to date meanwhile) and writes it as its own
updates do, so the datasets are byte for byte the ones a serial fill through `AlgoStore.get_bars`
leaves. A dataset whose records no longer fit what the check finds (a minute file replaced during
the fill, a cache damaged or cut short meanwhile) is left to `AlgoStore.get_bars` itself.
"""
import contextlib
import dataclasses
import functools
import os
import pathlib
import sys
import tempfile
import time

from norvane_cli import host
from norvane_cli.errors import CliError, describe, stop_if_interrupted
from norvane_cli.paths import check_minute_layout, probe_minute_file
from norvane_cli.textout import table, window_text

STATUSES = ("created", "rebuilt", "extended", "current", "no bars", "failed")
BATCH = 32            # datasets brought into one algo file per locked step, at most
BATCH_SECONDS = 0.5   # ... or whatever has arrived after this long


@dataclasses.dataclass
class Outcome:
    """What became of one (instrument, window) dataset."""

    code: str
    window: tuple
    status: str = "failed"
    days_added: int = 0
    error: str = None
    bars: object = None          # the dataset after the fill, for codes named on the command line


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


def algo_file(algo_path, window):
    return pathlib.Path(algo_path) / f"algo_{window[0]}_{window[1]}.h5"


def _file_identity(path):
    st = os.stat(path)
    return st.st_ino, st.st_dev, st.st_size, st.st_mtime_ns


def algo_dtype():
    import numpy as np

    return np.dtype(list(host.quarrybin().AlgoStore.DTYPES.items()))


def is_algo_dataset(obj, dtype):
    """An extendable 1-D dataset of algo records: what the store writes and extends."""
    import h5py

    return isinstance(obj, h5py.Dataset) and obj.dtype == dtype and obj.ndim == 1 and obj.maxshape == (None,)


def cached_dates(h5, code, dtype):
    """The dates of the cached dataset `code` of an open algo file, or None when it is missing or is
    not a readable dataset of algo records (the store rebuilds such a dataset whole)."""
    try:
        if code not in h5:
            return None
        ds = h5[code]
        if not is_algo_dataset(ds, dtype):
            return None
        return ds[()]["date"]  # every chunk: a damaged one shows here
    except Exception:
        return None


def update_start(algo_dates, min_dates):
    """The first trading date to (re)compute, or None when the cache is up to date: the store's
    freshness check (a cache is consistent when its dates are the minute file's first dates)."""
    import numpy as np

    if len(min_dates) == 0:
        return None
    first = int(min_dates[0])
    if algo_dates is None or len(algo_dates) > len(min_dates):
        return first
    if not np.array_equal(np.asarray(algo_dates, dtype=np.int64), np.asarray(min_dates[:len(algo_dates)], np.int64)):
        return first
    if len(algo_dates) == len(min_dates):
        return None
    return int(min_dates[len(algo_dates)])


def _writing_marker(path):
    return pathlib.Path(f"{path}.writing")


def _same_file(work):
    """Whether the minute file is still the one the worker read."""
    try:
        return _file_identity(work.minute_file) == work.minute_stat
    except OSError:
        return False


# ---------------------------------------------------------------------------------------------
# workers: read and compute, outside any lock


class Computer:
    """One process's store and the computation of one instrument's windows."""

    def __init__(self, algo_path, scratch):
        quarrybin = host.quarrybin()
        self.algo_path = pathlib.Path(algo_path)
        # The store's own computation, on a private scratch folder that it never writes (its minute
        # files are given to it, not looked up).
        empty = os.path.join(scratch, "min")
        os.makedirs(empty, exist_ok=True)
        self.store = quarrybin.AlgoStore(os.path.join(scratch, "algo"), empty)
        self.dtype = algo_dtype()
        # The store's read of minute rows, on one thread: the fill's processes are its parallelism.
        self.read_rows = functools.partial(quarrybin._read_rows, threads=1)

    def __call__(self, inst, minute_file, windows, cached):
        """`cached`: the dates each window's cache held when the fill began (None: none), which decide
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
                starts = [update_start(dates, work.min_dates) for dates in cached]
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
            text = _blame(exc, minute_file)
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


def _blame(exc, minute_file):
    """The one-line text of a failure: the minute file when it is the one that does not read, else the
    error and its cause."""
    if minute_file is not None:
        try:
            probe_minute_file(minute_file)
        except CliError as bad:
            return str(bad)
    text = describe(exc)
    if exc.__cause__ is not None:
        text += f" (cause: {describe(exc.__cause__)})"
    return text


_computer = None


def _init_worker(algo_path, scratch, parent):
    import signal

    global _computer
    # Ctrl-C reaches the whole process group: the command's process reports it, once.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _end_with(parent)
    # The command's output is the command's: a worker holding it open would keep a reader such as
    # `tee` waiting after the command ended. Its answers go back through the pool's pipes.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.dup2(devnull, 2)
    os.close(devnull)
    _computer = Computer(algo_path, scratch)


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


# ---------------------------------------------------------------------------------------------
# the locked step: finished datasets into the shared file


class Merger:
    """Brings computed datasets into the shared algo files (main process only)."""

    def __init__(self, algo_path, store, rebuild=False):
        self.algo_path = pathlib.Path(algo_path)
        self.store = store
        self.rebuild = rebuild  # cached datasets are replaced even when up to date
        self.dtype = algo_dtype()
        self.pending = {}     # window -> [(Computed, InstrumentWork)]
        self.fallback = []    # (Computed, InstrumentWork) left to the store
        self.outcomes = []
        self.last_flush = time.monotonic()
        self.locked_seconds = 0.0   # time spent holding the algo files' locks
        self.locked_cpu = 0.0       # ... and the processor time of it

    def add(self, work):
        for c in work.windows:
            if c.error:
                self.outcomes.append(Outcome(c.inst.market_code, c.window, error=c.error))
            elif c.start is None:
                self.outcomes.append(Outcome(c.inst.market_code, c.window, status="current"))
            else:
                self.pending.setdefault(c.window, []).append((c, work))
        for window, items in list(self.pending.items()):
            if len(items) >= BATCH or time.monotonic() - self.last_flush >= BATCH_SECONDS:
                self.flush(window)

    def flush(self, window=None):
        """Brings in what has arrived for `window` (for every window when None)."""
        for w in ([window] if window is not None else list(self.pending)):
            items = self.pending.pop(w, [])
            if items:
                self._merge(w, items)
        self.last_flush = time.monotonic()

    def finish(self):
        """Brings in the rest, then has the store's query do what was left to it."""
        self.flush()
        self._run_fallback()

    def _merge(self, window, items):
        todo = []
        for c, work in items:
            if c.records is None:  # no bar in the window from the start date on: nothing to write, as the store does
                whole = c.start == int(work.min_dates[0])
                self.outcomes.append(Outcome(c.inst.market_code, window, status="no bars" if whole else "current"))
            elif _same_file(work):
                todo.append((c, work))
            else:  # the minute file changed since it was read
                self.fallback.append((c, work))
        if not todo:
            return  # a window without bars writes nothing, not even a lock file
        started, started_cpu = time.perf_counter(), time.process_time()
        try:
            answers = self.store._bring_in(*window, [(c.inst.market_code, work.min_dates, c.start, c.records)
                                                     for c, work in todo], rebuild=self.rebuild)
        except Exception:  # a busy or damaged file, say: the store's query meets it again and tells
            answers = [("stale", 0)] * len(todo)
        finally:
            self.locked_seconds += time.perf_counter() - started
            self.locked_cpu += time.process_time() - started_cpu
        for (c, work), (status, days) in zip(todo, answers):
            if status == "stale":  # needs more than was computed
                self.fallback.append((c, work))
            else:
                self.outcomes.append(Outcome(c.inst.market_code, window, status=status, days_added=days))

    def _run_fallback(self):
        """Datasets whose records no longer fit: the store's own query (lock, check, compute, write)."""
        import h5py

        items, self.fallback = self.fallback, []
        for c, work in items:
            code = c.inst.market_code
            path = algo_file(self.algo_path, c.window)
            before = None
            try:
                with h5py.File(path, "r") as h5:
                    before = cached_dates(h5, code, self.dtype)
            except Exception:
                pass
            try:
                after = self.store.get_bars(c.inst, *c.window)
            except Exception as exc:
                self.outcomes.append(Outcome(code, c.window, error=_blame(exc, work.minute_file)))
                continue
            if not len(after):
                status, days = "no bars", 0
            elif before is None:
                status, days = "created", 0
            elif len(after) >= len(before) and (after["date"][:len(before)] == before).all():
                days = len(after) - len(before)
                status = "extended" if days else "current"
            else:
                status, days = "rebuilt", 0
            self.outcomes.append(Outcome(code, c.window, status=status, days_added=days))


def _remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


# ---------------------------------------------------------------------------------------------


def fill(min_path, algo_path, windows, instruments, minute_files, jobs=1, progress=False, stats=None,
         rebuild=False):
    """Fills the caches with `jobs` processes computing, this one included; returns the Outcome of every
    (instrument, window) and the seconds taken. `stats`, a dict, receives the seconds spent computing
    (summed over processes) and holding locks, and the processor time of the locked steps. With
    `rebuild`, every dataset is computed whole and replaces the cached one, up to date or not (the
    store's own write, so a cache written by an earlier version's rules is repaired)."""
    started = time.perf_counter()
    quarrybin = host.quarrybin()
    pathlib.Path(algo_path).mkdir(parents=True, exist_ok=True)
    computed = 0.0
    # An interrupt can reach the workers while they still use the scratch folder: its removal then
    # must not replace the interrupt with its own error.
    with tempfile.TemporaryDirectory(prefix="norvane-algo-", ignore_cleanup_errors=True) as scratch, \
            _workers(jobs - 1 if len(instruments) > 1 else 0, algo_path, scratch) as pool:
        merger = Merger(algo_path, quarrybin.AlgoStore(str(algo_path), str(min_path)), rebuild=rebuild)
        if rebuild:  # nothing cached counts: every dataset is computed whole
            state = {w: {} for w in windows}
        else:
            state = cached_state(algo_path, windows, [inst.market_code for inst in instruments])
        # Largest files first: the last ones to finish are then short.
        tasks = sorted(((inst, str(minute_files[inst.market_code]), windows,
                         [state[w].get(inst.market_code) for w in windows]) for inst in instruments),
                       key=lambda t: -_size(t[1]))
        computer = Computer(algo_path, scratch)
        bar = _progress(len(tasks), progress)
        try:
            if pool is None:
                for task in tasks:
                    stop_if_interrupted()
                    work = computer(*task)
                    computed += work.seconds
                    merger.add(work)
                    bar.update(1)
            else:
                computed = _fill_with_workers(pool, jobs - 1, tasks, computer, merger, bar)
            merger.finish()
        finally:
            bar.close()
    if stats is not None:
        stats.update(compute=computed, locked=merger.locked_seconds, locked_cpu=merger.locked_cpu)
    order = {(inst.market_code, w): i for i, (inst, w) in enumerate((i, w) for w in windows for i in instruments)}
    outcomes = sorted(merger.outcomes, key=lambda o: order[(o.code, o.window)])
    return outcomes, time.perf_counter() - started


def _ready():
    return True


@contextlib.contextmanager
def _workers(n, algo_path, scratch):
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
            initializer=_init_worker, initargs=(str(algo_path), scratch, os.getpid())) as pool:
        pool.submit(_ready)  # starts the workers now
        try:
            yield pool
        except BaseException:
            pool.shutdown(wait=True, cancel_futures=True)  # what is queued is dropped, not computed
            raise


def _fill_with_workers(pool, n_workers, tasks, computer, merger, bar):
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
            work = fut.result()
            computed += work.seconds
            merger.add(work)
            bar.update(1)

    feed()
    while remaining or pending:
        stop_if_interrupted()
        collect([f for f in pending if f.done()])
        feed()
        if remaining:
            work = computer(*next(queue))
            remaining -= 1
            computed += work.seconds
            merger.add(work)
            bar.update(1)
        elif pending:
            merger.flush()  # nothing left to compute here: bring in what has arrived while waiting
            done, _ = concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED)
            collect(done)
    return computed


def cached_state(algo_path, windows, codes):
    """{window: {code: cached dates}} of the shared caches as the fill begins: one look per algo file,
    under its lock (HDF5 refuses to open a file for writing while another process has it open)."""
    import filelock
    import h5py

    dtype = algo_dtype()
    state = {}
    for window in windows:
        path = algo_file(algo_path, window)
        found = state[window] = {}
        if not path.exists():
            continue
        with filelock.FileLock(f"{path}.lock"):
            if _writing_marker(path).exists():
                continue  # cut short: every dataset is computed whole
            try:
                with h5py.File(path, "r") as h5:
                    for code in codes:
                        found[code] = cached_dates(h5, code, dtype)
            except Exception:  # damaged: computed whole, the locked step decides
                pass
    return state


def _size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def read_bars(algo_path, min_path, outcomes, instruments):
    """The datasets of `outcomes` as the engine reads them (the store's query), into `Outcome.bars`."""
    store = host.quarrybin().AlgoStore(str(algo_path), str(min_path))
    by_code = {inst.market_code: inst for inst in instruments}
    for o in outcomes:
        if o.error is None and o.status != "no bars":
            try:
                o.bars = store.get_bars(by_code[o.code], *o.window)
            except Exception as exc:
                o.status, o.error = "failed", _blame(exc, store._file_map.get(o.code))


class _NoBar:
    def update(self, n):
        pass

    def close(self):
        pass


def _progress(total, wanted):
    if not wanted:
        return _NoBar()
    from tqdm import tqdm

    return tqdm(total=total, desc="algo bars", unit="instrument", file=sys.stderr)


def summary(outcomes, windows, n_instruments, algo_path, seconds):
    """The lines that tell what the fill did, per window, and how long it took."""
    lines = [f"algo caches in {algo_path}: {n_instruments} instrument{'s' if n_instruments != 1 else ''} x "
             f"{len(windows)} window{'s' if len(windows) != 1 else ''}, took {seconds:.1f} s"]
    rows, empty_windows = [], []
    for window in windows:
        mine = [o for o in outcomes if o.window == window]
        counts = {s: sum(o.status == s for o in mine) for s in STATUSES}
        days = sum(o.days_added for o in mine)
        rows.append([window_text(window), counts["created"], counts["rebuilt"], counts["extended"], days,
                     counts["current"], counts["no bars"], counts["failed"]])
        if mine and counts["no bars"] == len(mine):
            empty_windows.append(window)
    lines.append(table([[str(c) for c in r] for r in rows],
                       ["window", "created", "rebuilt", "extended", "days added", "up to date", "no bars",
                        "failed"], numeric=range(1, 8)))
    for window in empty_windows:
        lines.append(f"window {window_text(window)}: no minute bar of any instrument falls inside it; "
                     "nothing was written")
    return "\n".join(lines)
