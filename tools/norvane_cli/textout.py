"""Tables for people: integers as integers, date and time numbers as dates and times."""
import math

import numpy as np

DATE_FIELDS = {"date", "trading_date"}
TIME_FIELDS = {"time"}                    # HHMMSSmmm
MINUTE_TIME_FIELDS = {"datetime", "orig_time"}  # YYYYMMDDHHMMSS


def date_text(n):
    n = int(n)
    return f"{n // 10000:04d}-{n // 100 % 100:02d}-{n % 100:02d}"


def time_text(n):
    """A time number HHMMSSmmm as 09:30:00.000."""
    n = int(n)
    return f"{n // 10000000:02d}:{n // 100000 % 100:02d}:{n // 1000 % 100:02d}.{n % 1000:03d}"


def minute_time_text(n):
    """A minute-bar time YYYYMMDDHHMMSS as 2024-01-03 09:31:00."""
    n = int(n)
    return f"{date_text(n // 1000000)} {n // 10000 % 100:02d}:{n // 100 % 100:02d}:{n % 100:02d}"


def hhmm_text(n):
    """A window bound HHMM as 09:30."""
    return f"{n // 100:02d}:{n % 100:02d}"


def window_text(window):
    return f"{hhmm_text(window[0])}-{hhmm_text(window[1])}"


def _valid(values, check):
    try:
        return all(check(int(v)) for v in values)
    except (ValueError, OverflowError):
        return False


def _is_date(n):
    return 1 <= n // 10000 <= 9999 and 1 <= n // 100 % 100 <= 12 and 1 <= n % 100 <= 31


def _is_time(n):
    return 0 <= n < 240000000 and n // 100000 % 100 < 60 and n // 1000 % 100 < 60


def _is_minute_time(n):
    return _is_date(n // 1000000) and n % 1000000 // 10000 < 24 and n // 100 % 100 < 60 and n % 100 < 60


def column_formatter(name, values):
    """The function that writes one value of the column `name` (a 1-D array) as text, and whether the
    column is numeric (right-aligned)."""
    kind = values.dtype.kind
    if kind in "iu" or (kind == "f" and len(values) and np.all(np.isfinite(values)) and
                        np.all(values == np.round(values)) and np.all(np.abs(values) < 2 ** 53)):
        if name in DATE_FIELDS and _valid(values, _is_date):
            return date_text, False
        if name in TIME_FIELDS and _valid(values, _is_time):
            return time_text, False
        if name in MINUTE_TIME_FIELDS and _valid(values, _is_minute_time):
            return minute_time_text, False
        if kind in "iu":
            return (lambda v: str(int(v))), True
    if kind == "f":
        if len(values) and np.all(~np.isfinite(values) | (values == np.round(values))):
            return (lambda v: str(int(v)) if math.isfinite(v) else str(v)), True
        return (lambda v: f"{v:.4f}" if math.isfinite(v) else str(v)), True
    if kind == "S":
        return (lambda v: v.decode(errors="replace")), False
    return str, kind in "iufb"


def record_table(records, fields=None, limit=None, last=False):
    """A record array (or a 1-D array, titled by fields[0]) as a text table of `fields` (default: all),
    of at most `limit` rows (the first ones, or the last ones when `last`), followed by a line saying
    how many rows were left out."""
    from tabulate import tabulate

    if records.dtype.names is None:
        columns = {(fields or ["value"])[0]: records}
    else:
        columns = {name: records[name] for name in (fields or records.dtype.names)}
    total = len(records)
    shown = slice(None) if limit is None else (slice(max(total - limit, 0), None) if last else slice(0, limit))
    headers, cols, align = [], [], []
    for name, values in columns.items():
        values = np.asarray(values)
        fmt, numeric = column_formatter(name, values)
        headers.append(name)
        cols.append([fmt(v) for v in values[shown].tolist()])
        align.append("right" if numeric else "left")
    rows = list(zip(*cols)) if cols else []
    text = tabulate(rows, headers=headers, tablefmt="simple", disable_numparse=True, colalign=align)
    left_out = total - len(rows)
    if left_out > 0:
        text += f"\n... {left_out} {'earlier' if last else 'more'} row{'s' if left_out != 1 else ''} " \
                f"({total} in all)"
    return text


def table(rows, headers, numeric=()):
    """A plain table of text cells; columns whose index is in `numeric` are right-aligned."""
    from tabulate import tabulate

    align = ["right" if i in numeric else "left" for i in range(len(headers))]
    return tabulate(rows, headers=headers, tablefmt="simple", disable_numparse=True, colalign=align)
