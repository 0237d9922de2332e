"""The tick loaders under generated bad input: HDF5 tick datasets with odd record types, missing or
non-numeric fields and damaged values; data-service answers with odd raw columns, and tables with
NaT, mixed time zones, missing or non-numeric columns. Each call gives the plain numpy / pandas
reading's answer or fails as that reading does (the exception type named per kind of input);
never a crash."""
import contextlib
import datetime
import os

import h5py
import numpy as np
import pandas as pd
import pytest
from hypothesis import given, strategies as st

import norvane.tessel.zered as varorize
from support.fuzz_data import (assert_clear_error, assert_error_of_type, assert_same_error, builtin_type, cast, damage,
                               numeric_dtypes, outcome, quiet, record_dtypes)
from support.tick_files import TICK_FIELDS, plain_table_path, ticks

pytestmark = pytest.mark.fuzz

CODE = "000001.SZ"
DAY = 20240102
WINDOW = (91500000, 150003000)
VALUE_FIELDS = TICK_FIELDS[2:]


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return tmp_path_factory.mktemp("fuzz_ticks")


def assert_ticks_equal(got, want, u4_sources=None):
    """Equal field by field; a layout field of type uint32 is compared only where its source value
    converts to uint32 exactly (elsewhere numpy's result depends on the machine)."""
    assert got.dtype == want.dtype and got.shape == want.shape
    for name in want.dtype.names:
        g, w = got[name], want[name]
        if u4_sources is not None and name in u4_sources:
            src = np.asarray(u4_sources[name], dtype=np.float64)
            ok = np.isfinite(src) & (src >= 0) & (src < 2.0 ** 32)
            g, w = g[ok], w[ok]
        np.testing.assert_array_equal(g, w, err_msg=name)


# ---- HDF5 tick files ---------------------------------------------------------------------------------

@st.composite
def tick_datasets(draw):
    rng = np.random.default_rng(draw(st.integers(0, 2 ** 32 - 1)))
    names = draw(st.lists(st.sampled_from(TICK_FIELDS + ["symbol"]), unique=True, max_size=8))
    for required in ("date", "time"):
        if required not in names and draw(st.integers(0, 7)):
            names.append(required)
    fields = []
    for name in names:
        if name == "symbol":
            fields.append((name, draw(st.sampled_from([np.dtype("S4"), h5py.string_dtype()]))))
        elif draw(st.integers(0, 19)) == 0:
            fields.append((name, np.dtype("S4")))  # text where a number may be needed
        else:
            fields.append((name, draw(numeric_dtypes())))
    fields = draw(st.permutations(fields))
    dtype = draw(record_dtypes(fields)) if fields else np.dtype([("other", "<f8")])
    n = draw(st.integers(0, 12))
    ticks = np.zeros(n, dtype)
    bad = draw(st.lists(st.sampled_from(["nan", "inf", "-inf", "negative", "huge", "zero"]), max_size=3))
    for name in dtype.names:
        if dtype[name].kind in "SO":
            ticks[name] = b"x"
            continue
        if name == "time":
            values = rng.choice([91459999, 91500000, 93000000, 113000000, 150003000, 150003001, 0], n)
            values = values + rng.integers(0, 2, n)
        elif name == "date":
            values = rng.choice([DAY, DAY + 1, DAY - 1], n)
        else:
            values = rng.normal(10, 5, n) * 10 ** rng.integers(0, 10)
        if bad and rng.random() < 0.6:
            values = damage(rng, values, bad)
        ticks[name] = cast(values, dtype[name])
    return ticks


def expected_error(dtype):
    """The error a dataset of this record type meets first, whatever its values: the window reads
    `time`, the order `date`, then every layout field is divided by its scale; a missing field is a
    ValueError, text (or bytes, objects, dates) where a number is needed a TypeError."""
    def text(name):
        return dtype[name].kind in "SUOM" or (dtype[name].kind == "V" and dtype[name].subdtype is None)

    for name in ("time", "date"):
        if name not in dtype.names:
            return ValueError
        if text(name):
            return TypeError
    if any(text(name) for name in dtype.names if name in TICK_FIELDS):
        return TypeError
    return None


def plain_ticks(cls, arr):
    """The loader's steps in plain numpy: window, stable (date, time) order, layout conversion."""
    time = arr["time"].astype(np.float64)
    arr = arr[(time <= WINDOW[1]) & (time >= WINDOW[0])]
    arr = arr[np.lexsort((arr["time"], arr["date"]))]
    out = np.zeros(len(arr), dtype=cls.DTYPES)
    for name, _, scale in cls.FIELDS:
        try:
            out[name] = arr[name] / float(scale)
        except ValueError:
            pass
    return out, arr


@given(tick_datasets())
def test_h5_ticks_of_any_dataset(quarrybin, folder, ticks):
    path = os.path.join(folder, f"{CODE}.h5")
    with h5py.File(path, "w") as h5:
        h5.create_dataset(str(DAY), data=ticks)
    loader = quarrybin.H5TicksLoader(str(folder))
    got = outcome(loader.get_ticks_by_date, CODE, DAY)
    expected = expected_error(ticks.dtype)
    if expected is not None:
        assert_error_of_type(got, expected)
        return
    want = outcome(quiet, plain_ticks, quarrybin.H5TicksLoader, ticks)
    assert want[0] == "ok", f"the plain reading raised {want[1]!r}"
    if got[0] == "error":
        raise AssertionError(f"plain reading answers, the loader raised {got[1]!r}")
    expected, kept = want[1]
    sources = {name: kept[name] for name in ("date", "time") if name in kept.dtype.names}
    assert_ticks_equal(got[1], expected, sources)


@st.composite
def tick_layouts(draw):
    """A subclass's FIELDS and DTYPES: any subset and order of the layout, other types and scales."""
    names = draw(st.lists(st.sampled_from(TICK_FIELDS), unique=True, max_size=6))
    fields = []
    for name in names:
        kind = draw(st.sampled_from(["<u4", "<f8", ">u4", ">f8", "<f4", "<i8"]))
        scale = draw(st.sampled_from([1, 1, 2, 0.5, 100, 0, -1, 1e308, "x", None]))
        fields.append((name, kind, scale))
    dtypes = [(n, t) for n, t, _ in fields]
    if draw(st.integers(0, 9)) == 0:
        dtypes = dtypes[::-1]  # a result type whose order differs from FIELDS
    return fields, dtypes


@given(tick_layouts(), st.integers(0, 2 ** 32 - 1))
def test_h5_ticks_with_any_subclass_layout(quarrybin, folder, layout, seed):
    fields, dtypes = layout

    class Layout(quarrybin.H5TicksLoader):
        FIELDS, DTYPES = fields, dtypes

    arr = ticks(DAY, 6, seed=seed % 1000)
    path = os.path.join(folder, f"{CODE}.h5")
    with h5py.File(path, "w") as h5:
        h5.create_dataset(str(DAY), data=arr)
    got = outcome(Layout(str(folder)).get_ticks_by_date, CODE, DAY)
    want = outcome(quiet, plain_ticks, Layout, arr)
    if got[0] == "error":
        # A scale float() refuses (None) fails in both; the store keeps only uint32 and float64 result
        # fields. Both are TypeErrors.
        assert_error_of_type(got, TypeError)
        assert want[0] == "error" or any(t not in ("<u4", "<f8", ">u4", ">f8") for _, t in dtypes), got[1]
        return
    assert want[0] == "ok", f"expected {want[1]!r}, got an answer"
    expected, kept = want[1]
    u4 = {}  # the values stored in uint32 fields, where those come from the file
    for name, kind, scale in fields:
        if kind.endswith("u4") and name in kept.dtype.names:
            try:
                u4[name] = quiet(lambda: kept[name].astype(np.float64) / float(scale))
            except (TypeError, ValueError):
                pass
    assert_ticks_equal(got[1], expected, u4)


@pytest.mark.parametrize("scale, last_price", [("x", 0.0), ("2", 5.0), (2, 5.0)])
def test_h5_ticks_scale_is_taken_as_float_does(quarrybin, tmp_path, scale, last_price):
    """float(scale) of text that is no number fails as a ValueError, which leaves the field zero."""
    class Scaled(quarrybin.H5TicksLoader):
        FIELDS = [(n, t, scale if n == "last_price" else 1) for n, t, _ in quarrybin.H5TicksLoader.FIELDS]

    arr = ticks(DAY, 3, dtype=[("date", "<u4"), ("time", "<u4"), ("last_price", "<f8")], seed=1)
    arr["last_price"] = 10.0
    with h5py.File(tmp_path / f"{CODE}.h5", "w") as h5:
        h5.create_dataset(str(DAY), data=arr)
    assert Scaled(str(tmp_path)).get_ticks_by_date(CODE, DAY)["last_price"].tolist() == [last_price] * 3


def test_h5_ticks_beside_text_held_as_objects(quarrybin, tmp_path):
    """A variable-length text field makes the records hold Python objects; the tick fields are still
    read (this once failed with "Cannot change data-type for array of references")."""
    data = np.zeros(3, [("date", "<u4"), ("time", "<u4"), ("symbol", h5py.string_dtype()), ("a1", ">f4")])
    data["date"], data["time"], data["symbol"], data["a1"] = DAY, [93100000, 93000000, 93200000], "x", [1, 2, 3]
    with h5py.File(tmp_path / f"{CODE}.h5", "w") as h5:
        h5.create_dataset(str(DAY), data=data)
    got = quarrybin.H5TicksLoader(str(tmp_path)).get_ticks_by_date(CODE, DAY)
    assert got["time"].tolist() == [93000000, 93100000, 93200000] and got["a1"].tolist() == [2.0, 1.0, 3.0]


@pytest.mark.parametrize("data, match", [
    (np.zeros((2, 2), [("date", "<u4"), ("time", "<u4")]), "one-dimensional"),
    (np.zeros((), [("date", "<u4"), ("time", "<u4")]), "must be a numpy array"),  # h5py reads a record
    (np.zeros(3, "<f8"), "time"),
    (np.zeros(3, [("date", "<u4"), ("time", "<u4", (2,))]), "non-numeric"),
    (np.zeros(3, [("date", "<c16"), ("time", "<u4")]), "non-numeric"),
])
def test_h5_ticks_of_unusable_shapes_raise(quarrybin, tmp_path, data, match):
    with h5py.File(tmp_path / f"{CODE}.h5", "w") as h5:
        h5.create_dataset(str(DAY), data=data)
    with pytest.raises((ValueError, TypeError), match=match):
        quarrybin.H5TicksLoader(str(tmp_path)).get_ticks_by_date(CODE, DAY)


# ---- the data service ----------------------------------------------------------------------------------

@contextlib.contextmanager
def service_answers(answer):
    """The data service answers every call with `answer(*args, **kwargs)`."""
    saved = varorize._price_source
    varorize._price_source = answer
    try:
        yield
    finally:
        varorize._price_source = saved


RAW_TYPES = ["<f8", ">f8", "<f4", "<i8", ">i4", "<u4", "|u1", "|b1", "<f2"]


@st.composite
def raw_answers(draw):
    """The client form's answer: [(code, {field: frombuffer arguments})], sometimes damaged."""
    rng = np.random.default_rng(draw(st.integers(0, 2 ** 32 - 1)))
    n = draw(st.integers(0, 6))
    damage_kind = draw(st.sampled_from(["none"] * 4 + ["missing", "length", "type", "size", "args", "nesting"]))
    columns, sources = {}, {}
    for name in TICK_FIELDS:
        code = draw(st.sampled_from(RAW_TYPES))
        if name == "date":
            values = rng.choice([DAY, DAY + 1], n).astype(np.float64)
        elif name == "time":
            values = rng.integers(0, 150003000, n).astype(np.float64)
        else:
            values = rng.normal(10, 5, n) * 10 ** rng.integers(0, 9)
        if rng.random() < 0.2:
            values = damage(rng, values, ["nan", "negative", "huge"])
        arr = cast(values, code)
        columns[name] = (arr.tobytes(), code)
        sources[name] = arr
    if damage_kind == "missing":
        del columns[draw(st.sampled_from(TICK_FIELDS))]
    elif damage_kind == "length":
        name = draw(st.sampled_from(TICK_FIELDS))
        columns[name] = (np.zeros(n + 1, "<f8").tobytes(), "<f8")
    elif damage_kind == "type":
        columns[draw(st.sampled_from(TICK_FIELDS))] = (b"\0" * 16 * n, draw(st.sampled_from(["<c16", "S16", "M8[s]", "V16"])))
    elif damage_kind == "size":
        columns[draw(st.sampled_from(TICK_FIELDS))] = (b"\0" * (8 * n + 3), "<f8")
    elif damage_kind == "args":
        columns[draw(st.sampled_from(TICK_FIELDS))] = draw(st.sampled_from([None, (), (b"",), ("text", "<f8"),
                                                                             (b"\0" * 8 * n, "<f8", -1, 0)]))
    answer = [("X", columns)]
    if damage_kind == "nesting":
        answer = draw(st.sampled_from([None, [("X",)], [("X", None)], "text", [columns], {"X": columns}]))
    return answer, damage_kind, sources


def plain_raw(cls, answer):
    """Every column read with np.frombuffer and cast into the layout as numpy casts it."""
    buffers = answer[0][1]
    columns = [np.frombuffer(*buffers[name]) for name in cls.FIELD_NAMES]
    if len({len(c) for c in columns}) > 1:
        raise ValueError("columns of different lengths")
    out = np.zeros(len(columns[0]), dtype=cls.DTYPES)
    for name, column in zip(cls.FIELD_NAMES, columns):
        out[name] = column
    return out


@given(raw_answers())
def test_client_path_with_any_raw_answer(quarrybin, case):
    answer, damage_kind, sources = case
    loader = quarrybin.OrvdataTicksLoader()
    with service_answers(lambda *a, **k: answer if k else None):
        got = outcome(loader.get_data_by_client, CODE, DAY)
        # The switch to the table path (which answers None here) absorbs every client failure.
        via_date = loader.get_ticks_by_date(CODE, DAY)
    if got[0] == "error":
        assert via_date is None
    else:
        assert via_date.tobytes() == got[1].tobytes()
    if damage_kind == "type":  # complex, text, dates, raw bytes: no tick value, whatever numpy casts
        assert_error_of_type(got, ValueError)
        return
    want = outcome(quiet, plain_raw, quarrybin.OrvdataTicksLoader, answer)
    if want[0] == "error":  # a missing column, columns of other lengths, buffers numpy refuses, no nesting
        assert_same_error(got, want)
        return
    if got[0] == "error":
        raise AssertionError(f"plain reading answers, the loader raised {got[1]!r}")
    assert_ticks_equal(got[1], want[1], {"date": sources["date"], "time": sources["time"]})


TZS = [None, "UTC", "Asia/Shanghai", "America/New_York"]
COLUMN_TYPES = ["float64"] * 4 + ["float32", "int64", "uint16", "bool", "object_none", "text", "numeric_text",
                                  "Int64_na", "Float64"]


@st.composite
def service_tables(draw):
    """The table form's answer: `orig_time` plus the value columns, with the damage the data service
    might deliver. Returns (table, damage): the kinds of damage done; tables without must be read exactly."""
    rng = np.random.default_rng(draw(st.integers(0, 2 ** 32 - 1)))
    n = draw(st.integers(0, 6))
    unit = draw(st.sampled_from(["s", "ms", "us", "ns"]))
    lo, hi = (-2 * 10 ** 9, 4 * 10 ** 9) if unit == "ns" else (-60 * 10 ** 9, 250 * 10 ** 9)
    seconds = rng.integers(lo, hi, n)
    fraction = rng.integers(0, 10 ** 9, n) if unit != "s" else np.zeros(n, np.int64)
    if unit == "ns":
        raw = (seconds * 10 ** 9 + fraction).astype("M8[ns]")
    else:
        digits = {"s": 9, "ms": 6, "us": 3}[unit]
        raw = seconds.astype("M8[s]").astype(f"M8[{unit}]") + (fraction // 10 ** digits).astype(f"m8[{unit}]")
    stamps = pd.Series(raw)
    damage = set()
    stamp_kind = draw(st.sampled_from(["plain"] * 3 + ["tz", "nat", "mixed_tz", "objects", "text"]))
    if stamp_kind == "tz":
        stamps = stamps.dt.tz_localize("UTC").dt.tz_convert(draw(st.sampled_from(TZS[1:])))
    elif stamp_kind == "nat" and n:
        stamps[int(rng.integers(0, n))] = pd.NaT
        damage.add("stamps_nat")
    elif stamp_kind == "mixed_tz" and n:
        # Wall-clock times a zone skips or repeats are moved, not refused (pandas 2 with pytz refuses them).
        stamps = pd.Series([pd.Timestamp(s).tz_localize(TZS[1 + i % 3], ambiguous=True, nonexistent="shift_forward")
                            for i, s in enumerate(stamps)],
                           dtype=object)
        damage.add("stamps_mixed_tz")
    elif stamp_kind == "objects":
        stamps = pd.Series([s.to_pydatetime(warn=False) if pd.notna(s) else None for s in stamps], dtype=object)
        damage.add("stamps_objects")
    elif stamp_kind == "text":
        stamps = stamps.astype(str)
        damage.add("stamps_text")
    table = pd.DataFrame({"orig_time": stamps})
    for name in VALUE_FIELDS:
        if draw(st.integers(0, 19)) == 0:
            if name != "open_interest":  # the one column that may be missing
                damage.add("missing_column")
            continue
        values = rng.normal(10, 5, n) * 10 ** rng.integers(0, 6)
        kind = draw(st.sampled_from(COLUMN_TYPES))
        if kind in ("float64", "float32", "int64", "uint16", "bool"):
            column = cast(values, kind)
        elif kind == "object_none":
            column = pd.Series(values, dtype=object)
            if n:
                column[0] = None
            damage.add(kind)
        elif kind == "text":
            column = pd.Series(["x"] * n, dtype=object)
            damage.add(kind)
        elif kind == "numeric_text":
            column = pd.Series([str(v) for v in values], dtype=object)
            damage.add(kind)
        elif kind == "Int64_na":
            column = pd.array(cast(values, "int64"), dtype="Int64")
            if n:
                column[0] = pd.NA
            damage.add(kind)
        else:
            column = pd.array(values, dtype="Float64")
            damage.add(kind)
        table[name] = column
    shape = draw(st.sampled_from(["index", "column", "multi_index", "multi_reversed"]))
    if shape == "index":
        table = table.set_index("orig_time")
    elif shape.startswith("multi"):
        table = table.assign(market_code="X").set_index(["market_code", "orig_time"])
        if shape == "multi_reversed":
            table = table.iloc[::-1]
    if draw(st.integers(0, 9)) == 0:
        table = None  # no data
    return table, damage


def plain_table(quarrybin, cls, df):
    """The table path's literal steps (None for no data)."""
    return None if df is None else plain_table_path(quarrybin, cls, df)


# pandas 2 warns while the strategy builds an index from object stamps (not the code under test).
@pytest.mark.filterwarnings("ignore:Dtype inference on a pandas object:FutureWarning")
@given(service_tables())
def test_table_path_with_any_table(quarrybin, case):
    table, damage = case
    clean = not damage
    loader = quarrybin.OrvdataTicksLoader()
    with service_answers(lambda *a, **k: table.copy() if table is not None else None):
        got = outcome(loader.get_ticks_by_api, CODE, DAY)
    want = outcome(quiet, plain_table, quarrybin, quarrybin.OrvdataTicksLoader, table)
    if got[0] == "error":
        assert want[0] == "error" or not clean, f"a clean table was refused: {got[1]!r}"
        if want[0] == "error" and len(damage) < 2:
            assert_same_error(got, want)
        else:
            # Bad values of several kinds: the literal steps meet the first row by row, the loader
            # column by column, and the two may be of different kinds. Stamps or values that are
            # no numbers are ValueErrors or TypeErrors, a missing column a KeyError.
            assert_clear_error(got[1])
            assert builtin_type(got[1]) in (ValueError, TypeError, KeyError, AttributeError), repr(got[1])
        return
    if want[0] == "error":
        # Only bad values that the literal steps refuse row by row may pass as numpy casts them.
        assert not clean, f"expected {want[1]!r}, got an answer"
        return
    if want[1] is None:
        assert got[1] is None
        return
    if clean:
        assert got[1].dtype == want[1].dtype and got[1].tobytes() == want[1].tobytes()


def test_table_path_refuses_a_date_outside_the_calendar(quarrybin):
    stamps = pd.Series(np.array([0, 10 ** 12], dtype="M8[s]")).dt.as_unit("s")
    table = pd.DataFrame({"orig_time": stamps, **{name: 1.0 for name in VALUE_FIELDS}}).set_index("orig_time")
    with service_answers(lambda *a, **k: table):
        with pytest.raises(ValueError, match="years 1 to 9999"):
            quarrybin.OrvdataTicksLoader().get_ticks_by_api(CODE, DAY)


class DayStampTable:
    """A table object that is no DataFrame, whose time stamps come in days (a unit pandas never
    holds): the stamps are read natively all the same."""

    def __init__(self, days):
        self.orig_time = self.Stamps(np.array(days, "M8[D]"))
        self.values = pd.DataFrame({name: np.ones(len(days)) for name in VALUE_FIELDS})
        self.columns = self.values.columns

    class Stamps:
        def __init__(self, stamps):
            self.stamps, self.dtype = stamps, stamps.dtype

        def to_numpy(self):
            return self.stamps

    def reset_index(self):
        return self

    def __getitem__(self, names):
        return self.values[names]

    def __len__(self):
        return len(self.values)


@pytest.mark.parametrize("days, dates", [
    ([19000, -1], [20220108, 19691231]),
    ([2 ** 63 - 5, 0], None),  # once a signed overflow in the calendar arithmetic
    ([-(2 ** 63) + 1, 0], None),
    ([2932897, 0], None),  # 10000-01-01
])
def test_table_path_with_stamps_in_days(quarrybin, days, dates):
    with service_answers(lambda *a, **k: DayStampTable(days)):
        loader = quarrybin.OrvdataTicksLoader()
        if dates is None:
            with pytest.raises(ValueError, match="years 1 to 9999"):
                loader.get_ticks_by_api(CODE, DAY)
        else:
            got = loader.get_ticks_by_api(CODE, DAY)
            assert got["date"].tolist() == dates and got["time"].tolist() == [0, 0]


# ---- the numbering functions the table path applies to every row ----------------------------------------

class Parts:
    """A date- and time-like object with any attribute values (hashable by identity, as the memo needs)."""

    def __init__(self, **parts):
        self.__dict__.update(parts)


PART = st.one_of(st.integers(-10 ** 20, 10 ** 20), st.integers(-2 ** 41, 2 ** 41), st.integers(0, 60),
                 st.floats(allow_nan=True), st.booleans())


@given(PART, PART, PART, PART)
def test_numbering_of_any_parts(quarrybin, a, b, c, d):
    def plain_time(t):
        return t.hour * 10000000 + t.minute * 100000 + t.second * 1000 + t.microsecond / 1000

    def plain_date(t):
        return t.year * 10000 + t.month * 100 + t.day

    for fn, plain, parts in [(quarrybin.time_to_number, plain_time, dict(hour=a, minute=b, second=c, microsecond=d)),
                             (quarrybin.date_to_number, plain_date, dict(year=a, month=b, day=c))]:
        got, want = outcome(fn, Parts(**parts)), outcome(plain, Parts(**parts))
        assert got[0] == want[0], (got, want)
        if got[0] == "ok":
            assert type(got[1]) is type(want[1])
            assert got[1] == want[1] or (got[1] != got[1] and want[1] != want[1])
        else:
            assert type(got[1]) is type(want[1])


def test_time_number_of_an_hour_far_beyond_a_day(quarrybin):
    # hour * 10000000 once overflowed int64 in the fast path (2**40 - 1 passed its small-int test).
    for hour in (2 ** 40 - 1, -(2 ** 40) + 1, 2 ** 31):
        assert quarrybin.time_to_number(Parts(hour=hour, minute=0, second=0, microsecond=1)) == hour * 10000000 + 0.001
