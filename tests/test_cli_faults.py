"""norvane-native under real faults: the fill's process killed or interrupted at any moment, output
to a full device, --csv / --plot onto a full disk, a file it may not read. Each ends in one line and
its exit status, and leaves no process behind."""
import contextlib
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from norvane_cli import sample_market
from support.algo_files import make_minute_data, write_minute_file
from support.faults import alive, children, fill_up, small_disk  # noqa: F401 (a fixture)

EXE = os.path.join(os.path.dirname(sys.executable), "norvane-native")
CODES = ["600000.SH", "000001.SZ", "300750.SZ", "601318.SH", "600519.SH", "000858.SZ", "600036.SH", "002594.SZ"]


@pytest.fixture(scope="module")
def market(tmp_path_factory):
    return sample_market.ensure(tmp_path_factory.mktemp("market"))


@pytest.fixture(scope="module")
def fill_market(tmp_path_factory):
    """Minute files that take --jobs 2 a few seconds to fill."""
    root = tmp_path_factory.mktemp("fill")
    for i, code in enumerate(CODES):
        write_minute_file(str(root / f"{code}.h5"), *make_minute_data(500, seed=i), compression="gzip")
    return root


def fill_argv(min_dir, algo_dir, jobs=2):
    return [EXE, "algo-bars", "--min-path", str(min_dir), "--algo-path", str(algo_dir), "--jobs", str(jobs),
            "--window", "930-1000", "--window", "1300-1330", "--window", "1430-1500", "--no-progress"]


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM], ids=["SIGKILL", "SIGTERM"])
def test_workers_end_with_the_command_and_release_its_output(tmp_path, fill_market, sig):
    import filelock

    # Another process holds every window's algo file: the command waits in its first locked step
    # with its workers started, however fast the machine computes.
    algo = tmp_path / "algo"
    algo.mkdir()
    held = [filelock.FileLock(f"{algo}/algo_{w}.h5.lock") for w in ("930_1000", "1300_1330", "1430_1500")]
    for lock in held:
        lock.acquire()
    proc = subprocess.Popen(fill_argv(fill_market, algo), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while not children(proc.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        workers = children(proc.pid)
        assert workers, "the fill started no worker"
        time.sleep(0.1)  # the workers are computing
        os.kill(proc.pid, sig)
        assert proc.wait(30) == -sig
        # The pipe ends (no worker holds it), as `| tee` needs, and no worker is left running.
        ended = threading.Event()
        threading.Thread(target=lambda: (proc.stdout.read(), ended.set()), daemon=True).start()
        assert ended.wait(20), "standard output is still held open"
        deadline = time.monotonic() + 20
        while any(alive(w) for w in workers) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not any(alive(w) for w in workers)
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        proc.stdout.close()
        for lock in held:
            lock.release()


def test_ctrl_c_at_any_moment_ends_with_one_line_and_130(tmp_path, fill_market):
    started = time.monotonic()
    clean = subprocess.run(fill_argv(fill_market, tmp_path / "clean"), capture_output=True, text=True, timeout=300)
    took = time.monotonic() - started
    assert clean.returncode == 0, clean.stderr
    # From half-way through to just after the end, as the last quarter is where interrupts got lost.
    for i, at in enumerate((0.5, 0.65, 0.75, 0.82, 0.88, 0.93, 0.97, 1.0)):
        proc = subprocess.Popen(fill_argv(fill_market, tmp_path / f"algo{i}"), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
        time.sleep(took * at)
        try:
            os.killpg(proc.pid, signal.SIGINT)  # as Ctrl-C reaches the terminal's process group
        except ProcessLookupError:
            pass
        out, err = proc.communicate(timeout=120)
        if proc.returncode == 0:  # done before the interrupt
            assert err == "" and out.splitlines()[1:] == clean.stdout.splitlines()[1:]
            continue
        assert proc.returncode == 130, (at, proc.returncode, err)
        assert err.splitlines() == ["norvane-native: interrupted"], (at, err)


@pytest.mark.parametrize("argv", [
    ["--help"],
    ["--version"],
    ["bars", "600000.SH", "2024-01-03", "--min-path", "{market}/minbar"],
    ["ticks", "000001.SZ", "{last}", "--tick-path", "{market}/ticks"],
    ["algo-bars", "600000.SH", "--min-path", "{market}/minbar", "--algo-path", "{tmp}/algo"],
    ["demo", "--root", "{market}", "--no-progress"],
], ids=lambda a: a[0])
def test_output_to_a_full_device_is_one_line_and_status_1(tmp_path, market, argv):
    last = sample_market.trading_days()[-1].strftime("%Y%m%d")
    argv = [a.format(market=market, tmp=tmp_path, last=last) for a in argv]
    with open("/dev/full", "w") as full:
        done = subprocess.run([EXE, *argv], stdout=full, stderr=subprocess.PIPE, text=True, timeout=300)
    assert done.returncode == 1
    assert done.stderr.splitlines() == ["norvane-native: error: cannot write standard output: No space left on device"]


@pytest.mark.parametrize("option,name", [("--csv", "bars.csv"), ("--plot", "bars.png")])
def test_export_to_a_full_disk_keeps_the_old_file(tmp_path, market, small_disk, option, name):
    if option == "--plot":
        pytest.importorskip("matplotlib")
    target = small_disk / name
    target.write_bytes(b"the previous export\n")
    fill_up(small_disk)
    done = subprocess.run([EXE, "algo-bars", "600000.SH", "--min-path", market / "minbar", "--algo-path",
                           tmp_path / "algo", option, target], capture_output=True, text=True, timeout=300)
    assert done.returncode == 1
    assert done.stderr.splitlines() == [f"norvane-native: error: {option} {target}: No space left on device"]
    assert target.read_bytes() == b"the previous export\n"
    assert not [p.name for p in small_disk.iterdir() if p.name not in (name, "filler", "probe")]  # no temporary


def _without_file_permission_override():
    """For a child run as root: drops the capabilities that let root read any file (from the
    bounding set, so the command's own process does not have them)."""
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH = 24, 1, 2
    for cap in (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH):
        if libc.prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0:
            os._exit(97)


def test_a_file_it_may_not_read_is_a_permission_problem(tmp_path):
    folder = tmp_path / "min"
    write_minute_file(str(folder / "600000.SH.h5"), *make_minute_data(3, seed=1))
    os.chmod(folder / "600000.SH.h5", 0)
    argv = [EXE, "bars", "600000.SH", "2023-01-03", "--min-path", folder]
    kwargs = {"preexec_fn": _without_file_permission_override} if os.geteuid() == 0 else {}
    done = subprocess.run(argv, capture_output=True, text=True, timeout=120, **kwargs)
    if done.returncode == 97:
        pytest.skip("root's file-permission capabilities cannot be dropped here")
    assert done.returncode == 1
    assert done.stderr.splitlines() == [
        f"norvane-native: error: cannot read minute-bar file {folder / '600000.SH.h5'}: permission denied"]
