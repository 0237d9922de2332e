"""AlgoStore under real faults: a full disk while it creates or changes an algo file, damaged algo
files (a chunk address, a dataset length, any metadata byte), damaged minute files, and minute
trees whose links lead back up. Queries that may meet a fault run in a child process, which must
end normally."""
import datetime
import glob
import json
import os
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import h5py
import pytest

from support.algo_files import _Instrument, first_days, make_minute_data, replace_minute_file, write_minute_file
from support.faults import fill_up, free, query_in_child, small_disk  # noqa: F401 (a fixture)

CODE, OTHER = "600000.SH", "000001.SZ"
WINDOW = (930, 1000)
ALGO_FILE = "algo_930_1000.h5"


def expected_bars(quarrybin, tmp_path, min_dir, code):
    clean = tmp_path / f"clean-{code}"
    return quarrybin.AlgoStore(str(clean), str(min_dir)).get_bars(_Instrument(code), *WINDOW).tobytes().hex()


def algo_bytes(algo_dir):
    return {os.path.basename(p): Path(p).read_bytes() for p in glob.glob(os.path.join(algo_dir, "*"))
            if not p.endswith(".lock")}


@pytest.mark.parametrize("change", ["create", "extend", "rebuild"])
def test_full_disk_is_an_oserror_naming_the_file_and_the_cache_keeps_what_it_had(quarrybin, tmp_path, small_disk,
                                                                                   change):
    min_dir, algo_dir = tmp_path / "min", small_disk / "algo"
    data, index = make_minute_data(120, seed=1)
    write_minute_file(str(min_dir / f"{CODE}.h5"), *first_days(data, index, 100))
    write_minute_file(str(min_dir / f"{OTHER}.h5"), *make_minute_data(60, seed=2))
    if change != "create":
        assert len(query_in_child(algo_dir, min_dir, [[CODE, *WINDOW], [OTHER, *WINDOW]])) == 2
        if change == "extend":
            replace_minute_file(str(min_dir / f"{CODE}.h5"), data, index)
        else:  # other trading dates: the dataset is replaced whole
            later = make_minute_data(110, seed=3, start=datetime.date(2023, 3, 1))
            replace_minute_file(str(min_dir / f"{CODE}.h5"), *later)
    expected = expected_bars(quarrybin, tmp_path, min_dir, CODE)
    before = algo_bytes(algo_dir)

    fill_up(small_disk)
    [got] = query_in_child(algo_dir, min_dir, [[CODE, *WINDOW]])
    assert got["error"] == "OSError" and str(algo_dir / ALGO_FILE) in got["text"], got
    assert "No space left on device" in got["cause"]
    assert algo_bytes(algo_dir) == before  # no partial file, no temporary left

    free(small_disk)
    got = query_in_child(algo_dir, min_dir, [[CODE, *WINDOW], [OTHER, *WINDOW]])
    assert got[0] == {"bars": expected}
    assert got[1] == {"bars": expected_bars(quarrybin, tmp_path, min_dir, OTHER)}


def test_extension_on_a_nearly_full_disk_is_made_in_place_and_gives_back_what_it_reserved(quarrybin, tmp_path,
                                                                                           small_disk):
    min_dir, algo_dir = tmp_path / "min", small_disk / "algo"
    data, index = make_minute_data(120, seed=1)
    write_minute_file(str(min_dir / f"{CODE}.h5"), *first_days(data, index, 100))
    write_minute_file(str(min_dir / f"{OTHER}.h5"), *make_minute_data(60, seed=2))
    assert len(query_in_child(algo_dir, min_dir, [[CODE, *WINDOW], [OTHER, *WINDOW]])) == 2
    replace_minute_file(str(min_dir / f"{CODE}.h5"), data, index)
    path = algo_dir / ALGO_FILE
    inode, size = path.stat().st_ino, path.stat().st_size

    filler = fill_up(small_disk)
    free(small_disk)
    with open(filler, "wb") as f:  # all but 192 KiB taken: room for the change, not for much more
        f.write(b"\0" * (shutil.disk_usage(small_disk).free - (192 << 10)))
    room = shutil.disk_usage(small_disk).free
    assert (got := query_in_child(algo_dir, min_dir, [[CODE, *WINDOW]])) == [
        {"bars": expected_bars(quarrybin, tmp_path, min_dir, CODE)}], got
    assert path.stat().st_ino == inode and not os.path.exists(f"{path}.writing")  # changed in place
    grown = -(-(path.stat().st_size - size) // 4096) * 4096
    assert shutil.disk_usage(small_disk).free >= room - grown - 4096  # the reserved blocks were given back


def test_no_inode_left_for_the_writing_marker_is_an_oserror_naming_the_file(quarrybin, tmp_path, small_disk):
    min_dir, algo_dir = tmp_path / "min", small_disk / "algo"
    data, index = make_minute_data(40, seed=1)
    write_minute_file(str(min_dir / f"{CODE}.h5"), *first_days(data, index, 30))
    assert len(query_in_child(algo_dir, min_dir, [[CODE, *WINDOW]])) == 1
    replace_minute_file(str(min_dir / f"{CODE}.h5"), data, index)
    before = algo_bytes(algo_dir)
    st = os.statvfs(small_disk)
    limit = subprocess.run(["mount", "-o", f"remount,nr_inodes={st.f_files - st.f_ffree}", str(small_disk)],
                           capture_output=True, timeout=30)
    if limit.returncode != 0:
        pytest.skip("the tmpfs's inodes cannot be limited here")
    [got] = query_in_child(algo_dir, min_dir, [[CODE, *WINDOW]])
    assert got["error"] == "OSError" and str(algo_dir / ALGO_FILE) in got["text"], got
    assert "No space left on device" in got["cause"]
    assert algo_bytes(algo_dir) == before


def _two_datasets(quarrybin, tmp_path):
    min_dir, algo_dir = tmp_path / "min", tmp_path / "algo"
    write_minute_file(str(min_dir / f"{CODE}.h5"), *make_minute_data(30, seed=4))
    write_minute_file(str(min_dir / f"{OTHER}.h5"), *make_minute_data(12, seed=5))
    store = quarrybin.AlgoStore(str(algo_dir), str(min_dir))
    for code in (CODE, OTHER):
        store.get_bars(_Instrument(code), *WINDOW)
    return min_dir, algo_dir, algo_dir / ALGO_FILE


def _patch_once(path, old, new):
    raw = path.read_bytes()
    assert raw.count(old) == 1, "the bytes to damage are not unique in the file"
    path.write_bytes(raw.replace(old, new))


@pytest.mark.parametrize("damage", ["chunk address undefined", "chunk address past the end", "dataset length"])
def test_damaged_algo_file_is_set_aside_and_rebuilt_never_changed(quarrybin, tmp_path, damage):
    min_dir, algo_dir, path = _two_datasets(quarrybin, tmp_path)
    expected = {c: expected_bars(quarrybin, tmp_path, min_dir, c) for c in (CODE, OTHER)}
    with h5py.File(path, "r") as h5:
        chunk = h5[CODE].id.get_chunk_info(0).byte_offset
    if damage == "chunk address undefined":  # reads as never written: records of zeros
        _patch_once(path, struct.pack("<Q", chunk), b"\xff" * 8)
    elif damage == "chunk address past the end":
        _patch_once(path, struct.pack("<Q", chunk), struct.pack("<Q", path.stat().st_size + 4096))
    else:  # 30 records claim to be 2**33 (a read would want 256 GiB)
        _patch_once(path, struct.pack("<QQ", 30, 2**64 - 1), struct.pack("<QQ", 2**33, 2**64 - 1))
    damaged = path.read_bytes()

    for _ in range(2):  # answered, then up to date
        assert query_in_child(algo_dir, min_dir, [[CODE, *WINDOW], [OTHER, *WINDOW]]) == [
            {"bars": expected[CODE]}, {"bars": expected[OTHER]}]
    if damage != "chunk address undefined":  # found damaged: set aside whole, as it was
        assert (algo_dir / f"{ALGO_FILE}.corrupt").read_bytes() == damaged


def test_no_damaged_metadata_byte_crashes_or_reaches_the_caller_unnamed(quarrybin, tmp_path):
    """Every 13th byte of the file's metadata flipped in turn: the first query answers the right bars or
    an error naming the algo file; the one after it answers the right bars."""
    min_dir, algo_dir, path = _two_datasets(quarrybin, tmp_path)
    expected = expected_bars(quarrybin, tmp_path, min_dir, CODE)
    good = path.read_bytes()
    with h5py.File(path, "r") as h5:
        chunks = [h5[c].id.get_chunk_info(0) for c in (CODE, OTHER)]
    data = [range(c.byte_offset, c.byte_offset + c.size) for c in chunks]
    offsets = [i for i in range(0, len(good), 13) if not any(i in r for r in data)]
    trials = tmp_path / "trials"
    for i in offsets:
        folder = trials / str(i)
        folder.mkdir(parents=True)
        (folder / ALGO_FILE).write_bytes(good[:i] + bytes([good[i] ^ 0x5A]) + good[i + 1:])
    # Every trial in one child process: a crash fails the test.
    script = ("import json, sys, importlib; from support import QUARRYBIN; from support.algo_files import _Instrument\n"
              "quarrybin = importlib.import_module(QUARRYBIN)\n"
              "for folder in sys.argv[3:]:\n"
              "    out = []\n"
              "    for _ in range(2):\n"
              "        try:\n"
              "            store = quarrybin.AlgoStore(folder, sys.argv[1])\n"
              "            bars = store.get_bars(_Instrument(sys.argv[2]), 930, 1000)\n"
              "            out.append({'bars': bars.tobytes().hex()})\n"
              "        except Exception as exc:\n"
              "            out.append({'error': type(exc).__name__, 'text': str(exc)})\n"
              "    print(json.dumps([folder, out]))\n")
    done = subprocess.run([sys.executable, "-c", script, str(min_dir), CODE, *map(str, sorted(trials.iterdir()))],
                          capture_output=True, text=True, timeout=600,
                          env={**os.environ, "PYTHONPATH": os.path.dirname(os.path.abspath(__file__))})
    assert done.returncode == 0, done.stderr[-3000:]
    results = [json.loads(line) for line in done.stdout.splitlines()]
    assert len(results) == len(offsets)
    for folder, (first, second) in results:
        if "error" in first:
            assert ALGO_FILE in first["text"], (folder, first)
        else:
            assert first == {"bars": expected}, folder
        assert second == {"bars": expected}, (folder, second)


@pytest.mark.parametrize("damage", ["garbage", "cut short"])
def test_damaged_minute_file_is_named_not_the_algo_file(quarrybin, tmp_path, damage):
    min_dir, algo_dir = tmp_path / "min", tmp_path / "algo"
    minute = min_dir / f"{CODE}.h5"
    write_minute_file(str(minute), *make_minute_data(30, seed=4), compression="gzip")
    if damage == "garbage":
        minute.write_bytes(b"not hdf5" * 1000)
    else:
        with h5py.File(minute, "r") as h5:
            at = h5["data"].id.get_chunk_info(h5["data"].id.get_num_chunks() - 1).byte_offset
        os.truncate(minute, at + 10)
    [got] = query_in_child(algo_dir, min_dir, [[CODE, *WINDOW]])
    assert got["error"] == "OSError" and str(minute) in got["text"] and ALGO_FILE not in got["text"], got


def test_links_back_up_the_minute_tree_are_walked_once(quarrybin, tmp_path):
    min_dir, elsewhere = tmp_path / "min", tmp_path / "elsewhere"
    for folder, code in (("stock", CODE), ("futures", "300750.SZ"), ("stock/deep", OTHER)):
        write_minute_file(str(min_dir / folder / f"{code}.h5"), *make_minute_data(3, seed=1))
    write_minute_file(str(elsewhere / "601318.SH.h5"), *make_minute_data(3, seed=2))
    plain = quarrybin.AlgoStore(str(tmp_path / "algo"), str(min_dir))._file_map
    # The walk before any link: the keys and the later-wins order of the recursive pattern.
    assert plain == {os.path.splitext(os.path.basename(p))[0]: os.path.join(str(min_dir), p)
                     for p in glob.glob("**/*.h5", root_dir=min_dir, recursive=True)}
    os.symlink("..", min_dir / "stock" / "up")
    os.symlink("..", min_dir / "futures" / "up")
    os.symlink(elsewhere, min_dir / "linked")  # a data folder linked in still counts
    script = ("import sys, importlib; from support import QUARRYBIN\n"
              "print(sorted(importlib.import_module(QUARRYBIN).AlgoStore(sys.argv[1], sys.argv[2])._file_map))")
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path / "algo"), str(min_dir)], capture_output=True,
                          text=True, timeout=60, env={**os.environ, "PYTHONPATH": os.path.dirname(__file__)})
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[0] == str(sorted([CODE, OTHER, "300750.SZ", "601318.SH"]))
    exe = os.path.join(os.path.dirname(sys.executable), "norvane-native")
    fill = subprocess.run([exe, "algo-bars", "--min-path", str(min_dir), "--algo-path", str(tmp_path / "algo"),
                           "--jobs", "1"], capture_output=True, text=True, timeout=120)
    assert fill.returncode == 0, fill.stderr
    assert "4 instruments" in fill.stdout
    shutil.rmtree(tmp_path / "algo")


def test_a_file_found_damaged_while_a_dataset_is_extended_gets_the_dataset_whole(quarrybin, tmp_path):
    """The query computed only the new dates; the file then turned out damaged and was set aside, so
    the new file must get the dataset whole, not just those dates."""
    min_dir, algo_dir = tmp_path / "min", tmp_path / "algo"
    data, index = make_minute_data(12, seed=4)
    write_minute_file(str(min_dir / f"{CODE}.h5"), *first_days(data, index, 10))
    assert len(quarrybin.AlgoStore(str(algo_dir), str(min_dir)).get_bars(_Instrument(CODE), *WINDOW)) == 10
    replace_minute_file(str(min_dir / f"{CODE}.h5"), data, index)

    class DamagedOnAppend(quarrybin.AlgoStore):
        def _append(self, origin, new):
            raise OSError("can't read data (inflate() failed)")  # what a damaged chunk raises

    got = DamagedOnAppend(str(algo_dir), str(min_dir)).get_bars(_Instrument(CODE), *WINDOW)
    assert got.tobytes().hex() == expected_bars(quarrybin, tmp_path, min_dir, CODE)
    assert os.path.exists(algo_dir / f"{ALGO_FILE}.corrupt")


@pytest.mark.parametrize("err", ["EMFILE", "ENOSPC", "EROFS"])
def test_a_system_error_opening_an_algo_file_is_raised_and_the_file_kept(quarrybin, tmp_path, monkeypatch, err):
    import errno

    min_dir, algo_dir = tmp_path / "min", tmp_path / "algo"
    data, index = make_minute_data(12, seed=5)
    write_minute_file(str(min_dir / f"{CODE}.h5"), *first_days(data, index, 10))
    quarrybin.AlgoStore(str(algo_dir), str(min_dir)).get_bars(_Instrument(CODE), *WINDOW)
    replace_minute_file(str(min_dir / f"{CODE}.h5"), data, index)
    before = algo_bytes(algo_dir)

    class FailingH5py:
        def __getattr__(self, name):
            return getattr(h5py, name)

        @staticmethod
        def File(name, *args, **kwargs):
            if str(name).endswith(ALGO_FILE):
                code = getattr(errno, err)
                raise OSError(code, os.strerror(code))
            return h5py.File(name, *args, **kwargs)

    monkeypatch.setattr(quarrybin, "h5py", FailingH5py())
    with pytest.raises(OSError) as raised:
        quarrybin.AlgoStore(str(algo_dir), str(min_dir)).get_bars(_Instrument(CODE), *WINDOW)
    assert os.strerror(getattr(errno, err)) in str(raised.value) + str(raised.value.__cause__)
    assert algo_bytes(algo_dir) == before  # not set aside as damaged
