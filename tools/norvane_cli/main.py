"""Entry point of the `norvane-native` command.

Commands: `demo` (every part on the embedded sample market), `algo-bars` (build or refresh the
VWAP/TWAP caches of a minute-bar tree), `bars` and `ticks` (one date as a table). Every problem
ends in one line on standard error and an exit status listed in `errors` (and in `--help`); no
traceback. Nothing of the engine is imported before a command runs, so `--help` and `--version`
work without it.
"""
import argparse
import contextlib
import datetime
import io
import os
import re
import signal
import sys
import threading

from norvane_cli import errors
from norvane_cli.errors import (
    EXIT_CLOSED_OUTPUT, EXIT_CODES_HELP, EXIT_ERROR, EXIT_INTERRUPTED, EXIT_NO_HOST, CliError, UsageError, describe,
    one_line, unreadable,
)

PROG = "norvane-native"
MAX_JOBS = 256
PLOT_SUFFIXES = {".png", ".pdf", ".svg"}
CODE_PATTERN = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.\-]*\Z")


def version():
    from importlib import metadata

    try:
        return metadata.version("norvane-native")
    except metadata.PackageNotFoundError:
        return "unknown (not installed as a distribution)"


# ---------------------------------------------------------------------------------------------
# argument types: each refuses a bad value with one line (exit status 2)


def parse_date(text):
    """A date as 20240102 or 2024-01-02 -> date number."""
    for fmt in ("%Y%m%d", "%Y-%m-%d"):
        try:
            d = datetime.datetime.strptime(text, fmt).date()
            return d.year * 10000 + d.month * 100 + d.day
        except ValueError:
            pass
    raise argparse.ArgumentTypeError(f"not a date: {text!r} (use 20240102 or 2024-01-02)")


def parse_window(text):
    """A window as 930-1000 or 09:30-10:00 -> (930, 1000); both bounds inclusive, start <= end."""
    m = re.fullmatch(r"\s*(\d{1,2}):?(\d{2})\s*-\s*(\d{1,2}):?(\d{2})\s*", text)
    if not m:
        raise argparse.ArgumentTypeError(f"not a window: {text!r} (use HHMM-HHMM, e.g. 930-1000)")
    h1, m1, h2, m2 = (int(g) for g in m.groups())
    for h, mi in ((h1, m1), (h2, m2)):
        if h > 23 or mi > 59:
            raise argparse.ArgumentTypeError(f"not a time of day in window {text!r}")
    start, end = h1 * 100 + m1, h2 * 100 + m2
    if start > end:
        raise argparse.ArgumentTypeError(f"window {text!r} ends before it starts (a window lies within one day)")
    return start, end


def _int_range(low, high=None):
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if value < low or (high is not None and value > high):
            bound = f"from {low} to {high}" if high is not None else f"{low} or more"
            raise argparse.ArgumentTypeError(f"must be {bound}, not {value}")
        return value
    return parse


def parse_code(text):
    if not CODE_PATTERN.match(text):
        raise argparse.ArgumentTypeError(f"not a market code: {text!r} (e.g. 600000.SH or A2405)")
    return text


# ---------------------------------------------------------------------------------------------
# bars / ticks


def _store_and_file(make_store, option, root, code, kind, where):
    """The store over the folder `root` (given as `option`) and the file it reads for `code`; an
    unknown code ends the command with one line."""
    from norvane_cli.paths import existing_dir

    store = make_store(str(existing_dir(option, root)))
    try:
        return store, store._get_h5_file_path(code)
    except RuntimeError:
        raise CliError(f"unknown code {code}: no {kind} {code}.h5 {where} {root}") from None


def cmd_bars(args):
    from norvane_cli import host
    from norvane_cli.paths import check_minute_file
    from norvane_cli.textout import record_table

    store, path = _store_and_file(host.quarrybin().H5MinBarStore, "--min-path", args.min_path, args.code,
                                  "minute-bar file", "under")
    dates = check_minute_file(path, fields=["datetime"] + list(args.fields or []))
    fields = args.fields
    if fields and len(set(fields)) != len(fields):
        raise CliError(f"--fields names {next(f for f in fields if fields.count(f) > 1)!r} twice")
    try:
        bars = store.get_minute_bar(args.code, args.date, fields or None)
    except Exception as exc:
        raise CliError(unreadable("minute-bar file", path, exc)) from None
    if bars is None:
        span = f"the file covers {dates[0]} to {dates[-1]}" if len(dates) else "the file holds no date"
        raise CliError(f"no minute bars for {args.code} on {args.date} ({span})")
    if fields is None:
        import h5py

        with h5py.File(path, "r") as h5:
            fields = list(h5["data"].dtype.names)  # in the file's order
    print(f"{args.code} {args.date}: {len(bars)} minute bars")
    print(record_table(bars, fields, args.limit))
    return 0


TICK_FIELDS = ["date", "time", "last_price", "volume", "a1", "b1", "a1_v", "b1_v"]


def cmd_ticks(args):
    import h5py

    from norvane_cli import host
    from norvane_cli.textout import record_table

    loader, path = _store_and_file(host.quarrybin().H5TicksLoader, "--tick-path", args.tick_path, args.code,
                                   "tick file", "in")
    fields = args.fields or TICK_FIELDS
    try:
        ticks = loader.get_ticks_by_date(args.code, args.date)
    except Exception as exc:
        raise CliError(unreadable("tick file", path, exc)) from None
    if ticks is None:
        try:
            with h5py.File(path, "r") as h5:
                dates = sorted(n for n in h5 if n.isdigit() and len(n) == 8)
        except Exception as exc:
            raise CliError(unreadable("tick file", path, exc)) from None
        if not dates:
            raise CliError(f"{path} is not a tick file: no dataset named by a date")
        raise CliError(f"no ticks for {args.code} on {args.date} (the file holds {len(dates)} date"
                       f"{'s' if len(dates) != 1 else ''}, {dates[0]} to {dates[-1]})")
    unknown = [f for f in fields if f not in ticks.dtype.names]
    if unknown:
        raise CliError(f"unknown tick field {unknown[0]!r} (fields: {', '.join(ticks.dtype.names)})")
    if len(set(fields)) != len(fields):
        raise CliError(f"--fields names {next(f for f in fields if fields.count(f) > 1)!r} twice")
    print(f"{args.code} {args.date}: {len(ticks)} ticks")
    print(record_table(ticks, fields, args.limit))
    return 0


# ---------------------------------------------------------------------------------------------
# algo-bars


def cmd_algo_bars(args):
    from norvane_cli import algo_fill, host, instruments
    from norvane_cli.paths import existing_dir, minute_codes, output_dir, output_file

    host.quarrybin()
    min_path = existing_dir("--min-path", args.min_path)
    algo_path = output_dir("--algo-path", args.algo_path)
    if (args.csv or args.plot) and len(args.codes) != 1:
        raise CliError("--csv and --plot export one code: name exactly one CODE")
    if args.csv:
        output_file("--csv", args.csv)
    if args.plot:
        output_file("--plot", args.plot, PLOT_SUFFIXES)
        _require_matplotlib()
    available = minute_codes(min_path, algo_path)
    if not available:
        raise CliError(f"no minute-bar files (*.h5) under {args.min_path}")
    codes = list(dict.fromkeys(args.codes)) or sorted(available)
    unknown = [c for c in codes if c not in available]
    if unknown:
        raise CliError(f"unknown code{'s' if len(unknown) > 1 else ''} (no minute-bar file under "
                       f"{args.min_path}): {', '.join(unknown)}")
    table_path = instruments.find_table(args.instruments, min_path)
    table = instruments.read_table(table_path) if table_path else {}
    chosen = instruments.resolve(codes, table, table_path)
    windows = list(dict.fromkeys(args.window or [(930, 1000)]))
    try:
        outcomes, seconds = algo_fill.fill(min_path, algo_path, windows, chosen, available, jobs=args.jobs,
                                           progress=not args.no_progress and sys.stderr.isatty(),
                                           rebuild=args.rebuild)
    except Exception as exc:  # a worker process that died (killed, out of memory)
        if type(exc).__name__ == "BrokenProcessPool":
            raise CliError(f"a worker process ended unexpectedly ({describe(exc)}); the caches it was "
                           "filling are repaired by the next run") from None
        raise
    if args.codes:  # the datasets as the engine reads them, to show and export
        algo_fill.read_bars(algo_path, min_path, outcomes, chosen)
    print(algo_fill.summary(outcomes, windows, len(chosen), args.algo_path, seconds))
    for o in outcomes:
        if o.error:
            print(f"{PROG}: error: {o.code} {algo_fill.window_text(o.window)}: {o.error}", file=sys.stderr)
    if args.codes and args.limit != 0:
        _show_bars(outcomes, args.limit)
    failed = any(o.error for o in outcomes)
    if args.csv or args.plot:
        code = codes[0]
        mine = [o for o in outcomes if o.code == code and o.bars is not None and len(o.bars)]
        if not mine:
            raise CliError(f"no bars of {code} in {'any of the windows' if len(windows) > 1 else 'the window'}: "
                           f"{'--csv' if args.csv else '--plot'} not written")
        if args.csv:
            _write_csv(args.csv, code, mine)
            print(f"wrote {args.csv}")
        if args.plot:
            from norvane_cli import plot

            plot.plot_algo_bars(args.plot, _instrument_label(chosen[0]), [(o.window, o.bars) for o in mine])
            print(f"wrote {args.plot}")
    return 1 if failed else 0


def _instrument_label(inst):
    if inst.contract_multiplier != 1 or inst.type == "Future":
        return f"{inst.market_code} (futures, multiplier {inst.contract_multiplier:g})"
    return inst.market_code


def _show_bars(outcomes, limit):
    from norvane_cli.textout import record_table, window_text

    codes = list(dict.fromkeys(o.code for o in outcomes))
    for o in sorted(outcomes, key=lambda o: codes.index(o.code)):  # each code's windows together
        if o.bars is None or not len(o.bars):
            continue
        print()
        print(f"{o.code} {window_text(o.window)}: {len(o.bars)} trading days")
        print(record_table(o.bars, limit=limit, last=True))


def _write_csv(path, code, outcomes):
    import csv

    from norvane_cli.paths import replacing
    from norvane_cli.textout import date_text, window_text

    try:
        with replacing(path) as tmp, open(tmp, "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(["code", "window", "date", "VWAP", "TWAP", "volume"])
            for o in outcomes:
                for rec in o.bars:
                    w.writerow([code, window_text(o.window), date_text(rec["date"]), repr(float(rec["VWAP"])),
                                repr(float(rec["TWAP"])), int(rec["volume"])])
    except OSError as exc:
        raise CliError(f"--csv {path}: {one_line(exc.strerror or exc)}") from None


def _require_matplotlib():
    try:
        import matplotlib
    except ImportError:
        raise CliError("--plot needs matplotlib (pip install 'norvane-native[plot]')") from None
    return matplotlib


# ---------------------------------------------------------------------------------------------


def cmd_demo(args):
    from norvane_cli import demo

    return demo.run(args)


class Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line (raised, then reported by `main`)."""

    def error(self, message):
        raise UsageError(f"{self.prog}: {message} (see {self.prog} --help)")

    def _print_message(self, message, file=None):
        # argparse drops a failed write of --help or --version; the command reports it instead.
        if message:
            (file or sys.stderr).write(message)


class OutputFailed(CliError):
    """Standard output does not take what is written (a full disk or device, an I/O error)."""


class _CheckedOutput(io.TextIOWrapper):
    """Standard output whose failed writes are told apart from the other operating-system errors of
    a command (a closed pipe stays BrokenPipeError)."""

    def write(self, text):
        with _output_failures():
            return super().write(text)

    def flush(self):
        with _output_failures():
            return super().flush()


@contextlib.contextmanager
def _output_failures():
    """An operating-system error of writing standard output becomes OutputFailed; a closed pipe stays
    BrokenPipeError."""
    try:
        yield
    except BrokenPipeError:
        raise
    except OSError as exc:
        raise OutputFailed(f"cannot write standard output: {one_line(exc.strerror or exc)}") from None


def _checked_stdout():
    """Puts a _CheckedOutput over the buffer of standard output; returns what to put back."""
    out = sys.stdout
    if type(out) is not io.TextIOWrapper:  # replaced already (captured by a test, say)
        return None
    out.flush()
    sys.stdout = _CheckedOutput(out.buffer, encoding=out.encoding, errors=out.errors,
                                line_buffering=out.line_buffering, write_through=out.write_through)
    return out


def _restore_stdout(original):
    checked, sys.stdout = sys.stdout, original
    try:
        checked.flush()
    except (OSError, CliError, ValueError):
        pass
    try:
        checked.detach()  # the buffer stays open, for the original
    except ValueError:
        pass


def build_parser():
    formatter = argparse.RawDescriptionHelpFormatter
    parser = Parser(prog=PROG, formatter_class=formatter, epilog=EXIT_CODES_HELP,
                    description="Market-data stores, live bridge and stock-status queries of the norvane engine.")
    parser.add_argument("--version", action="version", version=f"{PROG} {version()}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND", parser_class=Parser)

    def add(name, help_text, description):
        return sub.add_parser(name, help=help_text, description=description, epilog=EXIT_CODES_HELP,
                              formatter_class=formatter)

    demo = add("demo", "run every part on an embedded sample market",
               "Generate (once) a small sample market and run every part on it.")
    demo.add_argument("--root", help="folder of the sample market (default: a cache folder)")
    demo.add_argument("--no-progress", action="store_true", help="no progress bars")
    demo.set_defaults(func=cmd_demo)

    algo = add("algo-bars", "build or refresh VWAP/TWAP caches of a minute-bar tree",
               "Build or refresh the daily VWAP/TWAP caches of every instrument of a minute-bar tree (or of\n"
               "the codes given). Futures need their contract multiplier from an instrument table: a CSV file\n"
               "with the header market_code,type,contract_multiplier,underlying_symbol (--instruments, or\n"
               "instruments.csv in the --min-path folder); a futures code it does not list is refused before\n"
               "anything is written. Codes with an exchange suffix (600000.SH) default to multiplier 1.")
    algo.add_argument("codes", nargs="*", type=parse_code, metavar="CODE",
                      help="market codes (default: every minute file); their last bars are printed")
    algo.add_argument("--min-path", required=True, help="root of the minute-bar files")
    algo.add_argument("--algo-path", required=True, help="folder of the algo files (created if missing)")
    algo.add_argument("--instruments", metavar="FILE", help="instrument table (default: instruments.csv in --min-path)")
    algo.add_argument("--window", action="append", type=parse_window, metavar="HHMM-HHMM",
                      help="intraday window, bounds inclusive (repeatable; default 930-1000)")
    algo.add_argument("--jobs", type=_int_range(1, MAX_JOBS), default=min(2, os.cpu_count() or 1),
                      help="processes that compute, this one included (default: 2, or 1 on one core)")
    algo.add_argument("--limit", type=_int_range(0), default=5,
                      help="days shown per named CODE and window, the last ones (default 5; 0: none)")
    algo.add_argument("--csv", metavar="FILE", help="export the bars of the one CODE given")
    algo.add_argument("--plot", metavar="FILE",
                      help="plot VWAP and TWAP of the one CODE given, one panel per window (.png, .pdf or .svg; "
                           "needs matplotlib)")
    algo.add_argument("--no-progress", action="store_true", help="no progress bar (shown only on a terminal)")
    algo.add_argument("--rebuild", action="store_true",
                      help="recompute the datasets of the CODEs given (default: all) whole, replacing the cached "
                           "ones even when up to date (repairs caches written by older versions)")
    algo.set_defaults(func=cmd_algo_bars)

    bars = add("bars", "print one date's minute bars", "Print one date's minute bars.")
    bars.add_argument("code", metavar="CODE", type=parse_code)
    bars.add_argument("date", metavar="DATE", type=parse_date)
    bars.add_argument("--min-path", required=True, help="root of the minute-bar files")
    bars.add_argument("--fields", nargs="+", metavar="FIELD", help="fields to show, in this order (default: all)")
    bars.add_argument("--limit", type=_int_range(0), default=None, help="show at most this many rows")
    bars.set_defaults(func=cmd_bars)

    ticks = add("ticks", "print one date's ticks", "Print one date's ticks, sorted by time.")
    ticks.add_argument("code", metavar="CODE", type=parse_code)
    ticks.add_argument("date", metavar="DATE", type=parse_date)
    ticks.add_argument("--tick-path", required=True, help="folder of the tick files")
    ticks.add_argument("--fields", nargs="+", metavar="FIELD",
                       help=f"fields to show, in this order (default: {' '.join(TICK_FIELDS)})")
    ticks.add_argument("--limit", type=_int_range(0), default=None, help="show at most this many rows")
    ticks.set_defaults(func=cmd_ticks)
    return parser


def _stdout_closed():
    """Standard output went away (a reader such as `head` exited): later writes, and the flush at exit,
    go nowhere instead of raising again."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError):
        pass


def _interrupted_line():
    try:
        print(f"{PROG}: interrupted", file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass


def _late_interrupt(signum, frame):
    """Ctrl-C once the command has returned, while the interpreter winds down: the same line and status."""
    try:
        os.write(2, f"{PROG}: interrupted\n".encode())
    except OSError:
        pass
    os._exit(EXIT_INTERRUPTED)


def main(argv=None):
    # Run as the command (no argv): Ctrl-C is handled at any moment, and the process ends here.
    command = argv is None and threading.current_thread() is threading.main_thread()
    if command:
        signal.signal(signal.SIGINT, errors.on_interrupt)
        sys.unraisablehook = errors.unraisable_hook(sys.unraisablehook)
    original = _checked_stdout() if command else None
    try:
        status = _main(argv)
    finally:
        if original is not None:
            _restore_stdout(original)
    if errors.interrupted and status != EXIT_INTERRUPTED:  # an interrupt that went nowhere
        _interrupted_line()
        status = EXIT_INTERRUPTED
    if command:
        signal.signal(signal.SIGINT, _late_interrupt)
        _end_process(status)
    return status


def _end_process(status):
    """Ends the command's process with `status` once its output and logs are flushed (its worker
    pool and temporary folder are gone already). The interpreter's own teardown restores the default
    Ctrl-C action partway, and an interrupt landing there would end the process by the signal,
    without a word."""
    if "logging" in sys.modules:
        sys.modules["logging"].shutdown()
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError, CliError):
            pass
    os._exit(status)


def _main(argv):
    try:
        try:
            args = build_parser().parse_args(argv)
            status = args.func(args)
        except SystemExit as exc:  # --help and --version print, then exit
            status = exc.code if isinstance(exc.code, int) else (0 if exc.code is None else EXIT_ERROR)
        sys.stdout.flush()
        return status
    except BrokenPipeError:
        _stdout_closed()
        print(f"{PROG}: standard output was closed before all output was written", file=sys.stderr)
        return EXIT_CLOSED_OUTPUT
    except UsageError as exc:
        print(one_line(exc), file=sys.stderr)
        return exc.exit_code
    except OutputFailed as exc:
        _stdout_closed()  # what is left of the output goes nowhere; the command says so once
        print(f"{PROG}: error: {one_line(exc)}", file=sys.stderr)
        return exc.exit_code
    except CliError as exc:
        print(f"{PROG}: error: {one_line(exc)}", file=sys.stderr)
        return exc.exit_code
    except ModuleNotFoundError as exc:  # a dependency of the tool itself (tabulate, tqdm, h5py, ...)
        print(f"{PROG}: error: {describe(exc)}; reinstall norvane-native (pip install norvane-native)",
              file=sys.stderr)
        return EXIT_NO_HOST
    except KeyboardInterrupt:
        if threading.current_thread() is threading.main_thread():
            signal.signal(signal.SIGINT, signal.SIG_IGN)  # stopping already: a second Ctrl-C changes nothing
        _interrupted_line()
        return EXIT_INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())
