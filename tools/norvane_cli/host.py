"""Imports of the engine and of the native modules, with one clear line when they are missing.

The tool runs inside an environment of the norvane platform. Without the platform, the stand-in
distribution `norvane-standin` (the `host/` folder of the norvane-native sources) lets it run
on the sample market."""
import importlib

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
            raise HostMissing(f"the native module {name} cannot be imported ({describe(exc)}); reinstall "
                              "norvane-native for this Python") from None
        raise HostMissing(f"{name} cannot be imported ({describe(exc)}); {INSTALL_HINT}") from None


def quarrybin():
    return load(QUARRYBIN)
