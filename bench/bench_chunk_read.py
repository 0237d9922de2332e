"""The stores' chunk reader (`quarrybin._read_rows`, the read behind minute bars, ticks and the algo
store) against its floors, in one run, on the files of the fill benchmark's layout: a whole minute
file (500 days x 240 bars: 120,000 rows of 80 bytes, h5py's automatic chunks of 469 rows, gzip 4)
and one day of ticks (4,800 x 216 bytes, h5py's automatic chunks, gzip 4). For each: the reader
(its default threads, and one thread), h5py's own read of the same rows, and the inflater alone
on the same chunk bytes (libdeflate through ctypes, one thread, the chunks already in memory):
the new floor. The reads open the file each time, as the stores do (a dataset kept open would
serve h5py's repeated reads of a small dataset from HDF5's chunk cache). Times are the best of 25
interleaved rounds: on a machine shared with other work the median measures the others too."""
import ctypes
import ctypes.util
import importlib
import os
import pathlib
import sys
import tempfile

import h5py
import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

from common import at_most, info, interleaved_medians, print_table  # noqa: E402
from support import QUARRYBIN  # noqa: E402
from support.algo_files import make_minute_data  # noqa: E402
from support.tick_files import ticks  # noqa: E402


def libdeflate():
    """libdeflate's zlib inflater through ctypes, or None when the shared library is not installed."""
    name = ctypes.util.find_library("deflate")
    if not name:
        return None
    lib = ctypes.CDLL(name)
    lib.libdeflate_alloc_decompressor.restype = ctypes.c_void_p
    lib.libdeflate_zlib_decompress.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p,
                                               ctypes.c_size_t, ctypes.c_void_p]
    return lib


def stored_chunks(ds):
    """The dataset's chunks as stored, through h5py's read_direct_chunk."""
    step = ds.chunks[0]
    return [ds.id.read_direct_chunk((offset,))[1] for offset in range(0, ds.shape[0], step)]


def inflater_alone(lib, chunks, chunk_bytes):
    decompressor = lib.libdeflate_alloc_decompressor()
    out = ctypes.create_string_buffer(chunk_bytes)

    def run():
        for raw in chunks:
            if lib.libdeflate_zlib_decompress(decompressor, raw, len(raw), out, chunk_bytes, None) != 0:
                raise RuntimeError("libdeflate refused a chunk")
    return run


def run():
    quarrybin = importlib.import_module(QUARRYBIN)
    lib = libdeflate()
    threads = os.environ.get("NORVANE_READ_THREADS") or f"cores, {len(os.sched_getaffinity(0))}"
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        minute_path = os.path.join(tmp, "minute.h5")
        data, index = make_minute_data(500, seed=1)
        tick_path = os.path.join(tmp, "ticks.h5")
        with h5py.File(minute_path, "w") as h5:
            h5.create_dataset("data", data=data, compression="gzip")
            h5.create_dataset("index", data=index)
        with h5py.File(tick_path, "w") as h5:
            h5.create_dataset("20240102", data=ticks(20240102, 4800), compression="gzip")
        for label, path, name in (("whole minute file", minute_path, "data"), ("one day of ticks", tick_path,
                                                                              "20240102")):
            with h5py.File(path, "r") as h5:
                ds = h5[name]
                chunks = stored_chunks(ds)
                chunk_bytes = ds.chunks[0] * ds.dtype.itemsize
                assert quarrybin._read_rows(ds).tobytes() == ds[()].tobytes()

            def ours(threads=None, path=path, name=name):
                with h5py.File(path, "r") as h5:
                    return quarrybin._read_rows(h5[name], threads=threads)

            def h5py_read(path=path, name=name):
                with h5py.File(path, "r") as h5:
                    return h5[name][()]

            fns = [ours, lambda: ours(1), h5py_read]
            if lib is not None:
                fns.append(inflater_alone(lib, chunks, chunk_bytes))
            times = interleaved_medians(fns, rounds=25, stat=min)  # the best round: a floor is compared
            t_ours, t_one, t_h5py = times[:3]
            case = f"{label} ({len(chunks)} gzip chunks)"
            if lib is not None:
                alone = times[3]
                if label == "whole minute file":
                    rows.append(at_most(t_ours, alone, 1.3, f"{case}: _read_rows ({threads})", "libdeflate alone"))
                else:
                    rows.append(info(t_ours, alone, f"{case}: _read_rows ({threads})", "libdeflate alone"))
                rows.append(info(t_one, alone, f"{case}: _read_rows (1 thread)", "libdeflate alone"))
            rows.append(info(t_ours, t_h5py, f"{case}: _read_rows ({threads})", "h5py read"))
    return rows


if __name__ == "__main__":
    print_table(run())
