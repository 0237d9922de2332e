"""The fill's locked steps, in the command's process only: finished datasets brought into the shared
algo files a batch per file at a time, through the store (`AlgoStore._bring_in`), which checks each
one again and writes it as its own updates do, or answers why not. A dataset whose records no
longer fit what the store finds (a minute file replaced during the fill, a cache changed
meanwhile) is left to the store's own query step (`AlgoStore._refresh`). An error of a locked step
(a busy or damaged file, a full disk) fails the datasets of that step, with the store's message."""
import time

from norvane_cli.algo_fill.report import Outcome, blame

BATCH = 32            # datasets brought into one algo file per locked step, at most
BATCH_SECONDS = 0.5   # ... or whatever has arrived after this long


class Merger:
    """Brings computed datasets into the shared algo files."""

    def __init__(self, store, rebuild=False):
        self.store = store
        self.rebuild = rebuild  # cached datasets are replaced even when up to date
        self.pending = {}     # window -> [(Computed, InstrumentWork)]
        self.fallback = []    # (Computed, InstrumentWork) left to the store's query step
        self.outcomes = []
        self.last_flush = time.monotonic()
        self.held_seconds = 0.0   # time spent in the locked steps
        self.held_cpu = 0.0       # ... and the processor time of it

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
        """Brings in the rest, then has the store's query step do what was left to it."""
        self.flush()
        self._run_fallback()

    def _merge(self, window, items):
        todo = []
        for c, work in items:
            # A minute file that changed since it was read: the records may not be its.
            (todo if work.minute_file_unchanged() else self.fallback).append((c, work))
        if not todo:
            return
        started, started_cpu = time.perf_counter(), time.process_time()
        try:
            answers = self.store._bring_in(*window, [(c.inst.market_code, work.min_dates, c.start, c.records)
                                                     for c, work in todo], rebuild=self.rebuild)
        except Exception as exc:  # the step's own error (a busy or damaged file, a full disk): each dataset's
            text = blame(exc)
            self.outcomes += [Outcome(c.inst.market_code, window, error=text) for c, _ in todo]
            return
        finally:
            self.held_seconds += time.perf_counter() - started
            self.held_cpu += time.process_time() - started_cpu
        for (c, work), (status, days) in zip(todo, answers):
            if status == "stale":  # needs more than was computed
                self.fallback.append((c, work))
            else:
                self.outcomes.append(Outcome(c.inst.market_code, window, status=status, days_added=days))

    def _run_fallback(self):
        """Datasets whose records no longer fit: the store's own query step (lock, check, compute, write)."""
        items, self.fallback = self.fallback, []
        for c, work in items:
            code = c.inst.market_code
            try:
                status, days = self.store._refresh(c.inst, *c.window)
            except Exception as exc:
                self.outcomes.append(Outcome(code, c.window, error=blame(exc, work.minute_file)))
                continue
            self.outcomes.append(Outcome(code, c.window, status=status, days_added=days))
