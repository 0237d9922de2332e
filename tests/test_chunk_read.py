"""The stores' chunk reader (`quarrybin._read_rows`, the read of every store's bulk rows): for any
one-dimensional dataset and any row range it answers what h5py's own read `ds[start:stop]` gives,
byte for byte, or raises what that read raises (naming the file). Compared here with h5py's read
of the same rows over chunk sizes from one row to more than the dataset, gzip levels 1 to 9,
shuffle and fletcher32 on and off, datasets grown in steps, chunks never written, odd record types,
the layouts and filters it leaves to h5py, and damaged chunks."""
import os
import struct
import subprocess
import sys
import textwrap

import h5py
import numpy as np
import pytest
from hypothesis import given, strategies as st

from support import QUARRYBIN
from support.fuzz_data import record_dtypes
from support.minute_files import minute_bars, weekdays, write_minute_file

# Record types: packed and unaligned (odd sizes), big-endian, padded (the padding bytes are data
# too: HDF5 copies them), subarrays, text, booleans, and plain numbers.
DTYPES = [
    np.dtype([("datetime", "<u8"), ("close", "<f8"), ("volume", "<f8")]),
    np.dtype([("a", "u1"), ("b", ">f8"), ("c", "<i2"), ("d", ">u4")]),                     # 15 bytes
    np.dtype({"names": ["a", "b"], "formats": ["<u2", ">f4"], "offsets": [1, 5], "itemsize": 12}),
    np.dtype([("x", "u1"), ("y", "<f8")], align=True),
    np.dtype([("date", "<u4"), ("quotes", "<f8", (3,)), ("code", "S5"), ("ok", "?")]),
    np.dtype(">i8"),
    np.dtype("<f4"),
    np.dtype("u1"),
]


def random_rows(rng, dtype, n):
    """`n` records of `dtype` made of random bytes (every byte, padding included, is data)."""
    data = np.frombuffer(rng.bytes(n * dtype.itemsize), dtype=dtype).copy()
    if dtype.fields and "ok" in dtype.fields:
        data["ok"] = rng.integers(0, 2, n).astype(bool)  # HDF5 stores a bool as an enum of 0 and 1
    elif dtype == np.dtype("?"):
        data = rng.integers(0, 2, n).astype(bool)
    return data


def assert_same_rows(got, want):
    assert type(got) is type(want) is np.ndarray
    assert got.dtype == want.dtype and got.shape == want.shape
    assert got.tobytes() == want.tobytes()
    assert (got.flags.c_contiguous, got.flags.writeable) == (want.flags.c_contiguous, want.flags.writeable)


def assert_reads_like_h5py(quarrybin, ds, ranges, threads=(None, 1, 3)):
    for start, stop in ranges:
        want = ds[start:stop]
        for t in threads:
            assert_same_rows(quarrybin._read_rows(ds, start, stop, threads=t), want)


def edge_ranges(n, chunk, rng, count=12):
    """Row ranges that start and end on, just before and just after chunk edges, empty ones, ones
    past the end, negative ones and the whole dataset."""
    edges = sorted({0, n, *range(0, n + 1, chunk), *(e + d for e in range(0, n + 1, chunk) for d in (-1, 1))})
    edges = [e for e in edges if 0 <= e <= n]
    ranges = [(None, None), (0, n), (n, n), (5, 3), (n + 3, n + 9), (-3, None), (None, -2), (0, 1)]
    for _ in range(count):
        a, b = sorted(rng.choice(edges, 2))
        ranges.append((int(a), int(b)))
        ranges.append((int(rng.integers(0, n + 2)), int(rng.integers(0, n + 2))))
    return ranges


@pytest.fixture
def h5(tmp_path):
    with h5py.File(tmp_path / "rows.h5", "w") as f:
        yield f


# ---- the same bytes as h5py's read -----------------------------------------------------------------

@pytest.mark.parametrize("level", range(1, 10))
@pytest.mark.parametrize("shuffle", [False, True])
@pytest.mark.parametrize("fletcher32", [False, True])
def test_gzip_levels_shuffle_and_fletcher32(quarrybin, h5, level, shuffle, fletcher32):
    rng = np.random.default_rng(level * 4 + shuffle * 2 + fletcher32)
    dtype = DTYPES[level % len(DTYPES)]
    n, chunk = int(rng.integers(300, 1500)), int(rng.integers(16, 200))
    data = random_rows(rng, dtype, n)
    ds = h5.create_dataset("d", data=data, chunks=(chunk,), compression="gzip", compression_opts=level,
                           shuffle=shuffle, fletcher32=fletcher32)
    assert_reads_like_h5py(quarrybin, ds, edge_ranges(n, chunk, rng))
    assert quarrybin._read_rows(ds).tobytes() == data.tobytes()


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("chunk", [1, 2, 7, 64, 999, 1000, 1001, 5000])
def test_chunk_sizes_and_record_types(quarrybin, h5, dtype, chunk):
    rng = np.random.default_rng(chunk)
    n = 1000  # the last chunk is partial unless the chunk size divides 1000
    data = random_rows(rng, dtype, n)
    ds = h5.create_dataset("d", data=data, chunks=(chunk,), compression="gzip", shuffle=chunk % 2 == 1,
                           fletcher32=chunk < 100, maxshape=(None,))  # extendable: chunks may exceed it
    assert_reads_like_h5py(quarrybin, ds, edge_ranges(n, chunk, rng, count=4))


def test_datasets_grown_in_steps(quarrybin, tmp_path):
    rng = np.random.default_rng(1)
    dtype = DTYPES[0]
    path = tmp_path / "grown.h5"
    parts = [random_rows(rng, dtype, int(k)) for k in (1, 130, 7, 400, 0, 55)]
    with h5py.File(path, "w") as h5:
        ds = h5.create_dataset("d", shape=(0,), maxshape=(None,), dtype=dtype, chunks=(64,), compression="gzip",
                               shuffle=True)
        for part in parts:  # resized and appended, as the engine's writers extend their files
            n = ds.shape[0]
            ds.resize(n + len(part), axis=0)
            ds[n:] = part
            assert_reads_like_h5py(quarrybin, ds, [(None, None), (n - 3, None), (0, n + 1)], threads=(None,))
    with h5py.File(path, "r") as h5:
        ds = h5["d"]
        n = ds.shape[0]
        assert quarrybin._read_rows(ds).tobytes() == np.concatenate(parts).tobytes()
        assert_reads_like_h5py(quarrybin, ds, edge_ranges(n, 64, rng))
    # Shrunk, then grown again: the rows past the old end are the new ones or the fill value.
    with h5py.File(path, "r+") as h5:
        ds = h5["d"]
        ds.resize(100, axis=0)
        ds.resize(300, axis=0)
        ds[250:260] = parts[3][:10]
    with h5py.File(path, "r") as h5:
        assert_reads_like_h5py(quarrybin, h5["d"], edge_ranges(300, 64, rng))


def test_chunks_never_written_read_as_the_fill_value(quarrybin, h5):
    rng = np.random.default_rng(2)
    dtype = np.dtype([("a", "<u8"), ("b", ">f8")])
    fill = np.array((7, 1.5), dtype=dtype)
    ds = h5.create_dataset("d", shape=(1000,), maxshape=(None,), dtype=dtype, chunks=(50,), compression="gzip",
                           fillvalue=fill)
    ds[120:180] = random_rows(rng, dtype, 60)  # chunks 2 and 3; the rest never written
    ds[900:901] = random_rows(rng, dtype, 1)
    assert ds.id.get_num_chunks() == 3
    assert_reads_like_h5py(quarrybin, ds, edge_ranges(1000, 50, rng) + [(100, 200), (120, 180), (0, 50)])
    assert quarrybin._read_rows(ds, 0, 10)["a"].tolist() == [7] * 10


@pytest.mark.parametrize("filters", [{"compression": "gzip"}, {"shuffle": True}])
def test_a_chunk_stored_with_a_filter_skipped(quarrybin, tmp_path, filters):
    """HDF5 stores a chunk unfiltered (its filter mask says which filter it skipped) when an optional
    filter fails; such a chunk is h5py's to read, in the session that wrote it (where
    read_direct_chunk still answers the old mask) and after."""
    path = tmp_path / "skipped.h5"
    with h5py.File(path, "w") as h5:
        ds = h5.create_dataset("d", data=np.arange(300, dtype="<i8"), chunks=(100,), **filters)
        raw = np.arange(100, 200, dtype="<i8") * 3
        ds.id.write_direct_chunk((100,), raw.tobytes(), filter_mask=1)
        assert ds.id.get_chunk_info(1).filter_mask == 1
        assert_reads_like_h5py(quarrybin, ds, [(None, None), (50, 150), (100, 200), (150, 300)])
    with h5py.File(path, "r") as h5:
        ds = h5["d"]
        assert ds.id.read_direct_chunk((100,))[0] == 1
        assert_reads_like_h5py(quarrybin, ds, [(None, None), (50, 150), (100, 200), (150, 300)])
        assert quarrybin._read_rows(ds, 100, 103).tolist() == [300, 303, 306]


@pytest.mark.parametrize("layout", ["contiguous", "compact", "lzf", "scaleoffset", "chunked_plain", "two_d",
                                    "vlen_text", "empty", "null_space"])
def test_what_h5py_reads_itself(quarrybin, h5, layout):
    rng = np.random.default_rng(3)
    data = random_rows(rng, DTYPES[1], 500)
    options = {
        "contiguous": {},
        "compact": {"data": data[:50]},
        "lzf": {"chunks": (64,), "compression": "lzf"},
        "scaleoffset": {"data": np.arange(500, dtype="<i4"), "chunks": (64,), "scaleoffset": 0},
        "chunked_plain": {"chunks": (64,)},
        "two_d": {"data": np.arange(600, dtype="<f8").reshape(200, 3), "chunks": (16, 3), "compression": "gzip"},
        "vlen_text": {"data": np.array([(i, str(i)) for i in range(300)],
                                       dtype=[("i", "<i4"), ("s", h5py.string_dtype())]),
                      "chunks": (32,), "compression": "gzip"},
        "empty": {"data": data[:0], "chunks": (8,), "compression": "gzip", "maxshape": (None,)},
        "null_space": {"data": h5py.Empty("<f8")},
    }[layout]
    if layout == "compact":
        space = h5py.h5s.create_simple((50,))
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        dcpl.set_layout(h5py.h5d.COMPACT)
        dsid = h5py.h5d.create(h5.id, b"d", h5py.h5t.py_create(data.dtype), space, dcpl=dcpl)
        dsid.write(h5py.h5s.ALL, h5py.h5s.ALL, data[:50])
        ds = h5["d"]
    else:
        ds = h5.create_dataset("d", **({"data": data} | options))
    if layout == "null_space":
        with pytest.raises(ValueError) as want:
            ds[0:1]
        with pytest.raises(type(want.value)):
            quarrybin._read_rows(ds, 0, 1)
        return
    n = len(ds)
    ranges = [(None, None), (0, n), (3, 40), (n - 1, n + 5), (7, 7)]
    for start, stop in ranges:
        want = ds[start:stop]
        got = quarrybin._read_rows(ds, start, stop)
        assert got.dtype == want.dtype and got.shape == want.shape
        if want.dtype.hasobject:
            assert got.tolist() == want.tolist()
        else:
            assert got.tobytes() == want.tobytes()


def test_anything_else_is_read_by_its_own_indexing(quarrybin):
    rows = np.arange(10)
    assert_same_rows(quarrybin._read_rows(rows, 2, 5), rows[2:5])
    assert quarrybin._read_rows([1, 2, 3], 1, None) == [2, 3]


# ---- the same errors ---------------------------------------------------------------------------------

def damaged_copy(path, damage):
    """A copy of the 1-D gzip dataset file `path` whose chunk 1 is damaged by `damage(bytes)`."""
    with h5py.File(path, "r+") as h5:
        ds = h5["d"]
        offset = (ds.chunks[0],)
        mask, raw = ds.id.read_direct_chunk(offset)
        ds.id.write_direct_chunk(offset, damage(bytearray(raw)), filter_mask=mask)


def flip(raw):
    raw[len(raw) // 2] ^= 0x5A
    return bytes(raw)


def truncate(raw):
    return bytes(raw[:len(raw) * 2 // 3])


def bad_adler(raw):
    raw[-1] ^= 1
    return bytes(raw)


def garbage(raw):
    return bytes(range(256)) * 4


@pytest.mark.parametrize("fletcher32", [False, True])
@pytest.mark.parametrize("damage", [flip, truncate, bad_adler, garbage])
def test_damaged_chunks_raise_what_h5py_raises_naming_the_file(quarrybin, tmp_path, damage, fletcher32):
    path = tmp_path / "damaged.h5"
    data = random_rows(np.random.default_rng(4), DTYPES[0], 1000)
    with h5py.File(path, "w") as h5:
        h5.create_dataset("d", data=data, chunks=(100,), compression="gzip", shuffle=True, fletcher32=fletcher32)
    damaged_copy(path, damage)
    with h5py.File(path, "r") as h5:
        ds = h5["d"]
        for start, stop in [(None, None), (150, 160), (50, 250)]:
            with pytest.raises(Exception) as want:
                ds[start:stop]
            for threads in (1, 4):
                with pytest.raises(type(want.value)) as got:
                    quarrybin._read_rows(ds, start, stop, threads=threads)
                assert type(got.value) is type(want.value)
                assert str(want.value) in str(got.value) and str(path) in str(got.value)
                assert got.value.__cause__ is not None
        # The chunks on either side still read.
        assert_reads_like_h5py(quarrybin, ds, [(0, 100), (200, 1000)])


@pytest.fixture
def damaged_market(tmp_path):
    """A minute file and a tick file, each with one damaged gzip chunk."""
    code = "600000.SH"
    dates = weekdays(20240102, 10)
    (tmp_path / "min").mkdir()
    minute = write_minute_file(tmp_path / "min" / f"{code}.h5", minute_bars(dates, 240), chunks=(200,),
                               compression="gzip")
    with h5py.File(minute, "r+") as h5:
        mask, raw = h5["data"].id.read_direct_chunk((400,))  # rows of the second date
        h5["data"].id.write_direct_chunk((400,), flip(bytearray(raw)), filter_mask=mask)
    (tmp_path / "ticks").mkdir()
    ticks = np.zeros(1000, dtype=[("date", "<u4"), ("time", "<u4"), ("last_price", "<f8")])
    ticks["date"], ticks["time"] = 20240102, 93000000
    tick_file = tmp_path / "ticks" / f"{code}.h5"
    with h5py.File(tick_file, "w") as h5:
        ds = h5.create_dataset("20240102", data=ticks, chunks=(100,), compression="gzip")
        mask, raw = ds.id.read_direct_chunk((300,))
        ds.id.write_direct_chunk((300,), truncate(bytearray(raw)), filter_mask=mask)
    return code, dates, tmp_path, minute, tick_file


def test_stores_raise_on_a_damaged_chunk_and_keep_nothing(quarrybin, damaged_market):
    code, dates, root, minute, tick_file = damaged_market
    store = quarrybin.H5MinBarStore(str(root / "min"))
    assert store.get_minute_bar(code, dates[0], ["close"]) is not None  # its chunks are sound
    for _ in range(2):
        with pytest.raises(OSError, match="filter returned failure") as got:
            store.get_minute_bar(code, dates[1], ["close"])
        assert str(minute) in str(got.value)

    loader = quarrybin.H5TicksLoader(str(root / "ticks"))
    for _ in range(2):  # raised each time: nothing memoised
        with pytest.raises(OSError) as got:
            loader.get_ticks_by_date(code, 20240102)
        assert str(tick_file) in str(got.value)

    class Inst:
        market_code = code
        contract_multiplier = 1

    algo = root / "algo"
    algo_store = quarrybin.AlgoStore(str(algo), str(root / "min"))
    for _ in range(2):
        with pytest.raises(OSError) as got:
            algo_store.get_bars(Inst(), 930, 1000)
        chain, e = [], got.value
        while e is not None:
            chain.append(str(e))
            e = e.__cause__
        assert any(str(minute) in text for text in chain), chain
    path = algo / "algo_930_1000.h5"
    if path.exists():
        with h5py.File(path, "r") as h5:
            assert code not in h5  # nothing written from the damaged rows


@pytest.mark.parametrize("error, named", [
    (OSError("Can't synchronously read data"), True),
    (UnicodeDecodeError("utf-8", b"\xff", 0, 1, "invalid start byte"), False),  # needs more than a message
])
def test_a_read_error_names_the_file_or_stays_as_it_was(quarrybin, error, named):
    class Dataset:
        file, name = type("File", (), {"filename": "x.h5"}), "/data"

        def __getitem__(self, key):
            raise error

    with pytest.raises(type(error)) as raised:
        quarrybin._read_rows(Dataset(), 0, 1)
    assert ("'x.h5'" in str(raised.value)) == named
    assert (raised.value.__cause__ if named else raised.value) is error


# ---- threads -----------------------------------------------------------------------------------------

def test_thread_count_from_the_environment(quarrybin, h5, monkeypatch):
    data = random_rows(np.random.default_rng(5), DTYPES[0], 60000)
    ds = h5.create_dataset("d", data=data, chunks=(500,), compression="gzip", shuffle=True)
    for value in ["1", "2", "7", " 3 ", "100000", "99999999999999999999999"]:
        monkeypatch.setenv("NORVANE_READ_THREADS", value)
        assert quarrybin._read_rows(ds).tobytes() == data.tobytes()
    for value in ["0", "-1", "two", "1.5", "3x"]:
        monkeypatch.setenv("NORVANE_READ_THREADS", value)
        with pytest.raises(ValueError, match="NORVANE_READ_THREADS"):
            quarrybin._read_rows(ds)
        assert quarrybin._read_rows(ds, threads=2).tobytes() == data.tobytes()  # an explicit count
    monkeypatch.delenv("NORVANE_READ_THREADS")
    with pytest.raises(ValueError):
        quarrybin._read_rows(ds, threads=0)
    with pytest.raises(TypeError):
        quarrybin._read_rows(ds, threads=1.0)
    assert quarrybin._read_rows(ds, threads=10**30).tobytes() == data.tobytes()  # as many as allowed
    with pytest.raises(ValueError):
        quarrybin._read_rows(ds, threads=-10**30)


def test_reads_from_several_threads_at_once(quarrybin, tmp_path):
    """Reads from Python threads (each with its own file) while others run: the GIL is given up
    only around the inflating."""
    import threading

    data = random_rows(np.random.default_rng(6), DTYPES[0], 20000)
    path = tmp_path / "shared.h5"
    with h5py.File(path, "w") as h5:
        h5.create_dataset("d", data=data, chunks=(300,), compression="gzip")
    errors = []

    def reader():
        try:
            for _ in range(5):
                with h5py.File(path, "r") as h5:
                    assert quarrybin._read_rows(h5["d"], 100, None).tobytes() == data[100:].tobytes()
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=reader) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors


# ---- a damaged row count -------------------------------------------------------------------------------

def test_date_range_of_a_damaged_row_count_ends_with_an_error(tmp_path):
    """A minute file whose `data` claims 10**13 rows (its dataspace damaged, dimension and maximum):
    reading its first and last row in one selection has HDF5 visit every chunk of that claimed
    size (hours); each read alone, the last row lies in a chunk never written, which says the
    count is wrong. Run in a child process with a time limit, so a regression fails instead of
    hanging the suite."""
    code = "600000.SH"
    data = minute_bars(weekdays(20240102, 20), 240)
    path = write_minute_file(tmp_path / f"{code}.h5", data, chunks=(469,), compression="gzip")
    raw = bytearray(path.read_bytes())
    dims = struct.pack("<QQ", len(data), len(data))  # the dataspace message: size, then maximum size
    at = raw.find(dims)
    assert at > 0 and raw.find(dims, at + 1) < 0
    raw[at:at + 16] = struct.pack("<QQ", 10 ** 13, 10 ** 13)
    path.write_bytes(bytes(raw))
    with h5py.File(path, "r") as h5:
        assert h5["data"].shape == (10 ** 13,)
    child = textwrap.dedent(f"""
        import importlib, sys
        q = importlib.import_module({QUARRYBIN!r})
        try:
            q.H5MinBarStore(sys.argv[1]).get_date_range({code!r})
        except OSError as e:
            print(type(e).__name__, e)
        else:
            print("no error")
    """)
    try:
        run = subprocess.run([sys.executable, "-c", child, str(tmp_path)], capture_output=True, text=True,
                             timeout=120 if os.environ.get("NORVANE_SANITIZED") else 30)
    except subprocess.TimeoutExpired:
        pytest.fail("get_date_range did not end on a minute file with a damaged row count")
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("OSError") and str(path) in run.stdout and "never written" in run.stdout, run.stdout


# ---- generated datasets --------------------------------------------------------------------------------

@pytest.mark.fuzz
@given(st.data())
def test_generated_datasets_read_like_h5py(quarrybin, tmp_path_factory, draw):
    rng = np.random.default_rng(draw.draw(st.integers(0, 2 ** 32 - 1)))
    n_fields = draw.draw(st.integers(0, 4))
    if n_fields:
        fields = [(f"f{i}", np.dtype(draw.draw(st.sampled_from(["<u8", ">f8", "<i2", ">u4", "u1", "<f4", "S3"]))))
                  for i in range(n_fields)]
        dtype = draw.draw(record_dtypes(fields))
    else:
        dtype = np.dtype(draw.draw(st.sampled_from(["<i8", ">f8", "u1", "<u2"])))
    n = draw.draw(st.integers(0, 700))
    chunk = draw.draw(st.integers(1, max(1, n + 50)))
    options = dict(chunks=(chunk,), compression="gzip", compression_opts=draw.draw(st.integers(1, 9)),
                   shuffle=draw.draw(st.booleans()), fletcher32=draw.draw(st.booleans()), maxshape=(None,))
    data = random_rows(rng, dtype, n)
    path = tmp_path_factory.mktemp("gen") / "d.h5"
    with h5py.File(path, "w") as h5:
        steps = draw.draw(st.integers(1, 3))
        ds = h5.create_dataset("d", shape=(0,), dtype=dtype, **options)
        for part in np.array_split(data, steps):
            start = ds.shape[0]
            ds.resize(start + len(part), axis=0)
            if len(part) and draw.draw(st.integers(0, 4)):  # sometimes left unwritten: the fill value
                ds[start:] = part
    with h5py.File(path, "r") as h5:
        ds = h5["d"]
        ranges = [(None, None)] + [(draw.draw(st.one_of(st.none(), st.integers(-n - 5, n + 5))),
                                    draw.draw(st.one_of(st.none(), st.integers(-n - 5, n + 5)))) for _ in range(4)]
        assert_reads_like_h5py(quarrybin, ds, ranges, threads=(1, 2))
