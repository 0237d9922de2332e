"""Real faults for the fault tests: a small filesystem that fills up, and queries run in a child
process (a fault that crashes the process must fail the test, not end the test run)."""
import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture
def small_disk(tmp_path):
    """A 512 KiB tmpfs mounted in tmp_path (root only); unmounted afterwards."""
    mnt = tmp_path / "disk"
    mnt.mkdir()
    try:
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", str(mnt)], capture_output=True,
                              timeout=30)
    except (OSError, subprocess.SubprocessError):
        done = None
    if done is None or done.returncode != 0:
        pytest.skip("mounting a small tmpfs is not allowed here (needs root)")
    try:
        yield mnt
    finally:
        subprocess.run(["umount", "-l", str(mnt)], capture_output=True, timeout=30)


def fill_up(folder):
    """Writes a file into `folder` until its filesystem is full; returns the file's path."""
    path = os.path.join(folder, "filler")
    with open(path, "wb", buffering=0) as f:
        block = b"\0" * 4096
        try:
            while True:
                f.write(block)
        except OSError:
            pass
    try:
        with open(os.path.join(folder, "probe"), "wb") as f:  # the last partial block too
            f.write(b"\0" * 4096)
    except OSError:
        pass
    return path


def free(folder):
    for name in ("filler", "probe"):
        try:
            os.remove(os.path.join(folder, name))
        except FileNotFoundError:
            pass


QUERY = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
import importlib
from support import QUARRYBIN
from support.algo_files import _Instrument
quarrybin = importlib.import_module(QUARRYBIN)
algo_dir, min_dir, queries = sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
out = []
for code, start, end in queries:
    try:
        got = quarrybin.AlgoStore(algo_dir, min_dir).get_bars(_Instrument(code), start, end)
        out.append({"bars": got.tobytes().hex()})
    except Exception as exc:
        cause = exc.__cause__
        out.append({"error": type(exc).__name__, "text": str(exc),
                    "cause": f"{type(cause).__name__}: {cause}" if cause is not None else None})
print(json.dumps(out))
"""


def query_in_child(algo_dir, min_dir, queries, timeout=120):
    """Each (code, start_min, end_min) of `queries` asked of a new store in one child process, in turn:
    [{"bars": hex of the records} or {"error", "text", "cause"}]. The child must end normally."""
    done = subprocess.run([sys.executable, "-c", QUERY, HERE, str(algo_dir), str(min_dir), json.dumps(queries)],
                          capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, f"the query process ended with status {done.returncode}: {done.stderr[-2000:]}"
    return json.loads(done.stdout.splitlines()[-1])


def children(pid):
    """The process ids of `pid`'s children (Linux)."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"  # a zombie has ended
    except OSError:
        return False
