"""`algo-bars` filling caches with several processes: the datasets a serial fill through the store
writes, byte for byte; an engine querying the same folder meanwhile; fills killed at any moment."""
import multiprocessing
import os
import subprocess
import sys

import h5py
import pytest

from support import algo_files
from support.algo_files import first_days, make_minute_data, replace_minute_file, write_minute_file
from support.faults import fill_up, free, small_disk  # noqa: F401 (a fixture)

WINDOWS = [(930, 1000), (1430, 1500), (2100, 2300)]
CODES = {"600000.SH": 1, "000001.SZ": 1, "300750.SZ": 1, "A2401": 10, "B2401": 5}


def cli(*argv):
    exe = os.path.join(os.path.dirname(sys.executable), "norvane-native")
    return [exe, *map(str, argv)]


def fill_argv(min_dir, algo_dir, jobs):
    argv = ["algo-bars", "--min-path", min_dir, "--algo-path", algo_dir, "--jobs", jobs]
    for w in WINDOWS:
        argv += ["--window", f"{w[0]}-{w[1]}"]
    return cli(*argv)


def market(root, n_days, full_days=30):
    """Minute files of the first `n_days` of `full_days`; futures with night sessions, one flat
    (limit-locked) day and one day without bars; and the instrument table."""
    for i, code in enumerate(CODES):
        data, index = make_minute_data(full_days, night=CODES[code] != 1, seed=40 + i, flat_days=(3,),
                                       empty_days=(5,))
        path = os.path.join(root, f"{code}.h5")
        if os.path.exists(path):
            replace_minute_file(path, *first_days(data, index, n_days))
        else:
            write_minute_file(path, *first_days(data, index, n_days))
    with open(os.path.join(root, "instruments.csv"), "w") as f:
        f.write("market_code,contract_multiplier\n" + "".join(f"{c},{m}\n" for c, m in CODES.items()))


def serial_fill(quarrybin, algo_dir, min_dir):
    store = quarrybin.AlgoStore(str(algo_dir), str(min_dir))
    for w in WINDOWS:
        for code, mult in CODES.items():
            store.get_bars(algo_files._Instrument(code, mult), *w)


def datasets(algo_dir):
    """{(file, code): (record bytes, dtype, chunks, compression, options, shuffle, maxshape)}."""
    out = {}
    for path in sorted(algo_dir.glob("algo_*.h5")):
        with h5py.File(path, "r") as h5:
            for code, ds in h5.items():
                out[(path.name, code)] = (ds[()].tobytes(), ds.dtype, ds.chunks, ds.compression,
                                          ds.compression_opts, ds.shuffle, ds.maxshape)
    return out


def test_parallel_fill_writes_what_a_serial_store_fill_writes(quarrybin, tmp_path):
    min_dir = tmp_path / "min"
    market(min_dir, 27)
    for step, jobs in ((1, 2), (2, 3)):  # created, then extended by three new days
        serial_fill(quarrybin, tmp_path / "serial", min_dir)
        out = subprocess.run(fill_argv(min_dir, tmp_path / "parallel", jobs), capture_output=True, text=True,
                             timeout=300)
        assert out.returncode == 0, out.stderr
        got, expected = datasets(tmp_path / "parallel"), datasets(tmp_path / "serial")
        assert got.keys() == expected.keys()
        assert ("algo_2100_2300.h5", "A2401") in got and ("algo_2100_2300.h5", "600000.SH") not in got
        for key in expected:
            assert got[key] == expected[key], key
        rows = {line.split()[0]: line.split()[1:] for line in out.stdout.splitlines() if line[:2] in ("09", "14", "21")}
        if step == 1:  # created, rebuilt, extended, days added, up to date, no bars, failed
            assert rows["09:30-10:00"] == ["5", "0", "0", "0", "0", "0", "0"]
            assert rows["21:00-23:00"] == ["2", "0", "0", "0", "0", "3", "0"]
            market(min_dir, 30)
        else:
            assert rows["09:30-10:00"] == ["0", "0", "5", "15", "0", "0", "0"]
            assert rows["21:00-23:00"] == ["0", "0", "2", "6", "0", "3", "0"]


def expected_bars(quarrybin, tmp_path, min_dir, windows):
    serial_fill(quarrybin, tmp_path / "expected", min_dir)
    store = quarrybin.AlgoStore(str(tmp_path / "expected"), str(min_dir))
    return {(code, w): store.get_bars(algo_files._Instrument(code, mult), *w)
            for code, mult in CODES.items() for w in windows}


def test_engine_queries_during_a_fill_get_correct_bars(quarrybin, tmp_path):
    min_dir, algo_dir = tmp_path / "min", tmp_path / "algo"
    market(min_dir, 60, full_days=60)
    expected = expected_bars(quarrybin, tmp_path, min_dir, WINDOWS[:2])
    ctx = multiprocessing.get_context("spawn")
    out = ctx.Queue()
    start = ctx.Barrier(3)  # two engines and the fill begin together
    # The engines query stocks (the test's query worker knows no multiplier), the fill writes all.
    readers = [ctx.Process(target=algo_files.query_worker,
                           args=(str(algo_dir), str(min_dir), codes, WINDOWS[:2], start, 3.0, expected, out))
               for codes in (["600000.SH", "000001.SZ"], ["300750.SZ", "000001.SZ"])]
    for p in readers:
        p.start()
    start.wait(120)
    fill = subprocess.run(fill_argv(min_dir, algo_dir, 2), capture_output=True, text=True, timeout=300)
    results = [out.get(timeout=120) for _ in readers]
    for p in readers:
        p.join(30)
    assert fill.returncode == 0, fill.stderr
    assert [r[0] for r in results] == ["ok", "ok"], results
    got = datasets(algo_dir)
    for (code, w), bars in expected.items():
        assert got[(f"algo_{w[0]}_{w[1]}.h5", code)][0] == bars.tobytes()


# The fill dies after writing its second dataset (created, or appended to), in the middle of a
# locked step.
DIE_IN_LOCKED_STEP = """
import os, sys, h5py
from norvane_cli import host, main
written = []
def counted(write):
    def cut(*args, **kwargs):
        out = write(*args, **kwargs)
        written.append(1)
        if len(written) == 2:
            os._exit(9)
        return out
    return cut
store = host.quarrybin().AlgoStore
h5py.Group.create_dataset = counted(h5py.Group.create_dataset)
store._append = staticmethod(counted(store._append))
sys.exit(main.main())
"""


@pytest.mark.parametrize("cache", ["none", "shorter"])  # a new file, or a file changed in place
def test_fill_killed_in_its_locked_step_is_repaired(quarrybin, tmp_path, cache):
    min_dir, algo_dir = tmp_path / "min", tmp_path / "algo"
    market(min_dir, 27)
    if cache == "shorter":
        subprocess.run(fill_argv(min_dir, algo_dir, 1), check=True, capture_output=True, timeout=300)
        market(min_dir, 30)
    expected = expected_bars(quarrybin, tmp_path, min_dir, WINDOWS)
    argv = fill_argv(min_dir, algo_dir, 1)[1:]
    before = {p.name: p.read_bytes() for p in algo_dir.glob("algo_*.h5")} if algo_dir.exists() else {}
    died = subprocess.run([sys.executable, "-c", DIE_IN_LOCKED_STEP, *argv], capture_output=True, timeout=300)
    assert died.returncode == 9
    if cache == "shorter":  # files changed in place
        left = os.listdir(algo_dir)
        assert any(".tmp-" in f or f.endswith(".writing") for f in left), left  # cut short, as a kill would
    else:  # new files are built in memory: nothing of them reached the disk
        assert {p.name: p.read_bytes() for p in algo_dir.glob("algo_*.h5")} == before
    # The engine's next query repairs it, and so does the next fill.
    store = quarrybin.AlgoStore(str(algo_dir), str(min_dir))
    some = list(expected)[:3]
    for code, w in some:
        assert store.get_bars(algo_files._Instrument(code, CODES[code]), *w).tobytes() == expected[(code, w)].tobytes()
    out = subprocess.run(fill_argv(min_dir, algo_dir, 2), capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    got = datasets(algo_dir)
    for (code, w), bars in expected.items():
        if len(bars):
            assert got[(f"algo_{w[0]}_{w[1]}.h5", code)][0] == bars.tobytes()
    assert not [f for f in os.listdir(algo_dir) if ".tmp-" in f or f.endswith(".writing")]


@pytest.mark.parametrize("cache", ["none", "shorter"])  # files to create, or to extend
def test_fill_onto_a_full_disk_fails_in_lines_and_the_next_fill_repairs(quarrybin, tmp_path, small_disk, cache):
    min_dir, algo_dir = tmp_path / "min", small_disk / "algo"
    market(min_dir, 27)
    if cache == "shorter":
        subprocess.run(fill_argv(min_dir, algo_dir, 2), check=True, capture_output=True, timeout=300)
        serial_fill(quarrybin, tmp_path / "serial", min_dir)
        market(min_dir, 30)  # three days to append
    before = {p.name: p.read_bytes() for p in algo_dir.glob("algo_*.h5")}
    fill_up(small_disk)
    out = subprocess.run(fill_argv(min_dir, algo_dir, 2), capture_output=True, text=True, timeout=300)
    assert out.returncode == 1
    errors = out.stderr.splitlines()
    assert errors and all(line.startswith("norvane-native: error: ") and "No space left on device" in line
                          for line in errors), out.stderr
    assert {p.name: p.read_bytes() for p in algo_dir.glob("algo_*.h5")} == before  # kept what they had
    free(small_disk)
    out = subprocess.run(fill_argv(min_dir, algo_dir, 2), capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    serial_fill(quarrybin, tmp_path / "serial", min_dir)
    assert datasets(algo_dir) == datasets(tmp_path / "serial")


def test_rebuild_replaces_datasets_a_check_finds_up_to_date(quarrybin, tmp_path):
    """Caches of an older rule (futures VWAP without the multiplier) count as up to date; --rebuild
    recomputes the named codes (or all) through the store's write."""
    min_dir, algo_dir = tmp_path / "min", tmp_path / "algo"
    market(min_dir, 27)
    old_table = tmp_path / "old.csv"
    old_table.write_text("market_code,contract_multiplier\n" + "".join(f"{c},1\n" for c in CODES))
    argv = fill_argv(min_dir, algo_dir, 2)
    subprocess.run(argv + ["--instruments", old_table], check=True, capture_output=True, timeout=300)
    old = datasets(algo_dir)
    serial_fill(quarrybin, tmp_path / "serial", min_dir)
    expected = datasets(tmp_path / "serial")
    assert old[("algo_930_1000.h5", "A2401")] != expected[("algo_930_1000.h5", "A2401")]

    again = subprocess.run(argv, capture_output=True, text=True, timeout=300)
    assert again.returncode == 0 and datasets(algo_dir) == old  # found up to date: nothing repaired

    one = subprocess.run(argv + ["A2401", "--rebuild", "--limit", "0"], capture_output=True, text=True, timeout=300)
    assert one.returncode == 0, one.stderr
    rows = {line.split()[0]: line.split()[1:] for line in one.stdout.splitlines() if line[:2] in ("09", "14", "21")}
    assert rows["09:30-10:00"] == ["0", "1", "0", "0", "0", "0", "0"]  # rebuilt
    got = datasets(algo_dir)
    assert {k: v for k, v in got.items() if k[1] == "A2401"} == {k: v for k, v in expected.items() if k[1] == "A2401"}
    assert got[("algo_930_1000.h5", "B2401")] == old[("algo_930_1000.h5", "B2401")]  # not named: kept

    every = subprocess.run(argv + ["--rebuild"], capture_output=True, text=True, timeout=300)
    assert every.returncode == 0, every.stderr
    assert datasets(algo_dir) == expected


@pytest.mark.parametrize("answer", ["error", "stale"])
def test_a_locked_steps_error_fails_its_datasets_and_only_stale_ones_go_to_the_query(quarrybin, tmp_path, answer):
    from norvane_cli.algo_fill.merge import Merger
    from norvane_cli.algo_fill.workers import Computed, InstrumentWork, _file_identity

    minute_file = tmp_path / "600000.SH.h5"
    write_minute_file(str(minute_file), *make_minute_data(3, seed=1))
    algo_file = tmp_path / "algo" / "algo_930_1000.h5"
    refreshed = []

    class Store(quarrybin.AlgoStore):
        def _bring_in(self, start_min, end_min, datasets, rebuild=False):
            if answer == "stale":
                return [("stale", 0)] * len(datasets)
            try:
                raise OSError(28, "No space left on device")
            except OSError as exc:
                raise OSError(f"algo file busy: {algo_file}") from exc

        def _refresh(self, instrument, start_min, end_min):
            refreshed.append(instrument.market_code)
            return ("created", 0)

    inst = algo_files._Instrument("600000.SH")
    work = InstrumentWork(inst, str(minute_file), _file_identity(minute_file), [20230102, 20230103, 20230104],
                          [Computed(inst, (930, 1000), start=20230102, records="computed")])
    merger = Merger(Store(str(tmp_path / "algo"), str(tmp_path)))
    merger.add(work)
    merger.finish()
    [outcome] = merger.outcomes
    if answer == "stale":
        assert (outcome.status, outcome.error, refreshed) == ("created", None, ["600000.SH"])
    else:  # reported with the store's message and its cause, not left to the query
        assert outcome.status == "failed" and refreshed == []
        assert outcome.error == (f"OSError: algo file busy: {algo_file} "
                                 "(cause: OSError: [Errno 28] No space left on device)")


def test_a_window_the_store_cannot_plan_is_failed_and_not_computed(quarrybin, tmp_path):
    from norvane_cli.algo_fill import plan

    class Store(quarrybin.AlgoStore):
        def _plan(self, start_min, end_min, market_codes, rebuild=False):
            if (start_min, end_min) == (1430, 1500):
                raise OSError(f"algo file busy: algo_{start_min}_{end_min}.h5")
            return [None] * len(market_codes)

    insts = [algo_files._Instrument(code) for code in ("600000.SH", "000001.SZ")]
    tasks, failed = plan.tasks(Store(str(tmp_path / "algo"), str(tmp_path)), WINDOWS, insts,
                               {i.market_code: tmp_path / f"{i.market_code}.h5" for i in insts})
    assert [t.windows for t in tasks] == [[(930, 1000), (2100, 2300)]] * 2
    busy = "OSError: algo file busy: algo_1430_1500.h5"
    assert [(o.code, o.window, o.status, o.error) for o in failed] == [
        (code, (1430, 1500), "failed", busy) for code in ("600000.SH", "000001.SZ")]
