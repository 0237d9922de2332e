"""The instrument table: what the stores need to know of an instrument beyond its minute file.

A CSV file with a header line and one line per instrument:

    market_code,type,contract_multiplier,underlying_symbol
    600000.SH,CS,1,
    A2405,Future,10,A

`market_code` and `contract_multiplier` are required columns, `type` and `underlying_symbol`
optional. A code with an exchange suffix (600000.SH) that the table does not list is taken as a
stock (multiplier 1); a futures code (no suffix) must be listed, since its VWAP is turnover /
volume / multiplier and a wrong multiplier gives wrong prices."""
import csv
import dataclasses
import math
import pathlib

from norvane_cli.errors import CliError, one_line

FILE_NAME = "instruments.csv"
HEADER = ("market_code", "type", "contract_multiplier", "underlying_symbol")


@dataclasses.dataclass(frozen=True)
class Instrument:
    """What the stores read of the engine's instrument (hashable, as the algo store's memo needs)."""

    market_code: str
    contract_multiplier: float = 1.0
    type: str = "CS"
    underlying_symbol: str = None


def is_futures_code(code):
    """Stocks and funds carry an exchange suffix (600000.SH); futures contract codes do not."""
    return "." not in code


def read_table(path):
    """{market code: Instrument} of the table at `path`."""
    path = pathlib.Path(path)
    try:
        with open(path, newline="", encoding="utf-8") as f:
            rows = list(csv.reader(f))
    except (OSError, UnicodeDecodeError) as exc:
        raise CliError(f"instrument table {path}: cannot be read ({one_line(getattr(exc, 'strerror', None) or exc)})") \
            from None
    except csv.Error as exc:
        raise CliError(f"instrument table {path}: not a CSV file ({one_line(exc)})") from None
    if not rows:
        raise CliError(f"instrument table {path}: empty (expected the header {','.join(HEADER)})")
    header = [h.strip() for h in rows[0]]
    for required in ("market_code", "contract_multiplier"):
        if required not in header:
            raise CliError(f"instrument table {path}: no column {required!r} in the header line "
                           f"(expected {','.join(HEADER)})")
    unknown = [h for h in header if h not in HEADER]
    if unknown:
        raise CliError(f"instrument table {path}: unknown column {unknown[0]!r} (columns: {', '.join(HEADER)})")
    table = {}
    for line_no, row in enumerate(rows[1:], start=2):
        if not any(cell.strip() for cell in row):
            continue
        if len(row) != len(header):
            raise CliError(f"instrument table {path} line {line_no}: {len(row)} values for {len(header)} columns")
        values = {h: cell.strip() for h, cell in zip(header, row)}
        code = values["market_code"]
        where = f"instrument table {path} line {line_no}"
        if not code:
            raise CliError(f"{where}: empty market_code")
        if code in table:
            raise CliError(f"{where}: {code} is listed twice")
        try:
            multiplier = float(values["contract_multiplier"])
        except ValueError:
            multiplier = math.nan
        if not (math.isfinite(multiplier) and multiplier > 0):
            raise CliError(f"{where}: contract_multiplier of {code} must be a positive number, "
                           f"not {values['contract_multiplier']!r}")
        kind = values.get("type") or ("Future" if is_futures_code(code) else "CS")
        table[code] = Instrument(code, multiplier, kind, values.get("underlying_symbol") or None)
    return table


def find_table(explicit, min_path):
    """The table given with --instruments, else instruments.csv in the minute-bar folder, else None."""
    if explicit is not None:
        path = pathlib.Path(explicit)
        if not path.is_file():
            raise CliError(f"--instruments {explicit}: no such file")
        return path
    path = pathlib.Path(min_path) / FILE_NAME
    return path if path.is_file() else None


def resolve(codes, table, table_path):
    """The Instrument of each code; refuses futures codes the table does not give a multiplier for."""
    out, unknown = [], []
    for code in codes:
        if code in table:
            out.append(table[code])
        elif is_futures_code(code):
            unknown.append(code)
        else:
            out.append(Instrument(code))
    if unknown:
        shown = ", ".join(unknown[:5]) + (f" and {len(unknown) - 5} more" if len(unknown) > 5 else "")
        where = (f"the instrument table {table_path} does not list " if table_path else
                 f"there is no instrument table (--instruments FILE, or {FILE_NAME} in --min-path) for ")
        raise CliError(f"contract multiplier unknown for futures {shown}: {where}"
                       f"{'it' if len(unknown) == 1 else 'them'}; nothing was written")
    return out


def write_table(path, instruments):
    """Writes an instrument table (used by the sample market)."""
    with open(path, "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f)
        w.writerow(HEADER)
        for inst in instruments:
            mult = inst.contract_multiplier
            w.writerow([inst.market_code, inst.type, int(mult) if float(mult).is_integer() else mult,
                        inst.underlying_symbol or ""])
