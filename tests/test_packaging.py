"""The wheel installs beside a real platform tree without touching any of its files, and the CMake
vendor build installs exactly the three modules at their dotted paths."""
import base64
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import venv
import zipfile

import pytest
from packaging.requirements import Requirement

try:
    import tomllib
except ImportError:  # Python 3.10
    import tomli as tomllib

ROOT = pathlib.Path(__file__).resolve().parents[1]
WHEEL = os.environ.get("NORVANE_WHEEL")
MODULE_DIRS = {
    "quarrybin": "norvane/tessel/mod/mod_quant_data/data_sources",
    "pulsebridge": "norvane/tessel/utils",
    "shareflags": "norvane/tessel/zered/services",
}
needs_wheel = pytest.mark.skipif(not WHEEL, reason="needs the built wheel (NORVANE_WHEEL, set by ./dev)")
PYPROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))


def _run(*cmd, **kwargs):
    """Runs a command; a failure shows its output (a build tool's error is on its stderr)."""
    out = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, **kwargs)
    assert out.returncode == 0, f"{cmd} exited with {out.returncode}\n{out.stdout}\n{out.stderr}"
    return out


def _standin_files():
    """(relative path, bytes) of the stand-in engine and SDK installed for the tests."""
    import norvane
    import pyvanta

    for package in (norvane, pyvanta):
        top = pathlib.Path(package.__file__).parent
        for path in sorted(top.rglob("*.py")):
            yield path.relative_to(top.parent).as_posix(), path.read_bytes()


def _write_wheel(path, name, version, files):
    """A minimal pure-Python wheel holding `files` (relative path -> bytes)."""
    dist_info = f"{name}-{version}.dist-info"
    files = dict(files)
    files[f"{dist_info}/METADATA"] = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n".encode()
    files[f"{dist_info}/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    record = []
    for rel, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{rel},sha256={digest},{len(data)}")
    record.append(f"{dist_info}/RECORD,,")
    files[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode()
    with zipfile.ZipFile(path, "w") as zf:
        for rel, data in files.items():
            zf.writestr(rel, data)


def _tree(site, top):
    return {p.relative_to(site).as_posix(): p.read_bytes()
            for p in (site / top).rglob("*") if p.is_file() and "__pycache__" not in p.parts}


@needs_wheel
def test_wheel_ships_no_package_of_the_platform():
    names = zipfile.ZipFile(WHEEL).namelist()
    ours = [n for n in names if n.startswith("norvane/")]
    assert not [n for n in ours if n.endswith(".py")], ours
    assert not [n for n in names if n.startswith("pyvanta/")]
    for module, folder in MODULE_DIRS.items():
        assert any(n.startswith(f"{folder}/{module}.") and n.endswith(".so") for n in ours), (module, ours)


@needs_wheel
def test_installs_beside_a_platform_and_uninstalls_cleanly(tmp_path):
    # A "real" platform distribution: the stand-in's files, each marked as the platform's own.
    platform_files = {rel: data + b"\n# the platform's own file\n" for rel, data in _standin_files()}
    fake = tmp_path / "norvane-9.9-py3-none-any.whl"
    _write_wheel(fake, "norvane", "9.9", platform_files)

    env = tmp_path / "env"
    venv.create(env, with_pip=False)
    python = env / "bin" / "python"
    site = pathlib.Path(subprocess.run(
        [python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
        capture_output=True, text=True, check=True).stdout.strip())
    def pip(*args):
        subprocess.run([sys.executable, "-m", "pip", "--disable-pip-version-check", "-q", "--python", python,
                        *args], check=True, capture_output=True, text=True)

    pip("install", "--no-deps", "--no-index", fake)
    before = {**_tree(site, "norvane"), **_tree(site, "pyvanta")}
    assert before == platform_files

    pip("install", "--no-deps", "--no-index", WHEEL)
    after = {**_tree(site, "norvane"), **_tree(site, "pyvanta")}
    assert {rel: after[rel] for rel in before} == before  # every platform file untouched
    added = sorted(set(after) - set(before))
    assert [rel.rsplit("/", 1)[0] for rel in added if rel.endswith(".so")] == sorted(MODULE_DIRS.values())

    # Our modules import inside the platform's tree, and the CLI starts. numpy, pandas, h5py, ... come
    # from the test environment, after the new environment's own packages (only while importing: pip
    # must see nothing but the new environment).
    deps = site / "zz-test-deps.pth"
    deps.write_text("\n".join(sorted({sysconfig.get_paths()["purelib"], sysconfig.get_paths()["platlib"]})) + "\n")
    code = textwrap.dedent(f"""
        import importlib, norvane
        assert norvane.__file__.startswith({str(site)!r}), norvane.__file__
        for name, folder in {MODULE_DIRS!r}.items():
            module = importlib.import_module(folder.replace("/", ".") + "." + name)
            assert module.__file__.startswith({str(site)!r}), module.__file__
        print("ok")
    """)
    out = subprocess.run([python, "-c", code], capture_output=True, text=True)
    assert out.stdout.strip() == "ok", out.stderr
    for flag in ("--version", "--help"):
        out = subprocess.run([env / "bin" / "norvane-native", flag], capture_output=True, text=True)
        assert out.returncode == 0 and "Traceback" not in out.stderr, (flag, out.stderr)

    deps.unlink()
    pip("uninstall", "-y", "norvane-native")
    assert {**_tree(site, "norvane"), **_tree(site, "pyvanta")} == before
    assert not (env / "bin" / "norvane-native").exists()


def test_vendor_build_installs_exactly_the_three_modules(tmp_path):
    """The CMake-only build of the README (for a platform tree) installs the modules at their dotted paths."""
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is not on PATH")
    tag = f"py{sys.version_info.major}{sys.version_info.minor}"
    build = ROOT / "build" / f"vendor-test-{tag}"  # kept, so a rerun only rebuilds what changed
    _run(cmake, "-S", ROOT, "-B", build, f"-DPython_EXECUTABLE={sys.executable}")
    _run(cmake, "--build", build, "--parallel")
    prefix = tmp_path / "site-packages"
    _run(cmake, "--install", build, "--prefix", prefix)
    installed = sorted(p.relative_to(prefix).as_posix() for p in prefix.rglob("*") if p.is_file())
    modules = [p for p in installed if p.endswith(".so")]
    assert [p.rsplit("/", 1)[0] + "/" + p.rsplit("/", 1)[1].split(".")[0] for p in modules] == sorted(
        f"{folder}/{name}" for name, folder in MODULE_DIRS.items())
    # Besides the modules only their type stubs and markers, never a package of the platform.
    assert all(p.endswith((".so", ".pyi", "py.typed")) for p in installed), installed


def test_vendor_build_without_nanobind_says_how_to_install_it(tmp_path):
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is not on PATH")
    env = tmp_path / "env"
    venv.create(env, with_pip=False)  # an interpreter without nanobind
    out = subprocess.run([cmake, "-S", ROOT, "-B", tmp_path / "build", f"-DPython_EXECUTABLE={env / 'bin' / 'python'}"],
                         capture_output=True, text=True)
    assert out.returncode != 0
    assert "-m pip install 'nanobind>=3.1,<3.2'" in out.stderr, out.stderr
    assert "No module named" not in out.stderr, out.stderr


@needs_wheel
@pytest.mark.skipif(bool(os.environ.get("NORVANE_SANITIZED")), reason="the sanitizer build is tested as built")
def test_wheel_is_manylinux_2_28_with_its_licences():
    # auditwheel refuses to tag a module that needs newer glibc or libstdc++ symbol versions.
    # manylinux2014 is the older name of manylinux_2_17.
    tags = pathlib.Path(WHEEL).name[:-len(".whl")].split("-")[-1].replace("manylinux2014", "manylinux_2_17").split(".")
    assert tags and all(re.fullmatch(r"manylinux_2_(\d+)_x86_64", t) and int(t.split("_")[2]) <= 28 for t in tags), tags
    with zipfile.ZipFile(WHEEL) as zf:
        dist_info = next(n.split("/")[0] for n in zf.namelist() if n.endswith(".dist-info/METADATA"))
        metadata = zf.read(f"{dist_info}/METADATA").decode()
        licences = {n.rsplit("/", 1)[1]: zf.read(n) for n in zf.namelist()
                    if n.startswith(f"{dist_info}/licenses/") and not n.endswith("/")}
    assert "License-Expression: Apache-2.0" in metadata.splitlines()
    assert licences == {"LICENSE": (ROOT / "LICENSE").read_bytes(), "NOTICES": (ROOT / "NOTICES").read_bytes()}
    for linked in (b"nanobind", b"robin-map", b"libdeflate", b"libstdc++"):
        assert linked in licences["NOTICES"]
    shown = _run(sys.executable, "-m", "pip", "show", "norvane-native").stdout
    assert "Apache-2.0" in shown, shown


def test_declared_floors_are_the_releases_the_310_leg_tests():
    pins = {}
    for line in (ROOT / "constraints-py310.txt").read_text().splitlines():
        if line and not line.startswith("#"):
            name, version = line.split("==")
            pins[re.sub(r"[-_.]+", "-", name).lower()] = version
    project = PYPROJECT["project"]
    declared = project["dependencies"] + project["optional-dependencies"]["plot"]
    floors = {}
    for text in declared:
        req = Requirement(text)
        (lowest,) = [s for s in req.specifier if s.operator == ">="]
        floors[re.sub(r"[-_.]+", "-", req.name).lower()] = lowest.version
    assert floors == {name: pins[name] for name in floors}


def test_interpreters_agree_across_metadata_and_release_builds():
    project = PYPROJECT["project"]
    classified = sorted((c.rsplit(" ", 1)[1] for c in project["classifiers"]
                         if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", c)), key=lambda v: int(v[2:]))
    assert classified == ["3.10", "3.11", "3.12", "3.13"]
    assert project["requires-python"] == f">={classified[0]}"
    built = PYPROJECT["tool"]["cibuildwheel"]["build"].split()
    assert built == [f"cp{v.replace('.', '')}-*" for v in classified]


def test_release_build_identifiers():
    pytest.importorskip("cibuildwheel", reason="cibuildwheel is installed on the CPython 3.13 leg")
    env = {k: v for k, v in os.environ.items() if not k.startswith("CIBW_")}
    out = _run(sys.executable, "-m", "cibuildwheel", "--print-build-identifiers", "--platform", "linux", ROOT, env=env)
    assert out.stdout.split() == [f"cp3{minor}-manylinux_x86_64" for minor in (10, 11, 12, 13)]


@needs_wheel
def test_cli_names_an_install_outside_the_platform_tree(tmp_path):
    """pip --target (or --user, or a venv seeing the platform through --system-site-packages) puts the
    modules in a `norvane` folder that Python never looks into: the platform's package comes first."""
    platform = tmp_path / "platform"
    for rel, data in _standin_files():
        (platform / rel).parent.mkdir(parents=True, exist_ok=True)
        (platform / rel).write_bytes(data)
    target = tmp_path / "target"
    _run(sys.executable, "-m", "pip", "--disable-pip-version-check", "-q", "install", "--no-deps", "--no-index",
         "--target", target, WHEEL)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(platform), str(target)])}
    code = "import sys; from norvane_cli.main import main; sys.exit(main())"
    out = subprocess.run([sys.executable, "-c", code, "bars", "600000.SH", "2024-01-03", "--min-path", tmp_path],
                         capture_output=True, text=True, env=env, cwd=tmp_path)
    assert out.returncode == 3, out.stderr
    (line,) = out.stderr.splitlines()
    assert f"installed in {target}" in line, line
    assert f"Python imports the norvane package from {platform / 'norvane'}" in line, line
    assert "reinstall" not in line, line
