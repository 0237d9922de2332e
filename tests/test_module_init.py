"""Each native module is created once per process, in one interpreter, and never re-run."""
import ctypes
import importlib
import subprocess
import sys
import types

import pytest

from support import MODULES

pytestmark = pytest.mark.parametrize("name", MODULES)


def test_second_import_returns_the_existing_module(name):
    module = importlib.import_module(name)
    del sys.modules[name]
    try:
        again = importlib.import_module(name)
    finally:
        sys.modules[name] = module
    assert again is module


def test_running_the_body_for_another_module_object_is_refused(name):
    module = importlib.import_module(name)
    api = ctypes.pythonapi
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    api.PyModule_ExecDef.restype = ctypes.c_int
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    definition = api.PyModule_GetDef(module)
    assert definition
    short = name.rsplit(".", 1)[1]
    with pytest.raises(
        RuntimeError,
        match=rf"^Module '{short}' has already been imported\. Re-initialisation is not supported\.$",
    ):
        api.PyModule_ExecDef(types.ModuleType(name), definition)
    # The original module is untouched and the same object is still exec'd as a no-op.
    assert api.PyModule_ExecDef(module, definition) == 0


# Runs in a fresh process: imports the module in the main interpreter, then tries it in
# subinterpreters, one line per attempt. The module that makes subinterpreters is `_interpreters`
# from 3.13 (its run_string returns a snapshot of the exception) and `_xxsubinterpreters` before
# (run_string raises RunFailedError). From 3.12 an interpreter may have a GIL of its own ("isolated",
# the default) or share the main one ("legacy"): both are tried.
SUBINTERPRETER_IMPORT = """
import importlib, sys
importlib.import_module(NAME)
script = "import importlib; importlib.import_module(%r)" % NAME
try:
    import _interpreters as interpreters
except ImportError:
    import _xxsubinterpreters as interpreters
for isolated in (True, False):
    if hasattr(interpreters, "new_config"):
        interp = interpreters.create(interpreters.new_config("isolated" if isolated else "legacy"))
        failure = interpreters.run_string(interp, script)
        outcome = "IMPORTED" if failure is None else "%s: %s" % (failure.type.__name__, failure.msg)
    else:
        interp = interpreters.create(isolated=isolated)
        try:
            interpreters.run_string(interp, script)
            outcome = "IMPORTED"
        except interpreters.RunFailedError as exc:
            outcome = str(exc)
    interpreters.destroy(interp)
    print(outcome)
"""


def test_second_interpreter_is_refused(name):
    code = f"NAME = {name!r}\n" + SUBINTERPRETER_IMPORT
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert len(lines) == 2, out.stdout
    for line in lines:
        assert "ImportError" in line, line
        assert line.endswith(
            ": Interpreter change detected - this module can only be loaded into one interpreter per process."
        ), line


def test_no_version_warning_when_built_for_the_running_interpreter(name):
    # The module is built for this interpreter, so a fresh import with warnings as errors works.
    code = f"import warnings; warnings.simplefilter('error'); import {name}"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr


def test_nanobind_state_is_in_a_domain_of_its_own(name):
    """The modules' nanobind internals (type registry, translators) live under our own domain key, so
    another nanobind extension loaded by the platform never shares or changes them."""
    importlib.import_module(name)
    get, get_dict = ctypes.pythonapi.PyInterpreterState_Get, ctypes.pythonapi.PyInterpreterState_GetDict
    get.restype = get_dict.restype = ctypes.c_void_p
    get_dict.argtypes = [ctypes.c_void_p]
    # A borrowed reference: taken through a cast, which adds a reference of its own.
    state = ctypes.cast(get_dict(get()), ctypes.py_object).value
    keys = [key for key in state if isinstance(key, str) and key.startswith("__nb_internals_")]
    assert keys and all(key.endswith("_norvane_native__") for key in keys), keys
