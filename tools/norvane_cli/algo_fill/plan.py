"""What the fill computes: one task per instrument, with the windows to compute and what each
window's cache holds for it, as the store plans it (`AlgoStore._plan`: one look per algo file,
under its lock). A window whose algo file fails in that step is reported for every instrument and
not computed."""
import os
import typing

from norvane_cli.algo_fill.report import Outcome, blame


class Task(typing.NamedTuple):
    """One instrument's work, for a worker process."""

    inst: object
    minute_file: str
    windows: list
    cached: list                 # per window, what the store's plan found cached (None: nothing to keep)


def tasks(store, windows, instruments, minute_files, rebuild=False):
    """The tasks of the fill, largest minute files first (the last ones to finish are then short), and
    the Outcome of every dataset of a window that could not be planned. With `rebuild`, nothing cached
    counts: every dataset is computed whole."""
    codes = [inst.market_code for inst in instruments]
    cached, failed = {}, []
    for window in windows:
        try:
            cached[window] = dict(zip(codes, store._plan(*window, codes, rebuild=rebuild)))
        except Exception as exc:  # the algo file is busy or does not read: the store's error, for each
            text = blame(exc)
            failed += [Outcome(code, window, error=text) for code in codes]
    planned = [w for w in windows if w in cached]
    if not planned:
        return [], failed
    todo = [Task(inst, str(minute_files[inst.market_code]), planned, [cached[w][inst.market_code] for w in planned])
            for inst in instruments]
    todo.sort(key=lambda t: -_size(t.minute_file))
    return todo, failed


def _size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0
