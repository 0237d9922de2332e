"""What the fill tells: the outcome of each (instrument, window) dataset, the one line of a failure,
the progress bar, the summary, and the datasets read back as the engine reads them."""
import dataclasses
import sys

from norvane_cli import host
from norvane_cli.errors import CliError, describe
from norvane_cli.paths import probe_minute_file
from norvane_cli.textout import table, window_text

STATUSES = ("created", "rebuilt", "extended", "current", "no bars", "failed")


@dataclasses.dataclass
class Outcome:
    """What became of one (instrument, window) dataset."""

    code: str
    window: tuple
    status: str = "failed"
    days_added: int = 0
    error: str = None
    bars: object = None          # the dataset after the fill, for codes named on the command line


def blame(exc, minute_file=None):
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


class _NoBar:
    def update(self, n):
        pass

    def close(self):
        pass


def progress(total, wanted):
    """A progress bar of `total` instruments on standard error, or one that shows nothing."""
    if not wanted:
        return _NoBar()
    from tqdm import tqdm

    return tqdm(total=total, desc="algo bars", unit="instrument", file=sys.stderr)


def read_bars(algo_path, min_path, outcomes, instruments):
    """The datasets of `outcomes` as the engine reads them (the store's query), into `Outcome.bars`."""
    store = host.quarrybin().AlgoStore(str(algo_path), str(min_path))
    by_code = {inst.market_code: inst for inst in instruments}
    for o in outcomes:
        if o.error is None and o.status != "no bars":
            try:
                o.bars = store.get_bars(by_code[o.code], *o.window)
            except Exception as exc:
                o.status, o.error = "failed", blame(exc, store._file_map.get(o.code))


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
