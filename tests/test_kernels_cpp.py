"""The kernels' own C++ tests (tests/cpp/kernel_tests.cpp): overflow bounds, negative strides,
unaligned and byte-swapped records, which the Python entry points reach only awkwardly. One binary,
built from the kernel sources with the system's C++ compiler (under ASan + UBSan where it has them),
run once per kernel."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
KERNELS = ["minute_bars", "tick_window_sort", "tick_fields", "service_ticks", "algo_daily_bars", "day_flags",
           "numbering", "chunk_inflate"]
SANITIZE = ["-fsanitize=address,undefined", "-fno-sanitize-recover=all", "-fno-omit-frame-pointer"]


def plain_env():
    """The environment without the sanitizer runtimes that `./dev sanitize` preloads into Python."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=0"
    return env


@pytest.fixture(scope="module")
def kernel_tests(tmp_path_factory):
    cxx = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")
    if not cxx:
        pytest.skip("no C++ compiler")
    out = tmp_path_factory.mktemp("kernel_tests") / "kernel_tests"
    sources = [str(ROOT / "tests" / "cpp" / "kernel_tests.cpp")] + sorted(
        str(p) for p in (ROOT / "native" / "kernels").glob("*.cpp"))
    command = [cxx, "-std=c++20", "-O1", "-g", "-Wall", "-Wextra", "-Werror", f"-I{ROOT / 'native'}", *sources,
               "-o", str(out), "-ldeflate", "-pthread"]  # the chunk reader's inflater
    env = plain_env()
    built = subprocess.run(command[:1] + SANITIZE + command[1:], capture_output=True, text=True, env=env)
    if built.returncode != 0:  # a compiler without the sanitizer runtimes: a plain build
        built = subprocess.run(command, capture_output=True, text=True, env=env)
    assert built.returncode == 0, built.stderr
    return out


@pytest.mark.parametrize("kernel", KERNELS)
def test_kernel_cpp(kernel_tests, kernel):
    run = subprocess.run([str(kernel_tests), kernel], capture_output=True, text=True, env=plain_env())
    assert run.returncode == 0 and run.stdout.strip() == f"{kernel}: ok", run.stdout + run.stderr
