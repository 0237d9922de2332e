"""Paths given on the command line, checked before any work, and the minute-bar files they hold."""
import contextlib
import os
import pathlib

from norvane_cli.errors import CliError, unreadable

ALGO_FIELDS = ("orig_time", "close_price", "volume", "total_turnover", "high_price", "low_price")


def existing_dir(option, text):
    path = pathlib.Path(text)
    if not path.exists():
        raise CliError(f"{option} {text}: no such directory")
    if not path.is_dir():
        raise CliError(f"{option} {text}: not a directory")
    return path


def _nearest_existing(path):
    path = path.absolute()
    while not path.exists() and path != path.parent:
        path = path.parent
    return path


def output_dir(option, text):
    """A folder to write into: an existing writable directory, or one that can be created."""
    path = pathlib.Path(text)
    if path.exists():
        if not path.is_dir():
            raise CliError(f"{option} {text}: not a directory")
        if not os.access(path, os.W_OK | os.X_OK):
            raise CliError(f"{option} {text}: directory not writable")
        return path
    base = _nearest_existing(path)
    if not base.is_dir():
        raise CliError(f"{option} {text}: cannot be created, {base} is not a directory")
    if not os.access(base, os.W_OK | os.X_OK):
        raise CliError(f"{option} {text}: cannot be created in {base} (not writable)")
    return path


def output_file(option, text, suffixes=None):
    """A file to write: its folder exists and is writable, and it is not a folder itself."""
    path = pathlib.Path(text)
    if suffixes is not None and path.suffix.lower() not in suffixes:
        names = sorted(suffixes)
        raise CliError(f"{option} {text}: name a {', '.join(names[:-1])} or {names[-1]} file")
    if path.is_dir():
        raise CliError(f"{option} {text}: is a directory")
    parent = path.parent if str(path.parent) else pathlib.Path(".")
    if not parent.exists():
        raise CliError(f"{option} {text}: no such directory {parent}")
    if not parent.is_dir():
        raise CliError(f"{option} {text}: {parent} is not a directory")
    if path.exists() and not os.access(path, os.W_OK):
        raise CliError(f"{option} {text}: file not writable")
    if not path.exists() and not os.access(parent, os.W_OK | os.X_OK):
        raise CliError(f"{option} {text}: directory {parent} not writable")
    return path


def minute_codes(min_path, algo_path):
    """{market code: minute file} of a minute-bar tree: the files the algo store over `algo_path`
    reads (its own walk of the tree, so the tool and the store agree on which file a code has)."""
    from norvane_cli import host

    store = host.quarrybin().AlgoStore(str(algo_path), str(min_path))
    return {code: pathlib.Path(path) for code, path in store._file_map.items()}


def check_minute_layout(h5, path, fields=ALGO_FIELDS):
    """Refuses an open file that is not a minute-bar file with `fields` (only its metadata is read)."""
    import h5py

    for name in ("index", "data"):
        if name not in h5 or not isinstance(h5[name], h5py.Dataset):
            raise CliError(f"{path} is not a minute-bar file: no {name!r} dataset")
    names = h5["index"].dtype.names or ()
    for field in ("date", "line_no"):
        if field not in names:
            raise CliError(f"{path} is not a minute-bar file: its index has no {field!r} field")
    missing = [f for f in fields if f not in (h5["data"].dtype.names or ())]
    if missing:
        raise CliError(f"minute-bar file {path} has no {', '.join(map(repr, missing))} field")


def check_minute_file(path, fields=ALGO_FIELDS):
    """Refuses a file that is not a readable minute-bar file with `fields`; returns its index dates.
    Reads only the small `index` dataset."""
    import h5py

    try:
        with h5py.File(path, "r") as h5:
            check_minute_layout(h5, path, fields)
            return h5["index"].fields("date")[()]
    except CliError:
        raise
    except Exception as exc:  # h5py reports a damaged file with several exception types
        raise CliError(unreadable("minute-bar file", path, exc)) from None


def probe_minute_file(path, fields=ALGO_FIELDS):
    """Reads every chunk the algo computation reads; raises CliError naming the file when one fails."""
    import h5py

    check_minute_file(path, fields)
    try:
        with h5py.File(path, "r") as h5:
            h5["index"][()]
            h5["data"][()]
    except Exception as exc:
        raise CliError(unreadable("minute-bar file", path, exc)) from None


@contextlib.contextmanager
def replacing(path):
    """A temporary name beside `path` to write the file at; renamed to `path` when the block ends
    without an error, removed otherwise, so that a failed write (a full disk) leaves no partial file."""
    path = pathlib.Path(path)
    tmp = path.with_name(f".{path.name}.tmp-{os.getpid()}-{os.urandom(4).hex()}{path.suffix}")
    try:
        yield tmp
        os.replace(tmp, path)
    except BaseException:
        try:
            os.remove(tmp)
        except OSError:
            pass
        raise
