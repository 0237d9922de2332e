"""`algo-bars`: fills the daily VWAP/TWAP caches of many instruments and windows with the algo store."""
import dataclasses
import pathlib
import sys
import time

from norvane_cli import host
from norvane_cli.errors import CliError, describe
from norvane_cli.paths import check_minute_file, probe_minute_file
from norvane_cli.textout import table, window_text

STATUSES = ("created", "rebuilt", "extended", "current", "no bars", "failed")


@dataclasses.dataclass
class Outcome:
    """What became of one (instrument, window) dataset."""

    code: str
    window: tuple
    status: str = "failed"
    bars: object = None          # the dataset after the fill (an array of algo records)
    days_added: int = 0
    error: str = None


def _read_dataset(path, code):
    """The cached dataset of `code` in the algo file `path`, or None (missing or unreadable)."""
    import h5py

    if not path.exists():
        return None
    try:
        with h5py.File(path, "r") as h5:
            return h5[code][()] if code in h5 else None
    except Exception:  # busy, or damaged: the store repairs it; counted as not there before
        return None


def _same_records(a, b):
    import numpy as np

    if a.dtype != b.dtype or len(a) != len(b):
        return False
    return all(np.array_equal(a[n], b[n], equal_nan=a[n].dtype.kind == "f") for n in a.dtype.names)


def classify(before, after):
    """(status, days added) of a dataset given its records before and after the fill."""
    if after is None or len(after) == 0:
        return "no bars", 0
    if before is None:
        return "created", 0
    if len(after) >= len(before) and _same_records(after[: len(before)], before):
        added = len(after) - len(before)
        return ("extended" if added else "current"), added
    return "rebuilt", 0


class Filler:
    """One process's store and the work on one (instrument, window)."""

    def __init__(self, algo_path, min_path, minute_files):
        self.store = host.quarrybin().AlgoStore(str(algo_path), str(min_path))
        self.algo_path = pathlib.Path(algo_path)
        self.minute_files = minute_files

    def __call__(self, inst, window):
        out = Outcome(inst.market_code, window)
        minute_file = self.minute_files[inst.market_code]
        try:
            check_minute_file(minute_file)
            before = _read_dataset(self.algo_path / f"algo_{window[0]}_{window[1]}.h5", inst.market_code)
            after = self.store.get_bars(inst, *window)
        except CliError as exc:
            out.error = str(exc)
            return out
        except Exception as exc:
            out.error = _blame(exc, minute_file)
            return out
        out.status, out.days_added = classify(before, after)
        out.bars = after
        return out


def _blame(exc, minute_file):
    """The one-line text of a failed query: the minute file when it is the one that does not read
    (the store reports every error of its locked section as the algo file's), else the store's error
    and its cause."""
    try:
        probe_minute_file(minute_file)
    except CliError as bad:
        return str(bad)
    text = describe(exc)
    if exc.__cause__ is not None:
        text += f" (cause: {describe(exc.__cause__)})"
    return text


_worker = None


def _init_worker(algo_path, min_path, minute_files):
    global _worker
    _worker = Filler(algo_path, min_path, minute_files)


def _work(inst, window):
    return _worker(inst, window)


def fill(min_path, algo_path, windows, instruments, minute_files, jobs=1, progress=False):
    """Fills the caches; returns the Outcome of every (instrument, window) and the seconds taken."""
    started = time.perf_counter()
    tasks = [(inst, w) for w in windows for inst in instruments]
    outcomes = []
    bar = _progress(len(tasks), progress)
    try:
        if jobs == 1 or len(tasks) <= 1:
            filler = Filler(algo_path, min_path, minute_files)
            for inst, window in tasks:
                outcomes.append(filler(inst, window))
                bar.update(1)
        else:
            import concurrent.futures
            import multiprocessing

            with concurrent.futures.ProcessPoolExecutor(
                    max_workers=min(jobs, len(tasks)), mp_context=multiprocessing.get_context("spawn"),
                    initializer=_init_worker, initargs=(str(algo_path), str(min_path), minute_files)) as pool:
                futures = [pool.submit(_work, *t) for t in tasks]
                for fut in concurrent.futures.as_completed(futures):
                    outcomes.append(fut.result())
                    bar.update(1)
    finally:
        bar.close()
    order = {(inst.market_code, w): i for i, (inst, w) in enumerate(tasks)}
    outcomes.sort(key=lambda o: order[(o.code, o.window)])
    return outcomes, time.perf_counter() - started


class _NoBar:
    def update(self, n):
        pass

    def close(self):
        pass


def _progress(total, wanted):
    if not wanted:
        return _NoBar()
    from tqdm import tqdm

    return tqdm(total=total, desc="algo bars", unit="dataset", file=sys.stderr)


def summary(outcomes, windows, n_instruments, algo_path, seconds):
    """The lines that tell what the fill did, per window."""
    lines = [f"algo caches in {algo_path}: {n_instruments} instrument{'s' if n_instruments != 1 else ''} x "
             f"{len(windows)} window{'s' if len(windows) != 1 else ''}, {seconds:.1f} s"]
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
