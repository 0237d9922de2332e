"""The norvane-native command on the sample market: exit status, key lines, files written, and bad
input answered with one line on standard error (never a traceback)."""
import os
import subprocess
import sys

import h5py
import numpy as np
import pytest

from norvane_cli import main as cli
from norvane_cli import sample_market
from support.algo_files import make_minute_data, write_minute_file


@pytest.fixture(scope="module")
def market(tmp_path_factory):
    return sample_market.ensure(tmp_path_factory.mktemp("market"))


def run(*argv, **kwargs):
    """The console script in a fresh process, as a user runs it."""
    exe = os.path.join(os.path.dirname(sys.executable), "norvane-native")
    return subprocess.run([exe, *map(str, argv)], capture_output=True, text=True, timeout=300, **kwargs)


def algo_datasets(folder):
    """{(file name, code): records} of every algo file of a folder."""
    out = {}
    for path in sorted(folder.glob("algo_*.h5")):
        with h5py.File(path, "r") as h5:
            for code in h5:
                out[(path.name, code)] = h5[code][()]
    return out


def test_sample_market_is_deterministic(tmp_path, market):
    other = sample_market.ensure(tmp_path / "again")
    for rel in ("minbar/stock/600000.SH.h5", "minbar/futures/A2405.h5", "ticks/000001.SZ.h5"):
        with h5py.File(market / rel) as a, h5py.File(other / rel) as b:
            assert sorted(a) == sorted(b)
            for name in a:
                assert np.array_equal(a[name][()], b[name][()])
    assert (market / "minbar/instruments.csv").read_text() == (other / "minbar/instruments.csv").read_text()
    with h5py.File(market / "minbar/futures/A2405.h5") as h5:
        index, data = h5["index"][()], h5["data"][()]
    # The night session of a trading date is stamped with the previous calendar date.
    second_block = data[int(index["line_no"][1])]
    assert second_block["datetime"] // 1000000 == index["date"][0] and second_block["datetime"] % 1000000 == 210100


def test_bars_prints_the_asked_fields_readably(market):
    out = run("bars", "600000.SH", "2024-01-03", "--min-path", market / "minbar", "--fields", "datetime",
              "close_price", "volume", "--limit", "2")
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "600000.SH 20240103: 240 minute bars"
    assert lines[1].split() == ["datetime", "close_price", "volume"]  # not the store's limit columns
    first = lines[3].split()
    assert first[:2] == ["2024-01-03", "09:31:00"] and first[3].isdigit()  # a volume of whole shares
    assert lines[-1] == "... 238 more rows (240 in all)"


def test_ticks_print_times_as_times_sorted(market):
    last = sample_market.trading_days()[-1]
    out = run("ticks", "000001.SZ", last.strftime("%Y%m%d"), "--tick-path", market / "ticks", "--limit", "3")
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == f"000001.SZ {last:%Y%m%d}: 4800 ticks"
    # The earliest time first, though the file is shuffled.
    assert lines[3].split()[:2] == [last.isoformat(), "09:30:00.000"]


def _damaged_minute_file(folder, code):
    """A minute file whose metadata reads but one compressed chunk of `data` does not inflate."""
    data, index = make_minute_data(20, seed=3)
    path = write_minute_file(str(folder / f"{code}.h5"), data, index, compression="gzip")
    with h5py.File(path, "r") as h5:
        info = h5["data"].id.get_chunk_info(0)
    with open(path, "r+b") as f:
        f.seek(info.byte_offset + info.size // 2)
        f.write(b"\xff" * 64)
    return path


@pytest.mark.parametrize(
    "argv, status, message",
    [
        # paths
        (["bars", "600000.SH", "20240103", "--min-path", "{missing}"], 1, "--min-path {missing}: no such directory"),
        (["bars", "600000.SH", "20240103", "--min-path", "{ticks}"], 1, "is not a minute-bar file: no 'index'"),
        (["bars", "600000.SH", "20240103", "--min-path", "{garbage_dir}"], 1, "damaged minute-bar file {garbage}"),
        (["ticks", "600000.SH", "20240102", "--tick-path", "{minbar_stock}"], 1, "is not a tick file"),
        (["ticks", "600000.SH", "20240102", "--tick-path", "{afile}"], 1, "not a directory"),
        (["algo-bars", "--min-path", "{minbar}", "--algo-path", "{afile}"], 1, "--algo-path {afile}: not a directory"),
        (["algo-bars", "600000.SH", "--min-path", "{minbar}", "--algo-path", "{algo}", "--csv", "{missing}/b.csv"],
         1, "no such directory"),
        (["algo-bars", "600000.SH", "--min-path", "{minbar}", "--algo-path", "{algo}", "--csv", "{tmp}"], 1,
         "is a directory"),
        (["algo-bars", "600000.SH", "--min-path", "{minbar}", "--algo-path", "{algo}", "--plot", "{tmp}/x"], 1,
         "name a .pdf, .png or .svg file"),
        (["algo-bars", "--min-path", "{empty}", "--algo-path", "{algo}"], 1, "no minute-bar files"),
        (["demo", "--root", "{afile}"], 1, "--root {afile}: not a directory"),
        # data
        (["bars", "999999.SH", "20240103", "--min-path", "{minbar}"], 1, "unknown code 999999.SH"),
        (["bars", "600000.SH", "20240106", "--min-path", "{minbar}"], 1,
         "no minute bars for 600000.SH on 20240106 (the file covers 20240102 to 20240325)"),
        (["bars", "600000.SH", "20240103", "--min-path", "{minbar}", "--fields", "nope"], 1, "no 'nope' field"),
        (["bars", "600000.SH", "20240103", "--min-path", "{minbar}", "--fields", "volume", "volume"], 1, "twice"),
        (["ticks", "600000.SH", "20240102", "--tick-path", "{ticks}"], 1, "no ticks for 600000.SH on 20240102"),
        (["ticks", "A2405", "20240102", "--tick-path", "{ticks}"], 1, "unknown code A2405"),
        (["ticks", "600000.SH", "20240325", "--tick-path", "{ticks}", "--fields", "nope"], 1, "'nope'"),
        (["algo-bars", "--min-path", "{minbar}", "--algo-path", "{algo}", "XX"], 1, "unknown code"),
        (["algo-bars", "--min-path", "{minbar}", "--algo-path", "{algo}", "--csv", "{tmp}/x.csv"], 1,
         "exactly one CODE"),
        (["algo-bars", "--min-path", "{minbar}", "--algo-path", "{algo}", "--instruments", "{afile}"], 1,
         "instrument table {afile}: empty"),
        (["algo-bars", "--min-path", "{minbar}", "--algo-path", "{algo}", "--instruments", "{badtable}"], 1,
         "line 3: contract_multiplier of A2405 must be a positive number, not '0'"),
        (["algo-bars", "A2405", "--min-path", "{minbar}", "--algo-path", "{algo}", "--instruments", "{stocktable}"],
         1, "contract multiplier unknown for futures A2405"),
        (["algo-bars", "600000.SH", "--min-path", "{damaged_root}", "--algo-path", "{algo}"], 1,
         "600000.SH 09:30-10:00: damaged minute-bar file {damaged}: "),
        # usage: malformed or out-of-range values
        (["algo-bars", "--min-path", "{minbar}", "--algo-path", "{algo}", "--jobs", "0"], 2, "--jobs: must be from 1"),
        (["algo-bars", "--min-path", "{minbar}", "--algo-path", "{algo}", "--jobs", "-3"], 2, "--jobs"),
        (["algo-bars", "--min-path", "{minbar}", "--algo-path", "{algo}", "--jobs", "two"], 2, "not a whole number"),
        (["algo-bars", "--min-path", "{minbar}", "--algo-path", "{algo}", "--window", "1000-930"], 2,
         "ends before it starts"),
        (["algo-bars", "--min-path", "{minbar}", "--algo-path", "{algo}", "--window", "930"], 2, "not a window"),
        (["algo-bars", "--min-path", "{minbar}", "--algo-path", "{algo}", "--window", "2460-2500"], 2,
         "not a time of day"),
        (["bars", "600000.SH", "2024-01-03", "--min-path", "{minbar}", "--limit", "-1"], 2, "--limit: must be 0 or"),
        (["bars", "600000.SH", "2024/01/03", "--min-path", "{minbar}"], 2, "not a date"),
        (["bars", "../600000.SH", "20240103", "--min-path", "{minbar}"], 2, "not a market code"),
        (["ticks", "600000.SH", "20240325"], 2, "required: --tick-path"),
        ([], 2, "required: COMMAND"),
        (["nope"], 2, "invalid choice"),
    ],
)
def test_bad_invocation_is_one_line(market, tmp_path, capsys, argv, status, message):
    (tmp_path / "empty").mkdir()
    (tmp_path / "afile").touch()
    (tmp_path / "garbage").mkdir()
    (tmp_path / "garbage" / "600000.SH.h5").write_bytes(b"not hdf5" * 100)
    (tmp_path / "badtable.csv").write_text("market_code,type,contract_multiplier\n600000.SH,CS,1\nA2405,Future,0\n")
    (tmp_path / "stocktable.csv").write_text("market_code,contract_multiplier\n600000.SH,1\n")
    (tmp_path / "damaged_root").mkdir()
    paths = {"missing": tmp_path / "missing", "minbar": market / "minbar", "ticks": market / "ticks",
             "minbar_stock": market / "minbar" / "stock", "algo": tmp_path / "algo", "empty": tmp_path / "empty",
             "afile": tmp_path / "afile", "garbage": tmp_path / "garbage" / "600000.SH.h5",
             "garbage_dir": tmp_path / "garbage", "tmp": tmp_path,
             "badtable": tmp_path / "badtable.csv", "stocktable": tmp_path / "stocktable.csv",
             "damaged_root": tmp_path / "damaged_root",
             "damaged": tmp_path / "damaged_root" / "600000.SH.h5"}
    if "{damaged_root}" in argv:
        _damaged_minute_file(tmp_path / "damaged_root", "600000.SH")
    argv = [a.format(**paths) for a in argv]
    assert cli.main(argv) == status
    captured = capsys.readouterr()
    err = captured.err.splitlines()
    assert len(err) == 1 and "Traceback" not in captured.err, captured.err
    assert message.format(**paths) in err[0]
    assert err[0].startswith("norvane-native")
    # Refused before any work: nothing but what the store needs was written (a damaged minute file
    # is found during the fill, its dataset is not written).
    assert not algo_datasets(tmp_path / "algo")
    assert not any(p.suffix in (".csv", ".png") for p in tmp_path.iterdir() if p.is_file() and "table" not in p.name)


def test_closed_output_is_one_line(market):
    last = sample_market.trading_days()[-1].strftime("%Y%m%d")
    exe = os.path.join(os.path.dirname(sys.executable), "norvane-native")
    with subprocess.Popen([exe, "ticks", "600000.SH", last, "--tick-path", str(market / "ticks")],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as proc:
        assert proc.stdout.readline().startswith("600000.SH")
        proc.stdout.close()  # as `| head -1` does
        err = proc.stderr.read()
        assert proc.wait(timeout=60) == 141
    assert err.splitlines() == ["norvane-native: standard output was closed before all output was written"]


def test_futures_bars_use_the_true_multiplier(market, tmp_path, quarrybin):
    from norvane.tessel.model.instrument import Instrument

    algo = tmp_path / "algo"
    out = run("algo-bars", "A2405", "--min-path", market / "minbar", "--algo-path", algo, "--window", "930-1000",
              "--window", "1430-1500", "--no-progress")
    assert out.returncode == 0, out.stderr
    cached = algo_datasets(algo)
    assert set(cached) == {("algo_930_1000.h5", "A2405"), ("algo_1430_1500.h5", "A2405")}
    for (name, code), records in cached.items():
        window = tuple(int(x) for x in name[5:-3].split("_"))
        fresh = quarrybin.AlgoStore(str(tmp_path / "fresh"), str(market / "minbar")).get_bars(
            Instrument(code, contract_multiplier=10), *window)
        assert records.tobytes() == np.asarray(fresh).tobytes()
        ratio = records["VWAP"] / records["TWAP"]
        assert np.all(np.abs(ratio[np.isfinite(ratio)] - 1) < 0.01)  # same magnitude, not 10x
    # The last days are printed, prices as prices, volumes as integers.
    last = out.stdout.split("A2405 09:30-10:00: 60 trading days")[1].splitlines()[3].split()
    assert last[0] == "2024-03-19" and 4000 < float(last[1]) < 6000 and last[3].isdigit()


def test_window_without_bars_writes_nothing_and_says_so(market, tmp_path):
    algo = tmp_path / "algo"
    out = run("algo-bars", "--min-path", market / "minbar", "--algo-path", algo, "--window", "300-400",
              "--no-progress")
    assert out.returncode == 0, out.stderr
    row = next(line for line in out.stdout.splitlines() if line.startswith("03:00-04:00")).split()
    assert row[1:] == ["0", "0", "0", "0", "0", "4", "0"]  # created ... no bars, failed
    assert "window 03:00-04:00: no minute bar of any instrument falls inside it; nothing was written" in out.stdout
    assert not list(algo.iterdir())  # not even a lock file
    csv_file = tmp_path / "bars.csv"
    out = run("algo-bars", "600000.SH", "--min-path", market / "minbar", "--algo-path", algo, "--window", "300-400",
              "--csv", csv_file, "--no-progress")
    assert out.returncode == 1 and not csv_file.exists()
    assert out.stderr.splitlines() == ["norvane-native: error: no bars of 600000.SH in the window: --csv not written"]


def test_algo_bars_builds_then_refreshes_and_exports(market, tmp_path):
    algo = tmp_path / "algo"
    first = run("algo-bars", "--min-path", market / "minbar", "--algo-path", algo, "--window", "930-1000",
                "--window", "1430-1500", "--jobs", "2")
    assert first.returncode == 0, first.stderr
    assert first.stderr == ""  # no progress bar into a file
    rows = [line.split() for line in first.stdout.splitlines() if line[:2] in ("09", "14")]
    assert rows == [["09:30-10:00", "4", "0", "0", "0", "0", "0", "0"],
                    ["14:30-15:00", "4", "0", "0", "0", "0", "0", "0"]]
    assert sorted(p.name for p in algo.glob("*.h5")) == ["algo_1430_1500.h5", "algo_930_1000.h5"]

    csv_file = tmp_path / "bars.csv"
    again = run("algo-bars", "600000.SH", "--min-path", market / "minbar", "--algo-path", algo, "--window",
                "930-1000", "--csv", csv_file, "--limit", "0")
    assert again.returncode == 0, again.stderr
    rows = [line.split() for line in again.stdout.splitlines() if line.startswith("09")]
    assert rows == [["09:30-10:00", "0", "0", "0", "0", "1", "0", "0"]]  # up to date
    assert "trading days" not in again.stdout  # --limit 0: no bars shown
    lines = csv_file.read_text().splitlines()
    assert lines[0] == "code,window,date,VWAP,TWAP,volume"
    assert len(lines) == 1 + sample_market.TRADING_DAYS and lines[1].startswith("600000.SH,09:30-10:00,2024-01-02,")


def test_plot_writes_the_named_file(market, tmp_path):
    pytest.importorskip("matplotlib")
    for name in ("a.png", "a.svg"):
        out = run("algo-bars", "A2405", "--min-path", market / "minbar", "--algo-path", tmp_path / "algo",
                  "--window", "930-1000", "--window", "2100-2300", "--plot", tmp_path / name)
        assert out.returncode == 0, out.stderr
        assert f"wrote {tmp_path / name}" in out.stdout
    assert (tmp_path / "a.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    svg = (tmp_path / "a.svg").read_text()
    for text in ("A2405 (futures, multiplier 10): daily VWAP and TWAP", "window 09:30-10:00", "window 21:00-23:00",
                 "trading date", "price", "VWAP (turnover / volume)", "TWAP (mean close)"):
        assert text in svg


def test_plot_without_matplotlib_is_one_line(market, tmp_path, capsys):
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        pass
    else:
        pytest.skip("matplotlib is installed")
    argv = ["algo-bars", "600000.SH", "--min-path", str(market / "minbar"), "--algo-path", str(tmp_path),
            "--plot", str(tmp_path / "x.png")]
    assert cli.main(argv) == 1
    assert "needs matplotlib" in capsys.readouterr().err
    assert not list(tmp_path.glob("*.h5"))  # refused before any work


HIDE_ENGINE = "import sys; sys.modules['norvane'] = None; from norvane_cli.main import main; sys.exit(main())"


@pytest.mark.parametrize("argv", [["demo"], ["algo-bars", "--min-path", ".", "--algo-path", "{tmp}"],
                                  ["bars", "600000.SH", "20240103", "--min-path", "."],
                                  ["ticks", "600000.SH", "20240103", "--tick-path", "."]])
def test_without_the_engine_every_command_says_what_to_install(argv, tmp_path):
    argv = [a.format(tmp=tmp_path / "algo") for a in argv]
    out = subprocess.run([sys.executable, "-c", HIDE_ENGINE, *argv], capture_output=True, text=True, timeout=60,
                         cwd=tmp_path)
    assert out.returncode == 3
    assert len(out.stderr.splitlines()) == 1 and "norvane-standin" in out.stderr and "norvane platform" in out.stderr
    assert not (tmp_path / "algo").exists()
    for ok in (["--version"], ["--help"], [argv[0], "--help"]):
        out = subprocess.run([sys.executable, "-c", HIDE_ENGINE, *ok], capture_output=True, text=True, timeout=60)
        assert out.returncode == 0 and out.stderr == ""
    assert out.stdout.startswith(f"usage: norvane-native {argv[0]}") and "exit status:" in out.stdout


def test_version_names_the_distribution():
    out = run("--version")
    assert out.returncode == 0 and out.stdout.startswith("norvane-native ") and out.stdout.split()[1][0].isdigit()


def test_demo_runs_every_part(market):
    out = run("demo", "--root", market, "--no-progress")
    assert out.returncode == 0, out.stderr
    text = out.stdout
    for line in ("8 datasets for 4 instruments x 2 windows, 0 failures", "is the limit price exactly",
                 "ORDER_CANCELLATION_PASS", "CHILD_ORDER_TRADE", "AFTER_TRADING", "16 engine events drained",
                 "A2405 (multiplier 10)", "the first 3, 6 of their 28 fields"):
        assert line in text
    # The scripted gateway gives one answer: the days is_suspended flags are the ones get_suspend_days lists.
    flagged = [line.split()[0] for line in text.splitlines() if line.startswith("2024-03-") and line.endswith("True")]
    assert flagged == ["2024-03-27", "2024-03-28"]
    assert "get_suspend_days: {'600000.SH': ['2024-03-27', '2024-03-28']}" in text
    summary = text.split("Summary")[1].splitlines()
    assert [s.split()[0] for s in summary if s.strip() and not s.startswith("-")] == ["algo", "minute", "live",
                                                                                        "stock"]
