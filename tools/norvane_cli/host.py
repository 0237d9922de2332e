"""Imports of the engine and of the native modules, with one clear line when they are missing.

The tool runs inside an environment of the norvane platform. Without the platform, the stand-in
distribution `norvane-standin` (the `host/` folder of the norvane-native sources) lets it run
on the sample market."""
import importlib
import pathlib
import sys

from norvane_cli.errors import HostMissing, describe

QUARRYBIN = "norvane.tessel.mod.mod_quant_data.data_sources.quarrybin"
PULSEBRIDGE = "norvane.tessel.utils.pulsebridge"
SHAREFLAGS = "norvane.tessel.zered.services.shareflags"
NATIVE = (QUARRYBIN, PULSEBRIDGE, SHAREFLAGS)

INSTALL_HINT = ("install the norvane platform, or to try the tool out the stand-in engine norvane-standin "
                "(pip install ./host in the norvane-native sources)")


def load(name):
    """Imports the module `name` (the engine's, or one of the native modules)."""
    try:
        importlib.import_module("norvane.tessel")
    except ImportError as exc:
        raise HostMissing(f"the norvane engine cannot be imported ({describe(exc)}); {INSTALL_HINT}") from None
    try:
        return importlib.import_module(name)
    except ImportError as exc:
        missing = getattr(exc, "name", None)
        if name in NATIVE and missing in (name, None):
            raise HostMissing(f"the native module {name} cannot be imported ({describe(exc)}); "
                              + native_hint(name)) from None
        raise HostMissing(f"{name} cannot be imported ({describe(exc)}); {INSTALL_HINT}") from None


def native_hint(name):
    """What to do about a native module that does not import: the usual cause is a copy installed outside
    the `norvane` package that Python imports (pip --user, --target, or a venv that only sees the
    platform through --system-site-packages), which Python never looks into."""
    import norvane

    imported = [pathlib.Path(p).resolve() for p in norvane.__path__]
    inner = pathlib.Path(*name.split(".")[1:-1])
    stem = name.rsplit(".", 1)[1]
    elsewhere = []
    for entry in dict.fromkeys(sys.path):
        top = pathlib.Path(entry or ".", "norvane")
        if top.is_dir() and top.resolve() not in imported and any((top / inner).glob(f"{stem}.*.so")):
            elsewhere.append(entry or ".")
    if elsewhere:
        return (f"norvane-native is installed in {', '.join(elsewhere)}, but Python imports the norvane "
                f"package from {', '.join(map(str, imported))} and looks for the module only there: install "
                "norvane-native into the environment where the platform is installed (not with --user or "
                "--target, nor into a venv made with --system-site-packages)")
    return f"reinstall norvane-native for this Python ({sys.executable})"


def quarrybin():
    return load(QUARRYBIN)
