"""Filling the algo caches of a whole market, the nightly job: a plain loop over AlgoStore.get_bars
(the serial store), `algo-bars --jobs 1` and `algo-bars --jobs 2`, in one run, on a generated market
of 60 instruments (48 stocks, 12 futures with night sessions) x 500 trading days x 2 windows, with
gzip-compressed minute files. The fills are timed in this process (the command's own fill, without
the interpreter's start), each into an empty algo folder; the best of the rounds counts.

Also printed: how the work of `--jobs 1` splits into computing (reading and inflating the minute
files, the store's computation) and the locked steps that bring datasets into the shared files,
which is what bounds the speed-up on more cores; and the processor time of the busiest process of
each fill, whose ratio is the speed-up on a machine where nothing else runs (wall times measure it
only when the cores are free: processes of one session share the processor time of that session
when the machine is busy). For scale, the same run times what the machine gives two processes at
that moment: the minute files read by one process, and in halves by two at once; and, in the
rounds, h5py alone reading every minute file in this process, the floor the fill sat on before the
chunk reader (`--jobs 1` must take less than 0.75 of it)."""
import os
import pathlib
import resource
import shutil
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

from common import at_most, faster_by, info, print_table  # noqa: E402

N_STOCKS, N_FUTURES, N_DAYS = 48, 12, 500
WINDOWS = [(930, 1000), (1430, 1500)]
ROUNDS = 3
VERSION = 1


def market_root():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return pathlib.Path(base) / "norvane-native" / f"bench-market-v{VERSION}"


def ensure_market():
    """The generated market (made once and kept: writing 60 compressed files takes a while)."""
    from support.algo_files import make_minute_data, write_minute_file

    root = market_root()
    if (root / "READY").exists():
        return root
    root.mkdir(parents=True, exist_ok=True)
    rows = ["market_code,type,contract_multiplier"]
    for i in range(N_STOCKS + N_FUTURES):
        futures = i >= N_STOCKS
        code = f"F{i:02d}2501" if futures else f"{600000 + i}.SH"
        print(f"generating {code} ...", file=sys.stderr, flush=True)
        data, index = make_minute_data(N_DAYS, night=futures, seed=i)
        write_minute_file(str(root / "min" / f"{code}.h5"), data, index, compression="gzip")
        rows.append(f"{code},{'Future' if futures else 'CS'},{10 if futures else 1}")
    (root / "min" / "instruments.csv").write_text("\n".join(rows) + "\n")
    (root / "READY").write_text("ready\n")
    return root


READ = """
import sys, h5py
for path in sys.argv[1:]:
    with h5py.File(path, "r") as h5:
        h5["index"][()]
        h5["data"][()]
"""


def read_here(paths):
    """Seconds for this process to read the minute files with h5py (what a fill must at least read)."""
    import h5py

    t0 = time.perf_counter()
    for path in paths:
        with h5py.File(path, "r") as h5:
            h5["index"][()]
            h5["data"][()]
    return time.perf_counter() - t0


def read_files(paths, processes):
    """Seconds for `processes` processes to read the minute files, each its share, at once."""
    import subprocess

    t0 = time.perf_counter()
    procs = [subprocess.Popen([sys.executable, "-c", READ, *paths[i::processes]]) for i in range(processes)]
    for p in procs:
        assert p.wait() == 0
    return time.perf_counter() - t0


def run():
    import logging

    from norvane_cli import algo_fill, host, instruments
    from norvane_cli.paths import minute_codes

    logging.getLogger("norvane.user_system_log").setLevel(logging.WARNING)
    min_dir = ensure_market() / "min"
    table = instruments.read_table(min_dir / "instruments.csv")
    chosen = list(table.values())
    with tempfile.TemporaryDirectory() as algo_dir:
        files = minute_codes(min_dir, algo_dir)
    quarrybin = host.quarrybin()

    def serial(algo_dir):
        store = quarrybin.AlgoStore(str(algo_dir), str(min_dir))
        for window in WINDOWS:
            for inst in chosen:
                store.get_bars(inst, *window)

    stats = {}

    def with_jobs(jobs):
        def fill(algo_dir):
            outcomes, _ = algo_fill.fill(min_dir, algo_dir, WINDOWS, chosen, files, jobs=jobs, stats=stats)
            assert all(o.status == "created" for o in outcomes), {o.status for o in outcomes}
        return fill

    def cpu(who):
        r = resource.getrusage(who)
        return r.ru_utime + r.ru_stime

    paths = [str(p) for p in sorted(files.values())]
    read_one = min(read_files(paths, 1) for _ in range(ROUNDS))
    read_two = min(read_files(paths, 2) for _ in range(ROUNDS))
    best, busiest = {}, {}
    with tempfile.TemporaryDirectory() as tmp:
        for r in range(ROUNDS):
            seconds = read_here(paths)  # h5py alone, in the rounds: a change of load weighs on all alike
            best["h5py"] = min(best.get("h5py", seconds), seconds)
            for name, fn in (("serial", serial), ("jobs1", with_jobs(1)), ("jobs2", with_jobs(2))):
                algo_dir = pathlib.Path(tmp) / f"{name}-{r}"
                own, children = cpu(resource.RUSAGE_SELF), cpu(resource.RUSAGE_CHILDREN)
                t0 = time.perf_counter()
                fn(algo_dir)
                seconds = time.perf_counter() - t0
                # One worker at most: the children's time is that worker's.
                busy = max(cpu(resource.RUSAGE_SELF) - own, cpu(resource.RUSAGE_CHILDREN) - children)
                if name == "jobs1":
                    split = dict(stats)
                best[name] = min(best.get(name, seconds), seconds)
                busiest[name] = min(busiest.get(name, busy), busy)
                shutil.rmtree(algo_dir)
    n = len(chosen)
    print(f"fill of {n} instruments x {N_DAYS} days x {len(WINDOWS)} windows: serial store {best['serial']:.2f} s, "
          f"--jobs 1 {best['jobs1']:.2f} s ({best['serial'] / best['jobs1']:.2f}x), --jobs 2 {best['jobs2']:.2f} s "
          f"({best['jobs1'] / best['jobs2']:.2f}x --jobs 1); --jobs 1 computing {split['compute']:.2f} s, "
          f"locked steps {split['locked']:.2f} s ({split['locked_cpu'] / n * 1000:.1f} ms of processor time per "
          f"instrument); "
          f"processor time of the busiest process: --jobs 1 {busiest['jobs1']:.2f} s, --jobs 2 "
          f"{busiest['jobs2']:.2f} s ({busiest['jobs1'] / busiest['jobs2']:.2f}x); h5py alone reads the minute files "
          f"in {best['h5py']:.2f} s", file=sys.stderr)
    return [
        info(best["jobs1"], best["serial"], "market fill: algo-bars --jobs 1", "serial store loop"),
        at_most(best["jobs1"], best["h5py"], 0.75, "market fill: algo-bars --jobs 1", "h5py read of the minute files"),
        faster_by(best["jobs2"], best["jobs1"], 1.5, "market fill: algo-bars --jobs 2", "--jobs 1"),
        info(busiest["jobs2"], busiest["jobs1"], "market fill: busiest process's CPU, --jobs 2", "--jobs 1"),
        info(read_two, read_one, "machine now: minute files read by 2 processes", "by 1 process"),
    ]


if __name__ == "__main__":
    print_table(run())
