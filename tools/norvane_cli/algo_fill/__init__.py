"""`algo-bars`: fills the daily VWAP/TWAP caches of many instruments and windows.

Every rule of the cache is the algo store's; this package only arranges the work:

- plan: what each window's cache holds, from the store (one locked look per algo file);
- workers: worker processes and this one compute each instrument's records outside any lock, from
  the date the store's freshness rule gives, with the store's own computation;
- merge: the finished datasets go into the shared algo files through the store, a batch per file
  at a time, in one short locked step each, with the store's checks and crash-safe writes, so the
  datasets are byte for byte the ones a serial fill through `AlgoStore.get_bars` leaves;
- report: what became of each dataset, and the summary.
"""
import pathlib
import tempfile
import time

from norvane_cli import host
from norvane_cli.algo_fill import plan, report, workers
from norvane_cli.algo_fill.merge import Merger
from norvane_cli.algo_fill.report import STATUSES, Outcome, read_bars, summary
from norvane_cli.textout import window_text

__all__ = ["STATUSES", "Outcome", "fill", "read_bars", "summary", "window_text"]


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
    # An interrupt can reach the workers while they still use the scratch folder: its removal then
    # must not replace the interrupt with its own error.
    with tempfile.TemporaryDirectory(prefix="norvane-algo-", ignore_cleanup_errors=True) as scratch, \
            workers.pool(jobs - 1 if len(instruments) > 1 else 0, scratch) as pool:
        store = quarrybin.AlgoStore(str(algo_path), str(min_path))
        merger = Merger(store, rebuild=rebuild)
        tasks, unplanned = plan.tasks(store, windows, instruments, minute_files, rebuild=rebuild)
        merger.outcomes += unplanned
        computer = workers.Computer(scratch)
        bar = report.progress(len(tasks), progress)
        try:
            computed = workers.compute_all(pool, jobs - 1, tasks, computer, merger, bar)
            merger.finish()
        finally:
            bar.close()
    if stats is not None:
        stats.update(compute=computed, locked=merger.held_seconds, locked_cpu=merger.held_cpu)
    order = {(inst.market_code, w): i for i, (inst, w) in enumerate((i, w) for w in windows for i in instruments)}
    outcomes = sorted(merger.outcomes, key=lambda o: order[(o.code, o.window)])
    return outcomes, time.perf_counter() - started
